// SPDX-License-Identifier: Apache-2.0
// hsm_engine.h - the native session engine: sessions over the HSM's own
// protocol (TCP or TLS).
#ifndef VQ_SESSION_HSM_ENGINE_H
#define VQ_SESSION_HSM_ENGINE_H

#include "session/session_ctx.h"

namespace vq_hsm_engine {

const LibEngine* GetEngine();
int ConnectToHSM(HSESSIONCTX* out, DWORD auth_type, BYTE* record, DWORD record_len, DWORD flags);

}  // namespace vq_hsm_engine

// Closes the session's connection for good and frees the context.
void DestroySession(SESSION_CTX* ctx);

#endif  // VQ_SESSION_HSM_ENGINE_H
