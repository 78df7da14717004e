// SPDX-License-Identifier: Apache-2.0
// bounded_wait.h - the one place where the product blocks: a deadline on the
// monotonic clock and the waits that honour it. The time left is counted
// from the deadline at every turn and is never below zero, so a late wake-up
// (a stopped and continued process, a loaded machine) ends the wait at once
// instead of handing the kernel a negative time-out, which means "no limit";
// a signal polls again for what is left, never for the whole time-out anew.
// scripts/check-waits fails on a blocking call made anywhere else.
#ifndef VQ_PLATFORM_WAITS_BOUNDED_WAIT_H
#define VQ_PLATFORM_WAITS_BOUNDED_WAIT_H

#include <poll.h>
#include <sys/types.h>

#include <chrono>

namespace vq::platform {

using WaitClock = std::chrono::steady_clock;

// The clock every wait reads; a test may put another in its place to make a
// wait wake late.
WaitClock::time_point WaitNow();
using WaitClockFn = WaitClock::time_point (*)();
WaitClockFn SetWaitClockForTest(WaitClockFn fn);  // null: the real clock; returns the one before

class Deadline {
 public:
  // No bound: the wait ends only by what it waits for.
  static Deadline Never() { return Deadline(); }
  static Deadline At(WaitClock::time_point when) { return Deadline(when); }
  // From now; a span of 0 or less is already over.
  static Deadline In(std::chrono::milliseconds span) { return Deadline(WaitNow() + span); }
  static Deadline InMs(long long ms) { return In(std::chrono::milliseconds(ms)); }

  bool Bounded() const { return bounded_; }
  WaitClock::time_point When() const { return when_; }
  // Whole milliseconds left (rounded up, so a wait never ends a little before
  // its bound), at least 0; -1 without a bound (poll's "no limit").
  int RemainingMsAt(WaitClock::time_point now) const;
  int RemainingMs() const { return bounded_ ? RemainingMsAt(WaitNow()) : -1; }
  bool Expired() const { return bounded_ && WaitNow() >= when_; }
  // The earlier of the two.
  Deadline Sooner(const Deadline& other) const;

 private:
  Deadline() = default;
  explicit Deadline(WaitClock::time_point when) : bounded_(true), when_(when) {}

  bool bounded_ = false;
  WaitClock::time_point when_{};
};

// poll() until one descriptor is ready or the deadline passes: poll's own
// result (> 0 ready, 0 the time is up, -1 with errno). A signal polls again
// for what is left.
int PollUntil(pollfd* fds, nfds_t count, const Deadline& deadline);
// The same, but a signal ends the wait (-1, EINTR): for a wait a person may
// leave with an interrupt.
int PollUntilSignal(pollfd* fds, nfds_t count, const Deadline& deadline);

// Sleeps until the deadline; a signal does not cut it short. A deadline
// without a bound returns at once (a sleep is never without one).
void SleepUntil(const Deadline& deadline);
void SleepForMs(long long ms);

// waitpid() within the deadline: the child's pid with *status, 0 when the
// time is up (the child is left running), -1 with errno.
pid_t WaitChildUntil(pid_t pid, int* status, const Deadline& deadline);

}  // namespace vq::platform

#endif  // VQ_PLATFORM_WAITS_BOUNDED_WAIT_H
