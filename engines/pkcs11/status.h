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
// trusted for its address (1098) -> CKR_TOKEN_NOT_RECOGNIZED; any other
// failure -> otherwise (CKR_GENERAL_ERROR unless the call names another).
CK_RV LibRv(int library_code, std::initializer_list<RvOverride> overrides = {}, CK_RV otherwise = CKR_GENERAL_ERROR);
// Opening a library session with the module's credentials: a refused
// login (1030, 5002, 5020) -> CKR_PIN_INCORRECT, any other failure ->
// CKR_DEVICE_ERROR.
CK_RV OpenSessionToRv(int library_code);
// A login: as OpenSessionToRv, but other failures give CKR_GENERAL_ERROR.
CK_RV LoginToRv(int library_code);
// A refused credential (the PIN is wrong, or the user is unknown).
bool IsCredentialRefusal(int library_code);

}  // namespace vp11

#endif  // VORAXP11_STATUS_H
