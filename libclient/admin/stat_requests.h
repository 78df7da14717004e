// SPDX-License-Identifier: Apache-2.0
// stat_requests.h - the request senders behind DAdmOperation: clock, password
// policy, replication, log cache, TLS bundle, object statistics, security
// policy flags, health monitor, DRBG test and zeroization report.
//
// Each sends one request on the session and reads its reply; the checks of
// the caller's buffer are DAdmOperation's (adm_operation.cpp).
#ifndef VQ_ADMIN_STAT_REQUESTS_H
#define VQ_ADMIN_STAT_REQUESTS_H

#include <ctime>

#include "velkor.h"

int SetHsmDateTime(HSESSIONCTX session, const struct tm* time);
// op 1 sets the policy from *policy, 2 reads it into *policy (when not null).
int Mod_Stat_Pwd_Sec_Policy(HSESSIONCTX session, BYTE op, PWD_SEC_POLICY* policy);
int Mod_Stat_Repl_Pulse(HSESSIONCTX session);
int Mod_Stat_Repl_Node_Msg(HSESSIONCTX session, const REPL_NODE_MSG* message);
// info_type 0 reads the state into data (null: size query, *data_len = 4),
// 1 enables, 2 disables the cache.
int Mod_Stat_Log_Cache(HSESSIONCTX session, DWORD info_type, BYTE* data, DWORD* data_len);
// Ids of up to 50 characters; a null id leaves its field zero.
int Mod_Core_Set_Tls_Bundle(HSESSIONCTX session, const char* key, const char* cert);
int Mod_Stat_Get_Sl_Obj_Stats(HSESSIONCTX session, VQ_GLOBAL_OBJ_STATS* stats);
int ModStatGetSecPolicyGflags(HSESSIONCTX session, DWORD* gflags);
int ModStatSetSecPolicyGflags(HSESSIONCTX session, DWORD gflags);
int ModStatGetHmonInfo(HSESSIONCTX session, VQ_HMON_INFO* info);
int ModStatDrbgHealthTest(HSESSIONCTX session);
int ModStatTsspZeroCompleted(HSESSIONCTX session);
// The domain is at most 32 characters (longer is refused, never cut).
int ModStatSetReplDomain(HSESSIONCTX session, const char* domain);
// A request of the header {code, 0} alone whose reply carries only a status.
int SendNoPayloadStatusOnlyAap(HSESSIONCTX session, DWORD code);

bool IsValidGflags(DWORD gflags);

#endif  // VQ_ADMIN_STAT_REQUESTS_H
