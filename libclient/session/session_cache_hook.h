// session_cache_hook.h - what the transport asks of the session cache.
#ifndef VQ_SESSION_SESSION_CACHE_HOOK_H
#define VQ_SESSION_SESSION_CACHE_HOOK_H

#include "session/session_ctx.h"

// Called under code-section lock 1 after a transport failure on `failed`:
// marks for removal (nRemovePhysically = 1) the cached sessions that share
// its server. For a load-balanced session that is every cached session with
// the same dwServer; for one that was not load-balanced, only the cached
// sessions to the same address (szDstAddress) and port (nDstPort).
void FlagSessionsOnServer(SESSION_CTX* failed);

#endif  // VQ_SESSION_SESSION_CACHE_HOOK_H
