// SPDX-License-Identifier: Apache-2.0
#include "session/session_cache.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/api_guard.h"
#include "core/code_section_lock.h"
#include "core/config.h"
#include "core/monotonic_clock.h"
#include "core/fork_guard.h"
#include "fork_locks.h"
#include "http/curl_handle.h"
#include "session/hsm_engine.h"
#include "session/load_balance.h"
#include "session/vs_session.h"
#include "transport/transport_hooks.h"
#include "transport/connection.h"
#include "transport/tlog.h"
#include "transport/tls.h"

namespace {

// The cache is split into stripes, each a list of its own under a mutex of
// its own, so that threads opening and closing sessions do not queue behind
// one another. A thread includes its new sessions into its home stripe and
// looks there first for an idle one, then in the others. Lock order: lock 1
// first (when taken), then stripes in index order; lock 1 is never taken
// while a stripe is held. A stripe that holds sessions bound to a
// load-balanced server is only ever locked together with lock 1, because
// those sessions read and count the load balancer's server records.
constexpr int kCacheStripes = 16;

struct alignas(64) Stripe {
  vq::platform::ListedMutex mutex{"session cache stripe", vq::platform::fork_order::kLibCacheStripes};
  SESSION_CTX* first = nullptr;
  SESSION_CTX* last = nullptr;
  int lb_bound = 0;  // sessions in this stripe bound to a load-balanced server
};

Stripe g_stripes[kCacheStripes];

int HomeStripe() {
  static std::atomic<unsigned> next_home{0};
  thread_local const int home = static_cast<int>(next_home.fetch_add(1, std::memory_order_relaxed) % kCacheStripes);
  return home;
}

bool LBBound(const SESSION_CTX* ctx) { return ctx->dwServer != kServerNotLoadBalanced; }

// Lock 1 held by the caller whenever ctx is bound to a load-balanced server.
bool LBCounted(const SESSION_CTX* ctx) { return LBBound(ctx) && IsLoadBalancingActive(); }

// One stripe, with lock 1 in front of it when asked for or when the stripe
// holds load-balanced sessions.
class StripeLock {
 public:
  StripeLock(Stripe& stripe, bool with_lock1) : stripe_(stripe) {
    if (with_lock1) TakeLock1();
    stripe_.mutex.lock();
    if (!holds_lock1_ && stripe_.lb_bound > 0) {
      stripe_.mutex.unlock();
      TakeLock1();
      stripe_.mutex.lock();
    }
  }
  ~StripeLock() {
    stripe_.mutex.unlock();
    if (holds_lock1_) UnlockCodeSection(kCodeSectionCache);
  }
  StripeLock(const StripeLock&) = delete;
  StripeLock& operator=(const StripeLock&) = delete;

 private:
  void TakeLock1() {
    LockCodeSection(kCodeSectionCache);
    holds_lock1_ = true;
  }
  Stripe& stripe_;
  bool holds_lock1_ = false;
};

// Every stripe; lock 1 is held by the caller.
class AllStripesLock {
 public:
  AllStripesLock() {
    for (Stripe& s : g_stripes) s.mutex.lock();
  }
  ~AllStripesLock() {
    for (int i = kCacheStripes - 1; i >= 0; --i) g_stripes[i].mutex.unlock();
  }
  AllStripesLock(const AllStripesLock&) = delete;
  AllStripesLock& operator=(const AllStripesLock&) = delete;
};

// Closes the connection for good and frees the context. The close message
// must not take lock 1 (FALSE): the caller may hold it or a stripe.
void CloseForGood(SESSION_CTX* ctx) {
  ctx->nRemovePhysically = 1;
  FinalizeConnection(ctx, FALSE);
  ReleaseSessionTls(ctx);
  CloseSessionSocket(ctx);
  DestroyCurlHandle(ctx);
  delete ctx;
}

void DecreaseServerCount(SESSION_CTX* ctx) {
  if (!LBCounted(ctx)) return;
  TLOG_D(ctx, "Load balance active.", nullptr);
  if (HSM_ADDR* server = GetLBHsmAddr(ctx)) --server->nqtdcache;
}

// Takes s out of its stripe's list; previous is the session before it.
void UnlinkAt(Stripe& stripe, SESSION_CTX* s, SESSION_CTX* previous) {
  if (previous == nullptr)
    stripe.first = s->next;
  else
    previous->next = s->next;
  if (stripe.last == s) stripe.last = previous;
  s->next = nullptr;
  if (LBBound(s)) --stripe.lb_bound;
}

// Puts s at the end of stripe number `index` (that stripe held).
void Append(Stripe& stripe, SESSION_CTX* s, int index) {
  s->next = nullptr;
  s->nCacheStripe = index;
  if (stripe.last == nullptr)
    stripe.first = s;
  else
    stripe.last->next = s;
  stripe.last = s;
  if (LBBound(s)) ++stripe.lb_bound;
}

// Takes s out of the cache's books for good.
void Detach(Stripe& stripe, SESSION_CTX* s, SESSION_CTX* previous) {
  UnlinkAt(stripe, s, previous);
  DecreaseServerCount(s);
}

// Unlinks ctx; false when it is not in the stripe.
bool Unlink(Stripe& stripe, SESSION_CTX* ctx) {
  SESSION_CTX* previous = nullptr;
  for (SESSION_CTX* s = stripe.first; s != nullptr; previous = s, s = s->next) {
    if (s != ctx) continue;
    Detach(stripe, s, previous);
    return true;
  }
  return false;
}

bool InList(const Stripe& stripe, const SESSION_CTX* ctx) {
  for (const SESSION_CTX* s = stripe.first; s != nullptr; s = s->next)
    if (s == ctx) return true;
  return false;
}

// A given-back session is kept only when the next caller could use it as if
// it were new.
bool CanServeAgain(SESSION_CTX* ctx) {
  // Even a look at the socket could take bytes meant for the parent.
  if (IsInheritedSession(ctx)) return false;
  // A service session has no connection of its own to check.
  if (IsServiceSession(ctx)) return ctx->nState == 1;
  if (ctx->nState != 1 || ctx->sdClient < 0) return false;
  // Only what was read already: the socket itself is looked at once per
  // use, when the session is handed out again (CachedConnectionStillOpen).
  // Bytes waiting in it now still wait then, as nobody reads an idle
  // session, so that one look finds them together with a close by the HSM.
  return !ConnectionHasBufferedInput(ctx);
}

// Removes on the way the sessions that should be removed; the stripe is held.
SESSION_CTX* FindSimilarUnmarkedSession(Stripe& stripe, uint8_t fSessionEncrypted, const BYTE* cbUserPassHash) {
  TLOG_D(nullptr, nullptr, "session_encrypted=%d first_ptr=%p last_ptr=%p", fSessionEncrypted,
         static_cast<void*>(stripe.first), static_cast<void*>(stripe.last));
  SESSION_CTX* previous = nullptr;
  SESSION_CTX* current = stripe.first;
  while (current != nullptr) {
    if (ShouldRemoveSession(current)) {
      SESSION_CTX* next = current->next;
      Detach(stripe, current, previous);
      CloseForGood(current);
      current = next;
      continue;
    }
    if (IsSimilarSessionUnmarked(current, fSessionEncrypted, cbUserPassHash)) break;
    previous = current;
    current = current->next;
  }
  TLOG_D(nullptr, nullptr, "current_session=%p", static_cast<void*>(current));
  return current;
}

void MarkAndSweepSessions(Stripe& stripe) {
  TLOG_D(nullptr, nullptr, "first_ptr=%p", static_cast<void*>(stripe.first));
  for (SESSION_CTX* s = stripe.first; s != nullptr; s = s->next) s->nDirty = s->nBusy != 0 ? 1 : 0;
  TLOG_D(nullptr, nullptr, "rv=void");
}

// Marks a session handed out; its stripe is held.
void MarkHandedOut(SESSION_CTX* found) {
  TLOG_D(found, "Use cached session.", "cached_session_ptr=%p socket_id=%d", static_cast<void*>(found),
         found->sdClient);
  // The PIX keep-alive counts in wall-clock time; the idle time (tmNow)
  // starts again when the session is given back.
  time_t now = time(nullptr);
  found->nBusy = 1;
  found->nDirty = 1;
  // The previous holder's idle time-out served while the session waited
  // here; the new holder starts from the process's.
  found->dSessionCacheTimeout = g_dSessionCacheTimeout;
  std::memset(&found->pix_last_details, 0, sizeof(found->pix_last_details));
  found->pix_last_http_ret = 0;
  found->pix_has_request = 0;
  found->pix_last_touch = now;
}

// An idle session with the key, from the caller's home stripe first. One
// found elsewhere moves to the home stripe, so a thread that keeps opening
// and closing ends up with its sessions in a stripe of its own.
SESSION_CTX* TakeIdleSession(uint8_t encrypted, const BYTE* cbUserPassHash) {
  const int home = HomeStripe();
  for (int i = 0; i < kCacheStripes; ++i) {
    const int index = (home + i) % kCacheStripes;
    Stripe& stripe = g_stripes[index];
    SESSION_CTX* found = nullptr;
    {
      StripeLock lock(stripe, false);
      if (stripe.first == nullptr) continue;
      found = FindSimilarUnmarkedSession(stripe, encrypted, cbUserPassHash);
      if (found == nullptr) {
        MarkAndSweepSessions(stripe);
        found = FindSimilarUnmarkedSession(stripe, encrypted, cbUserPassHash);
      }
      if (found == nullptr) continue;
      MarkHandedOut(found);
      if (index == home) return found;
      SESSION_CTX* previous = nullptr;
      for (SESSION_CTX* s = stripe.first; s != found; s = s->next) previous = s;
      UnlinkAt(stripe, found, previous);
    }
    // Held by this thread and in no list for the moment: nobody else can
    // reach it. Its load-balancing count stays as it is.
    StripeLock lock(g_stripes[home], LBBound(found));
    Append(g_stripes[home], found, home);
    return found;
  }
  return nullptr;
}

void IncludeSession(SESSION_CTX* ctx, int auth_type, DWORD session_type) {
  if (ctx->nCacheStripe >= 0) return;  // included once, for its whole life
  const int home = HomeStripe();
  Stripe& stripe = g_stripes[home];
  StripeLock lock(stripe, LBBound(ctx));
  TLOG_D(ctx, "Include session.", "auth_type=%d session_type=%u", auth_type, session_type);
  ctx->nBusy = 1;
  ctx->nDirty = 1;
  ctx->tmNow = MonotonicSeconds();
  Append(stripe, ctx, home);
  if (LBCounted(ctx)) {
    TLOG_D(ctx, "Load balance active", nullptr);
    if (HSM_ADDR* server = GetLBHsmAddr(ctx)) ++server->nqtdcache;
  }
}

// Gives a held session back (keep = true) or closes it for good. The
// connection is closed after the stripe is let go: nobody else can reach a
// session that is out of the list.
void GiveBack(SESSION_CTX* ctx, bool keep, bool can_serve_again, int auth_type, DWORD session_type) {
  if (ctx->nCacheStripe < 0) {
    // Never included (opened with the password expired, for one): nobody
    // else would ever close it.
    TLOG_D(ctx, "Session not in cache. Freeing it now.", nullptr);
    CloseForGood(ctx);
    return;
  }
  bool close = false;
  {
    StripeLock lock(g_stripes[ctx->nCacheStripe], LBBound(ctx));
    Stripe& stripe = g_stripes[ctx->nCacheStripe];
    // Binding check first: a session whose list was replaced is marked here.
    if (LBBound(ctx)) GetLBHsmAddr(ctx);
    if (keep) {
      if (ctx->nRemovePhysically != 0 || ctx->nStreamFault != 0) {
        TLOG_D(ctx, "Session flagged for physical removal. Freeing it now.", nullptr);
        keep = false;
      } else if (!InList(stripe, ctx)) {
        TLOG_D(ctx, "Session not in cache. Freeing it now.", nullptr);
        keep = false;
      } else if (!can_serve_again) {
        TLOG_D(ctx, "Session cannot serve ordinary requests any more. Freeing it now.", "state=%d",
               static_cast<int>(ctx->nState));
        keep = false;
      }
    }
    if (keep) {
      TLOG_D(ctx, "Free session.", "auth_type=%d session_type=%u", auth_type, session_type);
      ctx->nBusy = 0;
      ctx->tmNow = MonotonicSeconds();
      FinalizeConnection(ctx, FALSE);
    } else {
      TLOG_D(ctx, "Free session now.", "auth_type=%d session_type=%u", auth_type, session_type);
      // Only sessions that were counted in (those in the list) are counted out.
      Unlink(stripe, ctx);
      close = true;
    }
  }
  if (close) CloseForGood(ctx);
}

// Time-outs one holder set with DSetSessionParam are that holder's: the
// next one waits by the process's bounds. Held by the caller, so unlocked;
// the socket is touched only when a value was changed.
void RestoreProcessTimeouts(SESSION_CTX* ctx) {
  const DWORD send_ms = static_cast<DWORD>(g_nSendTimeout);
  const DWORD recv_ms = static_cast<DWORD>(g_nRecvTimeout);
  if (ctx->nSendTimeoutMs == send_ms && ctx->nRecvTimeoutMs == recv_ms) return;
  if (IsHttpEngine(ctx) || IsInheritedSession(ctx) || ctx->sdClient < 0) return;
  if (ctx->nSendTimeoutMs != send_ms && SetSocketTimeout(ctx, SO_SNDTIMEO, g_nSendTimeout) == D_SUCCESS)
    ctx->nSendTimeoutMs = send_ms;
  if (ctx->nRecvTimeoutMs != recv_ms && SetSocketTimeout(ctx, SO_RCVTIMEO, g_nRecvTimeout) == D_SUCCESS)
    ctx->nRecvTimeoutMs = recv_ms;
  // A session whose bounds could not be put back is not handed on.
  if (ctx->nSendTimeoutMs != send_ms || ctx->nRecvTimeoutMs != recv_ms) ctx->nRemovePhysically = 1;
}

void CloseStripe(Stripe& stripe, bool spare_held) {
  while (stripe.first != nullptr) {
    SESSION_CTX* s = stripe.first;
    stripe.first = s->next;
    s->next = nullptr;
    if (!spare_held || s->nBusy == 0) {
      CloseForGood(s);
      continue;
    }
    // A held session's handle is still in its caller's hands: its connection
    // is closed now, its context when the caller releases it (it is no longer
    // in the list, so that release frees it). Freeing it here would leave the
    // caller a dangling handle.
    s->nRemovePhysically = 1;
    FinalizeConnection(s, FALSE);
    ReleaseSessionTls(s);
    CloseSessionSocket(s);
    DestroyCurlHandle(s);
  }
  stripe.last = nullptr;
  stripe.lb_bound = 0;
}

// fork(): the stripes are listed locks held across it after lock 1, in
// index order (platform/fork_locks.h), so the child finds every list whole.
// What the child inherits is dropped lazily: idle sessions on the next walk,
// held ones when their holder closes.

}  // namespace

int StartSessionCache() {
  // Runs before the log is set up; a previous run left the lists empty.
  for (Stripe& stripe : g_stripes) CloseStripe(stripe, false);
  return D_SUCCESS;
}

double GetSessionIdleThresholdSecs(const SESSION_CTX* ctx) { return ctx->dSessionCacheTimeout; }

bool IsCachedSessionTimedOut(const SESSION_CTX* ctx, double dlDiffTime) {
  return dlDiffTime >= GetSessionIdleThresholdSecs(ctx);
}

bool IsSessionLBInvalid(SESSION_CTX* ctx) {
  if (!LBBound(ctx) || !IsLoadBalancingActive()) return false;
  HSM_ADDR* server = GetLBHsmAddr(ctx);
  if (server == nullptr || server->tmNow != 0) return true;
  return ctx->nRemovePhysically != 0;
}

bool ShouldRemoveSession(SESSION_CTX* ctx) {
  // Made before a fork: gone in this process. A held one stays until its
  // holder closes it (freeing it here would leave that handle dangling).
  if (IsInheritedSession(ctx)) return ctx->nBusy == 0;
  if (ctx->nDirty != 0) return false;
  if (IsCachedSessionTimedOut(ctx, difftime(MonotonicSeconds(), ctx->tmNow))) return true;
  if (IsSessionLBInvalid(ctx)) return true;
  // A session marked for removal (an error reply, a failure on its server)
  // is never handed out again.
  return ctx->nRemovePhysically != 0 || ctx->nStreamFault != 0;
}

bool IsSimilarSessionUnmarked(const SESSION_CTX* ctx, uint8_t fSessionEncrypted, const BYTE* cbUserPassHash) {
  return ctx->nDirty == 0 && ctx->nRemovePhysically == 0 && ctx->nStreamFault == 0 &&
         !IsInheritedSession(ctx) &&
         (ctx->fSessionEncrypted != 0) == (fSessionEncrypted != 0) &&
         std::memcmp(ctx->cbUserPassHash, cbUserPassHash, sizeof(ctx->cbUserPassHash)) == 0;
}

int GetSessionCacheCount() {
  AllStripesLock stripes;
  int n = 0;
  for (const Stripe& stripe : g_stripes)
    for (const SESSION_CTX* s = stripe.first; s != nullptr; s = s->next)
      if (!IsInheritedSession(s)) ++n;  // the parent's, not ours
  return n;
}

void FlagSessionsOnServer(SESSION_CTX* failed) {
  if (failed == nullptr) return;
  AllStripesLock stripes;
  for (Stripe& stripe : g_stripes) {
    for (SESSION_CTX* s = stripe.first; s != nullptr; s = s->next) {
      bool same;
      if (failed->dwServer != kServerNotLoadBalanced) {
        // Server indices repeat across lists; the list names the server too.
        same = s->dwServer == failed->dwServer && s->dwList == failed->dwList;
      } else {
        same = s->dwServer == kServerNotLoadBalanced && s->nDstPort == failed->nDstPort &&
               std::strncmp(s->szDstAddress, failed->szDstAddress, sizeof(s->szDstAddress)) == 0;
      }
      if (same) s->nRemovePhysically = 1;
    }
  }
}

void PhysicallyRemoveLBSessionsFromSessionCache(DWORD dwLBServer) {
  VQLibLock lock(kCodeSectionCache);
  AllStripesLock stripes;
  for (Stripe& stripe : g_stripes)
    for (SESSION_CTX* s = stripe.first; s != nullptr; s = s->next)
      if (s->dwServer == dwLBServer) s->nRemovePhysically = 1;
}

namespace {

// An HSM that restarted closed every connection it had: such a session would
// fail its caller's first request. It is closed here and the next idle one
// (or, with none left, a new connection) serves instead.
[[gnu::noinline, gnu::cold]] SESSION_CTX* ReplaceClosedSession(SESSION_CTX* closed, DWORD auth_type,
                                                                const BYTE* digest, DWORD session_type) {
  SESSION_CTX* cached = closed;
  do {
    TLOG_D(cached, "Cached connection closed by the HSM. Freeing it now.", "socket_id=%d", cached->sdClient);
    CacheSession(kCacheFreeNow, &cached, static_cast<int>(auth_type), nullptr, session_type);
    cached = nullptr;
    CacheSession(kCacheGet, &cached, static_cast<int>(auth_type), digest, session_type);
  } while (cached != nullptr && !IsHttpEngine(cached) && !CachedConnectionStillOpen(cached));
  return cached;
}

}  // namespace

SESSION_CTX* TakeCachedSession(const char* caller, DWORD auth_type, const BYTE* digest, DWORD session_type) {
  SESSION_CTX* cached = nullptr;
  CacheSession(kCacheGet, &cached, static_cast<int>(auth_type), digest, session_type);
  if (cached != nullptr && !IsHttpEngine(cached) && !CachedConnectionStillOpen(cached))
    cached = ReplaceClosedSession(cached, auth_type, digest, session_type);
  if (cached != nullptr)
    VQ_LOG_FN(Logger::kDebug, caller, cached, Logger::kEnd, D_SUCCESS, true, nullptr,
              "session_ptr=%p server_address=\"%s\" server_port=%d server_list=%u server_id=%u socket_id=%d",
              static_cast<void*>(cached), cached->szDstHostName, cached->nDstPort, cached->dwList, cached->dwServer,
              cached->sdClient);
  return cached;
}

int CacheSession(int nCmd, SESSION_CTX** psessionCtx, int nAuthType, const BYTE* cbUserPassHash,
                 DWORD dwSessionType) {
  TLOG_D(nullptr, nullptr, "command=%d auth_type=%d session_type=%u", nCmd, nAuthType, dwSessionType);
  SESSION_CTX* ctx = psessionCtx != nullptr ? *psessionCtx : nullptr;
  switch (nCmd) {
    case kCacheFree:
    case kCacheFreeNow:
      if (ctx == nullptr) break;
      if (nCmd == kCacheFree) RestoreProcessTimeouts(ctx);
      // The fitness check reads only the connection state of a session the
      // calling thread holds, so it runs unlocked.
      GiveBack(ctx, nCmd == kCacheFree, nCmd == kCacheFree && CanServeAgain(ctx), nAuthType, dwSessionType);
      break;
    case kCacheGet:
      if (psessionCtx == nullptr || cbUserPassHash == nullptr) break;
      TLOG_D(nullptr, "Get free session.", "auth_type=%d session_type=%u", nAuthType, dwSessionType);
      *psessionCtx = TakeIdleSession((dwSessionType & kSessionTypeTls) != 0 ? 1 : 0, cbUserPassHash);
      if (*psessionCtx == nullptr) TLOG_D(nullptr, "Create new session", nullptr);
      break;
    case kCacheInclude:
      if (ctx != nullptr) IncludeSession(ctx, nAuthType, dwSessionType);
      break;
    default:
      break;
  }
  TLOG_D(nullptr, nullptr, "rv=%d", 0);
  return 0;
}

void ReleaseSession(SESSION_CTX* ctx, DWORD close_flags) {
  if (ctx == nullptr) return;
  if ((ctx->usSessionType & kSessionTypeOtp) != 0 || g_bDisableSessionCache != 0 || ctx->bCacheBypass) {
    TLOG_D(ctx, "Closing session...", nullptr);
    DestroySession(ctx);
    return;
  }
  SESSION_CTX* handle = ctx;
  if (close_flags != CLOSE_REMOVE_FROM_CACHE) CheckCurlHandlePolicy(ctx);
  CacheSession(close_flags == CLOSE_REMOVE_FROM_CACHE ? kCacheFreeNow : kCacheFree, &handle, 0, nullptr,
               ctx->usSessionType);
}

void FinalizeSessionCache() {
  TLOG_D(nullptr, "Releasing library.", nullptr);
  VQLibLock lock(kCodeSectionCache);
  AllStripesLock stripes;
  for (Stripe& stripe : g_stripes) CloseStripe(stripe, true);
}

