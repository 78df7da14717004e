// SPDX-License-Identifier: Apache-2.0
// win_credential.h - logins whose user and password are kept in the user's
// credential store under the HSM address (authentication type 128).
#ifndef VQ_AUTH_WIN_CREDENTIAL_H
#define VQ_AUTH_WIN_CREDENTIAL_H

#include "velkor.h"

namespace vq_hsm_engine {

// Fills out (a type-16 record without second factor) from the stored
// credential whose target is record->szAddr, with the record's address and
// port. D_INVALID_PARAM when there is none, when the store cannot be used
// (its reason is logged) or when the stored user or password does not fit
// its 16-byte field (never cut: a cut password is another password).
int GetWinCredential(const AUTH_WIN_CREDENTIAL* record, AUTH_PWD_EX& out);

}  // namespace vq_hsm_engine

#endif  // VQ_AUTH_WIN_CREDENTIAL_H
