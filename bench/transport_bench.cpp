// SPDX-License-Identifier: Apache-2.0
// Round trips per second and client CPU per round trip of a header-only
// request ({1, 0}, answered {0, 0}) on clear and TLS sessions of the library,
// next to a plain socket (and plain OpenSSL) client making the same exchange
// with the same simulated HSM, and DGetRandom(32) on a clear session. Not a
// test: it prints its figures.
//
//   [TRANSPORT_BENCH_CASES="library-clear plain-clear library-tls plain-tls random-clear"]
//   bench/transport_bench [round_trips]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "bench_support.h"
#include "hsm_sim_fixture.h"
#include "transport/wire.h"
#include "velkor.h"

// Drives up to five cases against one simulated HSM, each over a connection of its own, and prints
// a line per case. A case opens its connection, hands a single-exchange callback to Measure, which
// warms up, then times the loop by wall clock and CPU clock, and passes the Figures to Print. The
// library cases need DInitialize to have succeeded first; the simulator is stopped before
// DFinalize.
extern "C" int DInitialize(DWORD dwReserved);
extern "C" int DFinalize();

namespace {

using vq_bench::BenchAddr;

double Now(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ok turns true only after the last timed exchange, so a default-constructed Figures, as the early
// returns give, means a failed case.
struct Figures {
  double round_trips_per_s = 0;
  double cpu_us_per_round_trip = 0;
  bool ok = false;
};

// Runs one exchange `count` times after a short warm-up.
Figures Measure(int count, const std::function<bool()>& exchange) {
  Figures f;
  // These 100 exchanges run before either clock is read, so first-use costs stay out of the
  // figures.
  for (int i = 0; i < 100; ++i)
    if (!exchange()) return f;
  double wall0 = Now(CLOCK_MONOTONIC), cpu0 = Now(CLOCK_PROCESS_CPUTIME_ID);
  for (int i = 0; i < count; ++i)
    if (!exchange()) return f;
  // The process clock adds up user and system time of all threads here, so work the library did on
  // another thread would count too.
  double wall = Now(CLOCK_MONOTONIC) - wall0, cpu = Now(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  f.round_trips_per_s = count / wall;
  // For example, 0.25 s of CPU over 5000 round trips gives 50 us each.
  f.cpu_us_per_round_trip = cpu * 1e6 / count;
  f.ok = true;
  return f;
}

// ----- the library

bool LibraryExchange(HSESSIONCTX h) {
  // Built anew for each exchange, so the cost of making a request is part of the library's figure.
  vq::wire::Request req(1);
  return vq::wire::Exchange(h, req, vq::wire::CodeOnly{}) == D_SUCCESS;
}

Figures MeasureLibrary(const vq_test::HsmSim& sim, DWORD flags, int count) {
  AUTH_PWD rec{};
  // rec is zeroed and the copy stops one byte short of the field, so the string stays terminated
  // even when cut.
  std::strncpy(rec.szAddr, sim.addr().c_str(), sizeof(rec.szAddr) - 1);
  rec.nPort = sim.port();
  HSESSIONCTX h = nullptr;
  if (DOpenSession(&h, AUTH_TYPE_ANONYMOUS, reinterpret_cast<BYTE*>(&rec), sizeof(rec), flags) != D_SUCCESS)
    return {};
  Figures f = Measure(count, [h] { return LibraryExchange(h); });
  DCloseSession(&h, CLOSE_REMOVE_FROM_CACHE);
  return f;
}

// DGetRandom(32): the smallest request that carries a reply payload.
// It needs a logged-in user.
__attribute__((noipa)) Figures MeasureRandom(vq_test::HsmSim& sim, DWORD flags, int count) {
  // The account must exist on the HSM before the password login below can use it.
  if (!vq_test::HsmSim::IsOk(
          sim.Control(R"({"cmd": "auth", "op": "add_user", "name": "bench", "password": "Bench-Pa55word"})")))
    return {};
  AUTH_PWD rec{};
  std::strncpy(rec.szAddr, sim.addr().c_str(), sizeof(rec.szAddr) - 1);
  rec.nPort = sim.port();
  std::strncpy(rec.szUserId, "bench", sizeof(rec.szUserId) - 1);
  std::strncpy(rec.szPassword, "Bench-Pa55word", sizeof(rec.szPassword) - 1);
  HSESSIONCTX h = nullptr;
  if (DOpenSession(&h, AUTH_TYPE_USER_PWD, reinterpret_cast<BYTE*>(&rec), sizeof(rec), flags) != D_SUCCESS)
    return {};
  Figures f = Measure(count, [h] {
    BYTE random[32];
    return DGetRandom(h, random, sizeof(random)) == D_SUCCESS;
  });
  DCloseSession(&h, CLOSE_REMOVE_FROM_CACHE);
  return f;
}

// ----- the plain client: the same bytes with bare sockets and OpenSSL

struct PlainConnection {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  // The SSL object goes before its context, and the descriptor last: SSL_set_fd leaves closing the
  // socket to its owner. The struct owns all three, so pass it by reference; a copy would release
  // them twice.
  ~PlainConnection() {
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    if (fd >= 0) close(fd);
  }
  bool WriteAll(const void* data, int len) {
    // A short write counts as failure and is not resumed; the messages sent here are only eight
    // bytes.
    if (ssl != nullptr) return SSL_write(ssl, data, len) == len;
    return send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL) == len;
  }
  bool ReadAll(void* data, int len) {
    char* p = static_cast<char*>(data);
    // A stream may deliver a reply in pieces: if 3 of 8 bytes arrive, p moves on by 3 and the loop
    // asks for the other 5. End of stream and errors both end it with false.
    while (len > 0) {
      int n = ssl != nullptr ? SSL_read(ssl, p, len) : static_cast<int>(recv(fd, p, static_cast<size_t>(len), 0));
      if (n <= 0) return false;
      p += n;
      len -= n;
    }
    return true;
  }
};

bool OpenPlain(const vq_test::HsmSim& sim, bool tls, PlainConnection& c) {
  c.fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(sim.port()));
  inet_pton(AF_INET, sim.addr().c_str(), &sa.sin_addr);
  if (connect(c.fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return false;
  int one = 1;
  // Without this, Nagle's algorithm could hold back small requests and distort the round-trip
  // time.
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // Two words in host byte order; the low bit of the second asks for TLS, so it is 0x00010001 for
  // TLS and 0x00010000 for clear.
  uint32_t helo[2] = {0x48454C4F, 0x00010000u | (tls ? 1u : 0u)};
  char answer[4];
  // Exactly four bytes are taken in the clear, so the TLS handshake that may follow is left whole
  // for OpenSSL.
  if (send(c.fd, helo, sizeof(helo), MSG_NOSIGNAL) != 8 || !c.ReadAll(answer, 4)) return false;
  if (!tls) return true;
  c.ctx = SSL_CTX_new(TLS_client_method());
  c.ssl = SSL_new(c.ctx);
  SSL_set_fd(c.ssl, c.fd);
  return SSL_connect(c.ssl) == 1;
}

Figures MeasurePlain(const vq_test::HsmSim& sim, bool tls, int count) {
  PlainConnection c;
  if (!OpenPlain(sim, tls, c)) return {};
  return Measure(count, [&c] {
    uint32_t req[2] = {1, 0};
    uint32_t reply[2];
    return c.WriteAll(req, sizeof(req)) && c.ReadAll(reply, sizeof(reply)) && reply[0] == 0;
  });
}

void Print(const char* name, const Figures& f) {
  if (!f.ok) {
    std::printf("%-22s failed\n", name);
    return;
  }
  std::printf("%-22s %10.0f round trips/s   %8.2f us client CPU per round trip\n", name, f.round_trips_per_s,
              f.cpu_us_per_round_trip);
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 5000;
  // atoi gives 0 for text that is no number, so such an argument falls back to the default as
  // well.
  if (count <= 0) count = 5000;
  if (DInitialize(0) != D_SUCCESS) {
    std::fprintf(stderr, "DInitialize failed\n");
    return 1;
  }
  vq_test::HsmSim sim({.addr = BenchAddr("127.0.0.41")});
  if (!vq_bench::StartSim(sim)) return 1;
  std::printf("header-only request {1, 0}, %d round trips each, simulated HSM at %s:%d\n", count,
              sim.addr().c_str(), sim.port());
  // TRANSPORT_BENCH_CASES picks cases (default: all), so a profile of one
  // run holds one case's calls.
  const char* env = std::getenv("TRANSPORT_BENCH_CASES");
  // The spaces at both ends let want() match whole names: " plain-tls " is found in " plain-clear
  // plain-tls ", while "tls" alone selects nothing. An unset or empty variable leaves the string
  // empty, which runs every case.
  const std::string cases = env != nullptr && *env != '\0' ? std::string(" ") + env + " " : std::string();
  auto want = [&cases](const char* name) { return cases.empty() || cases.find(std::string(" ") + name + " ") != std::string::npos; };
  if (want("library-clear")) Print("library, clear", MeasureLibrary(sim, CLEAR_CONN | CACHE_BYPASS, count));
  if (want("plain-clear")) Print("plain socket, clear", MeasurePlain(sim, false, count));
  if (want("library-tls")) Print("library, TLS", MeasureLibrary(sim, ENCRYPTED_CONN | CACHE_BYPASS, count));
  if (want("plain-tls")) Print("plain OpenSSL, TLS", MeasurePlain(sim, true, count));
  if (want("random-clear")) Print("DGetRandom(32), clear", MeasureRandom(sim, CLEAR_CONN | CACHE_BYPASS, count));
  sim.Stop();
  DFinalize();
  return 0;
}
