// SPDX-License-Identifier: Apache-2.0
// Time-outs counted from the last data moved, through an HSM whose link is
// slow but never still: a request longer than the socket buffers read a
// little at a time, and a reply dripped a little at a time. Each transfer
// lasts several time-outs while no pause reaches one, so it must succeed
// on a clear session and on a TLS one alike; a bound counted from the
// start of a wait (or of a TLS record) ends it part-way.
//
// Also the long clear reads' own misses: a read against a silent HSM under
// a storm of signals ends at the receive time-out, and an HSM that closes
// the connection inside a long reply ends the read at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_within_bound.h"
#include "test_cert_builder.h"
#include "time_bounds.h"
#include "transport/framing.h"
#include "transport/sigpipe_guard.h"
#include "transport/tls_io.h"
#include "transport/wire.h"

// Named: the folder's tests are built as one unit.
namespace paced_peer {

// The session's time-outs; every pause of the paced HSM is far below them.
constexpr DWORD kTimeoutMs = 300;
constexpr auto kPause = std::chrono::milliseconds(25);

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + i / 509);
  return s;
}

// A loopback TCP connection (the kernel keeps when it last moved data, as
// for a real HSM) with the session's time-outs on the client's end, and
// optionally TLS on it, the HSM's end played by the test.
class PacedSession {
 public:
  // client_sndbuf: the client's send buffer (a larger one keeps more of a
  // request going out after its last send returned). small_segments:
  // segments of a real network's size rather than loopback's 64 KiB, and
  // the HSM's buffer small from its first segment on, so its window opens a
  // little at each of its reads, as on a real link, instead of staying shut
  // until most of its buffer was read (the kernel then sends nothing, and
  // its probes of the shut window back off past the time-outs).
  explicit PacedSession(bool tls, int client_sndbuf = 32 * 1024, bool small_segments = false) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int mss = 1400;
    const int hsm_buf = 32 * 1024;
    if (small_segments) {
      setsockopt(listener, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof(mss));
      setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &hsm_buf, sizeof(hsm_buf));
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 && ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      client_ = ::socket(AF_INET, SOCK_STREAM, 0);
      if (small_segments) setsockopt(client_, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof(mss));
      // Fixed buffers (no growth): the HSM's pace, not the kernel's
      // buffers, sets how fast a long request goes.
      const int buf = 32 * 1024;
      setsockopt(client_, SOL_SOCKET, SO_SNDBUF, &client_sndbuf, sizeof(client_sndbuf));
      if (::connect(client_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0)
        server_ = ::accept(listener, nullptr, nullptr);
      if (server_ >= 0 && !small_segments) setsockopt(server_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    }
    ::close(listener);
    timeval tv{0, static_cast<suseconds_t>(kTimeoutMs) * 1000};
    setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(client_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    ctx_ = std::make_unique<SESSION_CTX>();
    ctx_->sdClient = client_;
    ctx_->dwServer = kServerNotLoadBalanced;
    ctx_->nRecvTimeoutMs = kTimeoutMs;
    ctx_->nSendTimeoutMs = kTimeoutMs;
    if (tls && server_ >= 0) StartTls();
  }
  ~PacedSession() {
    ctx_->ssl = nullptr;
    ctx_.reset();
    client_ssl_.reset();
    server_ssl_.reset();
    if (client_ >= 0) ::close(client_);
    if (server_ >= 0) ::close(server_);
  }
  bool Ok() const { return server_ >= 0 && (!tls_ || ctx_->ssl != nullptr); }
  int server() const { return server_; }
  SESSION_CTX* ctx() { return ctx_.get(); }

  // The HSM reads what the client sends, `step` bytes (clear) or one TLS
  // read at a time, with a pause after each, until it has `n` bytes.
  // With `sent`, counts in *after the pauses made once it was set.
  std::string ReadPaced(size_t n, size_t step, int* pauses, const std::atomic<bool>* sent = nullptr,
                        int* after = nullptr) {
    std::string got;
    std::vector<char> buf(step);
    while (got.size() < n) {
      const int r = tls_ ? SSL_read(server_ssl_.get(), buf.data(), static_cast<int>(buf.size()))
                         : static_cast<int>(::recv(server_, buf.data(), buf.size(), 0));
      if (r <= 0) break;
      got.append(buf.data(), static_cast<size_t>(r));
      std::this_thread::sleep_for(kPause);
      ++*pauses;
      if (sent != nullptr && sent->load()) ++*after;
    }
    return got;
  }

  // The HSM sends `bytes` (in TLS records of the usual size on a TLS
  // session) through a link that moves `step` bytes per pause.
  void WritePaced(const std::string& bytes, size_t step, int* pauses) {
    std::string wire = bytes;
    if (tls_) {
      BIO* mem = BIO_new(BIO_s_mem());
      BIO_up_ref(mem);
      SSL_set0_wbio(server_ssl_.get(), mem);
      ASSERT_EQ(SSL_write(server_ssl_.get(), bytes.data(), static_cast<int>(bytes.size())),
                static_cast<int>(bytes.size()));
      char* data = nullptr;
      const long len = BIO_get_mem_data(mem, &data);
      wire.assign(data, static_cast<size_t>(len));
      BIO_free(mem);
    }
    for (size_t at = 0; at < wire.size(); at += step) {
      const size_t n = std::min(step, wire.size() - at);
      ASSERT_EQ(::send(server_, wire.data() + at, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
      std::this_thread::sleep_for(kPause);
      ++*pauses;
    }
  }

 private:
  void StartTls() {
    tls_ = true;
    EVP_PKEY* key = vq_test::TestEcKey();
    const std::vector<uint8_t> der = vq_test::MakeCert(vq_test::CertSpec{}, key);
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) return;
    server_ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(server_ctx_.get(), cert);
    X509_free(cert);
    SSL_CTX_use_PrivateKey(server_ctx_.get(), key);
    client_ctx_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(client_ctx_.get(), SSL_VERIFY_NONE, nullptr);
    server_ssl_.reset(SSL_new(server_ctx_.get()));
    client_ssl_.reset(SSL_new(client_ctx_.get()));
    SSL_set_fd(server_ssl_.get(), server_);
    if (SslSetFdNoSigpipe(client_ssl_.get(), client_) != 1) return;
    SSL_set_read_ahead(client_ssl_.get(), 1);
    std::thread accept([&] { SSL_accept(server_ssl_.get()); });
    const IoResult io = RunTlsStep(client_ssl_.get(), client_, 20000, [&] { return SSL_connect(client_ssl_.get()); });
    accept.join();
    if (io.kind != IO_OK) return;
    ctx_->ssl = client_ssl_.get();
    ctx_->fSessionEncrypted = 1;
  }

  int client_ = -1;
  int server_ = -1;
  bool tls_ = false;
  std::unique_ptr<SESSION_CTX> ctx_;
  std::unique_ptr<SSL_CTX, SslCtxFree> server_ctx_, client_ctx_;
  std::unique_ptr<SSL, SslFree> server_ssl_, client_ssl_;
};

struct Link {
  const char* name;
  bool tls;
};
const Link kLinks[] = {{"clear", false}, {"TLS", true}};

// A request of several hundred KiB that the HSM reads 16 KiB at a time:
// the send waits for room again and again, and each wait ends when the HSM
// reads, far within the send time-out, however long the whole request takes.
TEST(PacedPeer, ALongRequestToAnHsmThatReadsSlowlyGoesOutWhole) {
  const std::string request = Pattern(480 * 1024);
  for (const Link& link : kLinks) {
    SCOPED_TRACE(link.name);
    PacedSession session(link.tls);
    ASSERT_TRUE(session.Ok());
    std::string read_back;
    int pauses = 0;
    std::thread hsm([&] { read_back = session.ReadPaced(request.size(), 16 * 1024, &pauses); });
    const int rv = SendData(session.ctx(), request.data(), static_cast<int>(request.size()));
    if (rv < 0) ::shutdown(session.ctx()->sdClient, SHUT_RDWR);  // the HSM's read ends too
    hsm.join();
    EXPECT_EQ(rv, static_cast<int>(request.size()));
    EXPECT_TRUE(read_back == request) << "the HSM read " << read_back.size() << " bytes";
    EXPECT_EQ(session.ctx()->nRemovePhysically, 0) << "the session was given up";
    // The pace made the request last well past a send time-out.
    EXPECT_GT(pauses * kPause.count(), 2 * static_cast<long>(kTimeoutMs));
  }
}

// A reply of 40 KiB that arrives 1 KiB at a time: on TLS a record of 16 KiB
// takes longer than the receive time-out to come in whole, while the HSM
// is never silent for long.
TEST(PacedPeer, ALongReplyDrippedByTheHsmIsReadWhole) {
  const std::string payload = Pattern(40 * 1024);
  const MSG_HEADER header(0x21, static_cast<DWORD>(payload.size()));
  const std::string reply = std::string(reinterpret_cast<const char*>(&header), sizeof(header)) + payload;
  for (const Link& link : kLinks) {
    SCOPED_TRACE(link.name);
    PacedSession session(link.tls);
    ASSERT_TRUE(session.Ok());
    int pauses = 0;
    std::thread hsm([&] { session.WritePaced(reply, 1024, &pauses); });
    MSG_HEADER got_header{};
    std::vector<BYTE> got;
    const int rv = RecvDataInAlloc(session.ctx(), got_header, got, 0);
    hsm.join();
    EXPECT_EQ(rv, D_SUCCESS);
    EXPECT_TRUE(std::string(got.begin(), got.end()) == payload) << "read " << got.size() << " bytes";
    EXPECT_EQ(session.ctx()->nRemovePhysically, 0) << "the session was given up";
    EXPECT_GT(pauses * kPause.count(), 2 * static_cast<long>(kTimeoutMs));
  }
}

// A request whose tail is still in the kernel's buffers when the reply is
// awaited: the HSM reads it slowly for longer than the receive time-out
// after the last send returned, and answers as soon as it has it whole.
// The connection never stops moving data, so the reply is taken.
TEST(PacedPeer, TheReplyToARequestStillGoingOutIsAwaitedWhileItGoes) {
  const std::string request = Pattern(640 * 1024);
  const std::string payload = Pattern(64);
  const MSG_HEADER header(0x21, static_cast<DWORD>(payload.size()));
  const std::string reply = std::string(reinterpret_cast<const char*>(&header), sizeof(header)) + payload;
  for (const Link& link : kLinks) {
    SCOPED_TRACE(link.name);
    PacedSession session(link.tls, 256 * 1024, true);
    ASSERT_TRUE(session.Ok());
    std::string read_back;
    int pauses = 0;
    std::atomic<bool> sent{false};
    int pauses_after_send = 0;
    std::thread hsm([&] {
      read_back = session.ReadPaced(request.size(), 8 * 1024, &pauses, &sent, &pauses_after_send);
      int ignored = 0;
      if (read_back.size() == request.size()) session.WritePaced(reply, reply.size(), &ignored);
    });
    const int rv = SendData(session.ctx(), request.data(), static_cast<int>(request.size()));
    sent.store(true);
    MSG_HEADER got_header{};
    std::vector<BYTE> got;
    const int recv_rv = rv < 0 ? rv : RecvDataInAlloc(session.ctx(), got_header, got, 0);
    if (recv_rv != D_SUCCESS) ::shutdown(session.ctx()->sdClient, SHUT_RDWR);  // the HSM's read ends too
    hsm.join();
    EXPECT_EQ(rv, static_cast<int>(request.size()));
    EXPECT_EQ(recv_rv, D_SUCCESS);
    EXPECT_TRUE(std::string(got.begin(), got.end()) == payload) << "read " << got.size() << " bytes";
    EXPECT_EQ(session.ctx()->nRemovePhysically, 0) << "the session was given up";
    // The request went on for well past a receive time-out after its last
    // send returned.
    EXPECT_GT(pauses_after_send * kPause.count(), 2 * static_cast<long>(kTimeoutMs));
  }
}

std::atomic<int> g_caught{0};
extern "C" void CountSignal(int) { g_caught.fetch_add(1); }

// A long clear payload read straight into its place (RecvExactGated, the
// path of a reply sink), in a child within a bound: its first part comes,
// then `hsm` plays the HSM's end; with `storm`, a signal every 20 ms cuts
// each wait short (no SA_RESTART). The child's status: 0 when the read
// ended with a failure, 2 when it said it succeeded, -1 when it never ended.
int LongClearReadInChild(const std::function<void(int server)>& hsm, bool storm) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    PacedSession session(false);
    if (!session.Ok()) ::_exit(3);
    struct sigaction sa {};
    sa.sa_handler = CountSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    const std::string part(1000, 'p');
    if (::send(session.server(), part.data(), part.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(part.size()))
      ::_exit(3);
    hsm(session.server());
    std::vector<BYTE> dest(200 * 1024);
    std::atomic<bool> done{false};
    const pthread_t reader = pthread_self();
    std::thread storm_thread([&] {
      while (storm && !done.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!done.load()) pthread_kill(reader, SIGUSR1);
      }
    });
    const int rv = RecvExactGated(session.ctx(), dest.data(), dest.size());
    done.store(true);
    storm_thread.join();
    ::_exit(rv == D_SUCCESS ? 2 : 0);
  }
  return pid < 0 ? -2 : vq_test::ChildStatusWithin(pid, std::chrono::seconds(8));
}

// A read against an HSM that went silent part-way ends at the receive
// time-out whatever signals come (each would otherwise start the socket's
// own time-out again), and one against an HSM that closed the connection
// part-way ends at once (the end of the stream is no bytes to go on with).
TEST(LongClearRead, EndsWhenTheHsmFallsSilentOrClosesPartWay) {
  struct Row {
    const char* name;
    std::function<void(int)> hsm;
    bool storm;
  };
  const Row rows[] = {
      {"silent, under a storm of signals", [](int) {}, true},
      {"closes the connection", [](int server) { ::shutdown(server, SHUT_WR); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(LongClearReadInChild(row.hsm, row.storm), 0) << "-1: the read never ended; 2: it said it succeeded";
  }
}

}  // namespace paced_peer
