// SPDX-License-Identifier: Apache-2.0
#include "transport/tls_io.h"

#include <poll.h>

#include "transport/socket_error.h"
#include "waits/bounded_wait.h"

IoErrorKind WaitTlsSocket(int sd, short events, const IoDeadline& deadline, int* sock_err) {
  pollfd pfd{};
  pfd.fd = sd;
  pfd.events = events;
  // A signal is no end: the bounded poll waits again for what is left; nor
  // is a bound run out while the HSM moved data the other way.
  IoDeadline bound = deadline;
  int n;
  while ((n = vq::platform::PollUntil(&pfd, 1, bound.Bound())) == 0 && !(bound = bound.Renewed()).Expired()) {
  }
  if (n > 0) return IO_OK;  // ready, or an error the step itself reports
  if (n == 0) {
    if (sock_err != nullptr) *sock_err = vq_sock::kWsaEtimedout;
    return IO_TIMEOUT;
  }
  if (sock_err != nullptr) *sock_err = vq_sock::LastSocketError();
  return IO_FATAL;
}

IoDeadline TlsWaitBound(int sd, bool writing, DWORD timeout_ms, int sock_err) {
  if (writing) return IoDeadline::FromNow(sd, timeout_ms);
  if (sock_err == vq_sock::kWsaEtimedout)
    return IoDeadline::AfterSocketTimeout(sd, SocketTimeoutWithin(sd, POLLIN, timeout_ms));
  if (sock_err == vq_sock::kWsaEintr) return IoDeadline::FromInterruptedWait(sd, timeout_ms);
  return IoDeadline::FromNow(sd, timeout_ms);
}

IoResult ClassifyTlsStep(SSL* ssl, int ret) {
  IoResult r;
  r.ret = ret;
  // errno is the step's until it is read here; an orderly end of stream has
  // no socket error.
  r.sock_err = ret == 0 ? 0 : LastIoSocketError();
  int ssl_err = 0;
  {
    vq::platform::OsslCall gate;
    r.kind = SslClassify(ssl)(ret, r.sock_err, &ssl_err);
  }
  r.ssl_err = ssl_err;
  return r;
}
