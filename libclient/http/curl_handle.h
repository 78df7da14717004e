// SPDX-License-Identifier: Apache-2.0
// curl_handle.h - the per-session HTTP client handle (one libcurl easy
// handle, kept in SESSION_CTX::curl_handle) and the process-wide libcurl
// start-up. The handle is made on the first request, reused by later ones
// (libcurl keeps the connection alive between them), and dropped after 300
// seconds without use (noticed when the session is given back) or when the
// session is closed for good.
#ifndef VQ_HTTP_CURL_HANDLE_H
#define VQ_HTTP_CURL_HANDLE_H

#include <ctime>

#include "core/session_context.h"

constexpr double kCurlHandleIdleSeconds = 300.0;

// The session's handle, made when there is none; renews its time of last
// use. Null when libcurl cannot make one.
void* GetCurlHandle(HSESSIONCTX session);
// Drops the handle when it has not been used for more than 300 seconds.
void CheckCurlHandlePolicy(HSESSIONCTX session);
// Same, with the clock given (tests).
void CheckCurlHandlePolicyAt(HSESSIONCTX session, time_t now);
// Drops the handle (if any) and clears its time stamp.
void DestroyCurlHandle(HSESSIONCTX session);

// The HTTP client's start-up stage and its stop.
int StartHttpClient();
void StopHttpClient();

#endif  // VQ_HTTP_CURL_HANDLE_H
