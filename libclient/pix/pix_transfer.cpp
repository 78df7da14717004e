// SPDX-License-Identifier: Apache-2.0
// One PIX HTTP transfer on a handle.
#include "pix/pix_transfer.h"

#include <openssl/ssl.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "core/lib_log.h"
#include "http/http_transfer.h"
#include "pix/pix_pool.h"
#include "vq_memory.h"

namespace {

// Runs one HTTPS request on a pooled or dedicated handle and hands the status, headers and body to
// the caller. PixRunTransfer packs the body if asked, sets every option anew on the handle's curl
// object and performs the transfer. While a new TLS connection is being set up, libcurl calls back
// into SslContextHook, which fetches certificate, key and trust chain through the handle. Response
// bytes collect in two sinks on the library heap. Guard objects free the header list and the sinks
// and settle the statistics on each way out, so the order in which they are declared matters.
constexpr const char* kPixUserAgent = "VQLC/4.31.0.0";
// An ECDHE-RSA suite of TLS 1.2. It goes together with the version range in setup_transfer and the
// RSA signature list below: changing one of the three alone can leave nothing to agree on with the
// server.
constexpr const char* kPixCipherList = "ECDHE-RSA-AES128-GCM-SHA256";
constexpr const char* kPixSigAlgs = "RSA+SHA256";
constexpr const char* kGzipEncodingHeader = "Content-Encoding: gzip";

// Credits a request to the reference handle when another handle served it. It notes the serving
// handle's counters at the start and passes them on at the end, so only the difference counts. It
// does nothing unless asked for and given both handles.
class PixRequestSnapshot {
 public:
  PixRequestSnapshot(PixHandle* reference, PixHandle* served_by, bool requested)
      : reference_(reference), served_by_(served_by), active_(requested && reference && served_by) {
    // The serving handle's counters run on over many requests. Without this baseline the reference
    // would be credited with the earlier ones too.
    if (active_) served_by_->CopyStats(&baseline_);
  }
  ~PixRequestSnapshot() {
    if (active_) reference_->AbsorbRequest(*served_by_, baseline_);
  }
  PixRequestSnapshot(const PixRequestSnapshot&) = delete;
  PixRequestSnapshot& operator=(const PixRequestSnapshot&) = delete;

 private:
  PixHandle* reference_;
  PixHandle* served_by_;
  bool active_;
  PIX_HANDLE_STATS baseline_ = {};
};

// Marks the handle as busy with a request for the lifetime of the object, so early returns end the
// request too.
class PixRequestScope {
 public:
  explicit PixRequestScope(PixHandle* h) : handle_(h) { handle_->BeginRequest(); }
  ~PixRequestScope() { handle_->EndRequest(); }
  PixRequestScope(const PixRequestScope&) = delete;
  PixRequestScope& operator=(const PixRequestScope&) = delete;

 private:
  PixHandle* handle_;
};

// Owns the header list through the transfer. libcurl keeps only the pointer it was given, so the
// list must not be freed before curl_easy_perform has returned.
class CurlHeaderListGuard {
 public:
  explicit CurlHeaderListGuard(CURL* curl) : curl_handle_(curl) {}
  ~CurlHeaderListGuard() {
    if (header_list_ != nullptr) CleanupHeaderList(curl_handle_, header_list_);
  }
  CurlHeaderListGuard(const CurlHeaderListGuard&) = delete;
  CurlHeaderListGuard& operator=(const CurlHeaderListGuard&) = delete;
  curl_slist** Address() { return &header_list_; }

 private:
  CURL* curl_handle_;
  curl_slist* header_list_ = nullptr;
};

// Frees a sink's buffer unless Release was called, which passes the buffer on to the caller. It
// holds a reference, so the sink must be declared before its guard.
class MemoryDataGuard {
 public:
  explicit MemoryDataGuard(PixSink& sink) : memory_(sink) {}
  ~MemoryDataGuard() {
    if (!released_) {
      if (memory_.data != nullptr) Free(memory_.data);
      memory_.data = nullptr;
      memory_.len = 0;
      memory_.cap = 0;
    }
  }
  MemoryDataGuard(const MemoryDataGuard&) = delete;
  MemoryDataGuard& operator=(const MemoryDataGuard&) = delete;
  void Release() { released_ = true; }

 private:
  PixSink& memory_;
  bool released_ = false;
};

// Compares without regard to case, but lowers only a. b must be written in lower case, or it never
// matches.
bool IEquals(const char* a, size_t a_len, const char* b) {
  const size_t b_len = std::strlen(b);
  if (a_len != b_len) return false;
  // tolower is undefined for negative values, and char may be signed, hence the cast for bytes
  // above 127.
  for (size_t i = 0; i < a_len; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

bool IContains(const char* a, size_t a_len, const char* needle) {
  const size_t n = std::strlen(needle);
  // Written as a sum because a_len - n would wrap around for a needle longer than the text.
  for (size_t i = 0; i + n <= a_len; ++i)
    if (IEquals(a + i, n, needle)) return true;
  return false;
}

bool IsSensitiveHeader(const char* name, size_t len) {
  static const char* const kExact[] = {"authorization", "proxy-authorization", "cookie", "set-cookie"};
  for (const char* k : kExact)
    if (IEquals(name, len, k)) return true;
  // These match anywhere in the name, so X-Access-Token is caught by "token". The price is that a
  // harmless name such as Session-Timeout is redacted too.
  static const char* const kParts[] = {"token", "secret", "api-key", "apikey", "password", "session"};
  for (const char* k : kParts)
    if (IContains(name, len, k)) return true;
  return false;
}

// Each line of a header block, with credential values redacted.
std::string RedactHeaderBlock(const char* data, size_t size) {
  std::string out;
  size_t start = 0;
  while (start < size) {
    size_t end = start;
    while (end < size && data[end] != '\n') ++end;
    out += RedactHeaderLine(data + start, end - start);
    if (end < size) out += '\n';
    // Steps over the newline. For a last line without one, start becomes size + 1 and the loop
    // ends. A carriage return belongs to its line, so it disappears together with a redacted
    // value.
    start = end + 1;
  }
  return out;
}

// libcurl's trace hook, installed only at the most detailed log level. It must return 0 in every
// case, and data has no terminating zero, so size is the only bound.
int DebugHTTPDataCallback(CURL*, curl_infotype type, char* data, size_t size, void*) {
  const char* prefix = "";
  switch (type) {
    // Raw TLS records are dropped: they are not readable text.
    case CURLINFO_SSL_DATA_IN:
    case CURLINFO_SSL_DATA_OUT:
      return 0;
    case CURLINFO_TEXT:
      prefix = "* ";
      break;
    case CURLINFO_HEADER_IN:
      prefix = "< ";
      break;
    case CURLINFO_HEADER_OUT:
      prefix = "> ";
      break;
    case CURLINFO_DATA_IN:
    case CURLINFO_DATA_OUT:
      // Bodies are payment data: their size only.
      VQ_LOG_FN(Logger::kDebug, "DebugHTTPDataCallback", nullptr, Logger::kMid, 0, false, nullptr,
                "crl_msg=\"%s%zu body bytes\"", type == CURLINFO_DATA_IN ? "< " : "> ", size);
      return 0;
    default:
      prefix = "END ";
      break;
  }
  // Header blocks in both directions go through the redaction, so credentials sent and cookies
  // received stay out of the log.
  const std::string text = (type == CURLINFO_HEADER_IN || type == CURLINFO_HEADER_OUT)
                               ? RedactHeaderBlock(data, size)
                               : std::string(data, size);
  VQ_LOG_FN(Logger::kDebug, "DebugHTTPDataCallback", nullptr, Logger::kMid, 0, false, nullptr, "crl_msg=\"%s%s\"",
            prefix, text.c_str());
  return 0;
}

// Setting POSTFIELDS turns the request into a POST, and CUSTOMREQUEST then replaces just the
// method word. libcurl does not copy the body, so it must stay in place until the transfer ends.
void SetupBodyWithMethod(CURL* curl, const MemoryData* body, const char* method) {
  VQ_LOG_STEP(nullptr, "Sending a body with a method that usually has none.", "method=%s body_len=%zu", method,
              body->data_len);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data);
  // Without a size libcurl would measure the body with strlen and stop at the first zero byte.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(static_cast<uint32_t>(body->data_len)));
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
}

// A name with a colon and no value tells libcurl to leave out a header it would add by itself.
// Content-Type and Expect matter only where a body is posted or put.
curl_slist* SetupBasicHeaderList(curl_slist* list, PIXHttpRequestType type, bool* ok) {
  auto append = [&](const char* line) {
    // A failed append returns null and leaves the old list intact. It is therefore assigned only
    // on success, otherwise the lines so far would leak.
    curl_slist* next = curl_slist_append(list, line);
    if (next == nullptr) *ok = false;
    else list = next;
  };
  append("Accept:");
  if (type == HTTP_POST || type == HTTP_PUT) {
    append("Content-Type:");
    append("Expect:");
  }
  return list;
}

void setup_transfer(PixHandle* handle, CURL* curl, const PixRequestArgs& req, MemoryData* body, PixSink* body_sink,
                    PixSink* header_sink, curl_slist** header_list) {
  // Clears the options of the previous request but keeps the live connection and the TLS session
  // cache, so a reused handle can skip the handshake. Everything below must be set again each time
  // for that reason.
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
  // The program's signal handling is its own: without this the HTTP library
  // ignores SIGPIPE for the transfer's time (for every thread) and puts back
  // what it found afterwards. Its writes use MSG_NOSIGNAL, and a signal
  // that interrupts a wait is taken as no event.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (!LibLogger.ShouldSkipLog(Logger::kDebugAggressive)) {
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, DebugHTTPDataCallback);
  }
  // A redirect goes back to the caller as it came.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // The fixed signature list (RSA+SHA256, PKCS#1 v1.5) cannot serve TLS 1.3.
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // The server is trusted only through the HSM's chain, never the system's.
  curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  // The HTTP library would otherwise keep the trust store of an earlier
  // connection and put it in place of the one each new connection gets
  // from the HSM: a changed chain would never take effect.
  curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  // Runs when a new TLS connection is set up. A request on a connection that is still open does
  // not reach it and so does not load the HSM's material again.
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, SslContextHook);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, handle);
  curl_easy_setopt(curl, CURLOPT_URL, req.url);
  // Only https: any other scheme would send the request (and its body) in
  // clear, without the HSM-held client certificate.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // In libcurl a timeout of 0 means no limit.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout_ms));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kPixUserAgent);
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, kPixCipherList);
  // This also makes libcurl unpack a gzip answer, so the body sink receives plain data.
  if (IsAcceptGzip(req.param)) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, PixWriteDataFromResponse);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, body_sink);
  // Headers and body share one callback and differ only in the sink they are given.
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, PixWriteDataFromResponse);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, header_sink);
  switch (req.type) {
    case HTTP_POST:
      SetupPostRequest(curl, body);
      break;
    // GET and DELETE take the ordinary setup when there is no body. With one they need the POST
    // machinery under another method name.
    case HTTP_GET:
      if (body->data_len == 0) SetupGetRequest(curl);
      else SetupBodyWithMethod(curl, body, "GET");
      break;
    case HTTP_DELETE:
      if (body->data_len == 0) SetupDeleteRequest(curl);
      else SetupBodyWithMethod(curl, body, "DELETE");
      break;
    case HTTP_PUT:
      SetupPutRequest(curl, body);
      break;
  }
  *header_list = SetupHeaderList(curl, req.headers, req.header_count, req.type, req.param);
}

int CurlToResult(CURLcode rc) { return CurlRC2VelkorRC(rc); }

}  // namespace

// Only POST and PUT bodies are packed; the flag has no such effect on GET or DELETE.
// PixRunTransfer and SetupHeaderList both ask here, which keeps the body and its Content-Encoding
// line in step.
bool IsGzip(DWORD param, PIXHttpRequestType type) {
  return (param & PIX_PARAM_GZIP) != 0 && (type == HTTP_POST || type == HTTP_PUT);
}

// Gzip answers are welcome unless the caller wants basic headers without the gzip flag. Of the
// four combinations that is the only one refused.
bool IsAcceptGzip(DWORD param) { return (param & PIX_PARAM_BASIC_HEADERS) == 0 || (param & PIX_PARAM_GZIP) != 0; }

// libcurl's write callback, called once per piece as data arrives. Returning a count other than
// the one offered makes libcurl abort the transfer, which is how the zeros below report a failure.
size_t PixWriteDataFromResponse(char* chunk, size_t size, size_t count, void* userdata) {
  auto* sink = static_cast<PixSink*>(userdata);
  const size_t n = size * count;
  if (sink == nullptr) return 0;
  // The extra byte is for the terminator. The bound keeps the total within 32 bits, so the DWORD
  // lengths handed out by PixRunTransfer cannot be cut off.
  const size_t needed = sink->len + n + 1;
  if (needed > UINT32_MAX) return 0;
  if (needed > sink->cap) {
    // Doubling keeps the number of reallocations low for bodies that come in many pieces. A first
    // piece of 1000 bytes needs 1001, so 256 grows to 512 and then 1024.
    size_t cap = sink->cap == 0 ? 256 : sink->cap;
    while (cap < needed) cap *= 2;
    // Doubling can overshoot the 32-bit size Realloc takes: a need of 3,000,000,000 goes from
    // 2,147,483,648 to 4,294,967,296. The exact need is used then, and it was checked above.
    if (cap > UINT32_MAX) cap = needed;
    void* grown = Realloc(sink->data, static_cast<uint32_t>(cap));
    if (grown == nullptr) return 0;
    // Stored only after the null check, so a failed growth leaves the sink's old pointer and
    // length for the guard.
    sink->data = static_cast<BYTE*>(grown);
    sink->cap = cap;
  }
  std::memcpy(sink->data + sink->len, chunk, n);
  sink->len += n;
  // Keeps the data usable as a C string after each piece, not just the last. len leaves this byte
  // out.
  sink->data[sink->len] = 0;
  return n;
}

// Returns the line as it is, or with the value replaced if the name is sensitive. The line is
// bounded by len alone. One without a colon, such as a status line, passes unchanged.
std::string RedactHeaderLine(const char* line, size_t len) {
  const char* colon = static_cast<const char*>(std::memchr(line, ':', len));
  if (colon == nullptr) return std::string(line, len);
  size_t name_len = static_cast<size_t>(colon - line);
  while (name_len > 0 && (line[name_len - 1] == ' ' || line[name_len - 1] == '\t')) --name_len;
  // The name is compared without blanks before the colon, as "Cookie : s=1" would otherwise miss
  // the exact match. The output still copies up to the colon and gives "Cookie : <redacted>".
  if (!IsSensitiveHeader(line, name_len)) return std::string(line, len);
  return std::string(line, static_cast<size_t>(colon - line) + 1) + " <redacted>";
}

// Builds the list in a fixed order: basic lines, the caller's lines, then the encoding line. It
// also sets the list on the curl object. The caller owns the result and must keep it until the
// transfer is over.
curl_slist* SetupHeaderList(CURL* curl, const char* const* headers, DWORD count, PIXHttpRequestType type,
                            DWORD param) {
  VQ_LOG_STEP(nullptr, nullptr, "header_count=%u type=%u param=%u", count, static_cast<unsigned>(type), param);
  curl_slist* list = nullptr;
  bool ok = true;
  if ((param & PIX_PARAM_BASIC_HEADERS) != 0) list = SetupBasicHeaderList(list, type, &ok);
  for (DWORD i = 0; i < count && headers != nullptr; ++i) {
    const char* line = headers[i];
    if (line == nullptr) continue;  // refused by the caller's checks before any transfer
    VQ_LOG_STEP(nullptr, nullptr, "header=\"%s\"", RedactHeaderLine(line, std::strlen(line)).c_str());
    // libcurl copies the string, so the caller's header lines need not outlive this call.
    curl_slist* next = curl_slist_append(list, line);
    if (next == nullptr) ok = false;
    else list = next;
  }
  if (IsGzip(param, type)) {
    curl_slist* next = curl_slist_append(list, kGzipEncodingHeader);
    if (next == nullptr) ok = false;
    else list = next;
  }
  if (!ok) VQ_LOG_ERROR(nullptr, D_MEMORY_ALLOC, "Failed to build the header list.", nullptr);
  // list is null when there are no lines at all, and libcurl then sends just its own default
  // headers.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  return list;
}

// Prepares the TLS context of a new connection. Any result but CURLE_OK makes libcurl give up the
// connection before the handshake, so no request leaves on a half-prepared context.
CURLcode SslContextHook(CURL* curl, void* ssl_ctx, void* userptr) {
  VQ_LOG_STEP(nullptr, nullptr, "curl=%p ssl_ctx=%p userptr=%p", curl, ssl_ctx, userptr);
  PixHandle* handle = PixHandleFromCtx(userptr);
  if (handle == nullptr) {
    VQ_LOG_ERROR(nullptr, CURLE_SSL_CERTPROBLEM, "Invalid PIX handle in the SSL_CTX callback.", nullptr);
    return CURLE_SSL_CERTPROBLEM;
  }
  handle->CountSslContextHook();
  if (handle->IsCacheOwned()) PixCountCacheSslContextHook();
  // Each step runs only if the one before it succeeded: the session comes first, as the material
  // and the key are fetched through it. lc_rv ends up with the first failure.
  int lc_rv = handle->AcquireSession();
  if (lc_rv == D_SUCCESS) lc_rv = handle->LoadTlsMaterial();
  if (lc_rv == D_SUCCESS) lc_rv = handle->AcquirePrivateKey();
  if (lc_rv != D_SUCCESS) {
    // libcurl reports only its general certificate error. The HSM's own code is kept here for
    // PixRunTransfer to return.
    handle->set_last_error(lc_rv);
    VQ_LOG_ERROR(handle->session(), lc_rv, "Failed to prepare the TLS material from the HSM.",
                 "curl_rv=%d lc_rv=%d", CURLE_SSL_CERTPROBLEM, lc_rv);
    return CURLE_SSL_CERTPROBLEM;
  }
  SSL_CTX* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // The server cannot start a second handshake on a connection that is already up.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // The certificate as LoadTlsMaterial parsed it: not parsed a second time.
  if (handle->client_certificate() == nullptr || SSL_CTX_use_certificate(ctx, handle->client_certificate()) != 1) {
    VQ_LOG_ERROR(nullptr, CURLE_SSL_CERTPROBLEM, "Failed to setup certificate in SSL_CTX",
                 "curl_rv=%d cert_len=%d cert_ptr=%p", CURLE_SSL_CERTPROBLEM, handle->certificate_len(),
                 static_cast<const void*>(handle->certificate()));
    return CURLE_SSL_CERTPROBLEM;
  }
  if (SSL_CTX_use_PrivateKey(ctx, handle->public_key()) != 1) {
    VQ_LOG_ERROR(nullptr, CURLE_SSL_CERTPROBLEM, "Failed to setup private key in SSL_CTX",
                 "curl_rv=%d evp_p_key_ptr=%p", CURLE_SSL_CERTPROBLEM, static_cast<void*>(handle->public_key()));
    return CURLE_SSL_CERTPROBLEM;
  }
  // With CAINFO and CAPATH set to null, this chain is what the server's certificate is verified
  // against.
  if (!handle->InstallPeerChain(ctx)) {
    VQ_LOG_ERROR(nullptr, CURLE_SSL_CACERT_BADFILE, "Failed to install peer chain", "curl_rv=%d peer_chain_len=%d",
                 CURLE_SSL_CACERT_BADFILE, handle->peer_chain_len());
    return CURLE_SSL_CACERT_BADFILE;
  }
  // Compares the certificate's public key with the public part of the key object, so a mismatch
  // shows up here and not as a failed handshake. No signature is made for it.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    VQ_LOG_ERROR(nullptr, CURLE_SSL_CACERT_BADFILE, "Invalid private key/certificate bundle.", nullptr);
    return CURLE_SSL_CACERT_BADFILE;
  }
  // Narrows the client's offer to RSA with SHA-256.
  if (SSL_CTX_set1_sigalgs_list(ctx, kPixSigAlgs) != 1) {
    VQ_LOG_ERROR(nullptr, CURLE_SSL_CIPHER, "Could not setup sig algs list.", nullptr);
    return CURLE_SSL_CIPHER;
  }
  VQ_LOG_STEP(nullptr, nullptr, "curl_rv=%d", 0);
  return CURLE_OK;
}

void ReadHTTPRequestDetails(CURL* curl, PIX_HTTP_REQUEST_DETAILS* d) {
  // libcurl gives these times in microseconds. The division cuts to whole milliseconds, so 1999
  // becomes 1.
  auto ms = [&](CURLINFO info) { return static_cast<uint64_t>(GetCurlInfoOfft(curl, info) / 1000); };
  auto off = [&](CURLINFO info) { return static_cast<uint64_t>(GetCurlInfoOfft(curl, info)); };
  auto lng = [&](CURLINFO info) {
    // Taken as a signed 32-bit number and widened with its sign: -1 becomes the largest 64-bit
    // value, not 4,294,967,295.
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(GetCurlInfoLong(curl, info))));
  };
  // The times from name lookup to total count from the start of the transfer, not per phase. With
  // 12 ms for connect and 40 ms for TLS, the handshake itself took 28.
  d->name_lookup_time = ms(CURLINFO_NAMELOOKUP_TIME_T);
  d->connect_time = ms(CURLINFO_CONNECT_TIME_T);
  d->tls_connect_time = ms(CURLINFO_APPCONNECT_TIME_T);
  d->pretransfer_time = ms(CURLINFO_PRETRANSFER_TIME_T);
  d->starttransfer_time = ms(CURLINFO_STARTTRANSFER_TIME_T);
  d->total_time = ms(CURLINFO_TOTAL_TIME_T);
  d->redirect_time = ms(CURLINFO_REDIRECT_TIME_T);
  // libcurl reports -1 for a length it does not know, which appears here as the largest 64-bit
  // value.
  d->upload_content_length = off(CURLINFO_CONTENT_LENGTH_UPLOAD_T);
  d->download_content_length = off(CURLINFO_CONTENT_LENGTH_DOWNLOAD_T);
  d->upload_speed = off(CURLINFO_SPEED_UPLOAD_T);
  d->download_speed = off(CURLINFO_SPEED_DOWNLOAD_T);
  d->download_size = off(CURLINFO_SIZE_DOWNLOAD_T);
  d->upload_size = off(CURLINFO_SIZE_UPLOAD_T);
  d->redirect_count = lng(CURLINFO_REDIRECT_COUNT);
  d->connection_count = lng(CURLINFO_NUM_CONNECTS);
  d->request_size = lng(CURLINFO_REQUEST_SIZE);
  d->header_size = lng(CURLINFO_HEADER_SIZE);
  d->http_response_code = lng(CURLINFO_RESPONSE_CODE);
}

// Locals are destroyed in reverse order, and the function relies on it: first the guards free what
// was not handed over, then the scope ends the request, then the snapshot passes on the
// statistics.
int PixRunTransfer(PixHandle* reference, PixHandle* serving, bool use_cache, const PixRequestArgs& req,
                   const PixResponseOut& out) {
  // Declared before the scope so that it is destroyed after it: the statistics are absorbed once
  // the request has ended.
  PixRequestSnapshot snapshot(reference, serving, use_cache);
  PixRequestScope scope(serving);
  CURL* curl = serving->curl_handle();
  // A null body counts as empty whatever body_len says.
  MemoryData body{const_cast<BYTE*>(req.body), req.body != nullptr ? req.body_len : 0, 0};
  // Lives at function level because body points into its storage until the transfer is done.
  std::vector<BYTE> gzipped;
  if (IsGzip(req.param, req.type)) {
    DWORD gz_len = 0;
    const int rv = GzipData(req.body, req.body != nullptr ? req.body_len : 0, gzipped, gz_len);
    if (rv != D_SUCCESS) {
      VQ_LOG_ERROR(nullptr, rv, "Failed to compress(gzip) input data.", nullptr);
      return rv;
    }
    body = MemoryData{gzipped.data(), gz_len, 0};
  }
  PixSink header_sink;
  PixSink body_sink;
  CurlHeaderListGuard list_guard(curl);
  MemoryDataGuard header_guard(header_sink);
  MemoryDataGuard body_guard(body_sink);
  setup_transfer(serving, curl, req, &body, &body_sink, &header_sink, list_guard.Address());
  VQ_LOG_STEP(serving->session(), "Perform request.", nullptr);
  const CURLcode rc = curl_easy_perform(curl);
  LogDebugRequestInfo(serving->session(), curl);
  PIX_HTTP_REQUEST_DETAILS details{};
  ReadHTTPRequestDetails(curl, &details);
  // Collected before the result is looked at, so failed transfers show up in the statistics too.
  serving->CollectTransferStats(details, GetCurlHTTPRequest(curl));
  int rv = CurlToResult(rc);
  // Handled ahead of the general error path, so the code for a wrong scheme is returned as it is
  // and last_error cannot replace it.
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
    VQ_LOG_ERROR(serving->session(), rv, "Only https URLs are taken: nothing was sent.", "url=%s", req.url);
    return rv;
  }
  if (rv != D_SUCCESS) {
    // If the TLS hook failed at the HSM, curl's code says only that there was a certificate
    // problem. The stored HSM code tells the caller more and takes its place.
    if (serving->last_error() != D_SUCCESS) rv = serving->last_error();
    VQ_LOG_ERROR(serving->session(), rv, "Failed to operate request.", "url=%s curl_rv=%d", req.url,
                 static_cast<int>(rc));
    return rv;
  }
  // An HTTP error is not a failure here: a 404 or a redirect still returns D_SUCCESS, and the
  // caller has to look at the status.
  if (out.http_status != nullptr) *out.http_status = static_cast<int>(GetCurlHTTPRequest(curl));
  // Hands the buffer over only if there is room for both pointer and length; otherwise the guard
  // frees it. The error returns above leave these outputs unwritten. The new owner must release
  // the block with the library's Free.
  if (out.headers != nullptr && out.headers_len != nullptr) {
    *out.headers = header_sink.data;
    *out.headers_len = static_cast<DWORD>(header_sink.len);
    header_guard.Release();
  }
  // Decided apart from the headers, so a caller can take one and leave the other to its guard.
  if (out.body != nullptr && out.body_len != nullptr) {
    *out.body = body_sink.data;
    *out.body_len = static_cast<DWORD>(body_sink.len);
    body_guard.Release();
  }
  return D_SUCCESS;
}
