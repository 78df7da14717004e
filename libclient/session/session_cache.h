// SPDX-License-Identifier: Apache-2.0
// session_cache.h - the process-wide cache of authenticated sessions.
//
// Closed sessions keep their connection open and are handed to a later open
// with the same TLS choice and credential digest, so a caller that opens and
// closes in a loop reuses a few connections. The sessions sit in stripes,
// each a list in order of inclusion under a mutex of its own, so threads
// do not queue behind one another; code-section lock 1 (shared with load
// balancing) comes in front of a stripe whenever load-balanced sessions are
// involved, and in front of all stripes for the marks and the count.
//
// Opening (engine):   cacheable? CacheSession(kCacheGet, ...) -> reuse or
//                     connect a new one, then CacheSession(kCacheInclude, ...)
// Closing:            ReleaseSession(ctx, close_flags)
// Start-up, shut-down: StartSessionCache(), FinalizeSessionCache() (stages of
//                     the start-up list, see startup/)
#ifndef VQ_SESSION_SESSION_CACHE_H
#define VQ_SESSION_SESSION_CACHE_H

#include <cstdint>

#include "session/session_ctx.h"

// Marks for removal (nRemovePhysically = 1) the cached sessions that share
// the failed session's server. For a load-balanced session that is every
// cached session with the same dwServer; for one that was not load-balanced,
// only the cached sessions to the same address (szDstAddress) and port
// (nDstPort). The transport's hook (installed by the start-up list); runs under lock 1.
void FlagSessionsOnServer(SESSION_CTX* failed);

constexpr int kCacheInclude = 1;  // add a new session, held by the caller
constexpr int kCacheGet = 2;      // hand out an idle session with the key
constexpr int kCacheFree = 3;     // give a session back (kept when it can serve again)
constexpr int kCacheFreeNow = 4;  // close a session for good

// Runs one command; always 0. For kCacheGet, dwSessionType is the
// session-type word the new session would have (bit 0: TLS) and *psessionCtx
// receives the cached session or null. After kCacheFree/kCacheFreeNow the
// caller's pointer may be stale.
int CacheSession(int nCmd, SESSION_CTX** psessionCtx, int nAuthType, const BYTE* cbUserPassHash,
                 DWORD dwSessionType);

// kCacheGet for an open: the idle session with this digest and TLS choice,
// or null. A hit is logged as the end of caller, which returns it.
SESSION_CTX* TakeCachedSession(const char* caller, DWORD auth_type, const BYTE* digest, DWORD session_type);

// What DCloseSession does with a session: sessions that must not be cached
// are closed for good at once; close flags CLOSE_REMOVE_FROM_CACHE (exactly)
// close it through the cache; anything else gives it back.
void ReleaseSession(SESSION_CTX* ctx, DWORD close_flags);

// The caller holds the session's stripe (and lock 1 for a load-balanced one).
bool IsSimilarSessionUnmarked(const SESSION_CTX* ctx, uint8_t fSessionEncrypted, const BYTE* cbUserPassHash);
bool ShouldRemoveSession(SESSION_CTX* ctx);
bool IsCachedSessionTimedOut(const SESSION_CTX* ctx, double dlDiffTime);
double GetSessionIdleThresholdSecs(const SESSION_CTX* ctx);
bool IsSessionLBInvalid(SESSION_CTX* ctx);
// Sessions in the cache, held or idle; lock 1 held by the caller.
int GetSessionCacheCount();
// Marks for removal every cached session on load-balanced server dwLBServer.
void PhysicallyRemoveLBSessionsFromSessionCache(DWORD dwLBServer);

// Closes and destroys every cached session, held ones included.
int StartSessionCache();
void FinalizeSessionCache();

#endif  // VQ_SESSION_SESSION_CACHE_H
