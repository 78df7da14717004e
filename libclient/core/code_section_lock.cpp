// SPDX-License-Identifier: Apache-2.0
#include "code_section_lock.h"

#include <mutex>

namespace {

std::mutex g_cacheThreadMutex;
std::mutex g_initFinalizeMutex;
std::mutex g_pixRequestMutex;
std::mutex g_pixPoolMutex;
std::mutex g_pixShareMutex;

std::mutex* MutexOf(uint32_t dwSection) {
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
    default:
      return nullptr;
  }
}

}  // namespace

int LockCodeSection(uint32_t dwSection) {
  if (std::mutex* mutex = MutexOf(dwSection)) mutex->lock();
  return 0;
}

int UnlockCodeSection(uint32_t dwSection) {
  if (std::mutex* mutex = MutexOf(dwSection)) mutex->unlock();
  return 0;
}
