// SPDX-License-Identifier: Apache-2.0
#include "session/vs_session.h"

#include <cstring>
#include <new>

#include "auth/credential_digest.h"
#include "core/config.h"
#include "http/vs_engine.h"
#include "session/session_cache.h"
#include "transport/connection.h"
#include "transport/tlog.h"

namespace vq_services {

namespace {

// Opens sessions to the remote key service and supplies the engine table that marks and drives
// them. SetupHTTPConnection has CheckHTTPAuthParam vet the settings, looks in the session cache
// under a credential digest, and otherwise builds a context, attaches the engine, fills in
// address, API key and timeout, and offers it to the cache. The settings come from shared global
// values when IsHTTPAuthEnvVarDefined holds, else from the caller's AUTH_HTTP record. Both
// functions make that choice with the same test, so the settings checked are the ones used.
const LibEngine kServiceEngine = {
    SetupHTTPConnection,
    VS_Mod_Core_Get_Obj_Info,
    VS_Mod_Core_Probe,
    VS_ModCoreRsaSign,
    true,
};

}  // namespace

// IsServiceSession compares this address with ctx->engine, so the same object must be returned
// each time; a copy of the table would not be recognised.
const LibEngine* GetEngine() { return &kServiceEngine; }

// On success *out holds a cached or a new session; each error return leaves *out unwritten.
int SetupHTTPConnection(HSESSIONCTX* out, DWORD auth_type, BYTE* record, DWORD record_len, DWORD flags) {
  VQ_LOG_ENTRY(nullptr, "session_ptr=%p param=%u data_ptr=%p data_len=%u flags=%u", static_cast<void*>(out),
               auth_type, static_cast<void*>(record), record_len, flags);
  if (out == nullptr) {
    VQ_LOG_ERROR_END(nullptr, D_INVALID_PARAM, "Invalid parameter.", "session_ptr=%p", static_cast<void*>(out));
    return D_INVALID_PARAM;
  }
  int rv = CheckHTTPAuthParam(auth_type, record, record_len);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR_END(nullptr, rv, "Invalid HTTP auth param.", nullptr);
    return rv;
  }
  // Set first because the session type, the cacheability test and the new context are all derived
  // from flags with this bit included.
  flags |= ENCRYPTED_CONN;
  const uint16_t session_type = GetSessionType(flags, FALSE, FALSE, FALSE);

  BYTE digest[32] = {0xCC};
  const bool cacheable = IsCacheableSession(false, flags);
  if (cacheable) {
    // The digest is the key for both the cache lookup and the later CacheSession call, so it must
    // be filled in before either.
    rv = UserPassHashing(auth_type, record, record_len, digest, false, true, true);
    if (rv != D_SUCCESS) {
      VQ_LOG_ERROR_END(nullptr, rv, "Invalid HTTP auth param.", nullptr);
      return rv;
    }
    TLOG_D(nullptr, "Get HTTP free cache session.", "param=%u flags=%u", auth_type, flags);
    if (SESSION_CTX* cached = TakeCachedSession(__func__, auth_type, digest, session_type)) {
      *out = cached;
      return D_SUCCESS;
    }
  }

  TLOG_D(nullptr, "Create new session.", nullptr);
  SESSION_CTX* ctx = new (std::nothrow) SESSION_CTX();
  if (ctx == nullptr) {
    VQ_LOG_ERROR_END(nullptr, D_MEMORY_ALLOC, "Failed to allocate session memory.", nullptr);
    return D_MEMORY_ALLOC;
  }
  InitalizeSessionHandle(ctx, digest, session_type, nullptr, flags);
  // Without caching no hash was computed, and this flag tells readers of the context that its
  // digest is then no credential hash.
  ctx->bUserPassHashValid = cacheable;
  // The cache pairs the credential digest with the TLS choice; the service
  // is reached over HTTPS.
  ctx->fSessionEncrypted = (session_type & kSessionTypeTls) != 0 ? 1 : 0;
  TLOG_D(ctx, "Using velkor services engine.", nullptr);
  ctx->engine = GetEngine();
  try {
    // Running out of memory arrives here as an exception, unlike the nothrow allocation above; the
    // context is freed before the code is returned.
    AttachVSCom(ctx);
  } catch (const std::bad_alloc&) {
    delete ctx;
    VQ_LOG_ERROR_END(nullptr, D_MEMORY_ALLOC, "Failed to allocate session memory.", nullptr);
    return D_MEMORY_ALLOC;
  }
  TLOG_D(ctx, "Not load balanced.", nullptr);
  ctx->dwServer = kServerNotLoadBalanced;
  if (IsHTTPAuthEnvVarDefined()) {
    SetHTTPSessionParams(ctx, g_szVSAddress.get(), g_szVSAPIKey.get(), static_cast<DWORD>(g_lVSTimeout));
  } else {
    const auto* http = reinterpret_cast<const AUTH_HTTP*>(record);
    SetHTTPSessionParams(ctx, http->szAddr, http->szAPIToken, http->dwTimeout);
  }
  // Done last, so that a session enters the cache with its engine, server and HTTP settings
  // already in place.
  if (cacheable) CacheSession(kCacheInclude, &ctx, static_cast<int>(auth_type), digest, session_type);
  *out = ctx;
  VQ_LOG_FN(Logger::kDebug, __func__, ctx, Logger::kEnd, D_SUCCESS, true, nullptr,
            "session_ptr=%p server_list=%u server_id=%u socket_id=%d", static_cast<void*>(ctx), ctx->dwList,
            ctx->dwServer, ctx->sdClient);
  return D_SUCCESS;
}

}  // namespace vq_services

// When the environment supplies the settings, auth_type and record are not examined here, so a
// null record passes.
int CheckHTTPAuthParam(DWORD auth_type, const BYTE* record, DWORD record_len) {
  size_t addr_len = 0;
  size_t key_len = 0;
  if (IsHTTPAuthEnvVarDefined()) {
    addr_len = std::strlen(g_szVSAddress.get());
    key_len = std::strlen(g_szVSAPIKey.get());
  } else {
    if (auth_type != AUTH_TYPE_HTTP) {
      TLOG_E(nullptr, "Invalid HTTP auth param.", "param=%u expected_param=%u", auth_type,
             static_cast<unsigned>(AUTH_TYPE_HTTP));
      return D_INVALID_PARAM;
    }
    if (record == nullptr) {
      TLOG_E(nullptr, "HTTP session data cannot be NULL.", "data=%p", static_cast<const void*>(record));
      return D_INVALID_PARAM;
    }
    // Must precede the field reads below; a record longer than AUTH_HTTP is accepted and its extra
    // bytes are ignored here.
    if (record_len < sizeof(AUTH_HTTP)) {
      TLOG_E(nullptr, "Invalid HTTP session data size.", "data_len=%u expected_data_len=%zu", record_len,
             sizeof(AUTH_HTTP));
      return D_INVALID_PARAM;
    }
    const auto* http = reinterpret_cast<const AUTH_HTTP*>(record);
    // strnlen returns the full field size when it finds no terminator, which is what the next test
    // detects.
    addr_len = strnlen(http->szAddr, sizeof(http->szAddr));
    key_len = strnlen(http->szAPIToken, sizeof(http->szAPIToken));
    // A field without its terminator would be read past its end.
    if (addr_len == sizeof(http->szAddr) || key_len == sizeof(http->szAPIToken)) {
      TLOG_E(nullptr, "HTTP auth structure members must be terminated.", "addr_len=%zu api_token_len=%zu",
             addr_len, key_len);
      return D_INVALID_PARAM;
    }
  }
  if (addr_len == 0 || key_len == 0) {
    TLOG_E(nullptr, "HTTP auth structure members cannot be empty.", "addr_len=%zu api_token_len=%zu", addr_len,
           key_len);
    return D_INVALID_PARAM;
  }
  return D_SUCCESS;
}
