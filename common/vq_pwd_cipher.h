// SPDX-License-Identifier: Apache-2.0
// vq_pwd_cipher.h - the stored-password form shared by every deliverable
// that reads or writes a saved HSM password: RC4 under one 16-byte key,
// written as upper-case hexadecimal. Other programs write this form, so it
// stays as it is; the key is the HSM_PWD_CIPHER_KEY setting (32 hexadecimal
// digits), with one default for the whole system.
#ifndef VQ_PWD_CIPHER_H
#define VQ_PWD_CIPHER_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace vq {

inline constexpr const char* kPwdKeyEnv = "HSM_PWD_CIPHER_KEY";
inline constexpr const char* kDefaultPwdKeyHex = "5c71e0b2946d3fa8e2170bc4d95a6e13";
inline constexpr size_t kPwdKeyLen = 16;
inline constexpr size_t kStoredPwdMaxDigits = 64;

// Plain RC4; the state is wiped when the object goes away.
class CRC4 {
 public:
  CRC4(const uint8_t* key, size_t key_len);
  ~CRC4();
  CRC4(const CRC4&) = delete;
  CRC4& operator=(const CRC4&) = delete;
  void Continue(const uint8_t* in, uint8_t* out, size_t len);

 private:
  uint8_t m_state[256];
  uint32_t m_x = 0;
  uint32_t m_y = 0;
};

// The key of the stored-password form: the setting, or the shared default.
// False (key wiped) when the setting is not 32 hexadecimal digits.
bool LoadPwdCipherKey(uint8_t key[kPwdKeyLen]);

// Deciphers the hexadecimal text in place (an odd last digit is dropped;
// at most max_digits digits); false when the text is longer or holds a
// non-hexadecimal digit.
bool decipher_usr_pwd(char* text, const uint8_t key[kPwdKeyLen], size_t max_digits = kStoredPwdMaxDigits);
// The stored form of a password (upper-case hexadecimal).
std::string cipher_usr_pwd(const char* password, const uint8_t key[kPwdKeyLen]);

}  // namespace vq

#endif  // VQ_PWD_CIPHER_H
