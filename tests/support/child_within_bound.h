// SPDX-License-Identifier: Apache-2.0
// child_within_bound.h - a forked child's ending, waited for within a bound
// grown with the load factor. A child that has not ended by then waits on a
// lock nobody will release: it is killed and counted as hung.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "time_bounds.h"

namespace vq_test {

// The child's exit status (128 + the signal for a child a signal ended), or
// -1 when it did not end within `quiet_bound` grown with the load factor.
inline int ChildStatusWithin(pid_t pid, std::chrono::milliseconds quiet_bound) {
  const auto deadline = std::chrono::steady_clock::now() + Bound(quiet_bound);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// Forks `forks` children, each at a random moment (drawn from `seed`) of the
// work whose rounds `rounds` counts: after one or two more rounds and up to
// 3 ms more. Each child runs `child` and ends with what it returns; the
// statuses, as ChildStatusWithin tells them (-2: the fork failed).
inline std::vector<int> ForkAtMomentsOf(const std::atomic<int>& rounds, int forks, uint32_t seed,
                                        const std::function<int()>& child,
                                        std::chrono::milliseconds quiet_bound) {
  std::mt19937 rng(seed);
  std::vector<int> statuses;
  for (int i = 0; i < forks; ++i) {
    const int seen = rounds.load();
    const auto give_up = std::chrono::steady_clock::now() + Bound(std::chrono::seconds(20));
    while (rounds.load() < seen + 1 + static_cast<int>(rng() % 2) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(child());
    statuses.push_back(pid < 0 ? -2 : ChildStatusWithin(pid, quiet_bound));
  }
  return statuses;
}

}  // namespace vq_test
