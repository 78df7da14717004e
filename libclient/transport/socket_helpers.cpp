// SPDX-License-Identifier: Apache-2.0
#include "transport/socket_helpers.h"

#include <fcntl.h>
#include <sys/socket.h>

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

int ConnectNoTimeout(int socket_id, const sockaddr_in& address, int max_retries) {
  int attempt = 0;
  for (;;) {
    int ret = ::connect(socket_id, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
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
  do {
    socket_ret = ::poll(&poll_fd, static_cast<nfds_t>(count), timeout);
  } while (socket_ret < 0 && errno == EINTR);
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
