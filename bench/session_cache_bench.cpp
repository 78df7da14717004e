// SPDX-License-Identifier: Apache-2.0
// Session open and close per second with the session cache on and off, and
// the cost of a cache hit, against one simulated HSM (TLS, user and
// password). Not a test: it prints its figures side by side.
//
//   bench/session_cache_bench [opens_with_cache_off]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "hsm_sim_fixture.h"
#include "velkor.h"

namespace {

using vq_bench::BenchAddr;

constexpr const char* kPassword = "Bench-Passw0rd";

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

AUTH_PWD Record(const vq_test::HsmSim& sim) {
  AUTH_PWD rec{};
  std::strncpy(rec.szAddr, sim.addr().c_str(), sizeof(rec.szAddr) - 1);
  rec.nPort = sim.port();
  std::strncpy(rec.szUserId, "bench", sizeof(rec.szUserId));
  std::strncpy(rec.szPassword, kPassword, sizeof(rec.szPassword));
  return rec;
}

// Seconds per open+close pair, or a negative value when an open fails. Its
// own function, so a profile counts a pair from its caller.
[[gnu::noinline]] double OpenClosePairs(AUTH_PWD rec, int count) {
  double t0 = Now();
  for (int i = 0; i < count; ++i) {
    HSESSIONCTX h = nullptr;
    if (DOpenSession(&h, AUTH_TYPE_USER_PWD, reinterpret_cast<BYTE*>(&rec), sizeof(rec), ENCRYPTED_CONN) != 0)
      return -1;
    DCloseSession(&h, 0);
  }
  return (Now() - t0) / count;
}

// Seconds per open that the cache answers (the close is timed apart).
double HitCost(AUTH_PWD rec, int count) {
  double open_total = 0;
  for (int i = 0; i < count; ++i) {
    HSESSIONCTX h = nullptr;
    double t0 = Now();
    if (DOpenSession(&h, AUTH_TYPE_USER_PWD, reinterpret_cast<BYTE*>(&rec), sizeof(rec), ENCRYPTED_CONN) != 0)
      return -1;
    open_total += Now() - t0;
    DCloseSession(&h, 0);
  }
  return open_total / count;
}

// Open+close pairs per second served by the cache on `threads` threads at
// once (each thread first gets a session of its own into the cache).
double ThreadedPairsPerSecond(AUTH_PWD rec, int threads, int per_thread) {
  std::vector<std::thread> pool;
  std::vector<int> failed(static_cast<size_t>(threads), 0);
  double t0 = Now();
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] { failed[static_cast<size_t>(t)] = OpenClosePairs(rec, per_thread) < 0; });
  for (auto& th : pool) th.join();
  double elapsed = Now() - t0;
  for (int f : failed)
    if (f) return -1;
  return threads * per_thread / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  int uncached = argc > 1 ? std::atoi(argv[1]) : 200;
  if (uncached <= 0) uncached = 200;
  const int cached = 20000;

  vq_test::HsmSim sim({.addr = BenchAddr("127.0.0.251"), .extra_args = {"--log-level", "WARNING"}});
  if (!vq_bench::StartSim(sim)) return 1;
  std::string add = std::string(R"({"cmd": "auth", "op": "add_user", "name": "bench", "password": ")") + kPassword +
                    "\"}";
  if (!vq_test::HsmSim::IsOk(sim.Control(add))) {
    std::fprintf(stderr, "simulator refused the user\n");
    return 1;
  }
  AUTH_PWD rec = Record(sim);

  // --hits N: only N open+close pairs the cache answers, after one that
  // fills it (for a count of instructions, tests/support/instruction_count.py).
  if (argc > 2 && std::string(argv[1]) == "--hits") {
    const int hits = std::atoi(argv[2]);
    ::unsetenv("HSM_DISABLE_SESSION_CACHE");
    DInitialize(0);
    const bool ok = hits > 0 && OpenClosePairs(rec, 1) >= 0 && OpenClosePairs(rec, hits) >= 0;
    DFinalize();
    if (!ok) std::fprintf(stderr, "an open failed\n");
    return ok ? 0 : 1;
  }

  ::unsetenv("HSM_DISABLE_SESSION_CACHE");
  DInitialize(0);
  double on = OpenClosePairs(rec, cached);
  double hit = HitCost(rec, cached);
  const int thread_counts[] = {1, 2, 4, 8};
  double threaded[4] = {};
  {
    // Warm the cache with a session per thread first.
    std::vector<HSESSIONCTX> warm(8, nullptr);
    for (auto& h : warm)
      DOpenSession(&h, AUTH_TYPE_USER_PWD, reinterpret_cast<BYTE*>(&rec), sizeof(rec), ENCRYPTED_CONN);
    for (auto& h : warm)
      if (h != nullptr) DCloseSession(&h, 0);
    for (int i = 0; i < 4; ++i) threaded[i] = ThreadedPairsPerSecond(rec, thread_counts[i], cached);
  }
  DFinalize();

  ::setenv("HSM_DISABLE_SESSION_CACHE", "1", 1);
  DInitialize(0);
  double off = OpenClosePairs(rec, uncached);
  DFinalize();
  ::unsetenv("HSM_DISABLE_SESSION_CACHE");

  if (on < 0 || off < 0 || hit < 0) {
    std::fprintf(stderr, "an open failed\n");
    return 1;
  }
  std::printf("%-34s %14s %14s\n", "", "cache on", "cache off");
  std::printf("%-34s %14.0f %14.0f\n", "open+close pairs per second", 1.0 / on, 1.0 / off);
  std::printf("%-34s %14.2f %14.2f\n", "microseconds per open+close", on * 1e6, off * 1e6);
  std::printf("%-34s %14.2f %14s\n", "microseconds per cache hit (open)", hit * 1e6, "-");
  for (int i = 0; i < 4; ++i)
    std::printf("cached open+close pairs per second, %d thread%s: %10.0f (%.2fx one thread)\n", thread_counts[i],
                thread_counts[i] == 1 ? " " : "s", threaded[i], threaded[0] > 0 ? threaded[i] / threaded[0] : 0.0);
  std::printf("(%d pairs with the cache on, %d with it off; TLS, user and password)\n", cached, uncached);
  return 0;
}
