// SPDX-License-Identifier: Apache-2.0
// ssl_error_queue.h - the calling thread's OpenSSL error queue belongs to the
// application: the library's TLS calls must see an empty queue (OpenSSL
// classifies a failed read or write by the oldest queued error), and the
// application must find its own errors afterwards as it left them. The same
// holds for every local conversion (a certificate, a key, a PKCS#12 file, a
// check value): what OpenSSL queues there is the library's, and is dropped
// at the end without touching what the application had queued before.
//
// This is the one piece that empties the queue: elsewhere a bare
// ERR_clear_error() would wipe the application's errors with the library's
// (tests/scripts/test_ssl_error_queue_list.py fails on one).
#ifndef PLATFORM_SSL_ERROR_QUEUE_H
#define PLATFORM_SSL_ERROR_QUEUE_H

#include <openssl/err.h>

#include <string>
#include <vector>

namespace vq::platform {

// For the life of one object the errors queued before the library's calls
// are set aside, so those calls start from an empty queue; at its end
// whatever the library's calls left is dropped (the library reports by its
// codes and its log) and the application's errors are queued again, in
// their order.
class SslErrorsSetAside {
 public:
  // Sets the queue aside at once (a call that is not on the hot path).
  SslErrorsSetAside();
  // Sets it aside only at the first BeforeCall(): the send and receive
  // paths, which look at the queue before each call anyway, pay nothing
  // more when it is empty.
  struct AtFirstCall {};
  explicit SslErrorsSetAside(AtFirstCall) {}
  // The usual end (nothing set aside, no call failed) costs a look at two
  // members.
  ~SslErrorsSetAside() {
    if (look_at_end_ || !saved_.empty()) [[unlikely]] PutBack();
  }
  SslErrorsSetAside(const SslErrorsSetAside&) = delete;
  SslErrorsSetAside& operator=(const SslErrorsSetAside&) = delete;

  // Before each of the library's OpenSSL calls: an empty queue, so the call
  // is classified by its own errors only. Before the first, what is queued
  // is the application's and is set aside; before a later one, it is what
  // the library's previous try left, and is dropped.
  void BeforeCall() {
    if (ERR_peek_error() != 0) Take();
    ++calls_;
  }
  // The caller made its first call itself, on a queue it found empty
  // (the send and receive paths' usual case, without this object): what is
  // queued from here on is the library's.
  void FirstCallMadeOnEmptyQueue() { ++calls_; }
  // A call failed: the end looks for what it left.
  void Failed() { look_at_end_ = true; }

 private:
  void Take();
  void PutBack();

  struct Saved {
    unsigned long code;
    std::string file, func, data;
    int line;
    bool has_data;
  };
  std::vector<Saved> saved_;
  int marks_ = 0;  // the application's marks, put back on its newest error
  int calls_ = 0;
  bool look_at_end_ = false;
};

// Drops what the library's own OpenSSL calls queued on this thread. Only
// inside a SslErrorsSetAside's life (the application's errors are set aside
// then), where a later call must not be classified by an earlier failure.
void DropOwnSslErrors();

}  // namespace vq::platform

#endif  // PLATFORM_SSL_ERROR_QUEUE_H
