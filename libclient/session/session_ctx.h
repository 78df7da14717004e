// SPDX-License-Identifier: Apache-2.0
// session_ctx.h - what the session family does with a session context:
// sizes of authentication records, engine and cache choices, and the first
// fill of a new context. The context itself is core/session_context.h.
#ifndef VQ_SESSION_SESSION_CTX_H
#define VQ_SESSION_SESSION_CTX_H

#include "core/session_context.h"

bool IsHTTPConnection(DWORD auth_type, DWORD flags);
bool IsCacheableSession(bool one_time_password, DWORD flags);
bool IsSessionLoadBalanceActive(DWORD flags);
// DOpenSession's work without its log lines: the engine the record and
// flags choose opens the session (defined in session_api.cpp).
int OpenSessionImpl(HSESSIONCTX* out, DWORD auth_type, BYTE* record, DWORD record_len, DWORD flags);
void InitalizeSessionHandle(SESSION_CTX* ctx, const BYTE digest[32], uint16_t session_type,
                            const AUTH_PWD* record, DWORD flags);

// Lets the log name a session's peer, user and connection (the start-up
// list calls it).
void ProvideLogSessionInfo();

#endif  // VQ_SESSION_SESSION_CTX_H
