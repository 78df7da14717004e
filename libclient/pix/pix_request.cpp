// SPDX-License-Identifier: Apache-2.0
// The session-based and the handle-based road of a PIX request.
#include "pix/pix_request.h"

#include <cstring>

#include "core/lib_log.h"
#include "core/session_context.h"
#include "pix/pix_pool.h"

// Checks the arguments of a PIX request, finds the handle that will serve it and hands both to
// PixRunTransfer. The session road, DoPIXRequest, takes a borrowing handle, lends it the caller's
// HSM session and then goes through DoPIXRequestEx, the handle road. Afterwards it copies the
// transfer details and HTTP status into the session and takes the session back before the handle
// is given up.
int PixCheckHeaderLines(const char* const* headers, DWORD count) {
  if (count != 0 && headers == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Header list cannot be NULL.", "header_count=%u", count);
    return D_INVALID_PARAM;
  }
  for (DWORD i = 0; i < count; ++i) {
    if (headers[i] == nullptr) {
      VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Header line cannot be NULL.", "index=%u", i);
      return D_INVALID_PARAM;
    }
  }
  return D_SUCCESS;
}

int DoPIXRequest(HSESSIONCTX session, const char* key_id, const char* cert_id, const char* chain_id,
                 const PixRequestArgs& req, const PixResponseOut& out) {
  if (session == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_CONTEXT, "Session cannot be NULL.", nullptr);
    return D_INVALID_CONTEXT;
  }
  PixPooledHandle pooled(session, req.url, key_id, cert_id, chain_id);
  PixHandle* handle = pooled.handle();
  // Without a handle the result must not read as success, so a general error stands in when no
  // code was recorded.
  if (handle == nullptr) return pooled.acquire_rv() != D_SUCCESS ? pooled.acquire_rv() : D_CRL_GENERAL_ERROR;
  // The session must be lent before the transfer, since a borrowing handle has none of its own for
  // the HSM work of a new TLS connection.
  handle->SetBorrowedSession(session);
  PixTouchBorrowedSession(session);
  const int rv = DoPIXRequestEx(handle, req, out);
  SESSION_CTX* ctx = AsSession(session);
  DWORD len = sizeof(ctx->pix_last_details);
  handle->GetParam(PIX_HP_HTTP_REQ_DETAILS, reinterpret_cast<BYTE*>(&ctx->pix_last_details), &len);
  int64_t code = 0;
  // GetParam receives the length by pointer, so it is set anew for the second read. The stored
  // status changes only if that read succeeds.
  len = sizeof(code);
  if (handle->GetParam(PIX_HP_HTTP_RET, reinterpret_cast<BYTE*>(&code), &len) == D_SUCCESS)
    ctx->pix_last_http_ret = static_cast<int32_t>(code);
  ctx->pix_has_request = 1;
  // A borrowed session is the caller's: the handle must not keep it.
  handle->SetBorrowedSession(nullptr);
  return rv;
}

int DoPIXRequestEx(void* pix_handle, const PixRequestArgs& req, const PixResponseOut& out) {
  VQ_LOG_ENTRY(nullptr,
               "pix_session_ptr=%p type=%u url=\"%s\" header_count=%u header_ptr=%p body_len=%u body_ptr=%p "
               "timeout=%u headers_len_ptr=%p headers_ptr=%p body_out_len_ptr=%p body_out_ptr=%p param=%u "
               "status_ptr=%p",
               pix_handle, static_cast<unsigned>(req.type), req.url ? req.url : "NULL", req.header_count,
               static_cast<const void*>(req.headers), req.body_len, static_cast<const void*>(req.body),
               req.timeout_ms, static_cast<void*>(out.headers_len), static_cast<void*>(out.headers),
               static_cast<void*>(out.body_len), static_cast<void*>(out.body), req.param,
               static_cast<void*>(out.http_status));
  PixHandle* handle = PixHandleFromCtx(pix_handle);
  if (handle == nullptr) {
    VQ_LOG_ERROR_END(nullptr, D_INVALID_CONTEXT, "Invalid PIX handle.", nullptr);
    return D_INVALID_CONTEXT;
  }
  // Header lines and URL are checked before the pool is touched, so a bad request neither takes
  // nor creates a handle.
  int rv = PixCheckHeaderLines(req.headers, req.header_count);
  if (rv == D_SUCCESS && req.url == nullptr) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(nullptr, rv, "URL cannot be NULL.", nullptr);
  }
  if (rv != D_SUCCESS) {
    VQ_LOG_EXIT(nullptr, rv);
    return rv;
  }
  // A cached reference has no easy handle, so a pooled one does the transfer for it. Other handles
  // serve themselves, and pooled then stays empty.
  const bool use_cache = handle->IsCachedReference();
  PixPooledHandle pooled(handle, req.url, use_cache);
  PixHandle* serving = use_cache ? pooled.handle() : handle;
  if (serving == nullptr) {
    rv = pooled.acquire_rv() != D_SUCCESS ? pooled.acquire_rv() : D_CRL_GENERAL_ERROR;
    VQ_LOG_ERROR_END(nullptr, rv, "Failed to take a connection from the PIX HTTP connection cache.", nullptr);
    return rv;
  }
  // Both handles are passed, the one the caller named and the one that does the work; they are the
  // same object when use_cache is false. The serving handle stays in use until pooled goes out of
  // scope.
  rv = PixRunTransfer(handle, serving, use_cache, req, out);
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

// For an unknown method the result is false and *type is left unwritten.
bool PixMethodToRequestType(DWORD method, PIXHttpRequestType* type) {
  switch (method) {
    case PIX_METHOD_POST:
      *type = HTTP_POST;
      return true;
    case PIX_METHOD_PUT:
      *type = HTTP_PUT;
      return true;
    case PIX_METHOD_GET:
      *type = HTTP_GET;
      return true;
    case PIX_METHOD_DELETE:
      *type = HTTP_DELETE;
      return true;
    default:
      return false;
  }
}

// Resets the fields without freeing the buffers, so any memory they still own must be released
// first.
void PixResponseClear(PIX_RESPONSE* response) {
  response->pbHeaders = nullptr;
  response->dwHeadersLen = 0;
  response->pbBody = nullptr;
  response->dwBodyLen = 0;
  response->nHttpCode = 0;
}
