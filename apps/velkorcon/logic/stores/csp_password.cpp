// SPDX-License-Identifier: Apache-2.0
#include "stores/csp_password.h"

#include <cstring>
#include <string>

#include "stores/credential_store.h"
#include "vq_pwd_cipher.h"

namespace velkorcon {
namespace {

// Turns a password into hexadecimal ciphertext and back inside the caller's own buffer. Both
// directions load the key into a WipedKey, whose destructor wipes it on every return path. A
// refusal wipes the buffer's text as well.
struct WipedKey {
  uint8_t bytes[vq::kPwdKeyLen] = {};
  ~WipedKey() { vq::platform::SecureWipe(bytes, sizeof(bytes)); }
};

}  // namespace

bool ProtectCspPassword(char* buffer, size_t size) {
  const size_t n = strnlen(buffer, size);
  WipedKey key;
  if (n == size || n > kCspPasswordMaxBytes || size < 2 * n + 1 || !vq::LoadPwdCipherKey(key.bytes)) {
    vq::platform::SecureWipe(buffer, size);
    return false;
  }
  const std::string stored = vq::cipher_usr_pwd(buffer, key.bytes);
  std::memcpy(buffer, stored.c_str(), stored.size() + 1);
  return true;
}

bool UnprotectCspPassword(char* buffer) {
  const size_t len = std::strlen(buffer);
  WipedKey key;
  if (len > kCspProtectedMaxDigits || !vq::LoadPwdCipherKey(key.bytes) ||
      !vq::decipher_usr_pwd(buffer, key.bytes, kCspProtectedMaxDigits)) {
    vq::platform::SecureWipe(buffer, len);
    return false;
  }
  // Two digits make one byte: 32 digits give 16 bytes, and zeroing offsets 16 to 31 ends the
  // password there.
  const size_t n = len / 2;
  vq::platform::SecureWipe(buffer + n, len - n);
  return true;
}

}  // namespace velkorcon
