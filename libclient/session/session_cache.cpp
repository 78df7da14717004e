#include "session/session_cache.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <cstring>
#include <ctime>

#include "core/api_guard.h"
#include "core/code_section_lock.h"
#include "core/config.h"
#include "core/lib_lifecycle.h"
#include "session/hsm_engine.h"
#include "http/curl_handle.h"
#include "session/load_balance.h"
#include "session/vs_session.h"
#include "transport/transport_hooks.h"
#include "transport/connection.h"
#include "transport/tlog.h"

namespace {

SESSION_CTX* g_first_session = nullptr;
SESSION_CTX* g_last_session = nullptr;

bool LBCounted(const SESSION_CTX* ctx) { return IsLoadBalancingActive() && ctx->dwServer != kServerNotLoadBalanced; }

// Closes the connection for good and frees the context. Lock 1 is held, so
// the close message must not take it again (FALSE).
void CloseForGood(SESSION_CTX* ctx) {
  ctx->nRemovePhysically = 1;
  FinalizeConnection(ctx, FALSE);
  ReleaseSessionTls(ctx);
  CloseSessionSocket(ctx);
  DestroyCurlHandle(ctx);
  delete ctx;
}

// Unlinks ctx; false when it is not in the list.
bool Unlink(SESSION_CTX* ctx) {
  SESSION_CTX* previous = nullptr;
  for (SESSION_CTX* s = g_first_session; s != nullptr; previous = s, s = s->next) {
    if (s != ctx) continue;
    if (previous == nullptr)
      g_first_session = s->next;
    else
      previous->next = s->next;
    if (g_last_session == s) g_last_session = previous;
    s->next = nullptr;
    return true;
  }
  return false;
}

bool InList(const SESSION_CTX* ctx) {
  for (const SESSION_CTX* s = g_first_session; s != nullptr; s = s->next)
    if (s == ctx) return true;
  return false;
}

// Bytes the HSM sent that nobody read (an unfinished list or stream), or a
// connection the HSM already closed, make the session unfit for the next
// caller: its first reply would be someone else's. Non-blocking.
bool HasUnreadInput(SESSION_CTX* ctx) {
  if (ctx->i_buff_len > 0) return true;
  if (ctx->ssl != nullptr && SSL_pending(ctx->ssl) > 0) return true;
  pollfd pfd{ctx->sdClient, POLLIN, 0};
  if (::poll(&pfd, 1, 0) <= 0) return false;
  if (ctx->ssl == nullptr) return true;
  // TLS 1.3 servers send session tickets after the handshake; those are not
  // application data. Let the TLS layer look without blocking.
  int fl = ::fcntl(ctx->sdClient, F_GETFL);
  if (fl < 0 || ::fcntl(ctx->sdClient, F_SETFL, fl | O_NONBLOCK) < 0) return true;
  char byte;
  ERR_clear_error();
  int n = SSL_peek(ctx->ssl, &byte, 1);
  bool unread = true;
  if (n <= 0) unread = SSL_get_error(ctx->ssl, n) != SSL_ERROR_WANT_READ;
  ERR_clear_error();
  ::fcntl(ctx->sdClient, F_SETFL, fl);
  return unread;
}

// A given-back session is kept only when the next caller could use it as if
// it were new.
bool CanServeAgain(SESSION_CTX* ctx) {
  // A service session has no connection of its own to check.
  if (IsServiceSession(ctx)) return ctx->nState == 1;
  if (ctx->nState != 1 || ctx->sdClient < 0) return false;
  return !HasUnreadInput(ctx);
}

void DecreaseServerCount(SESSION_CTX* ctx) {
  if (!LBCounted(ctx)) return;
  TLOG_D(ctx, "Load balance active.", nullptr);
  if (HSM_ADDR* server = GetLBHsmAddr(ctx)) --server->nqtdcache;
}

void FreeNow(SESSION_CTX* ctx, int auth_type, DWORD session_type) {
  TLOG_D(ctx, "Free session now.", "auth_type=%d session_type=%u", auth_type, session_type);
  // Only sessions that were counted in (those in the list) are counted out.
  if (Unlink(ctx)) DecreaseServerCount(ctx);
  CloseForGood(ctx);
}

int StartStage() {
  // Runs before the log is set up; a previous run left the list empty.
  while (g_first_session != nullptr) {
    SESSION_CTX* s = g_first_session;
    g_first_session = s->next;
    CloseForGood(s);
  }
  g_last_session = nullptr;
  return D_SUCCESS;
}

VQ_REGISTER_LIB_STAGE(LibStage::kSessionCache, StartStage, FinalizeSessionCache);

}  // namespace

double GetSessionIdleThresholdSecs(const SESSION_CTX* ctx) { return ctx->dSessionCacheTimeout; }

bool IsCachedSessionTimedOut(const SESSION_CTX* ctx, double dlDiffTime) {
  return dlDiffTime >= GetSessionIdleThresholdSecs(ctx);
}

bool IsSessionLBInvalid(SESSION_CTX* ctx) {
  if (!IsLoadBalancingActive() || ctx->dwServer == kServerNotLoadBalanced) return false;
  HSM_ADDR* server = GetLBHsmAddr(ctx);
  if (server == nullptr || server->tmNow != 0) return true;
  return ctx->nRemovePhysically != 0;
}

bool ShouldRemoveSession(SESSION_CTX* ctx) {
  if (ctx->nDirty != 0) return false;
  if (IsCachedSessionTimedOut(ctx, difftime(time(nullptr), ctx->tmNow))) return true;
  if (IsSessionLBInvalid(ctx)) return true;
  // A session marked for removal (an error reply, a failure on its server)
  // is never handed out again.
  return ctx->nRemovePhysically != 0 || ctx->nStreamFault != 0;
}

bool IsSimilarSessionUnmarked(const SESSION_CTX* ctx, uint8_t fSessionEncrypted, const BYTE* cbUserPassHash) {
  return ctx->nDirty == 0 && ctx->nRemovePhysically == 0 && ctx->nStreamFault == 0 && (ctx->fSessionEncrypted != 0) == (fSessionEncrypted != 0) &&
         std::memcmp(ctx->cbUserPassHash, cbUserPassHash, sizeof(ctx->cbUserPassHash)) == 0;
}

void RemoveSession(SESSION_CTX** current_session, SESSION_CTX** previous_session) {
  SESSION_CTX* s = *current_session;
  SESSION_CTX* previous = *previous_session;
  if (previous == nullptr) {
    g_first_session = s->next;
    if (g_last_session == s) g_last_session = nullptr;
  } else {
    previous->next = s->next;
    if (g_last_session == s) g_last_session = previous;
  }
  DecreaseServerCount(s);
  *current_session = s->next;
  s->next = nullptr;
  CloseForGood(s);
}

SESSION_CTX* FindSimilarUnmarkedSession(uint8_t fSessionEncrypted, const BYTE* cbUserPassHash) {
  TLOG_D(nullptr, nullptr, "session_encrypted=%d first_ptr=%p last_ptr=%p", fSessionEncrypted,
         static_cast<void*>(g_first_session), static_cast<void*>(g_last_session));
  SESSION_CTX* previous = nullptr;
  SESSION_CTX* current = g_first_session;
  while (current != nullptr) {
    if (ShouldRemoveSession(current)) {
      RemoveSession(&current, &previous);
      continue;
    }
    if (IsSimilarSessionUnmarked(current, fSessionEncrypted, cbUserPassHash)) break;
    previous = current;
    current = current->next;
  }
  TLOG_D(nullptr, nullptr, "current_session=%p", static_cast<void*>(current));
  return current;
}

void MarkAndSweepSessions() {
  TLOG_D(nullptr, nullptr, "first_ptr=%p", static_cast<void*>(g_first_session));
  for (SESSION_CTX* s = g_first_session; s != nullptr; s = s->next) s->nDirty = s->nBusy != 0 ? 1 : 0;
  TLOG_D(nullptr, nullptr, "rv=void");
}

int GetSessionCacheCount() {
  int n = 0;
  for (const SESSION_CTX* s = g_first_session; s != nullptr; s = s->next) ++n;
  return n;
}

[[maybe_unused]] static const bool g_cache_hook_registered =
    RegisterTransportHooks({nullptr, nullptr, nullptr, FlagSessionsOnServer});

void FlagSessionsOnServer(SESSION_CTX* failed) {
  if (failed == nullptr) return;
  for (SESSION_CTX* s = g_first_session; s != nullptr; s = s->next) {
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

void PhysicallyRemoveLBSessionsFromSessionCache(DWORD dwLBServer) {
  VQLibLock lock(kCodeSectionCache);
  for (SESSION_CTX* s = g_first_session; s != nullptr; s = s->next)
    if (s->dwServer == dwLBServer) s->nRemovePhysically = 1;
}

int CacheSession(int nCmd, SESSION_CTX** psessionCtx, int nAuthType, const BYTE* cbUserPassHash,
                 DWORD dwSessionType) {
  TLOG_D(nullptr, nullptr, "command=%d auth_type=%d session_type=%u", nCmd, nAuthType, dwSessionType);
  SESSION_CTX* ctx = psessionCtx != nullptr ? *psessionCtx : nullptr;
  // The fitness probe costs system calls; it reads only the connection state
  // of a session the calling thread holds (no other thread hands out or
  // removes a held session), so it runs before lock 1 is taken.
  const bool can_serve_again = nCmd == kCacheFree && ctx != nullptr && CanServeAgain(ctx);
  VQLibLock lock(kCodeSectionCache);
  // Binding check first: a session whose list was replaced is marked here.
  if (ctx != nullptr && ctx->dwServer != kServerNotLoadBalanced) GetLBHsmAddr(ctx);

  if (nCmd == kCacheFree && ctx != nullptr) {
    if (ctx->nRemovePhysically != 0 || ctx->nStreamFault != 0) {
      TLOG_D(ctx, "Session flagged for physical removal. Freeing it now.", nullptr);
      nCmd = kCacheFreeNow;
    } else if (!InList(ctx)) {
      // Never included (opened with the password expired, for one): nobody
      // else would ever close it.
      TLOG_D(ctx, "Session not in cache. Freeing it now.", nullptr);
      nCmd = kCacheFreeNow;
    } else if (!can_serve_again) {
      TLOG_D(ctx, "Session cannot serve ordinary requests any more. Freeing it now.", "state=%d",
             static_cast<int>(ctx->nState));
      nCmd = kCacheFreeNow;
    }
  }

  switch (nCmd) {
    case kCacheFreeNow:
      if (ctx != nullptr) FreeNow(ctx, nAuthType, dwSessionType);
      break;
    case kCacheFree:
      if (ctx == nullptr) break;
      TLOG_D(ctx, "Free session.", "auth_type=%d session_type=%u", nAuthType, dwSessionType);
      ctx->nBusy = 0;
      ctx->tmNow = time(nullptr);
      FinalizeConnection(ctx, FALSE);
      break;
    case kCacheGet: {
      if (psessionCtx == nullptr || cbUserPassHash == nullptr) break;
      TLOG_D(nullptr, "Get free session.", "auth_type=%d session_type=%u", nAuthType, dwSessionType);
      uint8_t encrypted = (dwSessionType & kSessionTypeTls) != 0 ? 1 : 0;
      SESSION_CTX* found = FindSimilarUnmarkedSession(encrypted, cbUserPassHash);
      if (found == nullptr) {
        MarkAndSweepSessions();
        found = FindSimilarUnmarkedSession(encrypted, cbUserPassHash);
      }
      if (found != nullptr) {
        TLOG_D(found, "Use cached session.", "cached_session_ptr=%p socket_id=%d", static_cast<void*>(found),
               found->sdClient);
        time_t now = time(nullptr);
        found->nBusy = 1;
        found->nDirty = 1;
        found->tmNow = now;
        std::memset(&found->pix_last_details, 0, sizeof(found->pix_last_details));
        found->pix_last_http_ret = 0;
        found->pix_has_request = 0;
        found->pix_last_touch = now;
      } else {
        TLOG_D(nullptr, "Create new session", nullptr);
      }
      *psessionCtx = found;
      break;
    }
    case kCacheInclude:
      if (ctx == nullptr || InList(ctx)) break;
      TLOG_D(ctx, "Include session.", "auth_type=%d session_type=%u", nAuthType, dwSessionType);
      ctx->next = nullptr;
      ctx->nBusy = 1;
      ctx->nDirty = 1;
      ctx->tmNow = time(nullptr);
      if (g_last_session == nullptr)
        g_first_session = ctx;
      else
        g_last_session->next = ctx;
      g_last_session = ctx;
      if (LBCounted(ctx)) {
        TLOG_D(ctx, "Load balance active", nullptr);
        if (HSM_ADDR* server = GetLBHsmAddr(ctx)) ++server->nqtdcache;
      }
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
  while (g_first_session != nullptr) {
    SESSION_CTX* s = g_first_session;
    g_first_session = s->next;
    s->next = nullptr;
    if (s->nBusy == 0) {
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
  g_last_session = nullptr;
}

extern "C" VQ_EXPORT int DGetSessionCacheCount(void) {
  VQ_LOG_ENTRY(nullptr, nullptr);
  int count = 0;
  {
    VQLibLock lock(kCodeSectionCache);
    count = GetSessionCacheCount();
  }
  VQ_LOG_FN(Logger::kDebug, __func__, nullptr, Logger::kEnd, count, true, nullptr, "count=%d", count);
  return count;
}
