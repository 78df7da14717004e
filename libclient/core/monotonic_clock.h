// SPDX-License-Identifier: Apache-2.0
// monotonic_clock.h - seconds for intervals the library measures itself
// (load balancing's suspension, the session cache's idle time, the list
// files' refresh): a clock that a change of the system time never moves, so
// a clock stepped back does not keep a failed server skipped for the step,
// and one stepped forward does not end a suspension early.
#ifndef VQ_CORE_MONOTONIC_CLOCK_H
#define VQ_CORE_MONOTONIC_CLOCK_H

#include <ctime>

// Whole seconds since an unspecified start; never 0, which the records that
// keep one of these times read as "none". Not a date: never shown as one.
time_t MonotonicSeconds();

#endif  // VQ_CORE_MONOTONIC_CLOCK_H
