// credentials.h - the user name and password the module offers the HSM,
// taken from the credential store (target "velkor_p11hsm") and the
// environment, and the cipher of the stored-password form (RC4, upper-case
// hexadecimal) shared with the other deliverables.
#ifndef VORAXP11_CREDENTIALS_H
#define VORAXP11_CREDENTIALS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "p11_types.h"

namespace vp11 {

inline constexpr const char* kCredentialTarget = "velkor_p11hsm";
inline constexpr const char* kUserEnv = "MIRVAX_PKCS11_USER";
inline constexpr const char* kUserPwdEnv = "MIRVAX_PKCS11_USER_PWD";
// The key of the stored-password form, 32 hexadecimal digits.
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
// False (logged) when the setting is not 32 hexadecimal digits.
bool LoadPwdCipherKey(uint8_t key[kPwdKeyLen]);

// Deciphers the hexadecimal text in place (an odd last digit is dropped);
// false when the text holds a non-hexadecimal digit.
bool decipher_usr_pwd(char* text, const uint8_t key[kPwdKeyLen]);
// The stored form of a password (upper-case hexadecimal).
std::string cipher_usr_pwd(const char* password, const uint8_t key[kPwdKeyLen]);

// Fills the connection record's user and password from the configuration
// (store first, then the environment). CKR_GENERAL_ERROR when no user name
// is known and special PINs are off.
CK_RV GetP11UserAndPwd();
// Copies a password of at most 16 characters into the connection record;
// a longer one is refused (logged, nothing kept).
bool SetUserPwd(const char* password);
CK_RV SetUserName(const char* name);

}  // namespace vp11

#endif  // VORAXP11_CREDENTIALS_H
