// SPDX-License-Identifier: Apache-2.0
#include "http/curl_handle.h"

#include <curl/curl.h>

#include "core/lib_log.h"

// Keeps one libcurl easy handle in the session context together with the time of its last use. A
// request gets the handle from GetCurlHandle, which makes it when needed and renews the time; the
// idle check compares that time with the clock and lets DestroyCurlHandle drop the handle. A time
// of 0 stands for no usable handle, so both fields must change together.
void* GetCurlHandle(HSESSIONCTX session) {
  SESSION_CTX* ctx = AsSession(session);
  if (ctx == nullptr) return nullptr;
  if (ctx->curl_handle_start == 0 || ctx->curl_handle == nullptr) {
    if (ctx->curl_handle != nullptr) curl_easy_cleanup(static_cast<CURL*>(ctx->curl_handle));
    ctx->curl_handle = curl_easy_init();
    if (ctx->curl_handle == nullptr) {
      ctx->curl_handle_start = 0;
      return nullptr;
    }
  }
  ctx->curl_handle_start = time(nullptr);
  return ctx->curl_handle;
}

void CheckCurlHandlePolicyAt(HSESSIONCTX session, time_t now) {
  SESSION_CTX* ctx = AsSession(session);
  if (ctx == nullptr || ctx->curl_handle_start == 0) return;
  // The comparison is strict: a handle idle for exactly 300 seconds is kept, one idle for 301 is
  // dropped.
  if (difftime(now, ctx->curl_handle_start) > kCurlHandleIdleSeconds) {
    VQ_LOG_STEP(session, "HTTP client handle idle too long; releasing it.", "idle_s=%.0f",
                difftime(now, ctx->curl_handle_start));
    DestroyCurlHandle(session);
  }
}

void CheckCurlHandlePolicy(HSESSIONCTX session) { CheckCurlHandlePolicyAt(session, time(nullptr)); }

void DestroyCurlHandle(HSESSIONCTX session) {
  SESSION_CTX* ctx = AsSession(session);
  if (ctx == nullptr) return;
  ctx->curl_handle_start = 0;
  if (ctx->curl_handle != nullptr && IsInheritedSession(ctx)) {
    // Cleaning up would end the parent's TLS connection to the service with
    // a close message; the child lets its copy go unused instead.
    ctx->curl_handle = nullptr;
    return;
  }
  if (ctx->curl_handle != nullptr) {
    curl_easy_cleanup(static_cast<CURL*>(ctx->curl_handle));
    ctx->curl_handle = nullptr;
  }
}

int StartHttpClient() {
  curl_global_init(CURL_GLOBAL_ALL);  // its result does not stop the library
  return D_SUCCESS;
}

// libcurl requires the easy handles to be cleaned up before this call.
void StopHttpClient() { curl_global_cleanup(); }
