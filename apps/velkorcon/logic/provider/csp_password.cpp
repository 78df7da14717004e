// SPDX-License-Identifier: Apache-2.0
#include "provider/csp_password.h"

#include <cstring>

#include "credential_store.h"
#include "vq_pwd_cipher.h"

namespace velkorcon {
namespace {

// Converts the provider's password in place between plain text and upper-case hex of its RC4 form.
// Both directions load the key into a WipedKey, work through a local buffer that is wiped
// afterwards, and on failure wipe the caller's text and return false.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The destructor clears the key on every return path, the failed ones included.
struct WipedKey {
  uint8_t bytes[vq::kPwdKeyLen] = {};
  ~WipedKey() { vq::platform::SecureWipe(bytes, sizeof(bytes)); }
};

}  // namespace

void Rc4Transform(const uint8_t* key, size_t key_len, const uint8_t* in, uint8_t* out, size_t len) {
  vq::CRC4 rc4(key, key_len);
  rc4.Continue(in, out, len);
}

void HexToBytes(const char* text, size_t count, uint8_t* out) {
  for (size_t i = 0; i + 1 < count; i += 2) {
    unsigned value = 0;
    for (size_t j = 0; j < 2; ++j) {
      const int digit = HexDigit(text[i + j]);
      // A bad digit ends its pair with what was read so far: "4G" gives 4, "G4" gives 0. An odd
      // last digit is ignored.
      if (digit < 0) break;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    out[i / 2] = static_cast<uint8_t>(value);
  }
}

bool ProtectCspPassword(char* buffer, size_t size) {
  static const char kHex[] = "0123456789ABCDEF";
  const size_t n = strnlen(buffer, size);
  WipedKey key;
  // Each byte becomes two digits plus one terminator, so 5 characters need 11 bytes. n == size
  // means no terminator was found.
  if (n == size || n > kCspPasswordMaxBytes || size < 2 * n + 1 || !vq::LoadPwdCipherKey(key.bytes)) {
    vq::platform::SecureWipe(buffer, size);
    return false;
  }
  uint8_t work[kCspPasswordMaxBytes] = {};
  Rc4Transform(key.bytes, sizeof(key.bytes), reinterpret_cast<const uint8_t*>(buffer), work, n);
  for (size_t i = 0; i < n; ++i) {
    buffer[2 * i] = kHex[work[i] >> 4];
    buffer[2 * i + 1] = kHex[work[i] & 0x0f];
  }
  buffer[2 * n] = '\0';
  vq::platform::SecureWipe(work, sizeof(work));
  return true;
}

bool UnprotectCspPassword(char* buffer) {
  const size_t len = std::strlen(buffer);
  WipedKey key;
  if (len > kCspProtectedMaxDigits || !vq::LoadPwdCipherKey(key.bytes)) {
    vq::platform::SecureWipe(buffer, len);
    return false;
  }
  const size_t n = len / 2;
  uint8_t work[kCspProtectedMaxDigits / 2] = {};
  HexToBytes(buffer, len, work);
  Rc4Transform(key.bytes, sizeof(key.bytes), work, reinterpret_cast<uint8_t*>(buffer), n);
  // The text takes half the digits' space; the leftover digits are cleared.
  vq::platform::SecureWipe(buffer + n, len - n);
  buffer[n] = '\0';
  vq::platform::SecureWipe(work, sizeof(work));
  return true;
}

}  // namespace velkorcon
