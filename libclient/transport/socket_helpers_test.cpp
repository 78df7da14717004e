// SPDX-License-Identifier: Apache-2.0
// Connect helpers and the pause table between attempts (pauses recorded, not slept).
#include "transport/socket_helpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "transport/connection.h"

namespace {

// Checks the pause arithmetic, blocking and timed connects over loopback, the connect-state
// predicates, block-mode switching and the session type word. Pauses are captured in g_pauses
// instead of slept: a PauseRecorder swaps RecordPause in for its own scope, and the connect code
// then reaches it through the shared sleep hook. The vector is global and outlives each test, so a
// test that reads it must first create a recorder, which empties it.
std::vector<DWORD> g_pauses;
void RecordPause(DWORD ms) { g_pauses.push_back(ms); }

class PauseRecorder {
 public:
  PauseRecorder() {
    g_pauses.clear();
    previous_ = SetRetrySleepFn(RecordPause);
  }
  ~PauseRecorder() { SetRetrySleepFn(previous_); }

 private:
  // What SetRetrySleepFn returned at installation; the destructor hands it back so that later
  // tests do not keep recording.
  RetrySleepFn previous_;
};

// A loopback port with nothing listening: bound, so no one else takes it.
struct RefusingPort {
  int fd = -1;
  sockaddr_in addr{};
  RefusingPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    // sin_port is still 0 here, so the kernel picks a free port. Without a listen call, connects
    // to it are refused.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    // Reads the chosen port back into addr, which would otherwise still hold port 0.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~RefusingPort() { close(fd); }
};

TEST(RetryPauses, TableMatchesAttempts) {
  const DWORD expected[16] = {0, 200, 345, 450, 723, 932, 573, 333, 1000, 810, 398, 576, 811, 265, 999, 1000};
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(g_timeout_offset_ms[i], expected[i]);
    EXPECT_EQ(RetryPauseMs(kConnectRetryBasePauseMs, i), 5000 + expected[i]);
    EXPECT_EQ(RetryPauseMs(kSocketRetryBasePauseMs, i), 1000 + expected[i]);
  }
}

// A pause follows each failed attempt except the last, so max_retries=3 gives two: 5000+200 after
// attempt 1 and 5000+345 after attempt 2. The count is raised before it is compared with the
// limit, so 0 still makes one attempt, just as 1 does.
TEST(RetryPauses, BlockingConnectRetriesAgainstRefusingPeer) {
  struct Case {
    int max_retries;
    std::vector<DWORD> pauses;
  } cases[] = {
      {0, {}},
      {1, {}},
      {3, {5200, 5345}},
      {5, {5200, 5345, 5450, 5723}},
  };
  RefusingPort port;
  for (const auto& c : cases) {
    // Built anew for each case, so the pauses of the case before are cleared.
    PauseRecorder recorder;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(ConnectNoTimeout(fd, port.addr, c.max_retries), D_CONNECTION_REFUSED_ERROR);
    EXPECT_EQ(g_pauses, c.pauses) << "max_retries=" << c.max_retries;
    close(fd);
  }
}

TEST(RetryPauses, ConnectWithTimeoutAgainstRefusingPeer) {
  RefusingPort port;
  PauseRecorder recorder;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(Connect(fd, port.addr, 0, 500), D_CONNECTION_REFUSED_ERROR);
  EXPECT_TRUE(g_pauses.empty());
  close(fd);
}

TEST(RetryPauses, ConnectWithTimeoutToListeningPeer) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // The kernel completes the handshake for a listening socket by itself, so the connect below
  // succeeds without an accept call.
  ASSERT_EQ(listen(listener, 4), 0);
  PauseRecorder recorder;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(Connect(fd, addr, 3, 500), D_SUCCESS);
  EXPECT_TRUE(g_pauses.empty());
  // Back in blocking mode for the exchanges that follow.
  EXPECT_EQ(fcntl(fd, F_GETFL, 0) & O_NONBLOCK, 0);
  close(fd);
  close(listener);
}

TEST(ConnectChecks, ShouldConnectAndAbort) {
  // Retry 0 asks for a connect whatever the other two arguments say.
  EXPECT_TRUE(ShouldConnect(0, 0, 0));
  EXPECT_FALSE(ShouldConnect(1, 0, 0));          // the poll timed out: keep polling
  EXPECT_FALSE(ShouldConnect(1, -1, 10035));
  EXPECT_FALSE(ShouldConnect(1, -1, 10036));
  EXPECT_TRUE(ShouldConnect(1, -1, 10061));
  EXPECT_TRUE(IsConnectAbortError(-1, 10061));
  EXPECT_FALSE(IsConnectAbortError(-1, 10036));
  EXPECT_FALSE(IsConnectAbortError(-1, 10035));
  // The return value decides first: an error code left over beside a successful connect is no
  // abort.
  EXPECT_FALSE(IsConnectAbortError(0, 10061));
}

TEST(ConnectChecks, PollTimeoutLeavesResultAlone) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  pollfd pfd{};
  pfd.fd = fds[0];
  pfd.events = POLLRDNORM | POLLRDBAND;  // nothing to read: the poll times out
  // 12345 is a marker: IsConnected writes ret only when it finds a failed connection. On a
  // time-out it returns false with socket_ret 0, so a caller has to tell the two apart by
  // socket_ret.
  int ret = 12345, sret = 0, serr = 0;
  EXPECT_FALSE(IsConnected(pfd, 1, ret, 10, sret, serr));
  EXPECT_EQ(ret, 12345);
  EXPECT_EQ(sret, 0);
  close(fds[0]);
  close(fds[1]);
}

TEST(ConnectChecks, BlockModeRoundTrip) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(SetSocketBlockMode(fd, false), D_SUCCESS);
  EXPECT_EQ(SetSocketBlockMode(fd, true), D_SUCCESS);
  close(fd);
  // On the closed descriptor F_GETFL fails, F_SETFL is skipped and the error maps to
  // D_CONNECT_FAILED.
  EXPECT_EQ(SetSocketBlockMode(fd, true), D_CONNECT_FAILED);
}

// The rows show how the word is built: ENCRYPTED_CONN alone gives 0x0001, and otp adds 0x8000 to
// make 0x8001. Passing both connection flags together gives 0.
TEST(SessionType, WordFromFlags) {
  struct Case {
    DWORD flags;
    BOOL otp, atoken, mtls;
    uint16_t expected;
  } cases[] = {
      {ENCRYPTED_CONN, FALSE, FALSE, FALSE, 0x0001},
      {CLEAR_CONN, FALSE, TRUE, FALSE, 0x4000},
      {CLEAR_CONN, FALSE, FALSE, TRUE, 0x0003},
      {ENCRYPTED_CONN | CLEAR_CONN, FALSE, FALSE, FALSE, 0x0000},
      {ENCRYPTED_CONN, TRUE, FALSE, FALSE, 0x8001},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetSessionType(c.flags, c.otp, c.atoken, c.mtls), c.expected) << c.flags;
}

}  // namespace
