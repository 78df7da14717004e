// SPDX-License-Identifier: Apache-2.0
// ssl_error_queue.h - the calling thread's OpenSSL error queue belongs to the
// application: the library's TLS calls must see an empty queue (OpenSSL
// classifies a failed read or write by the oldest queued error), and the
// application must find its own errors afterwards as it left them.
#ifndef VQ_TRANSPORT_SSL_ERROR_QUEUE_H
#define VQ_TRANSPORT_SSL_ERROR_QUEUE_H

#include <string>
#include <vector>

// For the life of one object the errors queued before it are set aside, so
// the library's calls start from an empty queue; at its end whatever the
// library's calls left is dropped (the library reports by its codes and its
// log) and the application's errors are queued again, in their order. With
// nothing queued at the start it costs one look at each end.
class SslErrorsSetAside {
 public:
  SslErrorsSetAside();
  ~SslErrorsSetAside();
  SslErrorsSetAside(const SslErrorsSetAside&) = delete;
  SslErrorsSetAside& operator=(const SslErrorsSetAside&) = delete;

 private:
  struct Saved {
    unsigned long code;
    std::string file, func, data;
    int line;
    bool has_data;
  };
  std::vector<Saved> saved_;
};

#endif  // VQ_TRANSPORT_SSL_ERROR_QUEUE_H
