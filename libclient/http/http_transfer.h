// SPDX-License-Identifier: Apache-2.0
// http_transfer.h - the small set of libcurl helpers every HTTPS client of
// the library shares: request-method set-up of an easy handle, the upload
// reader over a MemoryData, gzip of request bodies, the libcurl result-code
// map and the transfer statistics of the debug log.
//
//   MemoryData body{bytes, len, 0};
//   SetupPostRequest(handle, &body);     // body must outlive the transfer
//   int rv = CurlRC2VelkorRC(curl_easy_perform(handle));
#ifndef VQ_HTTP_HTTP_TRANSFER_H
#define VQ_HTTP_HTTP_TRANSFER_H

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "velkor.h"

// A byte range with a read cursor; the bytes are not owned.
struct MemoryData {
  BYTE* data;
  size_t data_len;
  size_t data_count;
};

void SetupPostRequest(void* handle, const MemoryData* body);
void SetupGetRequest(void* handle);
void SetupDeleteRequest(void* handle);
void SetupPutRequest(void* handle, const MemoryData* body);

// libcurl read callback over a MemoryData (the user pointer).
size_t CurlReadFunction(char* buffer, size_t size, size_t nitems, void* userp);

// Detaches the list from the handle, then frees it.
void CleanupHeaderList(void* handle, curl_slist* list);

long GetCurlInfoLong(void* handle, CURLINFO info);
int64_t GetCurlInfoOfft(void* handle, CURLINFO info);
long GetCurlHTTPRequest(void* handle);

// Three debug lines of timings, sizes and counts; nothing when the library
// log is below the debug level.
void LogDebugRequestInfo(HSESSIONCTX session, void* handle);

// gzip (level 9) of in_data into out_data; out_len = bytes of the member
// (the vector keeps the deflate bound). 0, 1076 or 2002.
int GzipData(const BYTE* in_data, DWORD in_len, std::vector<BYTE>& out_data, DWORD& out_len);

// libcurl result -> library result (D_CRL_* codes, 2002, 0).
int CurlRC2VelkorRC(CURLcode code);

#endif  // VQ_HTTP_HTTP_TRANSFER_H
