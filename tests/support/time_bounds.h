// SPDX-License-Identifier: Apache-2.0
// The GoogleTest counterpart of time_bounds.py: a quiet machine's bound grown
// with the machine's load (VQ_TEST_TIME_SCALE when set, else the last
// minute's runnable work per core, 1 to 8). Only the bound after which a test
// gives up grows; what the test checks does not.
#pragma once

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace vq_test {

inline double TimeScale() {
  constexpr double kMaxScale = 8.0;
  if (const char* given = getenv("VQ_TEST_TIME_SCALE"); given != nullptr && *given != '\0') {
    try {
      return std::max(1.0, std::stod(given));
    } catch (...) {
      return 1.0;
    }
  }
  double load = 0;
  if (getloadavg(&load, 1) != 1) return 1.0;
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = sched_getaffinity(0, sizeof(set), &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
  return std::min(kMaxScale, std::max(1.0, load / cores));
}

inline std::chrono::milliseconds Bound(std::chrono::milliseconds quiet) {
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(quiet.count()) * TimeScale()));
}

}  // namespace vq_test
