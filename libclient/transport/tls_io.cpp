// SPDX-License-Identifier: Apache-2.0
#include "transport/tls_io.h"

#include <poll.h>

#include "transport/socket_error.h"

IoErrorKind WaitTlsSocket(int sd, short events, const IoDeadline& deadline, int* sock_err) {
  for (;;) {
    pollfd pfd{};
    pfd.fd = sd;
    pfd.events = events;
    const int n = ::poll(&pfd, 1, deadline.RemainingMs());
    if (n > 0) return IO_OK;  // ready, or an error the step itself reports
    if (n == 0) {
      if (sock_err != nullptr) *sock_err = vq_sock::kWsaEtimedout;
      return IO_TIMEOUT;
    }
    if (errno == EINTR) continue;  // waited again for what is left
    if (sock_err != nullptr) *sock_err = vq_sock::LastSocketError();
    return IO_FATAL;
  }
}
