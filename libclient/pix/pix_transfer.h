// SPDX-License-Identifier: Apache-2.0
// pix_transfer.h - one HTTP request on a PIX handle: the easy handle's
// options, the TLS context callback that brings in the HSM material, the
// response sinks and the transfer details.
#ifndef VQ_PIX_PIX_TRANSFER_H
#define VQ_PIX_PIX_TRANSFER_H

#include <curl/curl.h>

#include <cstddef>
#include <string>

#include "pix/pix_handle.h"
#include "velkor.h"

enum PIXHttpRequestType : uint32_t { HTTP_POST = 0, HTTP_GET = 1, HTTP_DELETE = 2, HTTP_PUT = 3 };

struct PixRequestArgs {
  PIXHttpRequestType type = HTTP_POST;
  const char* url = nullptr;
  DWORD timeout_ms = 0;
  const char* const* headers = nullptr;
  DWORD header_count = 0;
  const BYTE* body = nullptr;
  DWORD body_len = 0;
  DWORD param = 0;
};

struct PixResponseOut {
  BYTE** headers = nullptr;
  DWORD* headers_len = nullptr;
  BYTE** body = nullptr;
  DWORD* body_len = nullptr;
  int* http_status = nullptr;
};

// A growing library buffer (Realloc/Free), always ending in one zero byte
// that the length does not count.
struct PixSink {
  BYTE* data = nullptr;
  size_t len = 0;
  size_t cap = 0;
};

bool IsGzip(DWORD param, PIXHttpRequestType type);
bool IsAcceptGzip(DWORD param);
size_t PixWriteDataFromResponse(char* chunk, size_t size, size_t count, void* sink);
// The request's header list (blank defaults, the caller's lines, gzip).
curl_slist* SetupHeaderList(CURL* curl, const char* const* headers, DWORD count, PIXHttpRequestType type,
                            DWORD param);
// A header line fit for the log: the value of a credential-bearing header
// is replaced by "<redacted>".
std::string RedactHeaderLine(const char* line, size_t len);
CURLcode SslContextHook(CURL* curl, void* ssl_ctx, void* userptr);
void ReadHTTPRequestDetails(CURL* curl, PIX_HTTP_REQUEST_DETAILS* details);

// Runs the request on serving (the reference itself or a pooled handle;
// use_cache: a cached reference absorbs the serving handle's counters).
int PixRunTransfer(PixHandle* reference, PixHandle* serving, bool use_cache, const PixRequestArgs& req,
                   const PixResponseOut& out);

#endif  // VQ_PIX_PIX_TRANSFER_H
