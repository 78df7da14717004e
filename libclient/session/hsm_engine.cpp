// SPDX-License-Identifier: Apache-2.0
#include "session/hsm_engine.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

#include "auth/authenticate.h"
#include "auth/credential_digest.h"
#include "auth/win_credential.h"
#include "core/config.h"
#include "crypto/sign.h"
#include "http/curl_handle.h"
#include "keys/object_ops.h"
#include "session/load_balance.h"
#include "session/session_cache.h"
#include "transport/connection.h"
#include "transport/tlog.h"
#include "transport/tls.h"
#include "transport/wire.h"

namespace vq_hsm_engine {

namespace {

const LibEngine kNativeEngine = {
    ConnectToHSM,
    Mod_Core_Get_Obj_Info,
    Mod_Core_Probe,
    ModCoreRsaSign,
    false,
};

// Bytes of the user field that follows szAddr and nPort in every native record.
constexpr DWORD kRecordUserEnd = AUTH_ADDR_LEN + sizeof(int32_t) + AUTH_USER_LEN;

}  // namespace

const LibEngine* GetEngine() { return &kNativeEngine; }

namespace {

// What an opening asks for, read from the caller's record.
struct OpenRequest {
  char host[AUTH_ADDR_LEN + 1] = {};
  int32_t port = 0;
  bool one_time_password = false;
  bool client_certificate = false;
  bool check_hsm_certificate = false;
  bool access_token = false;
};

// The record must be as long as its authentication type says, and of a type
// this engine opens.
int CheckOpenRecord(DWORD auth_type, DWORD record_len) {
  if (record_len < sizeof(AUTH_WIN_CREDENTIAL)) {
    VQ_LOG_ERROR_END(nullptr, D_INVALID_PARAM, "Invalid session data size.", "data_len=%u expected_data_len=%zu",
                     record_len, sizeof(AUTH_WIN_CREDENTIAL));
    return D_INVALID_PARAM;
  }
  DWORD required = AuthDataSize(auth_type);
  if (required != 0 && record_len < required) {
    // Reading such a record as complete would read past what the caller gave.
    VQ_LOG_ERROR_END(nullptr, D_INVALID_PARAM,
                     "Session data shorter than the structure its authentication type requires.",
                     "param=%u data_len=%u required_len=%u", auth_type, record_len, required);
    return D_INVALID_PARAM;
  }
  if (required == 0 || auth_type == AUTH_TYPE_HTTP) {
    // An unknown type (or a service record forced onto this engine) would
    // open an unauthenticated session that looks like a logged-in one.
    VQ_LOG_ERROR_END(nullptr, D_INVALID_PARAM, "Invalid authentication type.", "param=%u", auth_type);
    return D_INVALID_PARAM;
  }
  return D_SUCCESS;
}

int ReadOpenRequest(DWORD auth_type, const BYTE* record, OpenRequest* request) {
  // The address must end within its field; anything else is refused rather
  // than read past.
  const AUTH_PWD* base = reinterpret_cast<const AUTH_PWD*>(record);
  if (strnlen(base->szAddr, AUTH_ADDR_LEN) == AUTH_ADDR_LEN) {
    VQ_LOG_ERROR_END(nullptr, D_INVALID_PARAM, "Invalid parameter.", "reason=\"address not terminated\"");
    return D_INVALID_PARAM;
  }
  std::memcpy(request->host, base->szAddr, AUTH_ADDR_LEN);
  std::memcpy(&request->port, record + AUTH_ADDR_LEN, sizeof(request->port));
  if (auth_type == AUTH_TYPE_USER_PWD_EX) {
    const AUTH_PWD_EX* ex = reinterpret_cast<const AUTH_PWD_EX*>(record);
    request->one_time_password = ex->dwAuthType == STRONG_AUTH_OTP;
    request->client_certificate = ex->dwAuthType == STRONG_AUTH_MTLS;
    request->check_hsm_certificate = ex->dwAuthType == STRONG_AUTH_HSM_CERT;
    if (request->client_certificate && ex->pbStrongAuth == nullptr) {
      VQ_LOG_ERROR_END(nullptr, D_INVALID_PARAM, "Mutual TLS authentication was requested but no certificate "
                       "information was provided.", nullptr);
      return D_INVALID_PARAM;
    }
  } else if (auth_type == AUTH_TYPE_ATOKEN) {
    request->access_token = true;
  }
  return D_SUCCESS;
}

// A new context, connected and logged in (directly or through load
// balancing), handed to the cache when it may be cached. A session whose
// password expired is returned too: the caller may change the password.
int ConnectNewSession(HSESSIONCTX* out, const OpenRequest& request, DWORD auth_type, BYTE* record,
                      DWORD record_len, DWORD flags, const BYTE digest[32], bool cacheable, uint16_t session_type) {
  TLOG_D(nullptr, "Create new session.", nullptr);
  SESSION_CTX* ctx = new (std::nothrow) SESSION_CTX();
  if (ctx == nullptr) {
    VQ_LOG_ERROR_END(nullptr, D_MEMORY_ALLOC, "Failed to allocate session memory.", nullptr);
    return D_MEMORY_ALLOC;
  }
  const AUTH_PWD* base = reinterpret_cast<const AUTH_PWD*>(record);
  InitalizeSessionHandle(ctx, digest, session_type, record_len >= kRecordUserEnd ? base : nullptr, flags);
  ctx->bUserPassHashValid = cacheable;
  TLOG_D(ctx, "Using velkor HSM engine.", nullptr);
  ctx->engine = GetEngine();

  int rv;
  if (IsSessionLoadBalanceActive(flags)) {
    rv = InitializeCurrentLBServerSession(ctx, session_type, auth_type, record, request.client_certificate,
                                          request.check_hsm_certificate, flags);
  } else if ((flags & LB_BYPASS) == 0 && (rv = CheckLoadBalanceConfiguration(ctx)) != D_SUCCESS) {
    // Configured lists that failed to load: say so rather than connect to
    // the record's address (often a placeholder when lists are used).
  } else {
    TLOG_D(ctx, "Not load balanced.", nullptr);
    ctx->dwServer = kServerNotLoadBalanced;
    rv = InitializeConnection(ctx, request.host, request.port, session_type, static_cast<int>(auth_type),
                              request.client_certificate, request.check_hsm_certificate, record, flags);
  }
  if (cacheable && rv == D_SUCCESS)
    CacheSession(kCacheInclude, &ctx, static_cast<int>(auth_type), digest, session_type);
  if (rv != D_SUCCESS && rv != D_ERR_PWD_EXPIRED) {
    TLOG_E(ctx, "HSM connection error.", "rv=%d", rv);
    ReleaseSessionTls(ctx);
    CloseSessionSocket(ctx);
    delete ctx;
    VQ_LOG_EXIT(nullptr, rv);
    return rv;
  }
  *out = ctx;
  VQ_LOG_FN(Logger::kDebug, "ConnectToHSM", ctx, Logger::kEnd, rv, true, nullptr,
            "session_ptr=%p server_list=%u server_id=%u socket_id=%d", static_cast<void*>(ctx), ctx->dwList,
            ctx->dwServer, ctx->sdClient);
  return rv;
}

}  // namespace

int ConnectToHSM(HSESSIONCTX* out, DWORD auth_type, BYTE* record, DWORD record_len, DWORD flags) {
  VQ_LOG_ENTRY(nullptr, "session_ptr=%p param=%u data_ptr=%p data_len=%u flags=%u", static_cast<void*>(out),
               auth_type, static_cast<void*>(record), record_len, flags);
  if (out == nullptr || record == nullptr) {
    VQ_LOG_ERROR_END(nullptr, D_INVALID_PARAM, "Invalid parameter.", "session_ptr=%p data_ptr=%p",
                     static_cast<void*>(out), static_cast<void*>(record));
    return D_INVALID_PARAM;
  }
  VQ_RETURN_IF_ERROR(CheckOpenRecord(auth_type, record_len));
  if (flags == 0) {
    TLOG_D(nullptr, "No flags defined. Using ENCRYPTED_CONN as default.", "flags=%u", flags);
    flags = ENCRYPTED_CONN;
  }
  // A stored credential becomes a type-16 record; it holds the password
  // until the connection is made and is wiped on every way out.
  AUTH_PWD_EX stored{};
  struct WipeStored {
    AUTH_PWD_EX& rec;
    ~WipeStored() { OPENSSL_cleanse(&rec, sizeof(rec)); }
  } wipe_stored{stored};
  if (auth_type == AUTH_TYPE_WIN_CREDENTIAL) {
    TLOG_D(nullptr, "Using windows credential.", nullptr);
    int cred_rv = GetWinCredential(reinterpret_cast<const AUTH_WIN_CREDENTIAL*>(record), stored);
    if (cred_rv != D_SUCCESS) {
      VQ_LOG_ERROR_END(nullptr, cred_rv, "Failed to get windows credential.", nullptr);
      return cred_rv;
    }
    record = reinterpret_cast<BYTE*>(&stored);
    record_len = sizeof(stored);
    auth_type = AUTH_TYPE_USER_PWD_EX;
    // A credential was saved for one HSM: it is presented to that HSM only,
    // never to a server of the load-balancing lists.
    if ((flags & LB_BYPASS) == 0) {
      TLOG_D(nullptr, "Stored credential: the record's HSM is used, not the load-balancing lists.",
             "server_address=\"%s\" server_port=%d", stored.szAddr, stored.nPort);
      flags |= LB_BYPASS;
    }
  }
  OpenRequest request;
  VQ_RETURN_IF_ERROR(ReadOpenRequest(auth_type, record, &request));

  // The list files are looked at on every open, a cache hit's too: the
  // cache then drops the sessions bound to servers no longer listed. Also
  // while the configured files could not be loaded: the open after the
  // operator mends them is load balanced, not refused for the process's life.
  if ((flags & LB_BYPASS) == 0) RefreshLoadBalanceListsIfDue();
  const bool load_balanced = IsSessionLoadBalanceActive(flags);

  // The credential digest is the session's cache key; a session that is
  // never cached gets a filler that no lookup compares.
  BYTE digest[32] = {0xCC};
  bool cacheable = IsCacheableSession(request.one_time_password, flags);
  if (cacheable) {
    int hash_rv = UserPassHashing(auth_type, record, record_len, digest, request.client_certificate,
                                  !load_balanced, false);
    if (hash_rv != D_SUCCESS) {
      VQ_LOG_ERROR_END(nullptr, hash_rv, "Invalid authentication data.", "param=%u", auth_type);
      return hash_rv;
    }
  }

  // The cache key pairs the digest with the TLS choice the session would
  // really have (flags 0, CLEAR_CONN and client certificates resolved).
  uint16_t session_type =
      GetSessionType(flags, request.one_time_password, request.access_token, request.client_certificate);
  if (cacheable) {
    TLOG_D(nullptr, "Get Free Session Cache.", "param=%u flags=%u", auth_type, flags);
    if (SESSION_CTX* cached = TakeCachedSession(__func__, auth_type, digest, session_type)) {
      *out = cached;
      return D_SUCCESS;
    }
  }
  return ConnectNewSession(out, request, auth_type, record, record_len, flags, digest, cacheable, session_type);
}

}  // namespace vq_hsm_engine

void DestroySession(SESSION_CTX* ctx) {
  if (ctx == nullptr) return;
  ctx->nRemovePhysically = 1;
  FinalizeConnection(ctx, TRUE);
  ReleaseSessionTls(ctx);
  CloseSessionSocket(ctx);
  DestroyCurlHandle(ctx);
  delete ctx;
}
