// SPDX-License-Identifier: Apache-2.0
// user_params.h - DSetUserParam / DGetUserParam: one selector per user
// setting, each handed to its request.
#ifndef VQ_USERS_USER_PARAMS_H
#define VQ_USERS_USER_PARAMS_H

#include "velkor.h"

int SetUserParam(HSESSIONCTX session, DWORD param, BYTE* data, DWORD data_len);
int GetUserParam(HSESSIONCTX session, DWORD param, BYTE* data, const DWORD* data_len);

// Whether `attempts` failed logins block a user: a fixed maximum of 7, or
// on firmware that has one, the password policy's count (0: blocking off).
bool IsBlockedByAttempts(DWORD attempts, bool have_policy, BYTE policy_max_invalid_logins);

// The HSM's version from its information line (three words, then
// "a.b.c.d"): up to four dotted numbers of 32 bits, read until the first
// that is not one; the rest stay 0.
void HsmVersionFromInfo(const char* info, DWORD version[4]);

#endif  // VQ_USERS_USER_PARAMS_H
