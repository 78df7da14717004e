// SPDX-License-Identifier: Apache-2.0
// Exported session functions: open, close, and the session parameters.
#include <sys/socket.h>

#include <climits>
#include <cstring>

#include "core/api_guard.h"
#include "core/checks.h"
#include "core/code_section_lock.h"
#include "core/config.h"
#include "ossl_gate.h"
#include "session/hsm_engine.h"
#include "session/load_balance.h"
#include "session/session_cache.h"
#include "session/session_ctx.h"
#include "session/vs_session.h"
#include "transport/connection.h"
#include "transport/tlog.h"

// Exposes the session calls of the library to outside callers. Opening picks one of two engines
// and lets it fill the caller's handle, while closing passes the context to the session cache,
// which keeps or destroys it. In between, the parameter calls read and change the SESSION_CTX
// behind the handle, so a value set here also steers how the cache later treats that session. The
// exported functions reject the null pointers they cannot work with, log, and run the real work in
// a helper under vq::GuardedCall. The load-balancing list calls and the cache count need no
// session handle.
int OpenSessionImpl(HSESSIONCTX* out, DWORD auth_type, BYTE* record, DWORD record_len, DWORD flags) {
  const LibEngine* engine =
      IsHTTPConnection(auth_type, flags) ? vq_services::GetEngine() : vq_hsm_engine::GetEngine();
  return engine->OpenSession(out, auth_type, record, record_len, flags);
}

namespace {

const char* TrueFalse(bool v) { return v ? "TRUE" : "FALSE"; }

// ctx may already be freed when this returns, so nothing may read it afterwards. ReleaseSession
// destroys it at once for an OTP session, a disabled cache or a cache bypass; otherwise
// CLOSE_REMOVE_FROM_CACHE decides between closing and keeping.
void CloseSessionImpl(SESSION_CTX* ctx, DWORD flags) {
  // The session cache keeps it, or closes it for good.
  ReleaseSession(ctx, flags);
}

// Expects data to be non-null, which DSetSessionParam has checked. The socket is changed first and
// the context field only after that worked, so a failure leaves the recorded value as it was.
int SetTimeoutParam(SESSION_CTX* ctx, DWORD param, const BYTE* data, DWORD len) {
  if (len != sizeof(DWORD)) {
    TLOG_E(ctx, "Invalid data len.", "expected_data_len=%zu", sizeof(DWORD));
    return D_INVALID_DATA_LENGTH;
  }
  DWORD value;
  // Copied rather than cast, because a caller's byte buffer need not be aligned for a DWORD.
  std::memcpy(&value, data, sizeof(value));
  // The socket call takes an int. With a 32-bit int, 2147483647 still passes, while 2147483648
  // would turn negative in the cast and is refused.
  if (value > INT_MAX) {
    TLOG_E(ctx, "Invalid parameter.", "timeout=%u", value);
    return D_INVALID_PARAM;
  }
  bool send = param == SP_SEND_TIMEOUT;
  int rv = SetSocketTimeout(ctx, send ? SO_SNDTIMEO : SO_RCVTIMEO, static_cast<int>(value));
  if (rv != D_SUCCESS) {
    TLOG_E(ctx, send ? "Can't set the SP_SEND_TIMEOUT parameter." : "Can't set the SP_RECV_TIMEOUT parameters.",
           "rv=%d", rv);
    return rv;
  }
  // RestoreProcessTimeouts compares these two fields with the process-wide values when the session
  // is given back, and resets the socket only where they differ. A changed socket with a stale
  // field would carry this holder's time-out to the next one.
  if (send) {
    ctx->nSendTimeoutMs = value;
    TLOG_D(ctx, "Send timeout set.", "send_timeout_ms=%d", static_cast<int>(value));
  } else {
    ctx->nRecvTimeoutMs = value;
    TLOG_D(ctx, "Receive timeout set.", "receive_timeout_ms=%d", static_cast<int>(value));
  }
  return D_SUCCESS;
}

int SetSessionParamImpl(SESSION_CTX* ctx, DWORD param, const BYTE* data, DWORD len) {
  switch (param) {
    case SP_SEND_TIMEOUT:
    case SP_RECV_TIMEOUT: return SetTimeoutParam(ctx, param, data, len);
    case SP_SESSION_CACHE_TIMEOUT: {
      if (len != sizeof(DWORD)) {
        TLOG_E(ctx, "Invalid data len.", "expected_data_len=%zu", sizeof(DWORD));
        return D_INVALID_DATA_LENGTH;
      }
      DWORD seconds;
      std::memcpy(&seconds, data, sizeof(seconds));
      // Nothing happens to the connection now. The value is compared with the idle time once the
      // session is back in the cache, and MarkHandedOut replaces it with the process-wide one for
      // the next holder. With 0, the session counts as timed out at the first check after it is
      // given back and its dirty mark is cleared.
      ctx->dSessionCacheTimeout = static_cast<double>(seconds);
      TLOG_D(ctx, "Session cache timeout set.", "session_cache_timeout_s=%.0f", ctx->dSessionCacheTimeout);
      return D_SUCCESS;
    }
    default:
      TLOG_E(ctx, "Invalid parameter.", "param=%u", param);
      return D_INVALID_TYPE;
  }
}

// Asks the live TLS session rather than a stored field. Without a TLS object, or before it has a
// session, the answer is SESSION_TYPE_CLEAR. SSL_get_session adds no reference, so nothing is
// freed here.
int SessionTypeOf(const SESSION_CTX* ctx) {
  if (ctx->ssl != nullptr) {
    vq::platform::OsslCall gate;
    SSL_SESSION* session = SSL_get_session(ctx->ssl);
    if (session != nullptr) return SSLSessionType2HSMType(SSL_SESSION_get_protocol_version(session));
  }
  return SESSION_TYPE_CLEAR;
}

// Fixed-size outputs: no buffer is a size query; a short one is 1005.
bool CheckFixedOut(SESSION_CTX* ctx, BYTE* data, DWORD* len, DWORD expected, int& rv) {
  // A false return means the caller must stop and return rv, even when rv is D_SUCCESS; true means
  // data may be written.
  if (data == nullptr) {
    *len = expected;
    rv = D_SUCCESS;
    return false;
  }
  // With 4 bytes expected, a length of 2 fails and comes back as 4, while a length of 8 passes and
  // is also cut to 4, the size really written.
  if (*len < expected) {
    TLOG_E(ctx, "Invalid data len.", "expected_data_len=%zu", static_cast<size_t>(expected));
    *len = expected;  // 1005 tells the caller what it needs
    rv = D_MORE_DATA;
    return false;
  }
  *len = expected;
  return true;
}

int GetSessionParamImpl(SESSION_CTX* ctx, DWORD param, BYTE* data, DWORD* len) {
  int rv = D_SUCCESS;
  switch (param) {
    case SP_SEND_TIMEOUT:
    case SP_RECV_TIMEOUT:
    case SP_SESSION_CID:
    case SP_SESSION_TYPE:
    case SP_HSM_OP_MODE:
    case SP_SESSION_CACHE_TIMEOUT: {
      // Checked before any value is fetched, so a size query touches neither the socket nor the
      // TLS session.
      if (!CheckFixedOut(ctx, data, len, sizeof(DWORD), rv)) return rv;
      DWORD value = 0;
      if (param == SP_SEND_TIMEOUT || param == SP_RECV_TIMEOUT) {
        bool send = param == SP_SEND_TIMEOUT;
        rv = GetSocketTimeout(ctx, send ? SO_SNDTIMEO : SO_RCVTIMEO, &value);
        if (rv != D_SUCCESS) {
          TLOG_E(ctx, send ? "Can't get the SP_SEND_TIMEOUT parameter." : "Can't get the SP_RECV_TIMEOUT parameter.",
                 "rv=%d", rv);
          return rv;
        }
      } else if (param == SP_SESSION_CID) {
        value = ctx->dwServerSessionCID;
      } else if (param == SP_SESSION_TYPE) {
        value = static_cast<DWORD>(SessionTypeOf(ctx));
      } else if (param == SP_HSM_OP_MODE) {
        value = ctx->HsmOpMode;
      } else {
        // The cast drops any fraction: 2.5 seconds reads back as 2.
        value = static_cast<DWORD>(ctx->dSessionCacheTimeout);
        TLOG_D(ctx, "Session cache timeout retrieved.", "session_cache_timeout_s=%u", value);
      }
      std::memcpy(data, &value, sizeof(value));
      return D_SUCCESS;
    }
    case SP_SESSION_CIPHER: {
      // The search stops one byte before the end of the field, so name_len + 1 never goes past it.
      size_t name_len = strnlen(ctx->szCipherName, sizeof(ctx->szCipherName) - 1);
      // The size includes the terminating null: a three-letter name needs 4. An empty name needs
      // 0, not 1, so the caller then gets length 0 and an untouched buffer.
      DWORD needed = name_len == 0 ? 0 : static_cast<DWORD>(name_len + 1);
      if (data == nullptr) {
        *len = needed;
        return D_SUCCESS;
      }
      if (*len < needed) {
        TLOG_E(ctx, "Invalid data len.", "expected_data_len=%d", static_cast<int>(needed));
        *len = needed;
        return D_MORE_DATA;
      }
      *len = needed;
      if (needed > 0) std::memcpy(data, ctx->szCipherName, needed);
      return D_SUCCESS;
    }
    case SP_SESSION_PIX_HTTP_RET:
    case SP_SESSION_PIX_HTTP_REQ_DETAILS: {
      DWORD expected = param == SP_SESSION_PIX_HTTP_RET ? sizeof(int32_t) : sizeof(PIX_HTTP_REQUEST_DETAILS);
      if (data == nullptr) {
        *len = expected;
        return D_SUCCESS;
      }
      if (*len < expected) {
        TLOG_E(ctx, "Invalid data len.", "expected_data_len=%lu", static_cast<unsigned long>(expected));
        TLOG_E(ctx, "Invalid parameters.", nullptr);
        *len = expected;
        return D_MORE_DATA;
      }
      *len = expected;
      // Comes after the size checks, so a size query succeeds even before the first request.
      // MarkHandedOut clears this flag and both results when a cached session is handed out, which
      // keeps one holder's results from the next.
      if (ctx->pix_has_request == 0) {
        TLOG_E(ctx, "No HTTP connection was made with this session handle.", nullptr);
        return D_INVALID_CONTEXT;
      }
      if (param == SP_SESSION_PIX_HTTP_RET)
        std::memcpy(data, &ctx->pix_last_http_ret, expected);
      else
        std::memcpy(data, &ctx->pix_last_details, expected);
      return D_SUCCESS;
    }
    default:
      TLOG_E(ctx, "Invalid parameter.", "param=%u", param);
      return D_INVALID_TYPE;
  }
}

}  // namespace

extern "C" {

VQ_EXPORT int DOpenSession(HSESSIONCTX* phSession, DWORD dwParam, BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
  // Tested first because the handle is written and read through this pointer below.
  if (phSession == nullptr) {
    VQ_LOG_ERROR_END(nullptr, D_INVALID_PARAM, "Invalid parameter.", "session_ptr=%p", static_cast<void*>(phSession));
    return D_INVALID_PARAM;
  }
  VQ_LOG_ENTRY(nullptr, "session_ptr=%p param=%u data_ptr=%p data_len=%u flags=%u", static_cast<void*>(phSession),
               dwParam, static_cast<void*>(pbData), dwDataLen, dwFlags);
  VQ_LOG_STEP(nullptr, nullptr,
              "lb_bypass=%s clear_conn=%s user_interactive=%s encrypted_conn=%s cache_bypass=%s vs_bypass=%s "
              "tell_addr_bypass=%s",
              TrueFalse(dwFlags & LB_BYPASS), TrueFalse(dwFlags & CLEAR_CONN), TrueFalse(dwFlags & USER_INTERACTIVE),
              TrueFalse(dwFlags & ENCRYPTED_CONN), TrueFalse(dwFlags & CACHE_BYPASS), TrueFalse(dwFlags & VS_BYPASS),
              TrueFalse(dwFlags & TELL_ADDR_BYPASS));
  *phSession = nullptr;
  // The handle was set to null just before, so an open that fails without writing it leaves null
  // for the caller and for the log line that follows.
  int rv = vq::GuardedCall([&] { return OpenSessionImpl(phSession, dwParam, pbData, dwDataLen, dwFlags); });
  VQ_LOG_FN(Logger::kDebug, __func__, *phSession, Logger::kEnd, rv, true, nullptr, "session_ptr=%p", *phSession);
  return rv;
}

// Closing a null handle succeeds. Since the first close clears the caller's variable, a second
// close through it does nothing; copies of the handle held elsewhere are not cleared.
VQ_EXPORT int DCloseSession(HSESSIONCTX* phSession, DWORD dwFlags) {
  if (phSession == nullptr || *phSession == nullptr) return D_SUCCESS;
  SESSION_CTX* ctx = AsSession(*phSession);
  // Logged before the close, while sdClient can still be read.
  VQ_LOG_ENTRY(ctx, "session_ptr=%p  flags=%u socket_id=%d", static_cast<void*>(ctx), dwFlags, ctx->sdClient);
  // The result of the guarded call is dropped: the caller gets a null handle and D_SUCCESS either
  // way.
  vq::GuardedCall([&] {
    CloseSessionImpl(ctx, dwFlags);
    return D_SUCCESS;
  });
  *phSession = nullptr;
  // Logs without the context, which may no longer exist.
  VQ_LOG_EXIT(nullptr, D_SUCCESS);
  return D_SUCCESS;
}

VQ_EXPORT int DSetSessionParam(HSESSIONCTX hSession, DWORD dwParam, BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p param=%u data_ptr=%p data_len=%u flags=%u", hSession, dwParam,
               static_cast<void*>(pbData), dwDataLen, dwFlags);
  int rv;
  if (hSession == nullptr) {
    rv = D_INVALID_CONTEXT;
    TLOG_E(nullptr, "Invalid session. Cannot be NULL.", nullptr);
  } else if (pbData == nullptr) {
    rv = D_INVALID_PARAM;
    TLOG_E(hSession, "Invalid data buffer. Cannot be NULL.", nullptr);
  } else {
    // Both pointers are known to be non-null here, and the helpers rely on that instead of
    // checking again.
    rv = vq::GuardedCall([&] { return SetSessionParamImpl(AsSession(hSession), dwParam, pbData, dwDataLen); });
  }
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

VQ_EXPORT int DGetSessionParam(HSESSIONCTX hSession, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p param=%u data_ptr=%p data_len_ptr=%p flags=%u", hSession, dwParam,
               static_cast<void*>(pbData), static_cast<void*>(pdwDataLen), dwFlags);
  int rv;
  // A null handle is tested before a null length, so with both null the result is
  // D_INVALID_CONTEXT. A null pbData is let through, as it asks for the size.
  if (hSession == nullptr) {
    rv = D_INVALID_CONTEXT;
  } else if (pdwDataLen == nullptr) {
    rv = D_INVALID_PARAM;
    TLOG_E(hSession, "Invalid data length. Cannot be NULL.", nullptr);
  } else {
    rv = vq::GuardedCall([&] { return GetSessionParamImpl(AsSession(hSession), dwParam, pbData, pdwDataLen); });
  }
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

}  // extern "C"

VQ_EXPORT int DSetLBList(DWORD dwParam, LOAD_BALANCE_LIST* pvList, DWORD dwListCount, DWORD dwReserved) {
  VQ_LOG_ENTRY(nullptr, "param=%u list_ptr=%p list_count=%u reserved=%u", dwParam, static_cast<void*>(pvList),
               dwListCount, dwReserved);
  int rv = vq::GuardedCall([&] { return SetLbList(dwParam, pvList, dwListCount); });
  VQ_LOG_FN(Logger::kDebug, __func__, nullptr, Logger::kEnd, rv, true, nullptr,
            "param=%u list_ptr=%p list_count=%u reserved=%u", dwParam, static_cast<void*>(pvList), dwListCount,
            dwReserved);
  return rv;
}

VQ_EXPORT int DGetLBList(DWORD dwParam, LOAD_BALANCE_LIST* pvList, DWORD* pdwListCount, DWORD dwReserved) {
  VQ_LOG_ENTRY(nullptr, "param=%u list_ptr=%p list_count=%u reserved=%u", dwParam, static_cast<void*>(pvList),
               pdwListCount != nullptr ? *pdwListCount : 0u, dwReserved);
  int rv = vq::GuardedCall([&] { return GetLbList(dwParam, pvList, pdwListCount); });
  // The count is read again after the call, so the entry and exit lines show it before and after;
  // a null pointer is logged as 0.
  VQ_LOG_FN(Logger::kDebug, __func__, nullptr, Logger::kEnd, rv, true, nullptr,
            "param=%u list_ptr=%p list_count=%u reserved=%u", dwParam, static_cast<void*>(pvList),
            pdwListCount != nullptr ? *pdwListCount : 0u, dwReserved);
  return rv;
}

// Returns the count itself, not a status code. It covers idle and handed-out sessions in the
// cache, but not those inherited through a fork.
extern "C" VQ_EXPORT int DGetSessionCacheCount(void) {
  VQ_LOG_ENTRY(nullptr, nullptr);
  int count = 0;
  {
    // GetSessionCacheCount locks every stripe and expects this lock to be held already. Taking it
    // after a stripe would reverse the cache's lock order and could deadlock. The inner block
    // releases it before logging.
    VQLibLock lock(kCodeSectionCache);
    count = GetSessionCacheCount();
  }
  VQ_LOG_FN(Logger::kDebug, __func__, nullptr, Logger::kEnd, count, true, nullptr, "count=%d", count);
  return count;
}
