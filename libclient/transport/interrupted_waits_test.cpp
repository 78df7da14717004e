// SPDX-License-Identifier: Apache-2.0
// Signals that land while the library is held in one of its long waits:
// a blocking connect, a connect bounded by a time-out, a long reply on a
// clear session, and a TLS write held by a full send buffer. Each wait is
// reached for certain (the thread is seen inside the system call before the
// signals are sent), the handler has no SA_RESTART, and the wait must go on to
// the result it would have had without them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "socket_peer_test.h"
#include "test_cert_builder.h"
#include "time_bounds.h"
#include "transport/connection.h"
#include "transport/framing.h"
#include "transport/sigpipe_guard.h"
#include "transport/tls_io.h"
#include "transport/socket_helpers.h"
#include "transport/wire.h"

// Named: the folder's tests are built as one unit.
namespace interrupted_waits {

using Clock = std::chrono::steady_clock;

std::atomic<int> g_caught{0};
extern "C" void CountCaught(int) { g_caught.fetch_add(1); }

// SIGUSR1 handled without SA_RESTART for the life of one test.
class HandlerWithoutRestart {
 public:
  HandlerWithoutRestart() {
    struct sigaction sa {};
    sa.sa_handler = CountCaught;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGUSR1, &sa, &old_);
  }
  ~HandlerWithoutRestart() { sigaction(SIGUSR1, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

// The system call a thread is held in, from /proc (-1 while it runs).
long CurrentSyscall(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long n = -1;
  if (!(f >> n)) return -1;
  return n;
}

bool WaitFor(const std::function<bool()>& seen, std::chrono::milliseconds bound) {
  const auto end = Clock::now() + bound;
  while (Clock::now() < end) {
    if (seen()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return seen();
}

// Runs `call` on a thread of its own; Interrupt() signals that thread while it
// is held in one of `calls`, each signal seen caught.
class HeldCall {
 public:
  explicit HeldCall(std::function<int()> call)
      : thread_([this, call] {
          tid_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
          handle_.store(pthread_self());
          started_.store(true);
          result_.store(call());
          done_.store(true);
        }) {}
  ~HeldCall() {
    if (thread_.joinable()) thread_.join();
  }

  // True when `signals` signals were each caught while the thread was held
  // in one of `calls` (and, when given, `settled` held: nothing left for the
  // call to take). Each after the last was caught and the thread is held
  // again: a call a signal cuts short after it moved some bytes returns
  // them, and only a signal into the next call, which has moved none,
  // interrupts it.
  bool Interrupt(std::initializer_list<long> calls, const std::function<bool()>& settled = nullptr,
                 int signals = 3) {
    if (!WaitFor([&] { return started_.load(); }, std::chrono::seconds(5))) return false;
    const pid_t tid = tid_.load();
    for (int i = 0; i < signals; ++i) {
      const bool held = WaitFor(
          [&] {
            if (done_.load()) return true;
            const long now = CurrentSyscall(tid);
            if (settled && !settled()) return false;
            for (long c : calls)
              if (now == c) return true;
            return false;
          },
          std::chrono::seconds(5));
      if (!held || done_.load()) return false;
      const int before = g_caught.load();
      pthread_kill(handle_.load(), SIGUSR1);
      if (!WaitFor([&] { return g_caught.load() > before; }, std::chrono::seconds(5))) return false;
    }
    return true;
  }
  bool Done() const { return done_.load(); }
  int Result() {
    if (thread_.joinable()) thread_.join();
    return result_.load();
  }

 private:
  std::atomic<bool> started_{false}, done_{false};
  std::atomic<pid_t> tid_{0};
  std::atomic<pthread_t> handle_{};
  std::atomic<int> result_{-1000};
  std::thread thread_;  // last: started once the fields exist
};

// A loopback listener whose accept queue is full, so a connect to it stays
// held in the handshake until Release() takes the queued connections.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    addr_.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &addr_.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr_), sizeof(addr_));
    socklen_t len = sizeof(addr_);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len);
    ::listen(fd_, 0);
    // Queue connections until one is no longer answered: the queue is full.
    for (int i = 0; i < 16; ++i) {
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(s, reinterpret_cast<sockaddr*>(&addr_), sizeof(addr_));
      pollfd pfd{s, POLLOUT, 0};
      if (::poll(&pfd, 1, 300) == 1) {
        fillers_.push_back(s);
        continue;
      }
      ::close(s);  // unanswered: it must not take the place freed later
      full_ = true;
      break;
    }
  }
  ~FullListener() {
    for (int s : fillers_) ::close(s);
    for (int s : taken_) ::close(s);
    ::close(fd_);
  }
  bool Full() const { return full_; }
  const sockaddr_in& Address() const { return addr_; }
  // Takes every queued connection, so the held connect gets its answer.
  void Release() {
    for (size_t i = 0; i < fillers_.size(); ++i) {
      const int s = ::accept(fd_, nullptr, nullptr);
      if (s >= 0) taken_.push_back(s);
    }
  }

 private:
  int fd_ = -1;
  sockaddr_in addr_{};
  std::vector<int> fillers_, taken_;
  bool full_ = false;
};

bool Connected(int fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

// A connect held in its handshake, blocking (with and without a send
// time-out, which is the bound the kernel puts on it) and bounded by the
// connect time-out: the signal changes nothing, the connect completes once
// the HSM's side answers.
TEST(InterruptedWaits, ConnectHeldInItsHandshake) {
  struct Case {
    const char* name;
    int send_timeout_ms;     // 0: none
    int connect_timeout_ms;  // 0: the blocking connect
    std::initializer_list<long> held_in;
  };
  const Case cases[] = {
      {"blocking, no bound", 0, 0, {SYS_connect, SYS_poll, SYS_ppoll}},
      {"blocking, send time-out", 20000, 0, {SYS_connect, SYS_poll, SYS_ppoll}},
      {"connect time-out", 0, 20000, {SYS_poll, SYS_ppoll}},
  };
  HandlerWithoutRestart handler;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullListener listener;
    ASSERT_TRUE(listener.Full()) << "the listener's queue never filled";
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (c.send_timeout_ms != 0) {
      timeval tv{c.send_timeout_ms / 1000, 0};
      ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)), 0);
    }
    const sockaddr_in addr = listener.Address();
    HeldCall call([&] {
      return c.connect_timeout_ms != 0 ? Connect(fd, addr, 1, c.connect_timeout_ms) : ConnectNoTimeout(fd, addr, 1);
    });
    EXPECT_TRUE(call.Interrupt(c.held_in)) << "the signal did not land while the connect was held";
    listener.Release();
    EXPECT_EQ(call.Result(), D_SUCCESS);
    EXPECT_TRUE(Connected(fd));
    ::close(fd);
  }
}

class InterruptedReply : public vq_test::SocketPeerTest {};

// A long reply on a clear session, read by the one request path (whose
// payload goes straight into its place) and by the transport's own
// receive helper (through its staging area): the read is held until the
// HSM's side sends the rest.
TEST_F(InterruptedReply, LongClearReplyReadOnAfterTheSignal) {
  HandlerWithoutRestart handler;
  std::string payload(200 * 1024, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
  const std::string head{'\x21', 0, 0, 0, static_cast<char>(payload.size() & 0xFF),
                         static_cast<char>((payload.size() >> 8) & 0xFF), static_cast<char>(payload.size() >> 16), 0};
  struct Path {
    const char* name;
    std::function<int(std::vector<BYTE>*)> read;
  };
  const Path paths[] = {
      {"the request path",
       [&](std::vector<BYTE>* got) {
         vq::wire::Request req(0x21);
         return vq::wire::Exchange(ctx_.get(), req, vq::wire::Grow{got});
       }},
      {"the transport's receive helper",
       [&](std::vector<BYTE>* got) {
         MSG_HEADER header{};
         return RecvDataInAlloc(ctx_.get(), header, *got, 0);
       }},
  };
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    std::vector<BYTE> got;
    HeldCall call([&] { return path.read(&got); });
    PeerWrite(head);
    PeerWrite(payload.data(), 1000);  // the first part; the read waits for the rest
    // Held once it has taken every byte sent so far: in the read of the rest.
    EXPECT_TRUE(call.Interrupt({SYS_recvfrom, SYS_poll, SYS_ppoll}, [&] {
      int queued = -1;
      return ::ioctl(fds_[0], FIONREAD, &queued) == 0 && queued == 0;
    }));
    std::thread rest([&] { PeerWrite(payload.data() + 1000, payload.size() - 1000); });
    EXPECT_EQ(call.Result(), D_SUCCESS);
    rest.join();
    EXPECT_TRUE(std::string(got.begin(), got.end()) == payload) << "the reply read back differs";
    EXPECT_EQ(ctx_->nRemovePhysically, 0) << "the session was given up";
    PeerDrain();  // the request the path sent
  }
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// A request longer than the send buffers on a TLS session whose HSM reads
// nothing for a while: the write is held on the full buffer, and goes on
// once the HSM reads.
TEST_F(InterruptedReply, TlsWriteHeldOnAFullBuffer) {
  EVP_PKEY* key = vq_test::TestEcKey();
  const std::vector<uint8_t> der = vq_test::MakeCert(vq_test::CertSpec{}, key);
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(cert, nullptr);
  std::unique_ptr<SSL_CTX, SslCtxFree> server_ctx(SSL_CTX_new(TLS_server_method()));
  ASSERT_EQ(SSL_CTX_use_certificate(server_ctx.get(), cert), 1);
  X509_free(cert);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(server_ctx.get(), key), 1);
  std::unique_ptr<SSL_CTX, SslCtxFree> client_ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, SslFree> server(SSL_new(server_ctx.get()));
  std::unique_ptr<SSL, SslFree> client(SSL_new(client_ctx.get()));
  SSL_set_fd(server.get(), fds_[1]);
  ASSERT_EQ(SslSetFdNoSigpipe(client.get(), fds_[0]), 1);
  std::thread accept([&] { SSL_accept(server.get()); });
  // The library's TLS socket never waits inside OpenSSL: its handshake
  // waits between steps.
  ASSERT_EQ(RunTlsStep(client.get(), fds_[0], 20000, [&] { return SSL_connect(client.get()); }).kind, IO_OK);
  accept.join();

  const int small = 4096;
  setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  timeval tv{20, 0};  // a send time-out: the kernel never restarts the write itself
  setsockopt(fds_[0], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  ctx_->ssl = client.get();
  ctx_->fSessionEncrypted = 1;
  ctx_->nSendTimeoutMs = 20000;

  HandlerWithoutRestart handler;
  std::string request(1024 * 1024, '\0');
  for (size_t i = 0; i < request.size(); ++i) request[i] = static_cast<char>(i * 13 + i / 509);
  HeldCall call([&] { return SendData(ctx_.get(), request.data(), static_cast<int>(request.size())); });
  EXPECT_TRUE(call.Interrupt({SYS_sendto, SYS_write, SYS_poll, SYS_ppoll}));
  std::string read_back;
  std::vector<char> buf(65536);
  while (read_back.size() < request.size()) {
    const int n = SSL_read(server.get(), buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) break;
    read_back.append(buf.data(), static_cast<size_t>(n));
  }
  EXPECT_EQ(call.Result(), static_cast<int>(request.size()));
  EXPECT_TRUE(read_back == request) << "the HSM read " << read_back.size() << " bytes, not the request";
  EXPECT_EQ(ctx_->nRemovePhysically, 0) << "the session was given up";
  ctx_->ssl = nullptr;
}

// ---- the bound of interrupted waits: each ends at its one deadline

// SIGUSR1 to a thread every `every`, for at most `limit`: each cuts the
// thread's system call short (the handler has no SA_RESTART). The limit
// only lets a wait that would never end come back, so the row can say so.
class SignalStorm {
 public:
  SignalStorm(pthread_t target, std::chrono::milliseconds every, std::chrono::milliseconds limit)
      : thread_([this, target, every, limit] {
          const auto end = Clock::now() + limit;
          while (!stop_.load() && Clock::now() < end) {
            std::this_thread::sleep_for(every);
            if (!stop_.load()) pthread_kill(target, SIGUSR1);
          }
        }) {}
  ~SignalStorm() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

constexpr DWORD kTimeoutMs = 1000;
constexpr auto kStormEvery = std::chrono::milliseconds(50);

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A loopback TCP connection (the kernel keeps when it last moved data), or
// a Unix-domain pair, with the session's time-outs on the client's end.
struct TcpSession {
  int client = -1;
  int server = -1;
  std::unique_ptr<SESSION_CTX> ctx;
  explicit TcpSession(bool tcp = true) {
    if (tcp)
      Connect();
    else if (int fds[2]; socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      client = fds[0];
      server = fds[1];
    }
    timeval tv{kTimeoutMs / 1000, (kTimeoutMs % 1000) * 1000};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    ctx = std::make_unique<SESSION_CTX>();
    ctx->sdClient = client;
    ctx->dwServer = kServerNotLoadBalanced;
    ctx->nRecvTimeoutMs = kTimeoutMs;
    ctx->nSendTimeoutMs = kTimeoutMs;
  }
  void Connect() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 && ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      client = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0)
        server = ::accept(listener, nullptr, nullptr);
    }
    ::close(listener);
  }
  ~TcpSession() {
    ctx.reset();
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
  bool Ok() const { return server >= 0; }
  // Milliseconds since the client's end last received data.
  uint32_t SinceLastReceive() const {
    tcp_info info{};
    socklen_t len = sizeof(info);
    if (getsockopt(client, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    return info.tcpi_last_data_recv;
  }
};

// A reply that never comes, asked for long after the last bytes came in:
// the wait is counted from the request that went out (the later of the last
// send and the last receive), so it lasts its whole time-out; counted from
// the older receive it would end early.
TEST(InterruptedWaitBounds, ATimeOutCountsFromTheLaterOfTheLastSendAndReceive) {
  HandlerWithoutRestart handler;
  TcpSession tcp;
  ASSERT_TRUE(tcp.Ok());
  ASSERT_EQ(::send(tcp.server, "r", 1, MSG_NOSIGNAL), 1);
  char c;
  ASSERT_EQ(::recv(tcp.client, &c, 1, 0), 1);
  ASSERT_TRUE(WaitFor([&] { return tcp.SinceLastReceive() >= 600; }, vq_test::Bound(std::chrono::seconds(10))));
  const MSG_HEADER request(0x21, 0);
  const auto sent_at = Clock::now();
  ASSERT_EQ(SendData(tcp.ctx.get(), &request, sizeof(request)), static_cast<int>(sizeof(request)));
  int rv;
  {
    SignalStorm storm(pthread_self(), kStormEvery, vq_test::Bound(std::chrono::milliseconds(5000)));
    MSG_HEADER header{};
    std::vector<BYTE> got;
    rv = RecvDataInAlloc(tcp.ctx.get(), header, got, 0);
  }
  const long long took = MsSince(sent_at);
  EXPECT_EQ(rv, D_CONNECTION_TIMEDOUT_ERROR);
  EXPECT_GE(took, static_cast<long long>(kTimeoutMs) - 40) << "the wait was counted from the older receive";
  EXPECT_LT(took, kTimeoutMs + vq_test::Bound(std::chrono::milliseconds(700)).count());
}

// A storm of signals every 50 ms against a peer that never answers: a
// connect (bounded by its time-out, and blocking with the socket's send
// time-out) and a long clear reply of which only the first part came. Each
// ends at its one time-out, about 1 s; a wait whose time-out restarted at
// each signal would last as long as the storm.
TEST(InterruptedWaitBounds, ASignalStormAgainstASilentPeerEndsAtTheTimeOut) {
  HandlerWithoutRestart handler;
  struct Row {
    const char* name;
    std::function<void(Clock::time_point*, int*)> run;  // sets when the wait began and its result
  };
  const Row rows[] = {
      {"connect with a time-out",
       [](Clock::time_point* began, int* rv) {
         FullListener listener;
         ASSERT_TRUE(listener.Full());
         const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
         const sockaddr_in addr = listener.Address();
         *began = Clock::now();
         SignalStorm storm(pthread_self(), kStormEvery, vq_test::Bound(std::chrono::milliseconds(5000)));
         *rv = Connect(fd, addr, 1, static_cast<int>(kTimeoutMs));
         ::close(fd);
       }},
      {"blocking connect with a send time-out",
       [](Clock::time_point* began, int* rv) {
         FullListener listener;
         ASSERT_TRUE(listener.Full());
         const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
         timeval tv{kTimeoutMs / 1000, 0};
         setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
         const sockaddr_in addr = listener.Address();
         *began = Clock::now();
         SignalStorm storm(pthread_self(), kStormEvery, vq_test::Bound(std::chrono::milliseconds(5000)));
         *rv = ConnectNoTimeout(fd, addr, 1);
         ::close(fd);
       }},
      {"long clear reply, first part only",
       [](Clock::time_point* began, int* rv) {
         TcpSession tcp;
         ASSERT_TRUE(tcp.Ok());
         const uint32_t len = 200 * 1024;
         std::string part{'\x21', 0, 0, 0, static_cast<char>(len & 0xFF), static_cast<char>((len >> 8) & 0xFF),
                          static_cast<char>(len >> 16), 0};
         part.append(1000, 'p');
         ASSERT_EQ(::send(tcp.server, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
         *began = Clock::now();  // the last bytes the peer sends
         SignalStorm storm(pthread_self(), kStormEvery, vq_test::Bound(std::chrono::milliseconds(5000)));
         MSG_HEADER header{};
         std::vector<BYTE> got;
         *rv = RecvDataInAlloc(tcp.ctx.get(), header, got, 0);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Clock::time_point began{};
    int rv = D_SUCCESS;
    const int caught_before = g_caught.load();
    row.run(&began, &rv);
    const long long took = MsSince(began);
    EXPECT_NE(rv, D_SUCCESS);
    EXPECT_GT(g_caught.load(), caught_before + 5) << "the storm never reached the wait";
    EXPECT_GE(took, static_cast<long long>(kTimeoutMs) - 40);
    EXPECT_LT(took, kTimeoutMs + vq_test::Bound(std::chrono::milliseconds(700)).count())
        << "a signal started the time-out again";
  }
}

// A clear request longer than the send buffers while the HSM reads nothing
// for a while: signals cut the send short after part of it went out, and
// the rest follows from where it stopped; the HSM reads every byte once.
TEST(InterruptedWaitBounds, ALargeClearSendGoesOnFromWhereTheSignalStoppedIt) {
  HandlerWithoutRestart handler;
  std::string body(1024 * 1024, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 + i / 509);
  const MSG_HEADER header(0x21, static_cast<DWORD>(body.size()));
  const std::string header_bytes(reinterpret_cast<const char*>(&header), sizeof(header));
  struct Path {
    const char* name;
    std::function<int(SESSION_CTX*)> send;
    std::string expected;
  };
  const Path paths[] = {
      {"one block", [&](SESSION_CTX* ctx) { return SendData(ctx, body.data(), static_cast<int>(body.size())); },
       body},
      {"header and payload",
       [&](SESSION_CTX* ctx) {
         return SendGatedWithHeader(ctx, header, body.data(), static_cast<int>(body.size()));
       },
       header_bytes + body},
  };
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    TcpSession tcp(false);  // loopback TCP with small buffers waits on delayed acknowledgements
    ASSERT_TRUE(tcp.Ok());
    const int small = 4096;
    setsockopt(tcp.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(tcp.server, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    timeval tv{20, 0};  // the kernel never restarts a send with a time-out itself
    setsockopt(tcp.client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    tcp.ctx->nSendTimeoutMs = 20000;
    // The HSM reads slowly, a little at a time, so the send is held again
    // and again with part of it gone, while signals keep coming.
    std::string read_back;
    std::thread hsm([&] {
      std::vector<char> buf(2048);
      while (read_back.size() < path.expected.size()) {
        const ssize_t n = ::recv(tcp.server, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        read_back.append(buf.data(), static_cast<size_t>(n));
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    const int caught_before = g_caught.load();
    int rv;
    {
      SignalStorm storm(pthread_self(), std::chrono::milliseconds(2), vq_test::Bound(std::chrono::seconds(20)));
      rv = path.send(tcp.ctx.get());
    }
    hsm.join();
    EXPECT_GT(g_caught.load(), caught_before + 5) << "few signals came during the send";
    EXPECT_EQ(rv, static_cast<int>(body.size()));
    EXPECT_EQ(read_back.size(), path.expected.size());
    EXPECT_TRUE(read_back == path.expected) << "the HSM read other bytes than the request";
    EXPECT_EQ(tcp.ctx->nRemovePhysically, 0) << "the session was given up";
  }
}

}  // namespace interrupted_waits
