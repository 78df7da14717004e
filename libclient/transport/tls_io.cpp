// SPDX-License-Identifier: Apache-2.0
#include "transport/tls_io.h"

#include <poll.h>

#include "transport/socket_error.h"
#include "waits/bounded_wait.h"

IoErrorKind WaitTlsSocket(int sd, short events, const IoDeadline& deadline, int* sock_err) {
  pollfd pfd{};
  pfd.fd = sd;
  pfd.events = events;
  // A signal is no end: the bounded poll waits again for what is left.
  const int n = vq::platform::PollUntil(&pfd, 1, deadline.Bound());
  if (n > 0) return IO_OK;  // ready, or an error the step itself reports
  if (n == 0) {
    if (sock_err != nullptr) *sock_err = vq_sock::kWsaEtimedout;
    return IO_TIMEOUT;
  }
  if (sock_err != nullptr) *sock_err = vq_sock::LastSocketError();
  return IO_FATAL;
}
