// SPDX-License-Identifier: Apache-2.0
// vs_session.h - sessions served by the remote key service engine: the
// engine's open operation and its table. DOpenSession picks this engine
// when IsHTTPConnection holds (session/session_ctx.h).
#ifndef VQ_SESSION_VS_SESSION_H
#define VQ_SESSION_VS_SESSION_H

#include "session/session_ctx.h"

namespace vq_services {

// The service engine's table; a session whose `engine` is this table is a
// service session.
const LibEngine* GetEngine();
int SetupHTTPConnection(HSESSIONCTX* out, DWORD auth_type, BYTE* record, DWORD record_len, DWORD flags);

}  // namespace vq_services

// The service settings (environment, else the caller's AUTH_HTTP record)
// are present and usable: 0 or D_INVALID_PARAM.
int CheckHTTPAuthParam(DWORD auth_type, const BYTE* record, DWORD record_len);

inline bool IsServiceSession(const SESSION_CTX* ctx) {
  return ctx != nullptr && ctx->engine == vq_services::GetEngine();
}

#endif  // VQ_SESSION_VS_SESSION_H
