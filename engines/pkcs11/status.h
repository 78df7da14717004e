// SPDX-License-Identifier: Apache-2.0
// status.h - the one place where a client-library result code becomes a
// Cryptoki return value.
#ifndef VORAXP11_STATUS_H
#define VORAXP11_STATUS_H

#include <initializer_list>

#include "p11_types.h"

namespace vp11 {

// A library code that a call answers with a return value of its own.
struct RvOverride {
  int library_code;
  CK_RV rv;
};

// 0 -> CKR_OK; a code the call lists -> its value; a lost connection
// (negative) -> CKR_DEVICE_REMOVED; an HSM whose certificate is not the one
// trusted for the name or address it was reached by (1098) -> CKR_TOKEN_NOT_RECOGNIZED; any other
// failure -> otherwise (CKR_GENERAL_ERROR unless the call names another).
CK_RV LibRv(int library_code, std::initializer_list<RvOverride> overrides = {}, CK_RV otherwise = CKR_GENERAL_ERROR);
// Opening a library session with the credentials the module remembers, for
// a call that is no login: a failure is CKR_DEVICE_ERROR (a lost connection
// CKR_DEVICE_REMOVED). A refused credential is no answer of such a call:
// the caller logs the token out instead (IsCredentialRefusal).
CK_RV OpenSessionToRv(int library_code);
// A login: a refused password or an unknown user -> CKR_PIN_INCORRECT, a
// blocked user -> CKR_PIN_LOCKED, an expired password -> CKR_PIN_EXPIRED,
// other failures CKR_GENERAL_ERROR.
CK_RV LoginToRv(int library_code);
// The HSM refused the credentials themselves (wrong password, unknown or
// blocked user, expired password): presenting them again cannot succeed.
bool IsCredentialRefusal(int library_code);

}  // namespace vp11

#endif  // VORAXP11_STATUS_H
