// SPDX-License-Identifier: Apache-2.0
#include "transport/socket_helpers.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "transport/io.h"
#include "transport/socket_error.h"
#include "transport/tlog.h"

using namespace vq_sock;

const DWORD g_timeout_offset_ms[16] = {0,   200, 345, 450, 723, 932, 573, 333,
                                       1000, 810, 398, 576, 811, 265, 999, 1000};

DWORD RetryPauseMs(DWORD base_ms, int attempt) {
  if (attempt < 0) attempt = 0;
  if (attempt > 15) attempt = 15;
  return base_ms + g_timeout_offset_ms[attempt];
}

namespace {

// The bound the kernel puts on a blocking connect: the socket's send time-out.
DWORD SendTimeoutOf(int sd) {
  timeval tv{};
  socklen_t len = sizeof(tv);
  if (::getsockopt(sd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len) != 0) return 0;
  return static_cast<DWORD>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
}

// A blocking connect a signal interrupted goes on in the kernel; its end is
// waited for within what is left of the bound and read from SO_ERROR. 0 or
// -1 with errno set, as connect itself.
int FinishInterruptedConnect(int sd, const IoDeadline& deadline) {
  pollfd pfd{};
  pfd.fd = sd;
  pfd.events = POLLOUT;
  const int n = vq::platform::PollUntil(&pfd, 1, deadline.Bound());
  if (n > 0) {
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    if (::getsockopt(sd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return -1;
    if (so_error == 0) return 0;
    errno = so_error;
    return -1;
  }
  if (n == 0) errno = EINPROGRESS;  // what a blocking connect past its time-out says
  return -1;
}

}  // namespace

int ConnectNoTimeout(int socket_id, const sockaddr_in& address, int max_retries) {
  int attempt = 0;
  for (;;) {
    const IoDeadline deadline(SendTimeoutOf(socket_id));
    int ret = ::connect(socket_id, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    if (ret != 0 && errno == EINTR) {
      TLOG_D(nullptr, "I/O interrupted, retrying.", "op=%s retry=%d errno=%d", "connect", 1, kWsaEintr);
      ret = FinishInterruptedConnect(socket_id, deadline);
    }
    if (ret == 0) return D_SUCCESS;
    int err = LastSocketError();
    attempt += 1;
    if (attempt >= max_retries) {
      int rv = SocketError2LibClientError(err, D_CONNECT_FAILED);
      TLOG_E(nullptr, "Connect error.", "sock_return=%d socket_error=%d", ret, err);
      return rv;
    }
    VQ_Sleep(RetryPauseMs(kConnectRetryBasePauseMs, attempt));
  }
}

int SetSocketBlockMode(int socket, bool block) {
  int flags = ::fcntl(socket, F_GETFL, 0);
  int ret = -1;
  if (flags >= 0) ret = ::fcntl(socket, F_SETFL, block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
  if (ret < 0) {
    int err = LastSocketError();
    TLOG_E(nullptr, "Failed to set block/unblock socket option.", "socket_id=%d sock_return=%d", socket, ret);
    return SocketError2LibClientError(err, D_CONNECT_FAILED);
  }
  return D_SUCCESS;
}

bool ShouldConnect(int retry, int socket_ret, int socket_error) {
  return retry == 0 ||
         (socket_ret != 0 && socket_error != kWsaEwouldblock && socket_error != kWsaEinprogress);
}

bool IsConnectAbortError(int connect_ret, int socket_error) {
  return connect_ret == -1 && socket_error != kWsaEwouldblock && socket_error != kWsaEinprogress;
}

bool IsConnected(pollfd& poll_fd, int count, int& ret, int timeout, int& socket_ret, int& socket_error) {
  // A poll a signal interrupts is polled again for what is left of the time-out.
  // A negative time-out is the caller's "no limit"; 0 only looks.
  const vq::platform::Deadline deadline =
      timeout >= 0 ? vq::platform::Deadline::InMs(timeout) : vq::platform::Deadline::Never();
  socket_ret = vq::platform::PollUntil(&poll_fd, static_cast<nfds_t>(count), deadline);
  socket_error = socket_ret < 0 ? LastSocketError() : 0;
  if (socket_ret > 0 && (poll_fd.revents & (POLLERR | POLLHUP))) {
    // The poll only says the attempt failed; SO_ERROR tells why, so a refused
    // connection reads as refused rather than as a generic connect failure.
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    if (::getsockopt(poll_fd.fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error != 0)
      socket_error = MapErrnoToWsa(so_error);
    ret = SocketError2LibClientError(socket_error, D_CONNECT_FAILED);
    TLOG_E(nullptr, "Connection is disconnected or aborted.",
           "socket_id=%d sock_return=%d socket_error=%d error_str=\"%s\"", poll_fd.fd, socket_ret,
           socket_error, SocketErrorText(socket_error));
    return false;
  }
  if (socket_ret > 0 && (poll_fd.revents & (POLLRDNORM | POLLRDBAND | POLLWRNORM))) {
    // Writable after a non-blocking connect can still mean failure on Linux;
    // SO_ERROR tells which.
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    if (::getsockopt(poll_fd.fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error != 0) {
      socket_error = MapErrnoToWsa(so_error);
      ret = SocketError2LibClientError(socket_error, D_CONNECT_FAILED);
      TLOG_E(nullptr, "Connection is disconnected or aborted.",
             "socket_id=%d sock_return=%d socket_error=%d error_str=\"%s\"", poll_fd.fd, socket_ret,
             socket_error, SocketErrorText(socket_error));
      return false;
    }
    return true;
  }
  return false;
}
