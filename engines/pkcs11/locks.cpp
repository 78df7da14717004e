// SPDX-License-Identifier: Apache-2.0
// locks.cpp - the sections are static objects, so they exist from load to
// unload without any load hook.
#include "locks.h"

#include <atomic>
#include <mutex>
#include <new>

namespace vp11 {
namespace {

using vq::platform::AcrossFork;
using vq::platform::Lasting;
using vq::platform::ListedRecursiveMutex;
namespace order = vq::platform::fork_order;

// Lasting: the log is flushed, under its section, by a static object's
// destructor at the process's end, whichever order the objects go in.
Lasting<ListedRecursiveMutex> g_lockLog("module log (section 1)", order::kP11Log);
Lasting<ListedRecursiveMutex> g_lockLogin("module login state (section 2)", order::kP11Login);
Lasting<ReadMostlyMutex> g_lockHMReadWrite("module handle table (section 3)", order::kP11Handles,
                                           AcrossFork::kHeldAcrossFork);

ListedRecursiveMutex* Section(int id) {
  switch (id) {
    case kLockLog:
      return &g_lockLog.get();
    case kLockLogin:
      return &g_lockLogin.get();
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

ReadMostlyMutex& HandleTableLock() { return g_lockHMReadWrite.get(); }

void LockCodeSection(int id) {
  if (IsHandleSection(id)) g_lockHMReadWrite->lock();
  else if (ListedRecursiveMutex* m = Section(id)) m->lock();
}

void UnlockCodeSection(int id) {
  if (IsHandleSection(id)) g_lockHMReadWrite->unlock();
  else if (ListedRecursiveMutex* m = Section(id)) m->unlock();
}

void ReadMostlyMutex::RenewInChild() {
  // The child's one thread: no reader counts, no writer, and the writers'
  // lock is abandoned, not destroyed (its owner may not exist here).
  held_at_fork_ = writer_.load(std::memory_order_relaxed) != 0;
  for (Shard& shard : shards_) held_at_fork_ = held_at_fork_ || shard.readers.load(std::memory_order_relaxed) != 0;
  for (Shard& shard : shards_) shard.readers.store(0, std::memory_order_relaxed);
  writer_.store(0, std::memory_order_relaxed);
  new (&writers_) std::mutex();
}

}  // namespace vp11
