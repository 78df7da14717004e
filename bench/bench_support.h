// bench_support.h - what the benchmarks share: the simulator's address, the
// process's CPU time, and a run of work on several threads measured whole.
#ifndef VQ_BENCH_BENCH_SUPPORT_H
#define VQ_BENCH_BENCH_SUPPORT_H

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace vq_bench {

// Loopback address of the simulator; VQ_BENCH_ADDR picks another one so
// benchmarks run side by side with other simulators.
inline std::string BenchAddr(const char* fallback) {
  const char* env = std::getenv("VQ_BENCH_ADDR");
  return env != nullptr && *env != '\0' ? env : fallback;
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
