// SPDX-License-Identifier: Apache-2.0
// child_within_bound.h - a forked child's ending, waited for within a bound
// grown with the load factor. A child that has not ended by then waits on a
// lock nobody will release: it is killed and counted as hung.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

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

}  // namespace vq_test
