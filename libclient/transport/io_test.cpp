// SPDX-License-Identifier: Apache-2.0
// Failure classification and mapping to library codes.
#include "transport/io.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "time_bounds.h"
#include "transport/socket_error.h"

namespace {

TEST(SocketErrorMap, ErrnoToWindowsCodes) {
  struct Case {
    int err;
    int wsa;
  } cases[] = {
      {EWOULDBLOCK, 10035}, {EAGAIN, 10035},       {EINPROGRESS, 10036}, {ENETDOWN, 10050},
      {ECONNABORTED, 10053}, {ECONNRESET, 10054},  {EPIPE, 10054},       {ETIMEDOUT, 10060},
      {ECONNREFUSED, 10061}, {EHOSTUNREACH, 10065}, {EACCES, EACCES},
  };
  for (const auto& c : cases) EXPECT_EQ(vq_sock::MapErrnoToWsa(c.err), c.wsa) << c.err;
}

TEST(IoClassify, SocketErrors) {
  EXPECT_EQ(ClassifySocketIoError(10004), IO_RETRY);  // EINTR: a signal, nothing lost
  EXPECT_EQ(ClassifySocketIoError(10035), IO_TIMEOUT);
  EXPECT_EQ(ClassifySocketIoError(10060), IO_TIMEOUT);
  EXPECT_EQ(ClassifySocketIoError(10054), IO_FATAL);
  int ssl_err = 7;
  EXPECT_EQ(SocketClassify(0, 10035, &ssl_err), IO_FATAL);  // peer closed wins
  EXPECT_EQ(ssl_err, 0);
  EXPECT_EQ(SocketClassify(-1, 10060, &ssl_err), IO_TIMEOUT);
}

TEST(IoClassify, SslErrorClasses) {
  EXPECT_EQ(ClassifySslIoError(SSL_ERROR_WANT_READ, 10035), IO_TIMEOUT);
  EXPECT_EQ(ClassifySslIoError(SSL_ERROR_WANT_WRITE, 10060), IO_TIMEOUT);
  EXPECT_EQ(ClassifySslIoError(SSL_ERROR_SYSCALL, 10054), IO_FATAL);
  EXPECT_EQ(ClassifySslIoError(SSL_ERROR_WANT_READ, 10004), IO_RETRY);
  EXPECT_EQ(ClassifySslIoError(SSL_ERROR_SYSCALL, 10004), IO_RETRY);
  EXPECT_EQ(ClassifySslIoError(SSL_ERROR_SSL, 10035), IO_FATAL);
  EXPECT_EQ(ClassifySslIoError(SSL_ERROR_ZERO_RETURN, 0), IO_FATAL);
  int ssl_err = 0;
  EXPECT_EQ(SslClassify(nullptr)(-1, 0, &ssl_err), IO_FATAL);
  EXPECT_EQ(ssl_err, SSL_ERROR_SSL);
}

TEST(IoMapping, SocketErrorToLibraryCode) {
  struct Case {
    int err;
    int expected;
  } cases[] = {
      {10050, D_NETWORK_DOWN_ERROR},        {10053, D_RESET_BY_PEER_ERROR},
      {10054, D_RESET_BY_PEER_ERROR},       {10060, D_CONNECTION_TIMEDOUT_ERROR},
      {10061, D_CONNECTION_REFUSED_ERROR},  {10065, D_RECV_FAILED},
      {0, D_RECV_FAILED},
  };
  for (const auto& c : cases) EXPECT_EQ(SocketError2LibClientError(c.err, D_RECV_FAILED), c.expected) << c.err;
}

TEST(IoMapping, IoResultToLibraryCode) {
  auto make = [](int kind, int ret, int sock_err, int ssl_err) {
    IoResult r;
    r.kind = kind;
    r.ret = ret;
    r.sock_err = sock_err;
    r.ssl_err = ssl_err;
    return r;
  };
  struct Case {
    IoResult r;
    int expected;
  } cases[] = {
      {make(IO_OK, 8, 0, 0), D_SUCCESS},
      {make(IO_TIMEOUT, -1, 10035, 0), D_CONNECTION_TIMEDOUT_ERROR},
      {make(IO_RETRY, -1, 10035, 0), D_CONNECTION_TIMEDOUT_ERROR},
      {make(IO_FATAL, -1, 0, SSL_ERROR_SSL), D_SSL_ERROR},
      {make(IO_FATAL, 0, 0, SSL_ERROR_SYSCALL), D_RECV_FAILED},
      {make(IO_FATAL, -1, 10054, SSL_ERROR_SYSCALL), D_RESET_BY_PEER_ERROR},
      {make(IO_FATAL, 0, 0, SSL_ERROR_ZERO_RETURN), D_SSL_ZERO_RETURN_ERROR},
      {make(IO_FATAL, -1, 0, SSL_ERROR_WANT_X509_LOOKUP), D_RECV_FAILED},
      {make(IO_FATAL, 0, 0, 0), D_RECV_FAILED},
      {make(IO_FATAL, -1, 10054, 0), D_RESET_BY_PEER_ERROR},
      {make(IO_FATAL, -1, 10065, 0), D_RECV_FAILED},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    EXPECT_EQ(IoResultToLibError(cases[i].r, D_RECV_FAILED), cases[i].expected) << "case " << i;
}

TEST(IoHelpers, SendAllOfNothingMakesNoCall) {
  IoResult r = SockSendAll(-1, nullptr, 0, 0);  // an invalid socket would fail any call
  EXPECT_EQ(r.kind, IO_OK);
  EXPECT_EQ(r.ret, 0);
}

TEST(IoHelpers, RecvExactReportsPeerClose) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ASSERT_EQ(write(fds[1], "ab", 2), 2);
  close(fds[1]);
  char buf[4];
  IoResult r = SockRecvExact(fds[0], buf, 4, 0);
  EXPECT_EQ(r.kind, IO_FATAL);
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(IoResultToLibError(r, D_RECV_FAILED), D_RECV_FAILED);
  close(fds[0]);
}

TEST(IoHelpers, DeadlineWithoutLimitNeverExpires) {
  EXPECT_FALSE(IoDeadline(0).Expired());
  IoDeadline d(1);
  usleep(3000);
  EXPECT_TRUE(d.Expired());
}

// A step a signal keeps interrupting is made again until it succeeds, and
// only for what is left of the deadline when it never does.
TEST(IoRetry, InterruptedStepIsMadeAgainWithinTheDeadline) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);  // readable: the poll before each retry passes at once
  int calls = 0;
  IoResult r = RunIoWithRetry(
      "test", fds[0], POLLIN, 1000,
      [&] {
        if (++calls < 4) {
          errno = EINTR;
          return -1;
        }
        return 7;
      },
      SocketClassify);
  EXPECT_EQ(r.kind, IO_OK);
  EXPECT_EQ(r.ret, 7);
  EXPECT_EQ(r.retries, 3);

  char drain;
  ASSERT_EQ(read(fds[0], &drain, 1), 1);  // nothing to read: the wait after a signal runs out
  const auto start = std::chrono::steady_clock::now();
  r = RunIoWithRetry(
      "test", fds[0], POLLIN, 150,
      [&] {
        errno = EINTR;
        return -1;
      },
      SocketClassify);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.kind, IO_TIMEOUT);
  EXPECT_EQ(IoResultToLibError(r, D_RECV_FAILED), D_CONNECTION_TIMEDOUT_ERROR);
  EXPECT_GE(took, std::chrono::milliseconds(140));
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  close(fds[0]);
  close(fds[1]);
}

std::atomic<int> g_caught{0};
extern "C" void Caught(int) { g_caught.fetch_add(1); }

// A real receive on a socket with a receive time-out, under a storm of
// signals whose handler has no SA_RESTART: it ends at its time-out, counted
// from its start, not at the last signal's.
TEST(IoRetry, SignalStormDoesNotStretchTheReceiveTimeOut) {
  struct sigaction sa {}, old {};
  sa.sa_handler = Caught;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  timeval tv{0, 300 * 1000};
  ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)), 0);
  std::atomic<bool> stop{false};
  const pthread_t me = pthread_self();
  std::thread storm([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!stop.load() && std::chrono::steady_clock::now() < end) {
      pthread_kill(me, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  char buf[4];
  const auto start = std::chrono::steady_clock::now();
  const IoResult r = SockRecvSome(fds[0], buf, sizeof(buf), 300);
  const auto took = std::chrono::steady_clock::now() - start;
  stop.store(true);
  storm.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(r.kind, IO_TIMEOUT);
  EXPECT_GT(r.retries, 0);
  EXPECT_GT(g_caught.load(), 0);
  EXPECT_LT(took, std::chrono::milliseconds(900)) << "each signal started the time-out again";
  close(fds[0]);
  close(fds[1]);
}

// A loopback TCP connection: the client's end and the server's.
struct TcpPair {
  int client = -1;
  int server = -1;
  TcpPair() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 && listen(listener, 1) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      client = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) server = accept(listener, nullptr, nullptr);
    }
    close(listener);
  }
  ~TcpPair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

uint32_t IdleMs(int sd) {
  tcp_info info{};
  socklen_t len = sizeof(info);
  if (getsockopt(sd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return std::min(info.tcpi_last_data_sent, info.tcpi_last_data_recv);
}

// The clock of a wait is read only once a signal has interrupted it; the
// wait is then counted from when the connection last moved data (a request
// went out, a piece of the reply came in), not from the signal, so a wait a
// signal interrupts late still ends at its time-out.
TEST(IoRetry, AnInterruptedWaitIsCountedFromTheConnectionsLastData) {
  TcpPair tcp;
  ASSERT_GE(tcp.server, 0);
  ASSERT_EQ(send(tcp.client, "q", 1, MSG_NOSIGNAL), 1);  // the request; the reply never comes
  char got;
  ASSERT_EQ(recv(tcp.server, &got, 1, 0), 1);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (IdleMs(tcp.client) < 300 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(IdleMs(tcp.client), 300u);

  struct Case {
    const char* name;
    int sd;
    DWORD timeout_ms;
    int min_left_ms;
    int max_left_ms;
  } cases[] = {
      // idle for 300 ms or more of a 1 s wait: at most 700 ms are left
      {"tcp, idle within the time-out", tcp.client, 1000, 1, 700},
      // idle longer than the time-out: the kernel's own time-out would have
      // ended the wait unless the process was stopped past it; the bound is
      // spent, and a late wake-up gets no new one
      {"tcp, idle past the time-out", tcp.client, 200, 0, 0},
      // a socket that cannot say counts from now
      {"socket without the time", -1, 1000, 950, 1000},
  };
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  cases[2].sd = fds[0];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IoDeadline d = IoDeadline::FromInterruptedWait(c.sd, c.timeout_ms);
    EXPECT_TRUE(d.Bounded());
    EXPECT_GE(d.RemainingMs(), c.min_left_ms);
    EXPECT_LE(d.RemainingMs(), c.max_left_ms);
  }
  EXPECT_FALSE(IoDeadline::FromInterruptedWait(tcp.client, 0).Bounded());
  close(fds[0]);
  close(fds[1]);
}

// An HSM that stops taking a long request (its window shut): the send ends
// at its time-out, counted from when the socket had no more room; the piece
// the socket took before (a send call that waited and then returned it)
// starts no new one.
TEST(IoRetry, AShutWindowEndsTheSendAtItsTimeOut) {
  TcpPair tcp;
  ASSERT_GE(tcp.server, 0);
  const int small = 64 * 1024;
  setsockopt(tcp.server, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  setsockopt(tcp.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  constexpr DWORD kTimeoutMs = 1000;
  // The session's time-out is on its socket too.
  timeval tv{kTimeoutMs / 1000, 0};
  setsockopt(tcp.client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  const std::vector<char> request(64u << 20, 'r');  // never taken whole
  const auto start = std::chrono::steady_clock::now();
  const IoResult r = SockSendAll(tcp.client, request.data(), static_cast<int>(request.size()), kTimeoutMs);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.kind, IO_TIMEOUT);
  EXPECT_GE(ms, static_cast<long long>(kTimeoutMs) - 50);
  // A second time-out after the piece would stretch it to two: the slack a
  // busy machine gets stays below one.
  const long long slack =
      std::min<long long>(vq_test::Bound(std::chrono::milliseconds(kTimeoutMs * 6 / 10)).count(), kTimeoutMs * 9 / 10);
  EXPECT_LT(ms, static_cast<long long>(kTimeoutMs) + slack);
}

long long MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A program stopped (Ctrl-Z, a debugger, SIGSTOP) while it waits for a
// reply, and continued after its receive time-out has passed: the call ends
// within the time-out plus the time it was stopped, with a look at what
// came meanwhile, not with a new time-out counted from the continue.
TEST(IoRetry, AWaitStoppedPastItsTimeOutEndsWhenContinued) {
  const auto timeout = vq_test::Bound(std::chrono::milliseconds(1000));
  const auto late = vq_test::Bound(std::chrono::milliseconds(400));
  struct Case {
    const char* name;
    bool reply_meanwhile;  // the HSM answered while the program was stopped
  } cases[] = {{"nothing came", false}, {"the reply came while stopped", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair tcp;
    ASSERT_GE(tcp.server, 0);
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ASSERT_EQ(setsockopt(tcp.client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)), 0);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(report[0]);
      // The request goes out, then the wait for its reply.
      if (send(tcp.client, "q", 1, MSG_NOSIGNAL) != 1) _exit(2);
      if (write(report[1], "w", 1) != 1) _exit(2);
      char buf[4];
      const IoResult r = SockRecvSome(tcp.client, buf, sizeof(buf), static_cast<DWORD>(timeout.count()));
      const long long ended[2] = {MonotonicMs(), r.kind == IO_OK ? 1 : 0};
      _exit(write(report[1], ended, sizeof(ended)) == static_cast<ssize_t>(sizeof(ended)) ? 0 : 2);
    }
    close(report[1]);
    char w;
    ASSERT_EQ(read(report[0], &w, 1), 1);
    char got;
    ASSERT_EQ(recv(tcp.server, &got, 1, 0), 1);
    std::this_thread::sleep_for(timeout / 4);
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    // Stopped past the time-out, counted from the request.
    std::this_thread::sleep_for(timeout + std::chrono::milliseconds(300));
    if (c.reply_meanwhile) {
      ASSERT_EQ(send(tcp.server, "r", 1, MSG_NOSIGNAL), 1);
    }
    const long long continued = MonotonicMs();
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    long long ended[2] = {0, 0};
    ASSERT_EQ(read(report[0], ended, sizeof(ended)), static_cast<ssize_t>(sizeof(ended)));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(report[0]);
    EXPECT_EQ(ended[1], c.reply_meanwhile ? 1 : 0) << "the reply that came while stopped is taken, nothing else";
    EXPECT_LT(ended[0] - continued, late.count()) << "a new time-out was waited after the continue";
  }
}

}  // namespace
