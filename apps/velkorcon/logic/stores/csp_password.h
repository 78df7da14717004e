// SPDX-License-Identifier: Apache-2.0
// csp_password.h - the stored form of the CryptoAPI provider's password
// (the system's one stored-password form of common/vq_pwd_cipher.h: RC4
// under the HSM_PWD_CIPHER_KEY key, upper-case hexadecimal).
#ifndef VELKORCON_CSP_PASSWORD_H
#define VELKORCON_CSP_PASSWORD_H

#include <cstddef>
#include <cstdint>

namespace velkorcon {

inline constexpr size_t kCspPasswordMaxBytes = 256;
inline constexpr size_t kCspProtectedMaxDigits = 256;

// Replaces the text in `buffer` (of `size` bytes) by its protected form.
// False, buffer wiped, when the password is over 256 bytes, the buffer
// cannot hold 2n + 1 bytes, or the key setting is unusable.
bool ProtectCspPassword(char* buffer, size_t size);
// Replaces a protected form by the password. False, buffer wiped, when the
// text is over 256 digits, holds a non-hexadecimal digit, or the key setting
// is unusable.
bool UnprotectCspPassword(char* buffer);

}  // namespace velkorcon

#endif  // VELKORCON_CSP_PASSWORD_H
