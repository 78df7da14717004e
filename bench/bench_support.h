// SPDX-License-Identifier: Apache-2.0
// bench_support.h - what the benchmarks share: the simulator's address and
// start, the process's CPU time, a run of work on several threads measured
// whole, and the library's signature loop.
#ifndef VQ_BENCH_BENCH_SUPPORT_H
#define VQ_BENCH_BENCH_SUPPORT_H

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hsm_sim_fixture.h"
#include "velkor.h"

namespace vq_bench {

// Loopback address of the simulator; VQ_BENCH_ADDR picks another one so
// benchmarks run side by side with other simulators.
inline std::string BenchAddr(const char* fallback) {
  const char* env = std::getenv("VQ_BENCH_ADDR");
  return env != nullptr && *env != '\0' ? env : fallback;
}

// Starts the simulator; says why on stderr when it does not start.
inline bool StartSim(vq_test::HsmSim& sim) {
  if (sim.Start()) return true;
  std::fprintf(stderr, "simulator: %s\n", sim.error().c_str());
  return false;
}

// count SHA-256 signatures of a digest through the library, the loop index
// written to byte counter_at of the digest; the number that failed.
// flags: DSignHashedData's (SIGN_ECC_P11_FORMAT: an ECDSA signature as
// r || s, the form a PKCS#11 caller gets).
inline int LibrarySign(HKEYCTX key, int count, size_t counter_at, DWORD flags = 0) {
  BYTE hash[32];
  std::memset(hash, 0x5A, sizeof(hash));
  BYTE sig[512];
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    DWORD len = sizeof(sig);
    hash[counter_at] = static_cast<BYTE>(i);
    if (DSignHashedData(key, hash, sizeof(hash), ALG_SHA2_256, flags, sig, &len) != D_SUCCESS) ++failures;
  }
  return failures;
}

// User and system CPU time of the whole process, in seconds.
inline double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Result {
  double per_second = 0;
  double cpu_us = 0;  // client CPU per operation, microseconds
  int failures = 0;
};

// Runs work(thread index, count) on `threads` threads and measures the whole;
// work returns the number of operations that failed.
template <class Work>
Result Measure(int threads, int per_thread, Work work) {
  std::atomic<int> failures{0};
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back([&, t] { failures += work(t, per_thread); });
  for (auto& th : pool) th.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double total = static_cast<double>(threads) * per_thread;
  return {total / wall, (CpuSeconds() - cpu0) / total * 1e6, failures.load()};
}

}  // namespace vq_bench

#endif  // VQ_BENCH_BENCH_SUPPORT_H
