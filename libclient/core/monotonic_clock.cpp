// SPDX-License-Identifier: Apache-2.0
#include "core/monotonic_clock.h"

time_t MonotonicSeconds() {
  // The coarse clock is read without a hardware counter; its few
  // milliseconds of resolution are plenty for whole seconds.
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<time_t>(ts.tv_sec) + 1;
}
