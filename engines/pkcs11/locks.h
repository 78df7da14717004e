// SPDX-License-Identifier: Apache-2.0
// locks.h - the module's three numbered locks: 1 the log, 2 the login state,
// 3 (and its alias 4) the handle table. The first two are recursive; the
// handle table's is a reader-writer lock (look-ups share it, changes hold it
// alone), so numbered section 3 is its exclusive side and must not nest.
// Any other id takes nothing.
#ifndef VORAXP11_LOCKS_H
#define VORAXP11_LOCKS_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "fork_locks.h"

namespace vp11 {

// A reader-writer lock for state that is read on every call and changed
// rarely. A reader counts itself on the shard of its own thread, so readers
// on different threads write no common cache line and never sleep while no
// writer is about; a writer announces itself, waits until every shard is
// empty and holds the lock alone. Readers that meet an announced writer step
// back and wait for it, so writers are not starved. Not recursive on either
// side. A listed lock (platform/fork_locks.h).
class ReadMostlyMutex final : public vq::platform::ListedLock {
 public:
  ReadMostlyMutex(const char* name, int order, vq::platform::AcrossFork how) : ListedLock(name, order, how) {}
  void lock();
  void unlock();
  void lock_shared() {
    std::atomic<uint32_t>& readers = shards_[ThreadShard()].readers;
    for (;;) {
      readers.fetch_add(1, std::memory_order_seq_cst);
      if (writer_.load(std::memory_order_seq_cst) == 0) return;
      StepBack(readers);
    }
  }
  // In a forked child: whether a thread of the parent held or awaited the
  // lock at the fork (what it guards may then be half-changed).
  bool WasHeldAtFork() const { return held_at_fork_; }
  void unlock_shared() {
    std::atomic<uint32_t>& readers = shards_[ThreadShard()].readers;
    // The writer, if one waits, sleeps until a shard it waits on empties.
    if (readers.fetch_sub(1, std::memory_order_seq_cst) == 1 && writer_.load(std::memory_order_seq_cst) != 0)
      readers.notify_all();
  }

 private:
  static constexpr size_t kShards = 16;
  struct alignas(64) Shard {
    std::atomic<uint32_t> readers{0};
  };
  // Fixed for the thread's life, so unlock_shared finds the shard it counted on.
  // Initial-exec: a few bytes of static TLS spare every lock the resolver
  // call of a library loaded with dlopen.
  static size_t ThreadShard() {
    static thread_local size_t shard __attribute__((tls_model("initial-exec"))) = kShards;
    if (shard == kShards) [[unlikely]]
      shard = NextShard();
    return shard;
  }
  static size_t NextShard();
  // A reader that met a writer: uncounts itself and waits until it is gone.
  void StepBack(std::atomic<uint32_t>& readers);

  void TakeForFork() override { lock(); }
  void ReleaseAfterFork() override { unlock(); }
  void RenewInChild() override;

  std::array<Shard, kShards> shards_;
  alignas(64) std::atomic<uint32_t> writer_{0};  // 1 while a writer holds the lock or waits for it
  std::mutex writers_;                           // one writer at a time; part of this listed lock
  bool held_at_fork_ = false;
};

// The handle table's lock (lock 3).
// The lock a call holds on its session for the whole call. Free almost
// always (one application thread per session): taking and giving it is one
// atomic step each; a thread that finds it held sleeps until it is given.
// 0 free, 1 held, 2 held with a thread asleep on it.
class CallLock {
 public:
  void lock() {
    uint32_t seen = 0;
    if (state_.compare_exchange_strong(seen, 1, std::memory_order_acquire)) [[likely]]
      return;
    if (seen != 2) seen = state_.exchange(2, std::memory_order_acquire);
    while (seen != 0) {
      state_.wait(2, std::memory_order_relaxed);
      seen = state_.exchange(2, std::memory_order_acquire);
    }
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) [[unlikely]]
      state_.notify_one();
  }

 private:
  std::atomic<uint32_t> state_{0};
};

ReadMostlyMutex& HandleTableLock();
using HandleReadLock = std::shared_lock<ReadMostlyMutex>;
using HandleWriteLock = std::unique_lock<ReadMostlyMutex>;

inline constexpr int kLockLog = 1;
inline constexpr int kLockLogin = 2;
inline constexpr int kLockHandles = 3;
inline constexpr int kLockHandlesAlias = 4;

void LockCodeSection(int id);
void UnlockCodeSection(int id);

// fork(): every section is a listed lock held across it (handles, login,
// log: the order in which code nests them, platform/fork_locks.h), so the
// child finds the state whole; the child gets them new.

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
