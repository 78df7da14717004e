// SPDX-License-Identifier: Apache-2.0
// locks.cpp - the sections are static objects, so they exist from load to
// unload without any load hook.
#include "locks.h"

#include <mutex>
#include <new>

namespace vp11 {
namespace {

std::recursive_mutex g_lockLog;
std::recursive_mutex g_lockLogin;
std::recursive_mutex g_lockHMReadWrite;

std::recursive_mutex* Section(int id) {
  switch (id) {
    case kLockLog:
      return &g_lockLog;
    case kLockLogin:
      return &g_lockLogin;
    case kLockHandles:
    case kLockHandlesAlias:
      return &g_lockHMReadWrite;
    default:
      return nullptr;
  }
}

}  // namespace

void LockCodeSection(int id) {
  if (std::recursive_mutex* m = Section(id)) m->lock();
}

void UnlockCodeSection(int id) {
  if (std::recursive_mutex* m = Section(id)) m->unlock();
}

void LockAllForFork() {
  g_lockHMReadWrite.lock();
  g_lockLogin.lock();
  g_lockLog.lock();
}

void UnlockAllAfterFork() {
  g_lockLog.unlock();
  g_lockLogin.unlock();
  g_lockHMReadWrite.unlock();
}

void ResetAllInChild() {
  // Their old storage is abandoned, not destroyed: a recursive mutex held by
  // a thread id that no longer exists cannot be released or destroyed.
  new (&g_lockHMReadWrite) std::recursive_mutex();
  new (&g_lockLogin) std::recursive_mutex();
  new (&g_lockLog) std::recursive_mutex();
}

}  // namespace vp11
