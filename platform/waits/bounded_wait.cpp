// SPDX-License-Identifier: Apache-2.0
#include "waits/bounded_wait.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace vq::platform {

namespace {

WaitClock::time_point RealNow() { return WaitClock::now(); }

std::atomic<WaitClockFn> g_clock{RealNow};

int Poll(pollfd* fds, nfds_t count, const Deadline& deadline, bool signal_ends) {
  for (;;) {
    const int n = ::poll(fds, count, deadline.RemainingMs());
    if (n >= 0 || errno != EINTR || signal_ends) return n;
  }
}

}  // namespace

WaitClock::time_point WaitNow() { return g_clock.load(std::memory_order_relaxed)(); }

WaitClockFn SetWaitClockForTest(WaitClockFn fn) { return g_clock.exchange(fn != nullptr ? fn : RealNow); }

int Deadline::RemainingMsAt(WaitClock::time_point now) const {
  if (!bounded_) return -1;
  if (now >= when_) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when_ - now).count();
  // poll takes an int; a longer wait is made of several.
  return static_cast<int>(std::min<long long>(left, 0x7fffffff));
}

Deadline Deadline::Sooner(const Deadline& other) const {
  if (!bounded_) return other;
  if (!other.bounded_) return *this;
  return when_ <= other.when_ ? *this : other;
}

int PollUntil(pollfd* fds, nfds_t count, const Deadline& deadline) { return Poll(fds, count, deadline, false); }

int PollUntilSignal(pollfd* fds, nfds_t count, const Deadline& deadline) { return Poll(fds, count, deadline, true); }

void SleepUntil(const Deadline& deadline) {
  // Through poll with no descriptor: its time-out is the same remaining time
  // every other wait uses, and a signal only makes it look again.
  while (deadline.Bounded() && deadline.RemainingMs() > 0) PollUntil(nullptr, 0, deadline);
}

void SleepForMs(long long ms) { SleepUntil(Deadline::InMs(ms)); }

pid_t WaitChildUntil(pid_t pid, int* status, const Deadline& deadline) {
  int local = 0;
  int* out = status != nullptr ? status : &local;
  if (!deadline.Bounded()) {
    pid_t r;
    do {
      r = ::waitpid(pid, out, 0);
    } while (r < 0 && errno == EINTR);
    return r;
  }
  // The child's descriptor becomes readable when it ends, so the wait is a
  // poll like any other. A kernel without it is asked at growing intervals.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  long long pause_ms = 1;
  for (;;) {
    const pid_t r = ::waitpid(pid, out, WNOHANG);
    if (r != 0 || deadline.Expired()) {
      if (pidfd >= 0) ::close(pidfd);
      return r;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      PollUntil(&p, 1, deadline);
    } else {
      SleepUntil(Deadline::InMs(pause_ms).Sooner(deadline));
      pause_ms = std::min<long long>(pause_ms * 2, 50);
    }
  }
}

}  // namespace vq::platform
