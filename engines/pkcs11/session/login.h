// SPDX-License-Identifier: Apache-2.0
// login.h - C_Login: the PIN becomes the HSM password (or, with special
// PINs, user name, password and HSM address), checked by the HSM before the
// token counts as logged in; then every session gets its library session.
#ifndef VORAXP11_LOGIN_H
#define VORAXP11_LOGIN_H

#include <cstddef>
#include <string>

#include "p11_types.h"

namespace vp11 {

inline constexpr size_t kSpecialPinMin = 5;
inline constexpr size_t kSpecialPinMax = 163;

CK_RV C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE user_type, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len);
CK_RV CheckUserType(CK_USER_TYPE type);
const char* GetUserTypeDescription(CK_USER_TYPE type);

struct SpecialPin {
  std::string user;
  std::string password;  // wiped by the owner
  std::string address;
};
// "user:password@address": split at the first ':' and the last '@'; user
// and password 1 to 16 characters, address 1 to 127. False on any fault.
bool ParsePwd(const char* pin, size_t pin_len, SpecialPin* out);

}  // namespace vp11

#endif  // VORAXP11_LOGIN_H
