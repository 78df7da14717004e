// SPDX-License-Identifier: Apache-2.0
// spb_bench - SPB protection and opening of a 64 KiB message through the
// library (single-shot DSPBEncode/DSPBDecode, and the streamed Init, Cont,
// End form in parts of 32 KiB), on a clear and a TLS session, next to a plain
// client (bare sockets, plain OpenSSL) that moves the same messages: the
// same requests and parts out, replies of the same sizes back, each payload
// read straight into its place in the output. The plain client talks to a
// small peer in a thread of this process that answers with those sizes;
// bench/spb_instructions.sh counts the client functions alone. Not a test:
// it prints its figures.
//
//   spb_bench [rounds, default 20]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "hsm_sim_fixture.h"
#include "sim_login.h"
#include "velkor.h"

namespace {

constexpr DWORD kMessageLen = 64 * 1024;
constexpr DWORD kPart = SPB_MAX_PART;
constexpr DWORD kHeaderLen = SPB_HEADER_LEN;
constexpr uint32_t kNotify = 0xFFFFFFFCu;
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "Bench-Pa55word";

using Bytes = std::vector<BYTE>;

// Written by each instance of the measured templates, so the compiler does
// not fold identical instances into one (the script counts them by name).
volatile int g_instance_tag = 0;

// ----- the library

struct LibraryCase {
  HSESSIONCTX session = nullptr;
  Bytes message;    // the plain message
  Bytes protected_;  // header and protected body, from one encode
  Bytes out;
};

// (A template on the session kind: bench/spb_instructions.sh counts each by name.)
template <bool kTls>
__attribute__((noinline)) int LibraryEncode(LibraryCase& c, int rounds) {
  g_instance_tag = kTls;
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    DWORD len = static_cast<DWORD>(c.out.size());
    failures += DSPBEncode(c.session, "PART0001", "PART0002", c.message.data(), kMessageLen, 0, 0, c.out.data(), &len,
                           0) != D_SUCCESS;
  }
  return failures;
}

template <bool kTls>
__attribute__((noinline)) int LibraryDecode(LibraryCase& c, int rounds) {
  g_instance_tag = kTls;
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    DWORD len = static_cast<DWORD>(c.out.size());
    failures += DSPBDecode(c.session, "PART0001", "PART0002", c.protected_.data(),
                           static_cast<DWORD>(c.protected_.size()), 0, 0, c.out.data(), &len,
                           SPB_DEC_REMOVE_PADDING) != D_SUCCESS;
  }
  return failures;
}

template <bool kTls>
__attribute__((noinline)) int LibraryEncodeStreamed(LibraryCase& c, int rounds) {
  g_instance_tag = kTls;
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    HSPBCTX ctx = nullptr;
    if (DSPBEncodeInit(c.session, "PART0001", "PART0002", kMessageLen, 0, 0, &ctx, 0) != D_SUCCESS) {
      ++failures;
      continue;
    }
    DWORD done = 0;
    for (DWORD off = 0; off < kMessageLen; off += kPart) {
      DWORD len = static_cast<DWORD>(c.out.size()) - done;
      failures += DSPBEncodeCont(ctx, c.message.data() + off, kPart, c.out.data() + done, &len) != D_SUCCESS;
      done += len;
    }
    BYTE header[kHeaderLen];
    DWORD header_len = sizeof(header);
    failures += DSPBEncodeEnd(&ctx, header, &header_len) != D_SUCCESS;
  }
  return failures;
}

template <bool kTls>
__attribute__((noinline)) int LibraryDecodeStreamed(LibraryCase& c, int rounds) {
  g_instance_tag = kTls;
  int failures = 0;
  const DWORD body_len = static_cast<DWORD>(c.protected_.size()) - kHeaderLen;
  for (int i = 0; i < rounds; ++i) {
    HSPBCTX ctx = nullptr;
    if (DSPBDecodeInit(c.session, "PART0001", "PART0002", c.protected_.data(), kHeaderLen, 0, 0, body_len, &ctx,
                       SPB_DEC_REMOVE_PADDING) != D_SUCCESS) {
      ++failures;
      continue;
    }
    for (DWORD off = 0; off < body_len; off += kPart) {
      BYTE* data = nullptr;
      DWORD len = 0;
      const DWORD n = std::min(kPart, body_len - off);
      // The opened part is used where the library hands it out.
      failures += DSPBDecodeCont(ctx, c.protected_.data() + kHeaderLen + off, n, &data, &len) != D_SUCCESS;
      failures += len > 0 && data == nullptr;
    }
    failures += DSPBDecodeEnd(&ctx) != D_SUCCESS;
  }
  return failures;
}

// ----- the plain client and its peer

// One message of an exchange: who sends it and its payload length. A
// message with a header carries the code; raw bytes go without one.
struct Message {
  bool from_client;
  bool header;
  uint32_t code;
  uint32_t len;
};

// The messages of one single-shot encode and decode of kMessageLen bytes,
// as the library and the simulated HSM exchange them.
std::vector<Message> EncodeScript() {
  std::vector<Message> m{{true, true, 40001, 107}};
  for (DWORD off = 0; off < kMessageLen; off += kPart) {
    m.push_back({true, true, kNotify, kPart});
    const bool last = off + kPart >= kMessageLen;
    m.push_back({false, true, kNotify, last ? kPart + 8 : kPart});  // the padding comes with the last part
  }
  m.push_back({false, true, 0, kHeaderLen});
  return m;
}

std::vector<Message> DecodeScript() {
  std::vector<Message> m{{true, true, 40002, 106}, {true, false, 0, kHeaderLen}};
  const DWORD body = kMessageLen + 8;
  for (DWORD off = 0; off < body; off += kPart) {
    const DWORD n = std::min(kPart, body - off);
    m.push_back({true, true, kNotify, n});
    for (DWORD done = 0; done < n; done += 4096) m.push_back({false, true, kNotify, std::min<DWORD>(4096, n - done)});
  }
  m.push_back({false, true, 0, 0});
  return m;
}

struct Stream {
  int fd = -1;
  SSL* ssl = nullptr;
  bool Write(const void* p, size_t n) {
    if (ssl != nullptr) return SSL_write(ssl, p, static_cast<int>(n)) == static_cast<int>(n);
    return send(fd, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
  }
  bool Read(void* p, size_t n) {
    auto* b = static_cast<BYTE*>(p);
    while (n > 0) {
      const int got = ssl != nullptr ? SSL_read(ssl, b, static_cast<int>(n))
                                     : static_cast<int>(recv(fd, b, n, 0));
      if (got <= 0) return false;
      b += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
};

// Each client message made once, header and payload in one buffer.
std::vector<Bytes> ClientMessages(const std::vector<Message>& script) {
  std::vector<Bytes> out;
  for (const Message& m : script) {
    if (!m.from_client) continue;
    Bytes b(m.header ? 8 + m.len : m.len, 0x5A);
    if (m.header) {
      std::memcpy(b.data(), &m.code, 4);
      std::memcpy(b.data() + 4, &m.len, 4);
    }
    out.push_back(std::move(b));
  }
  return out;
}

// rounds runs of the script: each client message in one write, each reply's
// header read and its payload read straight into its place in out. kCase
// tells the four runs apart by name: bit 0 TLS, bit 1 decode.
template <int kCase>
__attribute__((noinline)) int PlainRun(Stream& s, const std::vector<Message>& script,
                                       const std::vector<Bytes>& messages, Bytes& out, int rounds) {
  g_instance_tag = kCase;
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    size_t sent = 0, at = 0;
    for (const Message& m : script) {
      if (m.from_client) {
        failures += !s.Write(messages[sent].data(), messages[sent].size());
        ++sent;
        continue;
      }
      uint32_t h[2];
      if (!s.Read(h, sizeof(h)) || h[1] != m.len || at + m.len > out.size() || !s.Read(out.data() + at, m.len)) {
        ++failures;
        return failures + rounds - i;  // out of step: the rest cannot run
      }
      at += m.len;
    }
  }
  return failures;
}

// The peer: reads each client message whole and answers with the script's
// reply sizes, for rounds runs.
void Peer(Stream s, const std::vector<Message>& script, int rounds) {
  Bytes in(8 + kPart + 16), reply(8 + kPart + 16, 0xA5);
  for (int i = 0; i < rounds; ++i) {
    for (const Message& m : script) {
      if (m.from_client) {
        if (!s.Read(in.data(), (m.header ? 8 : 0) + m.len)) return;
        continue;
      }
      std::memcpy(reply.data(), &m.code, 4);
      std::memcpy(reply.data() + 4, &m.len, 4);
      if (!s.Write(reply.data(), 8 + m.len)) return;
    }
  }
}

struct PlainPair {
  int listener = -1;
  Stream client, server;
  SSL_CTX* client_ctx = nullptr;
  SSL_CTX* server_ctx = nullptr;
  ~PlainPair() {
    for (SSL* ssl : {client.ssl, server.ssl})
      if (ssl != nullptr) SSL_free(ssl);
    for (SSL_CTX* ctx : {client_ctx, server_ctx})
      if (ctx != nullptr) SSL_CTX_free(ctx);
    for (int fd : {client.fd, server.fd, listener})
      if (fd >= 0) close(fd);
  }
};

bool ConnectPair(PlainPair& p, bool tls) {
  p.listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t sl = sizeof(sa);
  if (bind(p.listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(p.listener, 1) != 0 ||
      getsockname(p.listener, reinterpret_cast<sockaddr*>(&sa), &sl) != 0)
    return false;
  p.client.fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(p.client.fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return false;
  p.server.fd = accept(p.listener, nullptr, nullptr);
  if (p.server.fd < 0) return false;
  int one = 1;
  setsockopt(p.client.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(p.server.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (!tls) return true;
  const vq_test::HsmSimPki& pki = vq_test::TestPki();
  p.server_ctx = SSL_CTX_new(TLS_server_method());
  p.client_ctx = SSL_CTX_new(TLS_client_method());
  if (p.server_ctx == nullptr || p.client_ctx == nullptr ||
      SSL_CTX_use_certificate_file(p.server_ctx, pki.server_cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(p.server_ctx, pki.server_key.c_str(), SSL_FILETYPE_PEM) != 1)
    return false;
  p.server.ssl = SSL_new(p.server_ctx);
  p.client.ssl = SSL_new(p.client_ctx);
  SSL_set_fd(p.server.ssl, p.server.fd);
  SSL_set_fd(p.client.ssl, p.client.fd);
  bool accepted = false;
  std::thread handshake([&] { accepted = SSL_accept(p.server.ssl) == 1; });
  const bool connected = SSL_connect(p.client.ssl) == 1;
  handshake.join();
  return connected && accepted;
}

template <int kCase>
int MeasurePlain(const std::vector<Message>& script, int rounds) {
  constexpr bool tls = (kCase & 1) != 0;
  PlainPair p;
  if (!ConnectPair(p, tls)) return -1;
  const std::vector<Bytes> messages = ClientMessages(script);
  Bytes out(2 * kMessageLen);
  std::thread peer(Peer, p.server, std::cref(script), rounds + 1);
  int failures = PlainRun<kCase>(p.client, script, messages, out, 1);  // warm-up
  failures += PlainRun<kCase>(p.client, script, messages, out, rounds);
  peer.join();
  return failures;
}

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void Report(const char* name, int failures, double seconds, int rounds) {
  if (failures != 0)
    std::printf("%-34s failed (%d)\n", name, failures);
  else
    std::printf("%-34s %8.1f us per message\n", name, seconds * 1e6 / rounds);
}

bool OpenCase(const vq_test::HsmSim& sim, DWORD flags, LibraryCase& c) {
  if (vq_test::OpenPasswordSession(sim, kUser, kPassword, flags, &c.session) != D_SUCCESS) return false;
  c.message.resize(kMessageLen);
  for (DWORD i = 0; i < kMessageLen; ++i) c.message[i] = static_cast<BYTE>(i * 7 + 1) | 1;
  c.out.resize(2 * kMessageLen);
  DWORD len = static_cast<DWORD>(c.out.size());
  if (DSPBEncode(c.session, "PART0001", "PART0002", c.message.data(), kMessageLen, 0, 0, c.out.data(), &len, 0) !=
      D_SUCCESS)
    return false;
  c.protected_.assign(c.out.begin(), c.out.begin() + len);
  return true;
}

template <bool kTls>
void RunKind(const vq_test::HsmSim& sim, int rounds) {
  LibraryCase c;
  if (!OpenCase(sim, kTls ? ENCRYPTED_CONN : CLEAR_CONN, c)) {
    std::fprintf(stderr, "session or first encode failed\n");
    return;
  }
  const char* kind = kTls ? "TLS" : "clear";
  const struct {
    const char* name;
    int (*run)(LibraryCase&, int);
  } cases[] = {{"DSPBEncode", LibraryEncode<kTls>},
               {"DSPBDecode", LibraryDecode<kTls>},
               {"streamed encode", LibraryEncodeStreamed<kTls>},
               {"streamed decode", LibraryDecodeStreamed<kTls>}};
  for (const auto& one : cases) {
    one.run(c, 1);  // warm-up
    const auto t0 = std::chrono::steady_clock::now();
    const int failures = one.run(c, rounds);
    Report((std::string("library ") + one.name + ", " + kind).c_str(), failures, Seconds(t0), rounds);
  }
  DCloseSession(&c.session, CLOSE_REMOVE_FROM_CACHE);
  const char* plain = kTls ? "plain OpenSSL " : "plain socket ";
  auto t0 = std::chrono::steady_clock::now();
  int failures = MeasurePlain<kTls ? 1 : 0>(EncodeScript(), rounds);
  Report((std::string(plain) + "encode bytes, " + kind).c_str(), failures, Seconds(t0), rounds);
  t0 = std::chrono::steady_clock::now();
  failures = MeasurePlain<kTls ? 3 : 2>(DecodeScript(), rounds);
  Report((std::string(plain) + "decode bytes, " + kind).c_str(), failures, Seconds(t0), rounds);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (rounds <= 0) rounds = 20;
  if (DInitialize(0) != D_SUCCESS) return 1;
  vq_test::HsmSim sim({.addr = vq_bench::BenchAddr("127.0.0.43"), .extra_args = {"--log-level", "WARNING"}});
  if (!vq_bench::StartSim(sim)) return 1;
  if (!vq_test::HsmSim::IsOk(sim.Control(std::string(R"({"cmd": "auth", "op": "add_user", "name": ")") + kUser +
                                         R"(", "password": ")" + kPassword + R"("})"))) {
    std::fprintf(stderr, "simulator: user not added\n");
    return 1;
  }
  std::printf("SPB message of %u bytes, %d rounds each, simulated HSM at %s:%d\n", kMessageLen, rounds,
              sim.addr().c_str(), sim.port());
  RunKind<false>(sim, rounds);
  RunKind<true>(sim, rounds);
  sim.Stop();
  DFinalize();
  return 0;
}
