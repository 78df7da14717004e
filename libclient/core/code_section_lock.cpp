// SPDX-License-Identifier: Apache-2.0
#include "code_section_lock.h"

#include "fork_locks.h"

namespace {

using vq::platform::ListedMutex;
namespace order = vq::platform::fork_order;

// Maps section numbers to five process-wide mutexes, each registered under a name and a place in
// the fork order. Locking and unlocking both look the mutex up through MutexOf, so the same number
// reaches the same mutex.
ListedMutex g_cacheThreadMutex("session cache and load balancing (code section 1)", order::kLibSessionCache);
ListedMutex g_initFinalizeMutex("start-up and shut-down (code section 2)", order::kLibInitFinalize);
ListedMutex g_pixRequestMutex("PIX request signing hook (code section 4)", order::kLibPixRequest);
ListedMutex g_pixPoolMutex("PIX connection pool (code section 8)", order::kLibPixPool);
ListedMutex g_pixShareMutex("HTTP client share data (code section 16)", order::kLibPixShare);

ListedMutex* MutexOf(uint32_t dwSection) {
  switch (dwSection) {
    case kCodeSectionCache:
      return &g_cacheThreadMutex;
    case kCodeSectionInitFinalize:
      return &g_initFinalizeMutex;
    case kCodeSectionPixRequest:
      return &g_pixRequestMutex;
    case kCodeSectionPixPool:
      return &g_pixPoolMutex;
    case kCodeSectionPixShare:
      return &g_pixShareMutex;
    // Ids are compared whole, not as bit masks: 3 selects nothing rather than sections 1 and 2.
    // The null result makes both callers skip the mutex and still return 0.
    default:
      return nullptr;
  }
}

}  // namespace

int LockCodeSection(uint32_t dwSection) {
  if (ListedMutex* mutex = MutexOf(dwSection)) mutex->lock();
  return 0;
}

int UnlockCodeSection(uint32_t dwSection) {
  if (ListedMutex* mutex = MutexOf(dwSection)) mutex->unlock();
  return 0;
}
