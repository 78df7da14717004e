// SPDX-License-Identifier: Apache-2.0
// atoken.h - access tokens of the session's user (request 61) and the HSM's
// token cache (request 521).
#ifndef VQ_USERS_ATOKEN_H
#define VQ_USERS_ATOKEN_H

#include "velkor.h"

// Issue (1, and 4) needs a TLS session, as the reply carries the token's
// secret key; issue, revoke (2, 5) need the record; list (3) the callback.
int Mod_Core_A_Token(HSESSIONCTX session, BYTE op, VQ_A_TOKEN_FULL* token, funcListAKeysCallback callback,
                     void* callback_param);
int Mod_Stat_A_Token_Cache(HSESSIONCTX session, DWORD option, DWORD* out_data);

#endif  // VQ_USERS_ATOKEN_H
