// SPDX-License-Identifier: Apache-2.0
// vs_request.h - one HTTPS call of the remote key service engine on the
// session's HTTP client handle: headers (the API key among them), TLS
// checks, method, body, reply collection.
//
//   std::vector<BYTE> head, body; long status = 0;
//   int rv = DoRequest(session, VSHttpRequestType::kGet, false, url.c_str(), key, timeout_ms,
//                      headers, 2, nullptr, 0, head, body, status);
//   // rv: transport result (D_CRL_*, 2002); status: the HTTP status, judged by the caller.
//
// Peer and host-name verification stay on (system CA store, or the bundle
// named by CURL_CA_BUNDLE / SSL_CERT_FILE). Redirects are never followed:
// the API key must not travel to another address, so a 3xx reply reaches
// the caller as a status like any other. At log level 4 libcurl's trace goes
// to the library log with the API key header redacted.
#ifndef VQ_HTTP_VS_REQUEST_H
#define VQ_HTTP_VS_REQUEST_H

#include <curl/curl.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/session_context.h"
#include "http/http_transfer.h"

enum class VSHttpRequestType { kPost = 0, kGet = 1, kDelete = 2, kPut = 3 };

constexpr size_t kVSApiKeyMaxLen = 128;
constexpr const char* kVSUserAgent = "VQLC/4.31.0.0";

int DoRequest(HSESSIONCTX session, VSHttpRequestType type, bool use_gzip, const char* url, const char* api_key,
              long timeout_ms, const char* const* headers, DWORD header_count, const BYTE* body, DWORD body_len,
              std::vector<BYTE>& reply_header, std::vector<BYTE>& reply_body, long& http_status);

// Configures the handle for one transfer; *header_list receives the list
// attached to it (freed by the caller with CleanupHeaderList).
void SetupHTTPSessionParam(void* handle, const char* url, const char* api_key, long timeout_ms,
                           VSHttpRequestType type, const char* const* headers, DWORD header_count,
                           const MemoryData& body, std::vector<BYTE>& reply_body, std::vector<BYTE>& reply_header,
                           curl_slist** header_list, bool use_gzip);

// "X-Api-Key: <key>" (at most 128 characters of it), "Expect: ", the
// caller's headers, and "Content-Encoding: gzip" with gzip; attached to the
// handle. Null when a line cannot be added.
curl_slist* SetupHeaderList(void* handle, const char* const* headers, DWORD header_count, const char* api_key,
                            bool use_gzip);

void SetupWriteBodyFuction(void* handle, std::vector<BYTE>& body);
void SetupWriteHeaderFuction(void* handle, std::vector<BYTE>& header);
size_t WriteDataFromResponse(char* data, size_t size, size_t nmemb, void* vector);

// A block of header lines with the value of every API key header replaced
// (name compared without regard to case); other lines unchanged.
std::string RedactHeaderBlock(std::string_view block);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~),
// so a key id stays one path segment.
std::string PercentEncodePathSegment(const char* text);

#endif  // VQ_HTTP_VS_REQUEST_H
