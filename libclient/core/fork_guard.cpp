// SPDX-License-Identifier: Apache-2.0
#include "fork_guard.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "fork_locks.h"
#include "lib_log.h"

namespace {

std::once_flag g_installed;

// Runs in the child once every listed lock of the library is new and free.
void Child() {
  vq_fork_detail::g_generation.fetch_add(1, std::memory_order_acq_rel);
  LibLogFileSink.DropStreamInChild();
  // Two processes drawing the same rand() sequence would pick the same
  // temporary values; the child gets its own seed.
  std::srand(static_cast<unsigned>(std::time(nullptr)) ^ static_cast<unsigned>(::getpid()));
}

}  // namespace

void InstallForkHandlers() {
  std::call_once(g_installed, [] { vq::platform::AddForkChildAction(Child); });
}
