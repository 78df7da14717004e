// SPDX-License-Identifier: Apache-2.0
// user_admin.h - one sender per user request: create, remove, access mask,
// passwords, block state, certificate second factor, M-of-N state reads and
// the user listings.
#ifndef VQ_USERS_USER_ADMIN_H
#define VQ_USERS_USER_ADMIN_H

#include "velkor.h"

// Request 21. TLS only; ids and passwords of 1 to 16 characters; the
// deprecated ACL_LOCAL_CRYPTO bit is refused before anything is sent.
int CreateUser(HSESSIONCTX session, const USER_INFO& info);
// Request 22.
int RemoveUser(HSESSIONCTX session, const char* user);
// Request 18: the session user's own password (1 to 16 characters, TLS only).
int ChangePwd(HSESSIONCTX session, const char* password);
// Request 37: another user's password (TLS only).
int ChangeUsrPwd(HSESSIONCTX session, const char* user, const char* password);
// Request 23.
int UpdateAuthMask(HSESSIONCTX session, const char* user, DWORD auth_mask);
// Request 30; *acl is cleared first.
int GetUserAcl(HSESSIONCTX session, const char* user, DWORD* acl);
// Request 507: VQ_BLOCK_USR_*; the failed-login count for _GET_ATTEMPTS.
int BlockUser(HSESSIONCTX session, BYTE op, const char* user, DWORD* attempts);
// Request 62: adds an X.509 second factor (DER certificate).
int Mod_Core_New_Auth_Sa(HSESSIONCTX session, const char* user, const BYTE* der, DWORD der_len);
// Request 51: removes a second factor (form 17 one-time password, 18 certificate).
int Mod_Core_Del_Auth_Sa(HSESSIONCTX session, const char* user, DWORD form);
// Request 516.
int Mod_Stat_Get_Nsauth_State(HSESSIONCTX session, const char* user, DWORD& state, DWORD& acl);
// Requests 24 and 36 (listing streams).
int ListUsers(HSESSIONCTX session, ListUsersCallback_t callback, void* param);
int ListUserTrusts(HSESSIONCTX session, const char* user, BYTE type, ListUserTrustCallback_t callback,
                   void* param);

#endif  // VQ_USERS_USER_ADMIN_H
