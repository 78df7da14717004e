// SPDX-License-Identifier: Apache-2.0
// tls_io.h - one TLS step (handshake, read, write) without a thread of ours
// inside OpenSSL while it waits.
//
// A step is made inside the OpenSSL gate (platform/ossl_gate.h), which a
// fork waits for. Its socket's reads and writes let the gate go while they
// wait for the HSM (sigpipe_guard.h), bound by the socket's own time-out as
// a clear session's are; its writes never wait, room to send is waited for
// here. A wait for the HSM's bytes ends when the HSM has been silent for the
// receive time-out, a wait for room to send when nothing could be sent for
// the send time-out, and what the HSM does (its bytes, its acknowledgement
// of ours) renews the bound. So a fork never waits for the HSM, a child never
// inherits an OpenSSL lock a thread of ours held, and a round trip is one
// send and one receive.
#ifndef VQ_TRANSPORT_TLS_IO_H
#define VQ_TRANSPORT_TLS_IO_H

#include <openssl/ssl.h>

#include <cerrno>
#include <utility>

#include "ossl_gate.h"
#include "transport/io.h"

// Waits until sd is ready for events, within what is left of the deadline,
// or for ever without a bound; a signal is no end, the wait goes on for what
// is left. IO_OK: make the step again; IO_TIMEOUT: the time is up (*sock_err
// says so); IO_FATAL: the wait itself failed (*sock_err has its error).
IoErrorKind WaitTlsSocket(int sd, short events, const IoDeadline& deadline, int* sock_err);

// The bound of the wait after a try that moved no bytes: a read the
// socket's receive time-out ended goes on only when the HSM did something
// since it began; an interrupted one counts from when the connection last
// moved data; a write, or a read that could not wait, waits from now.
IoDeadline TlsWaitBound(int sd, bool writing, DWORD timeout_ms, int sock_err);

// The step's result after a try that moved no bytes: its class, made inside
// the gate.
IoResult ClassifyTlsStep(SSL* ssl, int ret);

// After a first try that moved no bytes (`r` its classified result): the
// waits and the tries again. A try ends without bytes when a signal cut its
// socket's wait short, when the socket's time-out passed, or when the socket
// could not wait (a write, TlsSocketNoWait, or the gate held deeper): each
// is waited on within the bound of its direction (TlsWaitBound), renewed
// only by what the HSM does: one silent for the whole time-out ends, and a
// signal neither ends the wait nor starts its time-out again.
template <class Step>
[[gnu::noinline]] IoResult FinishTlsStep(SSL* ssl, int sd, DWORD read_timeout_ms, DWORD write_timeout_ms,
                                         Step& step, IoResult r) {
  // A wait for room lasts through the records written meanwhile: room our
  // kernel makes without the HSM starts no new time-out.
  IoDeadline room(0);
  bool stalled = false;
  for (;;) {
    if (r.ssl_err != SSL_ERROR_WANT_READ && r.ssl_err != SSL_ERROR_WANT_WRITE) return r;
    const bool writing = r.ssl_err == SSL_ERROR_WANT_WRITE;
    if (writing && !stalled) {
      room = TlsWaitBound(sd, true, write_timeout_ms, r.sock_err);
      stalled = true;
    }
    const IoDeadline deadline = writing ? room : TlsWaitBound(sd, false, read_timeout_ms, r.sock_err);
    r.kind = WaitTlsSocket(sd, writing ? POLLOUT : POLLIN, deadline, &r.sock_err);
    if (r.kind != IO_OK) return r;
    r.retries += 1;
    int ret;
    {
      vq::platform::OsslCall gate;
      errno = 0;
      ret = step();
    }
    if (ret > 0) {
      r.ret = ret;
      r.kind = IO_OK;
      r.ssl_err = 0;
      return r;
    }
    const int retries = r.retries;
    r = ClassifyTlsStep(ssl, ret);
    r.retries = retries;
  }
}

// Makes `step` (a callable making one SSL_* call on ssl and returning its
// result; it empties the thread's error queue before its call, the
// application's errors set aside by its caller: platform/ssl_error_queue.h)
// until it moves bytes or ends. The read time-out bounds the waits for the
// HSM's bytes, the write time-out the waits for room to send (0: none); the
// socket's own time-outs are the session's. The result's ret is the step's
// last return value, its ssl_err the TLS error class of a failure.
template <class Step>
inline IoResult RunTlsStep(SSL* ssl, int sd, DWORD read_timeout_ms, DWORD write_timeout_ms, Step&& step) {
  int ret;
  {
    // Leaving the gate leaves errno as the step left it.
    vq::platform::OsslCall gate;
    errno = 0;
    ret = step();
  }
  if (ret > 0) [[likely]] {
    IoResult r;
    r.ret = ret;
    return r;
  }
  return FinishTlsStep(ssl, sd, read_timeout_ms, write_timeout_ms, step, ClassifyTlsStep(ssl, ret));
}

// One time-out for both directions (a read or a write of the session).
template <class Step>
inline IoResult RunTlsStep(SSL* ssl, int sd, DWORD timeout_ms, Step&& step) {
  return RunTlsStep(ssl, sd, timeout_ms, timeout_ms, std::forward<Step>(step));
}

#endif  // VQ_TRANSPORT_TLS_IO_H
