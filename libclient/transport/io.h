// SPDX-License-Identifier: Apache-2.0
// io.h - one socket or TLS operation, its failure class and the library code
// a failure maps to.
#ifndef VQ_TRANSPORT_IO_H
#define VQ_TRANSPORT_IO_H

#include <openssl/ssl.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include "velkor.h"
#include "waits/bounded_wait.h"

enum IoErrorKind : int32_t { IO_OK = 0, IO_RETRY = 1, IO_TIMEOUT = 2, IO_FATAL = 3 };

struct IoResult {
  int32_t ret = 0;       // last call's return value; bytes moved for the all-bytes helpers
  int32_t kind = IO_OK;  // IoErrorKind
  int32_t sock_err = 0;  // Windows Sockets code read right after the failing call
  int32_t ssl_err = 0;   // SSL_get_error class of the failing call; 0 for clear sockets
  int32_t retries = 0;
};

// The bound of one wait: the session's send or receive time-out (0: no
// bound), on the product's one deadline (platform/waits/bounded_wait.h),
// whose time left never goes below zero.
//
// What renews a bound is the HSM's progress, never our own kernel's: bytes
// received from the HSM, or an acknowledgement of bytes we sent (the kernel
// keeps when each last came for a TCP socket). A request sent into a dead
// path, whose segments the kernel sends again and again, ends at its
// time-out; one draining slowly to an HSM that takes it goes on.
class IoDeadline {
 public:
  explicit IoDeadline(DWORD timeout_ms)
      : deadline_(timeout_ms != 0 ? vq::platform::Deadline::InMs(timeout_ms) : vq::platform::Deadline::Never()) {}
  // A wait that begins now, on a connected socket (room to send that the
  // socket has not got: the send itself never waits).
  static IoDeadline FromNow(int sd, DWORD timeout_ms);
  // A wait the socket's own time-out (timeout_ms) has just ended: it began
  // that long ago, and goes on only when the HSM did something since.
  static IoDeadline AfterSocketTimeout(int sd, DWORD timeout_ms);
  // The bound of a wait on a connected socket whose first call a signal has
  // just interrupted. The clock is read only now, so the wait is taken to
  // have begun when the connection last moved data: the HSM's last bytes or
  // acknowledgement, or our request going out (while the kernel sends it
  // again, about its first sending, counted back over the retransmission
  // timer's doubled intervals: a signal or a stop on a dead path starts no
  // new time-out). A socket that cannot say counts from now; one idle for the whole
  // time-out was stopped past it (the kernel's own time-out would have
  // ended the wait otherwise), and has only a look at what came meanwhile
  // left.
  static IoDeadline FromInterruptedWait(int sd, DWORD timeout_ms);
  // The bound once it has run out, looked at again: the HSM may have moved
  // data meanwhile in the other direction (taken a request still going out
  // of the kernel's buffers while its reply is awaited, sent a reply while
  // room to send is awaited), and a wait ends only once the HSM has been
  // still for the whole time-out. Expired when it has (or for a bound not
  // made on a socket).
  IoDeadline Renewed() const;
  bool Expired() const { return deadline_.Expired(); }
  bool Bounded() const { return deadline_.Bounded(); }
  // Milliseconds left, at least 0; -1 without a bound (poll's "no limit").
  int RemainingMs() const { return deadline_.RemainingMs(); }
  const vq::platform::Deadline& Bound() const { return deadline_; }

 private:
  IoDeadline(const vq::platform::Deadline& deadline, int sd, DWORD timeout_ms)
      : deadline_(deadline), sd_(sd), timeout_ms_(timeout_ms) {}

  vq::platform::Deadline deadline_;
  int sd_ = -1;            // the socket whose moves renew the bound; -1: none
  DWORD timeout_ms_ = 0;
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
//
// A call a signal interrupted (IO_RETRY: EINTR, whether or not the handler
// has SA_RESTART: a socket with a time-out is never restarted by the kernel,
// nor after a stop and continue) is made again, but only within what is left
// of the deadline: the socket is first polled for the remaining time, so a
// signal neither ends the wait nor restarts its full time-out. `sd` and
// `events` (POLLIN or POLLOUT) say what the step waits for; a TLS step that
// needs the other direction says so in its error class.
int LastIoSocketError();
void LogIoRetry(const char* op_name, int retry, int sock_err);

// Waits until sd is ready for events, within what is left of the deadline
// (a poll a signal interrupts is polled again for what is left). IO_OK:
// make the call again; IO_TIMEOUT: the time is up (*sock_err says so);
// IO_FATAL: the poll itself failed (*sock_err has its error).
IoErrorKind WaitAfterInterrupt(int sd, short events, const IoDeadline& deadline, int* sock_err);
// The socket's own time-out for the direction of events (SO_RCVTIMEO for
// POLLIN, else SO_SNDTIMEO) when it is set and shorter than timeout_ms;
// timeout_ms otherwise.
DWORD SocketTimeoutWithin(int sd, short events, DWORD timeout_ms);

// POLLIN or POLLOUT: what a retried step waits for, from its TLS error class.
short RetryEvents(int ssl_err, short events);

// The retries after a first call that failed with `r` (ret, sock_err,
// ssl_err and kind already filled in).
template <class Step, class Classifier>
IoResult RetryInterruptedIo(const char* op_name, int sd, short events, const IoDeadline& deadline, IoResult r,
                            Step& step, Classifier& classifier) {
  for (;;) {
    if (r.kind != IO_RETRY) return r;
    r.retries += 1;
    LogIoRetry(op_name, r.retries, r.sock_err);
    r.kind = WaitAfterInterrupt(sd, RetryEvents(r.ssl_err, events), deadline, &r.sock_err);
    if (r.kind != IO_OK) return r;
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
  }
}

// After a first call that did not move bytes: its class, and when a signal
// interrupted it, the retries within the bound of the wait, whose clock
// starts only now. Kept out of line: the call that succeeds at once, the
// usual one, pays for none of it.
template <class Step, class Classifier>
[[gnu::noinline]] IoResult FinishIoAfterFirstCall(const char* op_name, int sd, short events, DWORD timeout_ms,
                                                  int first_ret, Step& step, Classifier& classifier) {
  IoResult r;
  r.ret = first_ret;
  r.sock_err = first_ret == 0 ? 0 : LastIoSocketError();  // orderly end of stream: no socket error
  int ssl_err = 0;
  r.kind = classifier(r.ret, r.sock_err, &ssl_err);
  r.ssl_err = ssl_err;
  if (r.kind == IO_TIMEOUT) {
    // A send never waits inside its call (the socket's buffer full, it
    // returns at once): room is waited for here, from now. A receive waited
    // the socket's own time-out, and goes on only when the HSM did something
    // meanwhile (took a request still going out of the kernel's buffers
    // while its reply is awaited). Counted by the time-out the kernel just
    // kept: a step may be given a longer one than its socket holds (the
    // opening handshake).
    IoDeadline deadline(0);
    if ((events & POLLOUT) != 0) {
      deadline = IoDeadline::FromNow(sd, timeout_ms);
    } else {
      if (timeout_ms == 0) return r;
      deadline = IoDeadline::AfterSocketTimeout(sd, SocketTimeoutWithin(sd, events, timeout_ms));
      if (deadline.Expired()) return r;
    }
    r.kind = IO_RETRY;
    return RetryInterruptedIo(op_name, sd, events, deadline, r, step, classifier);
  }
  if (r.kind != IO_RETRY) return r;
  const IoDeadline deadline = IoDeadline::FromInterruptedWait(sd, timeout_ms);
  return RetryInterruptedIo(op_name, sd, events, deadline, r, step, classifier);
}

// The usual form: the bare call first, and nothing else (no clock, no
// deadline, no classification) when it moves bytes. A socket call that
// fails sets errno itself; a TLS step, whose failure may leave errno as it
// was, clears it in its own body.
template <class Step, class Classifier>
inline IoResult RunIoWithRetry(const char* op_name, int sd, short events, DWORD timeout_ms, Step&& step,
                               Classifier&& classifier) {
  const int ret = step();
  if (ret > 0) [[likely]] {
    IoResult r;
    r.ret = ret;
    return r;
  }
  return FinishIoAfterFirstCall(op_name, sd, events, timeout_ms, ret, step, classifier);
}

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
