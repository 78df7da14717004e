// SPDX-License-Identifier: Apache-2.0
#include "fork_guard.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "code_section_lock.h"
#include "lib_log.h"

namespace {

std::atomic<ForkHooks*> g_cache_hooks{nullptr};
ForkHooks g_cache_hooks_storage;
std::once_flag g_installed;

// Lock order of the library: 2 first, then 1 (and the cache's stripes behind
// it), then the PIX locks; the log sink is a leaf every holder may write to.
constexpr uint32_t kForkLockOrder[] = {kCodeSectionInitFinalize, kCodeSectionCache,
                                       kCodeSectionPixRequest, kCodeSectionPixPool,
                                       kCodeSectionPixShare};

void Prepare() {
  LockCodeSection(kCodeSectionInitFinalize);
  LockCodeSection(kCodeSectionCache);
  if (ForkHooks* hooks = g_cache_hooks.load(std::memory_order_acquire); hooks && hooks->prepare)
    hooks->prepare();
  for (size_t i = 2; i < sizeof(kForkLockOrder) / sizeof(kForkLockOrder[0]); ++i)
    LockCodeSection(kForkLockOrder[i]);
  LibLogFileSink.PrepareFork();
}

void ReleaseAll(bool child) {
  ForkHooks* hooks = g_cache_hooks.load(std::memory_order_acquire);
  if (child)
    LibLogFileSink.AfterForkChild();
  else
    LibLogFileSink.AfterForkParent();
  for (size_t i = sizeof(kForkLockOrder) / sizeof(kForkLockOrder[0]); i-- > 2;)
    UnlockCodeSection(kForkLockOrder[i]);
  if (hooks != nullptr) {
    if (!child && hooks->parent) hooks->parent();
    // The stripes are released by child() as well; it only marks.
    if (child && hooks->child) hooks->child();
  }
  UnlockCodeSection(kCodeSectionCache);
  UnlockCodeSection(kCodeSectionInitFinalize);
}

void Parent() { ReleaseAll(false); }

void Child() {
  vq_fork_detail::g_generation.fetch_add(1, std::memory_order_acq_rel);
  ReleaseAll(true);
  // Two processes drawing the same rand() sequence would pick the same
  // temporary values; the child gets its own seed.
  std::srand(static_cast<unsigned>(std::time(nullptr)) ^ static_cast<unsigned>(::getpid()));
}

}  // namespace

void InstallForkHandlers() {
  std::call_once(g_installed, [] { ::pthread_atfork(Prepare, Parent, Child); });
}

void SetSessionCacheForkHooks(ForkHooks hooks) {
  // Written once while the library starts, before any fork can see it.
  if (g_cache_hooks.load(std::memory_order_acquire) != nullptr) return;
  g_cache_hooks_storage = hooks;
  g_cache_hooks.store(&g_cache_hooks_storage, std::memory_order_release);
}
