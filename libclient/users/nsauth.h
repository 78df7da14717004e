// SPDX-License-Identifier: Apache-2.0
// nsauth.h - the M-of-N authorization state of the session user's partition
// (requests 533 and 536, the shadows after the record).
#ifndef VQ_USERS_NSAUTH_H
#define VQ_USERS_NSAUTH_H

#include "velkor.h"

// 0 or D_INVALID_PARAM: mask below 32, state 1 to 5, shadows given.
int CheckStatSetNsAuthStateParams(DWORD acl, BYTE state, const VQ_SC_M_OF_N_SHADOW* shadows, DWORD shadows_count);
bool IsValidSetNsAuthAcl(DWORD acl);
bool IsValiDNSAuthSetState(BYTE state);
// 533 for version 1, 536 for version 2.
DWORD GetNsAuthSetAapFromVersion(int version);

// Every shadow must have the first one's version, 1 or 2 (a shadow of
// another length would be read wrongly by the HSM).
int ModStatSetNsAuthState(HSESSIONCTX session, DWORD acl, BYTE state, const VQ_SC_M_OF_N_SHADOW* shadows,
                          DWORD shadows_count);

#endif  // VQ_USERS_NSAUTH_H
