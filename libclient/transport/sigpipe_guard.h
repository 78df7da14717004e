// SPDX-License-Identifier: Apache-2.0
// sigpipe_guard.h - writes to a socket whose peer has gone must fail with an
// error, never raise SIGPIPE in the caller's process. We are a library: the
// process's signal dispositions are left alone.
#ifndef VQ_TRANSPORT_SIGPIPE_GUARD_H
#define VQ_TRANSPORT_SIGPIPE_GUARD_H

#include <openssl/ssl.h>

#include <cstddef>

// send() with MSG_NOSIGNAL that never waits (MSG_DONTWAIT): with the
// socket's buffer full it takes what fits, or fails with EAGAIN, and the
// caller waits for room within its bound (a wait the HSM's progress renews,
// transport/io.h); returns its result.
long SockWriteNoSigpipe(int sd, const void* buf, size_t len);
// Per-socket option where the platform has one; Linux has none, so 0.
int SetNoSigpipeSockOpt(int sd);
const char* SigpipeMechanismName();
// Binds sd to ssl through a socket BIO whose writes use MSG_NOSIGNAL and
// never wait (room to send is waited for by the TLS step, transport/tls_io.h),
// and whose reads, when they wait for the HSM, let the OpenSSL gate go for
// the wait (platform/ossl_gate.h), bound by the socket's receive time-out;
// a read that time-out ended fails with ETIMEDOUT (EAGAIN: it did not
// wait). Returns 1 on success, 0 on failure (as SSL_set_fd).
int SslSetFdNoSigpipe(SSL* ssl, int sd);

// For its life, inside the OpenSSL gate: the TLS socket of ssl never waits
// (a look at what came, a close alert): its reads and writes answer "want
// read" or "want write" at once.
class TlsSocketNoWait {
 public:
  explicit TlsSocketNoWait(SSL* ssl);
  ~TlsSocketNoWait();
  TlsSocketNoWait(const TlsSocketNoWait&) = delete;
  TlsSocketNoWait& operator=(const TlsSocketNoWait&) = delete;

 private:
  BIO* bio_;
};

#endif  // VQ_TRANSPORT_SIGPIPE_GUARD_H
