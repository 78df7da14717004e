// SPDX-License-Identifier: Apache-2.0
// io.h - one socket or TLS operation, its failure class and the library code
// a failure maps to.
#ifndef VQ_TRANSPORT_IO_H
#define VQ_TRANSPORT_IO_H

#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>

#include "velkor.h"

enum IoErrorKind : int32_t { IO_OK = 0, IO_RETRY = 1, IO_TIMEOUT = 2, IO_FATAL = 3 };

struct IoResult {
  int32_t ret = 0;       // last call's return value; bytes moved for the all-bytes helpers
  int32_t kind = IO_OK;  // IoErrorKind
  int32_t sock_err = 0;  // Windows Sockets code read right after the failing call
  int32_t ssl_err = 0;   // SSL_get_error class of the failing call; 0 for clear sockets
  int32_t retries = 0;
};

class IoDeadline {
 public:
  explicit IoDeadline(DWORD timeout_ms)
      : start_(std::chrono::steady_clock::now()), timeout_ms_(timeout_ms) {}
  bool Expired() const;

 private:
  std::chrono::steady_clock::time_point start_;
  DWORD timeout_ms_;
};

// Classifier signature: (ret, sock_err, ssl_err out) -> IoErrorKind.
using IoClassifier = std::function<IoErrorKind(int, int, int*)>;
using IoStep = std::function<int()>;

IoErrorKind ClassifySocketIoError(int sock_err);
IoErrorKind ClassifySslIoError(int ssl_err, int sock_err);
IoErrorKind SocketClassify(int ret, int sock_err, int* ssl_err);

class SslClassify {
 public:
  explicit SslClassify(SSL* ssl) : ssl_(ssl) {}
  IoErrorKind operator()(int ret, int sock_err, int* ssl_err) const;

 private:
  SSL* ssl_;
};

// Runs one I/O step (a callable returning the call's result) and classifies
// a failure with `classifier` (callable (ret, sock_err, int* ssl_err)). A
// template, so the step and classifier are called directly: nothing is
// allocated or copied per call on the send and receive paths.
int LastIoSocketError();
void LogIoRetry(const char* op_name, int retry, int sock_err);

template <class Step, class Classifier>
IoResult RunIoWithRetry(const char* op_name, DWORD timeout_ms, Step&& step, Classifier&& classifier) {
  IoResult r;
  // The deadline starts only when a retry is due; a step that succeeds at
  // once never reads the clock.
  std::chrono::steady_clock::time_point start{};
  for (;;) {
    errno = 0;
    r.ret = step();
    if (r.ret > 0) {
      r.kind = IO_OK;
      return r;
    }
    r.sock_err = r.ret == 0 ? 0 : LastIoSocketError();  // orderly end of stream: no socket error
    int ssl_err = 0;
    r.kind = classifier(r.ret, r.sock_err, &ssl_err);
    r.ssl_err = ssl_err;
    if (r.kind == IO_RETRY) {
      if (r.retries == 0) start = std::chrono::steady_clock::now();
      const auto elapsed = std::chrono::steady_clock::now() - start;
      if (timeout_ms == 0 ||
          std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() < static_cast<long long>(timeout_ms)) {
        r.retries += 1;
        LogIoRetry(op_name, r.retries, r.sock_err);
        continue;
      }
      r.kind = IO_TIMEOUT;
    }
    return r;
  }
}

// The result of one finished clear-socket call (ret from send/recv), as
// RunIoWithRetry with SocketClassify reports it. For fast paths that make
// the call themselves.
IoResult SocketStepResult(int ret);

// Clears the TLS library's error queue only when something is queued, so a
// later classification sees only the next call's errors without paying for
// a clear on every read and write.
void ClearSslErrorsIfAny();

IoResult SockSendAll(int sd, const void* buf, int len, DWORD timeout_ms);
IoResult SockRecvSome(int sd, void* buf, int len, DWORD timeout_ms);
IoResult SockRecvExact(int sd, void* buf, int len, DWORD timeout_ms);

int IoResultToLibError(const IoResult& r, int default_err);
int SocketError2LibClientError(int err, int default_lib_error);

#endif  // VQ_TRANSPORT_IO_H
