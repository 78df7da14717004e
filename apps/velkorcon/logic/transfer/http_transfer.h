// SPDX-License-Identifier: Apache-2.0
// http_transfer.h - every HTTP exchange of the console: short text requests
// (version files, release notes, the cloud and certificate services) and
// downloads to a file with a progress display. One transfer handle per
// call, blocking; what a reply means is the caller's business.
//
// Only HTTPS is spoken, and the server's certificate is verified against
// the system's CA store plus the PEM file that the setting "http_ca_file" of
// "/general" may name. libcurl's verbose tracing stays off: it would print
// request headers (bearer tokens, API keys, cookies) to standard error.
#ifndef VELKORCON_HTTP_TRANSFER_H
#define VELKORCON_HTTP_TRANSFER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velkorcon {

inline constexpr const char* kHttpCaFileKey = "http_ca_file";
// Every text transfer (a form post, a GET) ends within this many seconds.
inline constexpr long kTextTimeoutSeconds = 5;

// What a download reports to: the views put a progress window behind it.
class TransferProgress {
 public:
  virtual ~TransferProgress() = default;
  // Shows `percent` (0 to 100); -1 leaves the bar as it is. False once the
  // person asked to cancel.
  virtual bool Show(int percent) = 0;
  // After a cancel: brings the display to its end (a window that hides
  // itself at the end closes).
  virtual void Finish() = 0;
  virtual bool WasCancelled() const = 0;
};

// Request header lines as sent, "Name: value" each.
using HttpHeaders = std::vector<std::string>;

// The text functions give up after 5 seconds and return false for a
// transfer that did not complete (what had arrived stays appended). A
// completed transfer is true whatever the status: an error page lands in
// the reply like any other body. Reply bytes are appended as they come
// (UTF-8); the reply is never cleared first. `status` (may be null) gets
// the HTTP status of a completed transfer, -1 for one whose request never
// left (no such host, no connection, no secure channel), 0 for one that
// failed after it left (the server may have acted on it).
bool HttpGetToString(const std::string& url, std::string* reply);
bool HttpGetWithHeaders(const std::string& url, const HttpHeaders& headers, std::string* reply,
                        long* status = nullptr);
// `body` may be null (an empty POST). A non-empty `cookies` is sent as the
// "Cookie" header; after a completed transfer it holds the cookies this
// transfer was given, one Netscape cookie-file line each, CR LF between.
bool HttpPost(const std::string& url, const HttpHeaders& headers, const std::string* body, std::string* reply,
              std::string* cookies, long* status = nullptr);
bool HttpDelete(const std::string& url, const HttpHeaders& headers, std::string* reply, long* status = nullptr);

// Downloads into `path` with no time limit, reporting to `progress` (may
// be null). The bytes go to a temporary file beside it that replaces
// `path` only when the whole body of a 2xx reply arrived: a failed,
// cancelled or refused download returns false and leaves an older file of
// that name as it was; one that could not be written (a read-only folder, a
// file-size limit) also says the file and its cause. SIGXFSZ is ignored
// while it writes, and put back afterwards.
bool DownloadToFile(const std::string& url, const std::string& path, TransferProgress* progress);

// The transfer callbacks (libcurl's signatures).
size_t AppendResponseData(char* data, size_t size, size_t count, void* reply);
size_t WriteDownloadData(char* data, size_t size, size_t count, void* file);
int ReportDownloadProgress(void* progress, int64_t total, int64_t done, int64_t upload_total, int64_t upload_done);

// "https://" + the host setting + path, or empty when the host is unset or
// is not a plain host name with an optional port.
std::string ServiceUrl(const std::string& host, const std::string& path);

}  // namespace velkorcon

#endif  // VELKORCON_HTTP_TRANSFER_H
