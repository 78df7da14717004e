// SPDX-License-Identifier: Apache-2.0
// locks.h - the module's three numbered locks: 1 the log, 2 the login state,
// 3 (and its alias 4) the handle table. The first two are recursive; the
// handle table's is a reader-writer lock (look-ups share it, changes hold it
// alone), so numbered section 3 is its exclusive side and must not nest.
// Any other id takes nothing.
#ifndef VORAXP11_LOCKS_H
#define VORAXP11_LOCKS_H

#include <array>
#include <mutex>
#include <shared_mutex>

namespace vp11 {

// A reader-writer lock for state that is read on every call and changed
// rarely. Readers take the shard of their own thread, so readers on
// different threads write no common cache line; a writer takes every shard,
// in order. Not recursive on either side.
class ReadMostlyMutex {
 public:
  void lock() {
    for (Shard& shard : shards_) shard.mutex.lock();
  }
  void unlock() {
    for (size_t i = kShards; i-- > 0;) shards_[i].mutex.unlock();
  }
  void lock_shared() { shards_[ThreadShard()].mutex.lock_shared(); }
  void unlock_shared() { shards_[ThreadShard()].mutex.unlock_shared(); }

 private:
  static constexpr size_t kShards = 16;
  struct alignas(64) Shard {
    std::shared_mutex mutex;
  };
  // Fixed for the thread's life, so unlock_shared finds the shard it locked.
  static size_t ThreadShard() {
    thread_local const size_t shard = NextShard();
    return shard;
  }
  static size_t NextShard();
  std::array<Shard, kShards> shards_;
};

// The handle table's lock (lock 3).
ReadMostlyMutex& HandleTableLock();
using HandleReadLock = std::shared_lock<ReadMostlyMutex>;
using HandleWriteLock = std::unique_lock<ReadMostlyMutex>;

inline constexpr int kLockLog = 1;
inline constexpr int kLockLogin = 2;
inline constexpr int kLockHandles = 3;
inline constexpr int kLockHandlesAlias = 4;

void LockCodeSection(int id);
void UnlockCodeSection(int id);

// fork(): every section is held across it (handles, login, log: the order
// in which code nests them) so the child finds the state whole. The parent
// releases them; the child gets fresh ones (its thread is not their owner
// any more, so they cannot be released there).
void LockAllForFork();
void UnlockAllAfterFork();
void ResetAllInChild();

// Scoped lock on one of the numbered sections.
class VQP11Lock {
 public:
  explicit VQP11Lock(int id) : id_(id) { LockCodeSection(id_); }
  ~VQP11Lock() { UnlockCodeSection(id_); }
  VQP11Lock(const VQP11Lock&) = delete;
  VQP11Lock& operator=(const VQP11Lock&) = delete;

 private:
  int id_;
};

}  // namespace vp11

#endif  // VORAXP11_LOCKS_H
