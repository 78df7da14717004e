// SPDX-License-Identifier: Apache-2.0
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
#include "vq_pwd_cipher.h"

namespace vp11 {

inline constexpr const char* kCredentialTarget = "velkor_p11hsm";
inline constexpr const char* kUserEnv = "MIRVAX_PKCS11_USER";
inline constexpr const char* kUserPwdEnv = "MIRVAX_PKCS11_USER_PWD";
// The stored-password form is the system's one (vq_pwd_cipher.h).
using vq::cipher_usr_pwd;
using vq::CRC4;
using vq::decipher_usr_pwd;
using vq::kDefaultPwdKeyHex;
using vq::kPwdKeyEnv;
using vq::kPwdKeyLen;
using vq::kStoredPwdMaxDigits;

// The key of the stored-password form: the setting, or the shared default.
// False (logged) when the setting is not 32 hexadecimal digits.
bool LoadPwdCipherKey(uint8_t key[kPwdKeyLen]);

// Fills the connection record's user and password from the configuration
// (store first, then the environment). CKR_GENERAL_ERROR when no user name
// is known and special PINs are off.
CK_RV GetP11UserAndPwd();
// Copies a password of at most 16 characters into the connection record;
// a longer one is refused (logged, nothing kept).
bool SetUserPwd(const char* password);
// The user name from source (the setting's name, or the saved credential
// in words, for the reason of a refusal).
CK_RV SetUserName(const char* name, const char* source);

}  // namespace vp11

#endif  // VORAXP11_CREDENTIALS_H
