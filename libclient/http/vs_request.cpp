// SPDX-License-Identifier: Apache-2.0
#include "http/vs_request.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/lib_log.h"
#include "core/session_context.h"
#include "http/curl_handle.h"

namespace {

// Performs one HTTPS request on the session's reusable curl handle. DoRequest turns away a session
// inherited through a fork, gets the handle, gzips the body if asked, has SetupHTTPSessionParam
// reset and configure the handle, runs the transfer and frees the header list. During the transfer
// libcurl calls back into WriteDataFromResponse, which appends to the caller's two vectors, and at
// the most detailed log level into CurlTrace. The handle holds plain pointers to those vectors and
// to the header list, so they must stay alive until the transfer ends.
constexpr const char* kApiKeyHeader = "X-Api-Key";

// The casts matter: std::tolower is undefined for a negative char, which a header byte above 0x7F
// can be.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// libcurl's trace at level 4: texts and headers only (bodies may hold key
// material and signatures), the API key header redacted.
int CurlTrace(CURL*, curl_infotype type, char* data, size_t size, void* session) {
  const char* what = nullptr;
  switch (type) {
    case CURLINFO_TEXT: what = "info"; break;
    case CURLINFO_HEADER_IN: what = "header_in"; break;
    case CURLINFO_HEADER_OUT: what = "header_out"; break;
    default: return 0;
  }
  // libcurl's trace data has no terminating NUL, so its length comes from size. The copy is
  // redacted before anything reaches the log.
  std::string text = RedactHeaderBlock(std::string_view(data, size));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  VQ_LOG_FN(Logger::kDebugAggressive, "CurlTrace", session, Logger::kMid, 0, false, nullptr, "%s=\"%s\"", what,
            text.c_str());
  return 0;
}

const char* CaBundleFromEnvironment() {
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const char* v = std::getenv(name);
    // An empty variable counts as unset, so an empty CURL_CA_BUNDLE still lets SSL_CERT_FILE
    // apply.
    if (v != nullptr && *v != '\0') return v;
  }
  return nullptr;
}

}  // namespace

std::string RedactHeaderBlock(std::string_view block) {
  std::string out;
  out.reserve(block.size());
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find('\n', pos);
    // next is one past the newline, or the block's end for an unterminated last line, so pos grows
    // on each pass and the loop ends.
    size_t next = end == std::string_view::npos ? block.size() : end + 1;
    std::string_view line = block.substr(pos, next - pos);
    std::string_view name = kApiKeyHeader;
    // The colon must follow the name directly, so "X-Api-Key2: v" is left alone. The size test
    // keeps line[name.size()] in range.
    if (StartsWithNoCase(line, name) && line.size() > name.size() && line[name.size()] == ':') {
      out.append(line.substr(0, name.size() + 1));
      out.append(" <redacted>");
      // The original line ending is put back: "x-api-key: abc\r\n" becomes "x-api-key:
      // <redacted>\r\n", with the name's own case kept.
      if (end != std::string_view::npos) out.append(line.size() >= 2 && line[line.size() - 2] == '\r' ? "\r\n" : "\n");
    } else {
      out.append(line);
    }
    pos = next;
  }
  return out;
}

// Works byte by byte, so "a/b" becomes "a%2Fb": 0x2F splits into 2 and 15, which index '2' and
// 'F'. Null gives an empty string.
std::string PercentEncodePathSegment(const char* text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  if (text == nullptr) return out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    const unsigned char c = *p;
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// Serves both body and headers. libcurl may call it many times per reply, so it appends and never
// clears; bytes already in the vector stay in front.
size_t WriteDataFromResponse(char* data, size_t size, size_t nmemb, void* vector) {
  auto* out = static_cast<std::vector<BYTE>*>(vector);
  const size_t n = size * nmemb;
  // An exception must not unwind through libcurl's C frames, so running out of memory becomes a
  // short count instead.
  try {
    out->insert(out->end(), reinterpret_cast<BYTE*>(data), reinterpret_cast<BYTE*>(data) + n);
  } catch (const std::bad_alloc&) {
    return 0;  // libcurl ends the transfer with a write error
  }
  return n;
}

void SetupWriteBodyFuction(void* handle, std::vector<BYTE>& body) {
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WriteDataFromResponse);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
}

void SetupWriteHeaderFuction(void* handle, std::vector<BYTE>& header) {
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, WriteDataFromResponse);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &header);
}

curl_slist* SetupHeaderList(void* handle, const char* const* headers, DWORD header_count, const char* api_key,
                            bool use_gzip) {
  VQ_LOG_STEP(nullptr, nullptr, "header_count=%u is_gzip: %d", header_count, use_gzip ? 1 : 0);
  curl_slist* list = nullptr;
  bool failed = false;
  // Once one append fails the later ones do nothing, so a list with a missing line is never sent.
  // curl_slist_append returns null on failure and leaves the old list intact, hence the separate
  // variable: list can still be freed.
  auto add = [&](const char* line) {
    if (failed) return;
    curl_slist* grown = curl_slist_append(list, line);
    if (grown == nullptr) {
      failed = true;
      return;
    }
    list = grown;
  };
  if (api_key != nullptr) {
    // Room for the longest case: 11 characters of prefix, 128 of key and the NUL make exactly 140.
    // Raising kVSApiKeyMaxLen means enlarging this array too.
    char line[140] = "X-Api-Key: ";
    size_t prefix = std::strlen(line);
    size_t key_len = strnlen(api_key, kVSApiKeyMaxLen);
    std::memcpy(line + prefix, api_key, key_len);
    line[prefix + key_len] = '\0';
    add(line);
    // curl_slist_append has copied the line, so the key can be wiped from the stack at once.
    OPENSSL_cleanse(line, sizeof(line));
    VQ_LOG_STEP(nullptr, nullptr, "header=\"%s is defined\"", kApiKeyHeader);
  }
  // A name with nothing after the colon tells libcurl to drop that header, so an upload does not
  // wait for a "100 Continue". As it is added on every call, a successful list is never empty and
  // null can only mean failure.
  add("Expect: ");
  for (DWORD i = 0; i < header_count && headers != nullptr; ++i) {
    VQ_LOG_STEP(nullptr, nullptr, "header=\"%s\"", headers[i] != nullptr ? headers[i] : "NULL");
    if (headers[i] != nullptr) add(headers[i]);
  }
  if (use_gzip) {
    VQ_LOG_STEP(nullptr, nullptr, "header=\"%s\"", "Content-Encoding: gzip");
    // Only labels the body; DoRequest has already compressed it.
    add("Content-Encoding: gzip");
  }
  if (failed) {
    // The list was not yet attached to the handle, so no handle is passed.
    CleanupHeaderList(nullptr, list);
    return nullptr;
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
  return list;
}

void SetupHTTPSessionParam(void* handle, const char* url, const char* api_key, long timeout_ms,
                           VSHttpRequestType type, const char* const* headers, DWORD header_count,
                           const MemoryData& body, std::vector<BYTE>& reply_body, std::vector<BYTE>& reply_header,
                           curl_slist** header_list, bool use_gzip) {
  // Must come first: it clears the options left by the previous request, and would equally wipe
  // anything set before it.
  curl_easy_reset(handle);  // the handle keeps its connections
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
  // Keeps libcurl from using signals for timeouts, which would disturb a multi-threaded host
  // process.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  if (!LibLogger.ShouldSkipLog(Logger::kDebugAggressive)) {
    curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, CurlTrace);
    curl_easy_setopt(handle, CURLOPT_DEBUGDATA, static_cast<void*>(nullptr));
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
  } else {
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
  }
  // The API key goes with every request: a redirect must not carry it
  // elsewhere, so none is followed.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 0L);
  // Sets the lowest version accepted; later TLS versions can still be negotiated.
  curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate match the host name in the URL.
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = CaBundleFromEnvironment()) curl_easy_setopt(handle, CURLOPT_CAINFO, ca);
  curl_easy_setopt(handle, CURLOPT_URL, url);
  // To libcurl, 0 means no time limit.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, kVSUserAgent);
  // Concerns the reply only, whatever use_gzip says: libcurl offers gzip and decodes it, so
  // reply_body receives the decompressed bytes.
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
  SetupWriteBodyFuction(handle, reply_body);
  SetupWriteHeaderFuction(handle, reply_header);
  // Only POST and PUT are handed the body; one given with GET or DELETE is not passed on.
  switch (type) {
    case VSHttpRequestType::kPost: SetupPostRequest(handle, &body); break;
    case VSHttpRequestType::kGet: SetupGetRequest(handle); break;
    case VSHttpRequestType::kDelete: SetupDeleteRequest(handle); break;
    case VSHttpRequestType::kPut: SetupPutRequest(handle, &body); break;
  }
  *header_list = SetupHeaderList(handle, headers, header_count, api_key, use_gzip);
}

int DoRequest(HSESSIONCTX session, VSHttpRequestType type, bool use_gzip, const char* url, const char* api_key,
              long timeout_ms, const char* const* headers, DWORD header_count, const BYTE* body, DWORD body_len,
              std::vector<BYTE>& reply_header, std::vector<BYTE>& reply_body, long& http_status) {
  // The key itself stays out of the log, which tells only whether one was given.
  VQ_LOG_FN(Logger::kDebug, __func__, session, Logger::kInit, 0, false, nullptr,
            "session_ptr=%p request_type=%u use_gzip=%u url=\"%s\" api_token=%s req_header_list_count=%u "
            "req_header_list=%p req_data_size=%u req_data=%p timeout=%u http_response=%ld",
            session, static_cast<unsigned>(type), use_gzip ? 1u : 0u, url != nullptr ? url : "NULL",
            api_key != nullptr ? "TRUE" : "FALSE", header_count, static_cast<const void*>(headers), body_len,
            static_cast<const void*>(body), static_cast<unsigned>(timeout_ms), http_status);
  if (IsInheritedSession(AsSession(session))) {
    // Its transfer handle keeps the parent's connection to the service.
    VQ_LOG_ERROR_END(session, D_INVALID_CONTEXT,
                     "Session was opened before this process forked; it belongs to the parent.", nullptr);
    return D_INVALID_CONTEXT;
  }
  void* handle = GetCurlHandle(session);
  if (handle == nullptr) {
    VQ_LOG_ERROR_END(session, D_CRL_GENERAL_ERROR, "Failed to initialize curl_handle library.", nullptr);
    return D_CRL_GENERAL_ERROR;
  }
  // A null body counts as length 0 whatever body_len says, so neither compression nor upload reads
  // from a null pointer.
  MemoryData data{const_cast<BYTE*>(body), body != nullptr ? body_len : 0u, 0};
  // Declared outside the if because data points into it until the transfer is over.
  std::vector<BYTE> compressed;
  if (use_gzip) {
    DWORD compressed_len = 0;
    int zrv = GzipData(body, data.data_len, compressed, compressed_len);
    if (zrv != D_SUCCESS) {
      VQ_LOG_ERROR_END(session, zrv, "Failed to compress(gzip) input data.", nullptr);
      return zrv;
    }
    data = MemoryData{compressed.data(), compressed_len, 0};
  }
  curl_slist* list = nullptr;
  SetupHTTPSessionParam(handle, url, api_key, timeout_ms, type, headers, header_count, data, reply_body,
                        reply_header, &list, use_gzip);
  int rv;
  // Stands in the error log when the header list could not be built and no transfer was run.
  CURLcode curl_rv = CURLE_OUT_OF_MEMORY;
  if (list == nullptr) {
    rv = D_MEMORY_ALLOC;
  } else {
    VQ_LOG_STEP(session, "Perform request.", nullptr);
    curl_rv = curl_easy_perform(handle);
    LogDebugRequestInfo(session, handle);
    rv = CurlRC2VelkorRC(curl_rv);
  }
  if (rv == D_SUCCESS) {
    // Written only after a completed transfer; on failure the caller's value is left as it was. A
    // 404 still returns D_SUCCESS here.
    http_status = GetCurlHTTPRequest(handle);
  } else {
    VQ_LOG_ERROR(session, rv, "Failed to operate request.", "url=%s curl_rv=%d", url != nullptr ? url : "NULL",
                 static_cast<int>(curl_rv));
  }
  // Comes after the transfer because libcurl does not copy the list but reads it while sending.
  CleanupHeaderList(handle, list);
  VQ_LOG_FN(Logger::kDebug, __func__, session, Logger::kEnd, rv, true, nullptr, "http_response=%ld", http_status);
  return rv;
}
