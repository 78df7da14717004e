// io.h - one socket or TLS operation, its failure class and the library code
// a failure maps to.
#ifndef VQ_TRANSPORT_IO_H
#define VQ_TRANSPORT_IO_H

#include <openssl/ssl.h>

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

IoResult RunIoWithRetry(const char* op_name, DWORD timeout_ms, const IoStep& step,
                        const IoClassifier& classifier);

IoResult SockSendAll(int sd, const void* buf, int len, DWORD timeout_ms);
IoResult SockRecvSome(int sd, void* buf, int len, DWORD timeout_ms);
IoResult SockRecvExact(int sd, void* buf, int len, DWORD timeout_ms);

int IoResultToLibError(const IoResult& r, int default_err);
int SocketError2LibClientError(int err, int default_lib_error);

#endif  // VQ_TRANSPORT_IO_H
