// SPDX-License-Identifier: Apache-2.0
// Base fixture of tests that play the HSM's end of a connection themselves:
// a socket pair whose first end is a bare session's socket and whose second
// end the test reads and writes. No simulator, no TLS.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "core/session_context.h"

namespace vq_test {

class SocketPeerTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(SOCK_STREAM); }
  void TearDown() override { Close(); }

  // (Re)opens the pair with the given socket type and a new session on it.
  void Open(int type) {
    Close();
    ASSERT_EQ(socketpair(AF_UNIX, type, 0, fds_), 0);
    ctx_ = std::make_unique<SESSION_CTX>();
    ctx_->sdClient = fds_[0];
    ctx_->dwServer = kServerNotLoadBalanced;
    timeval tv{2, 0};  // a broken test fails instead of hanging
    setsockopt(fds_[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fds_[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Close() {
    for (int& fd : fds_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }

  void PeerWrite(const void* bytes, size_t n) {
    ASSERT_EQ(write(fds_[1], bytes, n), static_cast<ssize_t>(n));
  }
  void PeerWrite(const std::string& bytes) { PeerWrite(bytes.data(), bytes.size()); }
  // Exactly n bytes, or fewer when the client stops sending.
  std::string PeerRead(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(fds_[1], out.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // One packet of a packet socket (at most max bytes).
  std::string PeerReadPacket(size_t max) {
    std::string out(max, '\0');
    ssize_t n = recv(fds_[1], out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  // Whatever the client sent, without waiting for more.
  std::string PeerDrain() {
    std::string out;
    char buf[512];
    for (;;) {
      ssize_t n = recv(fds_[1], buf, sizeof(buf), MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Nothing is waiting at the peer (no request was sent).
  bool PeerHasNothing() {
    char c;
    return recv(fds_[1], &c, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  // The peer stops sending (end of file at the client) ...
  void PeerShutdownWrite() { shutdown(fds_[1], SHUT_WR); }
  // ... or goes away altogether.
  void ClosePeer() {
    close(fds_[1]);
    fds_[1] = -1;
  }
  // Receive time-out of the client's end.
  void ClientRecvTimeout(timeval tv) { setsockopt(fds_[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv); }

  int fds_[2] = {-1, -1};
  std::unique_ptr<SESSION_CTX> ctx_;
};

}  // namespace vq_test
