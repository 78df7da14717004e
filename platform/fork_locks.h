// SPDX-License-Identifier: Apache-2.0
// fork_locks.h - the process's list of locks, and what fork() does to them.
//
// A child of fork() has one thread. A lock another thread of the parent held
// at the fork stays held in the child for ever, and the child's first call
// that needs it never returns. So every process-wide lock of the tree is a
// listed lock: it enters the list of its image (the library, the PKCS#11
// module, the engine, the provider, a program) when it is made, and the one
// pair of fork handlers of that image walks the list:
//   - before the fork, every lock marked kHeldAcrossFork is taken, in the
//     fork order below (lower numbers first; one number for locks that never
//     nest with one another), so the child finds what they guard whole;
//   - after it, the parent lets them go, and the child makes every listed
//     lock new and free (a lock taken by a thread that does not exist in the
//     child cannot be released there).
// A lock held for a whole call that may wait on the network (kRenewedInChild)
// is not taken before a fork, which would then wait for the HSM: the child
// only gets it new, and never resumes what it guarded (its inherited
// sessions and calls are not its own).
//
// Images order among themselves by when they were loaded: the fork runs the
// handlers of the last one loaded first, so a module's locks are taken before
// the library's under it, as the module holds its own around library calls.
//
// Locks live as long as their image (namespace-scope objects, or members of
// such); a lock made or destroyed while its maker holds another listed lock
// would wait on a fork in progress. scripts/check-lock-list fails on a lock
// of the tree declared outside this list.
#ifndef PLATFORM_FORK_LOCKS_H
#define PLATFORM_FORK_LOCKS_H

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace vq::platform {

// The fork order: every listed lock's place, with what it guards beside it
// in docs/operations.md (fork).
namespace fork_order {
// PKCS#11 module: held around library calls, so taken before the library's.
inline constexpr int kP11CallGate = 100;        // renewed: held by every call
inline constexpr int kP11PresentLogin = 110;    // one presentation of the remembered password
inline constexpr int kP11Handles = 120;         // the handle table
inline constexpr int kP11Makings = 125;         // the objects this process is making
inline constexpr int kP11Login = 130;           // the login state
inline constexpr int kP11PendingRemovals = 140; // objects failed calls left
inline constexpr int kP11MakingNames = 145;     // names of objects being made
inline constexpr int kP11Log = 150;             // the module's log file
// OpenSSL engine and CryptoAPI/CNG provider.
inline constexpr int kEngineBind = 200;
inline constexpr int kEngineSettings = 210;
inline constexpr int kEngineEcIndex = 220;
inline constexpr int kEngineErrorStrings = 230;
inline constexpr int kCspInit = 240;            // the provider's one-time start
inline constexpr int kCngInit = 245;            // the CNG provider's start and log opening
inline constexpr int kCspSigning = 250;         // renewed: signing when configured
inline constexpr int kCspConfig = 260;          // the configuration file's values
inline constexpr int kCryptApi = 270;           // the CryptoAPI front's provider table
// Helpers above the library.
inline constexpr int kClientStart = 280;        // the client wrapper's one start of the library
// Client library.
inline constexpr int kLibInitFinalize = 300;    // code section 2
inline constexpr int kLibLbListRead = 305;      // renewed: one reader of the load-balancing list files
inline constexpr int kLibSessionCache = 310;    // code section 1
inline constexpr int kLibCacheStripes = 320;    // after section 1, in index order
inline constexpr int kLibPixRequest = 330;      // code section 4
inline constexpr int kLibPixPool = 340;         // code section 8
inline constexpr int kLibPixShare = 350;        // code section 16
inline constexpr int kLibSmartCard = 360;       // renewed: a card session
inline constexpr int kLibUsbLoad = 370;         // the USB library's file name
inline constexpr int kLibSigBounds = 380;       // signature bounds by key name
inline constexpr int kLibPixRegistry = 390;     // live PIX handles
inline constexpr int kLibSpbContexts = 400;     // live SPB streams
inline constexpr int kLibSlpTarget = 410;       // discovery agent's address
// Common and platform pieces in every image: leaves.
inline constexpr int kOpensslCalls = 700;       // this image's calls into OpenSSL (ossl_gate.h)
inline constexpr int kFileSignalHandlers = 800; // the writers' signal handlers
inline constexpr int kFolderLocks = 850;        // descriptors of folder locks (closed in the child)
inline constexpr int kLogSink = 900;            // a log file: written under any lock
}  // namespace fork_order

enum class AcrossFork { kHeldAcrossFork, kRenewedInChild };

// An entry of the list; the lock types below are its kinds.
class ListedLock {
 public:
  ListedLock(const char* name, int order, AcrossFork how);
  virtual ~ListedLock();
  ListedLock(const ListedLock&) = delete;
  ListedLock& operator=(const ListedLock&) = delete;

  const char* name() const { return name_; }
  int order() const { return order_; }
  AcrossFork how() const { return how_; }

 protected:
  friend struct ForkList;
  friend std::vector<std::string> ListedLockNames();
  virtual void TakeForFork() = 0;
  virtual void ReleaseAfterFork() = 0;
  // In the child: free and new, whoever held it.
  virtual void RenewInChild() = 0;

 private:
  const char* name_;
  int order_;
  AcrossFork how_;
  ListedLock* next_ = nullptr;
};

// std::mutex, listed.
class ListedMutex final : public ListedLock {
 public:
  ListedMutex(const char* name, int order, AcrossFork how = AcrossFork::kHeldAcrossFork)
      : ListedLock(name, order, how) {}
  void lock() { m_.lock(); }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }

 private:
  void TakeForFork() override { m_.lock(); }
  void ReleaseAfterFork() override { m_.unlock(); }
  void RenewInChild() override;
  std::mutex m_;
};

// std::recursive_mutex, listed.
class ListedRecursiveMutex final : public ListedLock {
 public:
  ListedRecursiveMutex(const char* name, int order, AcrossFork how = AcrossFork::kHeldAcrossFork)
      : ListedLock(name, order, how) {}
  void lock() { m_.lock(); }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }

 private:
  void TakeForFork() override { m_.lock(); }
  void ReleaseAfterFork() override { m_.unlock(); }
  void RenewInChild() override;
  std::recursive_mutex m_;
};

// A section any number of threads may be inside at once, and none at a
// fork: before the fork the handler waits until every thread has left it
// and keeps new ones out until the fork is over. Entering and leaving are
// one atomic step each while no fork is under way. Not recursive: a thread
// inside never enters again (its second entry would wait for a fork that
// waits for its first); callers count their own nesting.
class ListedForkGate final : public ListedLock {
 public:
  ListedForkGate(const char* name, int order) : ListedLock(name, order, AcrossFork::kHeldAcrossFork) {}
  // The usual case inline, a few instructions; a fork under way out of line.
  void lock_shared() {
    inside_.fetch_add(1, std::memory_order_seq_cst);
    if (forking_.load(std::memory_order_seq_cst) != 0) [[unlikely]]
      EnterAfterFork();
  }
  void unlock_shared() {
    if (inside_.fetch_sub(1, std::memory_order_seq_cst) == 1 && forking_.load(std::memory_order_seq_cst) != 0)
        [[unlikely]]
      LastOutBeforeFork();
  }

 private:
  // A fork is under way: out again, and in once it is over.
  // Neither changes errno: a caller reads the failed call's after leaving.
  [[gnu::noinline, gnu::cold]] void EnterAfterFork() {
    const int saved_errno = errno;
    for (;;) {
      unlock_shared();
      forking_.wait(1, std::memory_order_seq_cst);
      inside_.fetch_add(1, std::memory_order_seq_cst);
      if (forking_.load(std::memory_order_seq_cst) == 0) break;
    }
    errno = saved_errno;
  }
  [[gnu::noinline, gnu::cold]] void LastOutBeforeFork() {
    const int saved_errno = errno;
    inside_.notify_all();
    errno = saved_errno;
  }
  // Only the fork handlers, one fork at a time (they hold the list's lock).
  void TakeForFork() override {
    forking_.store(1, std::memory_order_seq_cst);
    for (uint32_t n = inside_.load(std::memory_order_seq_cst); n != 0; n = inside_.load(std::memory_order_seq_cst))
      inside_.wait(n, std::memory_order_seq_cst);
  }
  void ReleaseAfterFork() override {
    forking_.store(0, std::memory_order_seq_cst);
    forking_.notify_all();
  }
  void RenewInChild() override {
    inside_.store(0, std::memory_order_relaxed);
    forking_.store(0, std::memory_order_relaxed);
  }
  std::atomic<uint32_t> inside_{0};
  std::atomic<uint32_t> forking_{0};
};

// A namespace-scope listed lock that the destructors of other static objects
// may still take at the end (a log flushed at exit): made at start-up and
// never destroyed, so whichever object of the image goes last finds it whole
// and still on the list. Unloading the image drops its fork handlers with it.
template <class Lock>
class Lasting {
 public:
  template <class... Args>
  explicit Lasting(Args&&... args) {
    ::new (static_cast<void*>(storage_)) Lock(std::forward<Args>(args)...);
  }
  Lasting(const Lasting&) = delete;
  Lasting& operator=(const Lasting&) = delete;
  Lock& get() { return *std::launder(reinterpret_cast<Lock*>(storage_)); }
  Lock* operator->() { return &get(); }

 private:
  alignas(Lock) unsigned char storage_[sizeof(Lock)];
};

// Runs in the child after every lock was renewed, in the order added (at
// most a few per image: what a child drops of its parent's state). Must not
// block. May be called under any listed lock: it takes none.
void AddForkChildAction(void (*action)());

// The listed locks of this image in fork order: "order name" each, with
// " (renewed)" for one not held across a fork.
std::vector<std::string> ListedLockNames();

}  // namespace vq::platform

#endif  // PLATFORM_FORK_LOCKS_H
