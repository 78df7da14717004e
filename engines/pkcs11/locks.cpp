// SPDX-License-Identifier: Apache-2.0
// locks.cpp - the sections are static objects, so they exist from load to
// unload without any load hook.
#include "locks.h"

#include <atomic>
#include <mutex>
#include <new>

namespace vp11 {
namespace {

std::recursive_mutex g_lockLog;
std::recursive_mutex g_lockLogin;
ReadMostlyMutex g_lockHMReadWrite;

std::recursive_mutex* Section(int id) {
  switch (id) {
    case kLockLog:
      return &g_lockLog;
    case kLockLogin:
      return &g_lockLogin;
    default:
      return nullptr;
  }
}

bool IsHandleSection(int id) { return id == kLockHandles || id == kLockHandlesAlias; }

}  // namespace

void ReadMostlyMutex::lock() {
  writers_.lock();
  writer_.store(1, std::memory_order_seq_cst);
  for (Shard& shard : shards_) {
    uint32_t count = shard.readers.load(std::memory_order_seq_cst);
    while (count != 0) {
      shard.readers.wait(count, std::memory_order_seq_cst);
      count = shard.readers.load(std::memory_order_seq_cst);
    }
  }
}

void ReadMostlyMutex::unlock() {
  writer_.store(0, std::memory_order_seq_cst);
  writer_.notify_all();
  writers_.unlock();
}

void ReadMostlyMutex::StepBack(std::atomic<uint32_t>& readers) {
  if (readers.fetch_sub(1, std::memory_order_seq_cst) == 1) readers.notify_all();
  writer_.wait(1, std::memory_order_seq_cst);
}

size_t ReadMostlyMutex::NextShard() {
  static std::atomic<size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) % kShards;
}

ReadMostlyMutex& HandleTableLock() { return g_lockHMReadWrite; }

void LockCodeSection(int id) {
  if (IsHandleSection(id)) g_lockHMReadWrite.lock();
  else if (std::recursive_mutex* m = Section(id)) m->lock();
}

void UnlockCodeSection(int id) {
  if (IsHandleSection(id)) g_lockHMReadWrite.unlock();
  else if (std::recursive_mutex* m = Section(id)) m->unlock();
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
  // Their old storage is abandoned, not destroyed: a mutex held by a thread
  // that no longer exists cannot be released or destroyed.
  new (&g_lockHMReadWrite) ReadMostlyMutex();
  new (&g_lockLogin) std::recursive_mutex();
  new (&g_lockLog) std::recursive_mutex();
}

}  // namespace vp11
