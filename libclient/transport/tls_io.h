// SPDX-License-Identifier: Apache-2.0
// tls_io.h - one TLS step (handshake, read, write) without a thread of ours
// inside OpenSSL while it waits.
//
// A step is made inside the OpenSSL gate (platform/ossl_gate.h), which a
// fork waits for, on a socket whose TLS reads and writes never wait
// (sigpipe_guard.h). When the step needs the socket ("want read", "want
// write"), the gate is let go and the socket is waited on (WaitTlsSocket)
// within what is left of the step's time limit, then the step is made
// again. So a fork never waits for the HSM, and a child never inherits an
// OpenSSL lock a thread of ours held.
#ifndef VQ_TRANSPORT_TLS_IO_H
#define VQ_TRANSPORT_TLS_IO_H

#include <openssl/ssl.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "ossl_gate.h"
#include "transport/io.h"

// Waits until sd is ready for events, within what is left of the deadline,
// or for ever without a bound; a signal is no end, the wait goes on for what
// is left. IO_OK: make the step again; IO_TIMEOUT: the time is up (*sock_err
// says so); IO_FATAL: the wait itself failed (*sock_err has its error). The
// one wait of the TLS steps.
IoErrorKind WaitTlsSocket(int sd, short events, const IoDeadline& deadline, int* sock_err);

// Makes `step` (a callable making one SSL_* call on ssl and returning its
// result; it empties the thread's error queue before its call, the
// application's errors set aside by its caller: platform/ssl_error_queue.h) until
// it moves bytes or ends, waiting on sd between tries. Each time limit
// (0: none) counts from the first wait of its direction. With `wait_first`
// (POLLIN) the socket is waited on before the first try: a read that knows
// nothing is buffered spares the try that would only find the reply not
// there yet. The result's ret is the step's last return value, its ssl_err
// the TLS error class of a failure.
template <class Step>
IoResult RunTlsStep(SSL* ssl, int sd, DWORD read_timeout_ms, DWORD write_timeout_ms, Step&& step,
                    short wait_first = 0) {
  IoResult r;
  // A wait for the HSM's bytes is bound by the read time-out, a wait for
  // room to send by the write time-out, each counted from its first wait:
  // an HSM silent in a handshake ends it at the receive time-out, as a
  // blocking read would, however large the send time-out is.
  std::optional<IoDeadline> read_deadline;
  std::optional<IoDeadline> write_deadline;
  if (wait_first != 0) {
    read_deadline.emplace(read_timeout_ms);
    r.kind = WaitTlsSocket(sd, wait_first, *read_deadline, &r.sock_err);
    if (r.kind != IO_OK) {
      r.ret = -1;
      r.ssl_err = SSL_ERROR_SYSCALL;
      return r;
    }
  }
  for (;;) {
    int ssl_err = 0;
    {
      vq::platform::OsslCall gate;
      errno = 0;
      r.ret = step();
      if (r.ret > 0) [[likely]] {
        r.kind = IO_OK;
        r.ssl_err = 0;
        return r;
      }
      r.sock_err = r.ret == 0 ? 0 : LastIoSocketError();  // orderly end of stream: no socket error
      r.kind = SslClassify(ssl)(r.ret, r.sock_err, &ssl_err);
      r.ssl_err = ssl_err;
    }
    if (ssl_err != SSL_ERROR_WANT_READ && ssl_err != SSL_ERROR_WANT_WRITE) return r;
    const bool writing = ssl_err == SSL_ERROR_WANT_WRITE;
    std::optional<IoDeadline>& deadline = writing ? write_deadline : read_deadline;
    if (!deadline) deadline.emplace(writing ? write_timeout_ms : read_timeout_ms);
    r.kind = WaitTlsSocket(sd, writing ? POLLOUT : POLLIN, *deadline, &r.sock_err);
    if (r.kind != IO_OK) return r;
    r.retries += 1;
  }
}

// One time-out for both directions (a read or a write of the session).
template <class Step>
IoResult RunTlsStep(SSL* ssl, int sd, DWORD timeout_ms, Step&& step, short wait_first = 0) {
  return RunTlsStep(ssl, sd, timeout_ms, timeout_ms, std::forward<Step>(step), wait_first);
}

#endif  // VQ_TRANSPORT_TLS_IO_H
