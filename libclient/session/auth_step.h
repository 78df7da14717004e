// auth_step.h - the authentication step of connection set-up and the
// tell-address gates that follow it.
//
// InitializeConnection calls, after the opening handshake and TLS:
//   AuthenticateConnection(ctx, auth_type, record)        login
//   IsTellAddrEnabled / IsTellAddrFWSupported / ModStatTellAddr
// The login itself, the firmware gate and the request live in
// auth/authenticate.cpp.
#ifndef VQ_SESSION_AUTH_STEP_H
#define VQ_SESSION_AUTH_STEP_H

#include "session/session_ctx.h"

int AuthenticateConnection(SESSION_CTX* ctx, int auth_type, const void* record);
bool IsTellAddrEnabled(DWORD flags, int auth_type);
bool IsTellAddrFWSupported(SESSION_CTX* ctx);
int ModStatTellAddr(HSESSIONCTX session);

#endif  // VQ_SESSION_AUTH_STEP_H
