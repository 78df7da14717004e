// status.h - the one place where a client-library result code becomes a
// Cryptoki return value.
#ifndef VORAXP11_STATUS_H
#define VORAXP11_STATUS_H

#include "p11_types.h"

namespace vp11 {

// The general rule: 0 -> CKR_OK, a lost connection (negative) ->
// CKR_DEVICE_REMOVED, D_MORE_DATA -> CKR_BUFFER_TOO_SMALL, others -> CKR_GENERAL_ERROR.
CK_RV LibToRv(int library_code);
// Opening a library session with the module's credentials: a refused
// login (1030, 5002, 5020) -> CKR_PIN_INCORRECT, a lost connection ->
// CKR_DEVICE_REMOVED, any other failure -> CKR_DEVICE_ERROR.
CK_RV OpenSessionToRv(int library_code);
// A login: as OpenSessionToRv, but other failures give CKR_GENERAL_ERROR.
CK_RV LoginToRv(int library_code);
// A refused credential (the PIN is wrong, or the user is unknown).
bool IsCredentialRefusal(int library_code);

}  // namespace vp11

#endif  // VORAXP11_STATUS_H
