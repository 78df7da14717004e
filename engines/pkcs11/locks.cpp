// locks.cpp - the sections are static objects, so they exist from load to
// unload without any load hook.
#include "locks.h"

#include <mutex>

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

}  // namespace vp11
