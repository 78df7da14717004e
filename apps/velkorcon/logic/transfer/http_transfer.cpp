// SPDX-License-Identifier: Apache-2.0
#include "transfer/http_transfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <wx/log.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

#include "files/atomic_file.h"
#include "hsm/busy_cursor.h"
#include "stores/file_writes.h"
#include "stores/settings_store.h"

namespace velkorcon {
namespace {

// A file-size limit (a shell's `ulimit -f`) sends SIGXFSZ, which by default
// ends the process without a word: while the download writes, the write
// fails with EFBIG instead, and the disposition is put back as it was.
class FileSizeSignalIgnored {
 public:
  FileSizeSignalIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    saved_ = ::sigaction(SIGXFSZ, &ignore, &old_) == 0;
  }
  ~FileSizeSignalIgnored() {
    if (saved_) ::sigaction(SIGXFSZ, &old_, nullptr);
  }
  FileSizeSignalIgnored(const FileSizeSignalIgnored&) = delete;
  FileSizeSignalIgnored& operator=(const FileSizeSignalIgnored&) = delete;

 private:
  struct sigaction old_ {};
  bool saved_ = false;
};

// A download that could not be written is said with the file and its cause.
bool DownloadWriteFailed(const std::string& path, int error) {
  ReportFileWriteFailure(path, error != 0 ? error : EIO);
  return false;
}

constexpr long kMaxRedirects = 10;
// The system's CA folder, kept when a CA file of our own is added.
constexpr const char* kSystemCaPath = "/etc/ssl/certs";

// libcurl's global state is set up once for the process and never torn
// down: a clean-up while another thread transfers is not safe.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The options every transfer shares: HTTPS only (redirects included), the
// peer verified, no tracing.
CurlHandle NewTransfer(const std::string& url) {
  InitCurlOnce();
  CurlHandle handle(curl_easy_init());
  if (!handle) return handle;
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  const std::string ca_file = ReadGeneralSetting(kHttpCaFileKey);
  if (!ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, kSystemCaPath);
  }
  return handle;
}

Slist BuildHeaders(const HttpHeaders& headers) {
  curl_slist* list = nullptr;
  for (const std::string& line : headers) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) break;
    list = grown;
  }
  return Slist(list);
}

// The text transfers: 5 s, reply into the caller's text.
bool PerformText(CURL* h, curl_slist* headers, std::string* reply, long* status = nullptr) {
  if (status != nullptr) *status = 0;
  if (headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kTextTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendResponseData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, reply);
  const CURLcode rv = curl_easy_perform(h);
  if (rv != CURLE_OK) {
    // Before the request went out (no such host, no connection, no secure
    // channel) the server cannot have acted on it.
    const bool never_sent = rv == CURLE_COULDNT_RESOLVE_HOST || rv == CURLE_COULDNT_RESOLVE_PROXY ||
                            rv == CURLE_COULDNT_CONNECT || rv == CURLE_SSL_CONNECT_ERROR ||
                            rv == CURLE_PEER_FAILED_VERIFICATION || rv == CURLE_SSL_CACERT_BADFILE ||
                            rv == CURLE_UNSUPPORTED_PROTOCOL || rv == CURLE_URL_MALFORMAT;
    if (status != nullptr && never_sent) *status = -1;
    return false;
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (status != nullptr) *status = code;
  return true;
}

bool IsHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == ':' || c == '[' ||
         c == ']';
}

}  // namespace

size_t AppendResponseData(char* data, size_t size, size_t count, void* reply) {
  const size_t bytes = size * count;
  static_cast<std::string*>(reply)->append(data, bytes);
  return bytes;
}

size_t WriteDownloadData(char* data, size_t size, size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(file)) * size;
}

int ReportDownloadProgress(void* progress, int64_t total, int64_t done, int64_t, int64_t) {
  auto* display = static_cast<TransferProgress*>(progress);
  if (display == nullptr) return 0;
  int percent = -1;
  if (total > 0) percent = static_cast<int>(std::lround(static_cast<double>(done) / static_cast<double>(total) * 100.0));
  if (display->Show(percent)) return 0;
  display->Finish();
  return 1;
}

bool HttpGetToString(const std::string& url, std::string* reply) {
  if (reply == nullptr) return false;
  CurlHandle handle = NewTransfer(url);
  if (!handle) return false;
  return PerformText(handle.get(), nullptr, reply);
}

bool HttpGetWithHeaders(const std::string& url, const HttpHeaders& headers, std::string* reply, long* status) {
  if (status != nullptr) *status = -1;
  if (reply == nullptr) return false;
  BusyCursor busy;
  CurlHandle handle = NewTransfer(url);
  if (!handle) return false;
  Slist list = BuildHeaders(headers);
  return PerformText(handle.get(), list.get(), reply, status);
}

bool HttpPost(const std::string& url, const HttpHeaders& headers, const std::string* body, std::string* reply,
              std::string* cookies, long* status) {
  if (status != nullptr) *status = -1;
  if (reply == nullptr) return false;
  BusyCursor busy;
  CurlHandle handle = NewTransfer(url);
  if (!handle) return false;
  CURL* h = handle.get();
  Slist list = BuildHeaders(headers);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  static const char kEmpty[] = "";
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body != nullptr ? body->size() : 0));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body != nullptr ? body->data() : kEmpty);
  if (cookies != nullptr && !cookies->empty()) curl_easy_setopt(h, CURLOPT_COOKIE, cookies->c_str());
  // The cookie engine starts empty: what it holds afterwards came from this
  // transfer (redirects included).
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
  if (!PerformText(h, list.get(), reply, status)) return false;
  if (cookies != nullptr) {
    cookies->clear();
    curl_slist* jar = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_COOKIELIST, &jar) == CURLE_OK) {
      for (curl_slist* line = jar; line != nullptr; line = line->next) {
        if (!cookies->empty()) cookies->append("\r\n");
        cookies->append(line->data);
      }
      curl_slist_free_all(jar);
    }
  }
  return true;
}

bool HttpDelete(const std::string& url, const HttpHeaders& headers, std::string* reply, long* status) {
  if (status != nullptr) *status = -1;
  if (reply == nullptr) return false;
  BusyCursor busy;
  CurlHandle handle = NewTransfer(url);
  if (!handle) return false;
  curl_easy_setopt(handle.get(), CURLOPT_CUSTOMREQUEST, "DELETE");
  Slist list = BuildHeaders(headers);
  return PerformText(handle.get(), list.get(), reply, status);
}

bool DownloadToFile(const std::string& url, const std::string& path, TransferProgress* progress) {
  CurlHandle handle = NewTransfer(url);
  if (!handle || path.empty()) return false;
  // The download lands whole or not at all: the one file writer keeps it
  // under a working name until the transfer and the server's answer are good.
  FileSizeSignalIgnored file_size_signal;
  vq::platform::AtomicFileWriter writer;
  if (const int err = writer.Open(path, 0600); err != 0) return DownloadWriteFailed(path, err);
  std::FILE* file = writer.Stream();
  if (file == nullptr) return DownloadWriteFailed(path, writer.error());
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteDownloadData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, file);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, ReportDownloadProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, progress);
  const CURLcode rv = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (writer.error() != 0) return DownloadWriteFailed(path, writer.error());
  if (rv != CURLE_OK || status < 200 || status >= 300) return false;  // the writer drops the working file
  if (const int err = writer.Commit(); err != 0) return DownloadWriteFailed(path, err);
  if (writer.folder_sync_error() != 0) ReportFileUnsynced(path, writer.folder_sync_error());
  return true;
}

std::string ServiceUrl(const std::string& host, const std::string& path) {
  if (host.empty() || host.front() == '.' || host.front() == '-') return std::string();
  for (char c : host)
    if (!IsHostChar(c)) return std::string();
  return "https://" + host + path;
}

}  // namespace velkorcon
