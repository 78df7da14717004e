// SPDX-License-Identifier: Apache-2.0
// win_sync.h - the critical section and auto-reset event the provider's
// classes are written with, over the standard library.
#ifndef PLATFORM_WIN_SYNC_H
#define PLATFORM_WIN_SYNC_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "fork_locks.h"
#include "win_types.h"

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD INFINITE = 0xFFFFFFFF;

namespace vq::platform {

// Re-entrant on the thread that holds it, like a Windows critical section.
class CriticalSection {
 public:
  // One per handle: not listed; a forked child does not use its parent's
  // handles.
  CriticalSection() = default;
  // A process-wide one: in the process's lock list (fork_locks.h).
  CriticalSection(const char* name, int order, AcrossFork how) : listed_(std::in_place, name, order, how) {}
  void Enter() { listed_ ? listed_->lock() : m_.lock(); }
  // Enters only when no other thread is inside; true when it entered.
  bool TryEnter() { return listed_ ? listed_->try_lock() : m_.try_lock(); }
  void Leave() { listed_ ? listed_->unlock() : m_.unlock(); }

 private:
  std::recursive_mutex m_;
  std::optional<ListedRecursiveMutex> listed_;
};

// Signalled by Set; one Wait that sees the signal consumes it.
class AutoResetEvent {
 public:
  void Set() {
    {
      std::lock_guard<std::mutex> lock(m_);
      signalled_ = true;
    }
    cv_.notify_one();
  }
  // WAIT_OBJECT_0 when signalled, WAIT_TIMEOUT when the time ran out.
  DWORD Wait(DWORD milliseconds) {
    std::unique_lock<std::mutex> lock(m_);
    auto ready = [this] { return signalled_; };
    if (milliseconds == INFINITE) {
      cv_.wait(lock, ready);
    } else if (!cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), ready)) {
      return WAIT_TIMEOUT;
    }
    signalled_ = false;
    return WAIT_OBJECT_0;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

}  // namespace vq::platform

#endif  // PLATFORM_WIN_SYNC_H
