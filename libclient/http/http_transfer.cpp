// SPDX-License-Identifier: Apache-2.0
#include "http/http_transfer.h"

#include <openssl/crypto.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "core/lib_log.h"

// Prepares a libcurl easy handle for one request and turns the outcome into the library's own
// terms. One of the set-up functions picks the method: for POST, libcurl reads the caller's bytes
// directly, while for PUT it pulls them through CurlReadFunction, which moves the cursor in the
// same MemoryData. Both keep pointers, not copies, so the body must stay alive until the transfer
// ends. GzipData needs no handle and can compress a body beforehand. After the transfer, the
// getinfo helpers supply the status and the debug figures, CurlRC2VelkorRC maps the result, and
// CleanupHeaderList wipes and frees the headers.
void SetupPostRequest(void* handle, const MemoryData* body) {
  VQ_LOG_STEP(nullptr, "POST", nullptr);
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  if (body->data_len != 0) curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->data);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->data_len));
}

void SetupGetRequest(void* handle) {
  VQ_LOG_STEP(nullptr, "GET", nullptr);
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
}

void SetupDeleteRequest(void* handle) {
  VQ_LOG_STEP(nullptr, "DELETE", nullptr);
  // Replaces just the method word, and the string stays set on the handle: before the handle
  // serves another method, it has to be set back to null or the handle reset.
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
}

void SetupPutRequest(void* handle, const MemoryData* body) {
  VQ_LOG_STEP(nullptr, "PUT", nullptr);
  curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(handle, CURLOPT_READFUNCTION, CurlReadFunction);
  // CurlReadFunction advances data_count through this pointer, although the parameter is const
  // here. Start with data_count at 0, and set it back to 0 before sending the same body again,
  // because the size announced below is the whole data_len and not what the cursor has left.
  curl_easy_setopt(handle, CURLOPT_READDATA, body);
  curl_easy_setopt(handle, CURLOPT_INFILESIZE, static_cast<long>(static_cast<uint32_t>(body->data_len)));
}

size_t CurlReadFunction(char* buffer, size_t size, size_t nitems, void* userp) {
  auto* body = static_cast<MemoryData*>(userp);
  // Tested before the subtraction below, which is unsigned and would wrap if the cursor stood past
  // the end. Returning 0 tells libcurl that the upload is complete.
  if (body == nullptr || body->data_count >= body->data_len) return 0;
  size_t n = std::min(size * nitems, body->data_len - body->data_count);
  std::memcpy(buffer, body->data + body->data_count, n);
  body->data_count += n;
  return n;
}

void CleanupHeaderList(void* handle, curl_slist* list) {
  // Detached first, because the handle holds the raw list pointer and a later transfer would
  // otherwise walk freed nodes. With a null handle the list is still wiped and freed.
  if (handle != nullptr) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  // A header may carry an API key: wiped before the memory goes back.
  for (curl_slist* node = list; node != nullptr; node = node->next)
    if (node->data != nullptr) OPENSSL_cleanse(node->data, std::strlen(node->data));
  curl_slist_free_all(list);
}

// Valid for info codes of libcurl's long type; another type would be written through a pointer of
// the wrong size. A failed query and a genuine 0 look the same to the caller.
long GetCurlInfoLong(void* handle, CURLINFO info) {
  long value = 0;
  if (curl_easy_getinfo(handle, info, &value) != CURLE_OK) return 0;
  return value;
}

// Counterpart for the curl_off_t codes, whose names end in _T. The two helpers are not
// interchangeable, since the code decides which type libcurl writes.
int64_t GetCurlInfoOfft(void* handle, CURLINFO info) {
  curl_off_t value = 0;
  if (curl_easy_getinfo(handle, info, &value) != CURLE_OK) return 0;
  return static_cast<int64_t>(value);
}

// Returns the status of the response, which is 0 while none has been received.
long GetCurlHTTPRequest(void* handle) { return GetCurlInfoLong(handle, CURLINFO_RESPONSE_CODE); }

void LogDebugRequestInfo(HSESSIONCTX session, void* handle) {
  if (LibLogger.ShouldSkipLog(Logger::kDebug)) return;
  auto ms = [&](CURLINFO info) { return GetCurlInfoOfft(handle, info); };
  // Microseconds, in the order of the format string below. Apart from the redirect time, each
  // counts from the start of the transfer: 10000 for the lookup and 30000 for the connect mean 20
  // ms spent connecting.
  const int64_t t[7] = {ms(CURLINFO_NAMELOOKUP_TIME_T),    ms(CURLINFO_CONNECT_TIME_T),
                        ms(CURLINFO_APPCONNECT_TIME_T),    ms(CURLINFO_PRETRANSFER_TIME_T),
                        ms(CURLINFO_STARTTRANSFER_TIME_T), ms(CURLINFO_TOTAL_TIME_T),
                        ms(CURLINFO_REDIRECT_TIME_T)};
  // Integer split into milliseconds and three decimals: 12045 gives 12 and 45, and the %03ld
  // padding prints 12.045 instead of 12.45.
  auto whole = [](int64_t us) { return static_cast<long long>(us / 1000); };
  auto frac = [](int64_t us) { return static_cast<long>(us % 1000); };
  VQ_LOG_STEP(session, nullptr,
              "name_lookup_time_ms=%lld.%03ld connect_time_ms=%lld.%03ld appconnect_time_ms=%lld.%03ld "
              "pretransfer_time_ms=%lld.%03ld starttransfer_time_ms=%lld.%03ld total_time_ms=%lld.%03ld "
              "redirect_time_ms=%lld.%03ld",
              whole(t[0]), frac(t[0]), whole(t[1]), frac(t[1]), whole(t[2]), frac(t[2]), whole(t[3]), frac(t[3]),
              whole(t[4]), frac(t[4]), whole(t[5]), frac(t[5]), whole(t[6]), frac(t[6]));
  // Here ms serves as a plain curl_off_t query for bytes and speeds. libcurl reports a content
  // length of -1 when it is unknown.
  VQ_LOG_STEP(session, nullptr,
              "download_size_bytes=%lld download_speed_bsec=%lld content_length_download=%lld "
              "upload_size_bytes=%lld upload_speed_bsec=%lld content_length_upload=%lld",
              static_cast<long long>(ms(CURLINFO_SIZE_DOWNLOAD_T)),
              static_cast<long long>(ms(CURLINFO_SPEED_DOWNLOAD_T)),
              static_cast<long long>(ms(CURLINFO_CONTENT_LENGTH_DOWNLOAD_T)),
              static_cast<long long>(ms(CURLINFO_SIZE_UPLOAD_T)), static_cast<long long>(ms(CURLINFO_SPEED_UPLOAD_T)),
              static_cast<long long>(ms(CURLINFO_CONTENT_LENGTH_UPLOAD_T)));
  VQ_LOG_STEP(session, nullptr,
              "num_connects=%ld request_size=%ld received_header_size=%ld redirect_count=%lu "
              "http_response_code=%lu",
              GetCurlInfoLong(handle, CURLINFO_NUM_CONNECTS), GetCurlInfoLong(handle, CURLINFO_REQUEST_SIZE),
              GetCurlInfoLong(handle, CURLINFO_HEADER_SIZE),
              static_cast<unsigned long>(GetCurlInfoLong(handle, CURLINFO_REDIRECT_COUNT)),
              static_cast<unsigned long>(GetCurlInfoLong(handle, CURLINFO_RESPONSE_CODE)));
}

// Compresses in a single deflate call. On success out_data is usually longer than the result, so
// send out_len bytes and not out_data.size(). On failure out_len is left as it was, though
// out_data may already be resized.
int GzipData(const BYTE* in_data, DWORD in_len, std::vector<BYTE>& out_data, DWORD& out_len) {
  VQ_LOG_STEP(nullptr, nullptr, "in_data=%p in_data_len=%u out_data_len=%u", static_cast<const void*>(in_data),
              in_len, out_len);
  z_stream zs{};
  // 31 is the largest window, 15, plus 16, which makes zlib write a gzip header and trailer
  // instead of its own.
  int zrv = deflateInit2(&zs, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  if (zrv != Z_OK) {
    VQ_LOG_ERROR(nullptr, D_GZIP_DEFLATE_ERROR, "Failed to initialize gzip compression.",
                 "zlib_ret=%d in_data=%p in_data_len=%u out_data_len=%u", zrv, static_cast<const void*>(in_data),
                 in_len, out_len);
    return D_GZIP_DEFLATE_ERROR;
  }
  // Declared after the successful init, so that every later return, error or not, releases the
  // deflate state.
  struct EndDeflate {
    z_stream* s;
    ~EndDeflate() { deflateEnd(s); }
  } end_deflate{&zs};

  // Asked for after deflateInit2 because the limit depends on the stream's settings; room for it
  // lets one Z_FINISH call complete.
  const uLong bound = deflateBound(&zs, in_len);
  try {
    out_data.resize(bound);
  } catch (const std::bad_alloc&) {
    VQ_LOG_ERROR(nullptr, D_MEMORY_ALLOC, "Failed to resize output compressed buffer.",
                 "deflate_max_size=%lu in_data=%p in_data_len=%u out_data_len=%u", bound,
                 static_cast<const void*>(in_data), in_len, out_len);
    return D_MEMORY_ALLOC;
  }
  static const BYTE kEmpty = 0;
  // Null input is compressed as zero bytes, whatever in_len says.
  zs.next_in = const_cast<Bytef*>(in_data != nullptr ? in_data : &kEmpty);
  zs.avail_in = in_data != nullptr ? in_len : 0;
  zs.next_out = out_data.data();
  zs.avail_out = static_cast<uInt>(out_data.size());
  zrv = deflate(&zs, Z_FINISH);
  // With Z_FINISH, Z_OK would mean that output space ran out with data still pending, so it counts
  // as a failure too.
  if (zrv != Z_STREAM_END) {
    VQ_LOG_ERROR(nullptr, D_GZIP_DEFLATE_ERROR, "Failed to continue gzip compression.",
                 "zlib_ret=%d in_data=%p in_data_len=%u out_data_len=%u", zrv, static_cast<const void*>(in_data),
                 in_len, out_len);
    return D_GZIP_DEFLATE_ERROR;
  }
  out_len = static_cast<DWORD>(zs.total_out);
  VQ_LOG_FN(Logger::kDebug, __func__, nullptr, Logger::kEnd, D_SUCCESS, true, nullptr, nullptr);
  return D_SUCCESS;
}

// Codes without a row of their own, such as CURLE_PARTIAL_FILE, all become D_CRL_GENERAL_ERROR,
// and the caller can no longer tell them apart.
int CurlRC2VelkorRC(CURLcode code) {
  switch (code) {
    case CURLE_OK: return D_SUCCESS;
    case CURLE_UNSUPPORTED_PROTOCOL: return D_CRL_UNSUPPORTED_PROTOCOL;
    case CURLE_URL_MALFORMAT: return D_CRL_URL_MALFORMAT;
    case CURLE_COULDNT_RESOLVE_HOST: return D_CRL_COULDNT_RESOLVE_HOST;
    case CURLE_COULDNT_CONNECT: return D_CRL_COULDNT_CONNECT;
    case CURLE_WEIRD_SERVER_REPLY: return D_CRL_WEIRD_SERVER_REPLY;
    case CURLE_REMOTE_ACCESS_DENIED: return D_CRL_REMOTE_ACCESS_DENIED;
    case CURLE_HTTP2: return D_CRL_HTTP2;
    case CURLE_WRITE_ERROR: return D_CRL_WRITE_ERROR;
    case CURLE_READ_ERROR: return D_CRL_READ_ERROR;
    // Shares its code with the failed resize in GzipData, so callers meet one value for lack of
    // memory.
    case CURLE_OUT_OF_MEMORY: return D_MEMORY_ALLOC;
    case CURLE_OPERATION_TIMEDOUT: return D_CRL_OPERATION_TIMEDOUT;
    case CURLE_HTTP_POST_ERROR: return D_CRL_HTTP_POST_ERROR;
    case CURLE_SSL_CONNECT_ERROR: return D_CRL_SSL_CONNECT_ERROR;
    case CURLE_ABORTED_BY_CALLBACK: return D_CRL_ABORTED_BY_CALLBACK;
    case CURLE_TOO_MANY_REDIRECTS: return D_CRL_TOO_MANY_REDIRECTS;
    case CURLE_GOT_NOTHING: return D_CRL_GOT_NOTHING;
    case CURLE_SEND_ERROR: return D_CRL_SEND_ERROR;
    case CURLE_RECV_ERROR: return D_CRL_RECV_ERROR;
    case CURLE_SSL_CERTPROBLEM: return D_CRL_SSL_CERTPROBLEM;
    case CURLE_SSL_CIPHER: return D_CRL_SSL_CIPHER;
    case CURLE_PEER_FAILED_VERIFICATION: return D_CRL_PEER_FAILED_VERIFICATION;
    case CURLE_BAD_CONTENT_ENCODING: return D_CRL_BAD_CONTENT_ENCODING;
    case CURLE_LOGIN_DENIED: return D_CRL_LOGIN_DENIED;
    case CURLE_SSL_CACERT_BADFILE: return D_CRL_SSL_CACERT_BADFILE;
    case CURLE_SSL_ISSUER_ERROR: return D_CRL_SSL_ISSUER_ERROR;
    case CURLE_AUTH_ERROR: return D_CRL_AUTH_ERROR;
    default: return D_CRL_GENERAL_ERROR;
  }
}
