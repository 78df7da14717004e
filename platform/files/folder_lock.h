// SPDX-License-Identifier: Apache-2.0
// folder_lock.h - the lock every program takes on a file's folder before it
// reads the file to change it: a lock on the folder outlives each rename of
// the file over itself, which a lock on the file would not. Readers that
// only look take it shared, so they never wait for each other.
//
// Every file lock of the tree is taken through this class: a lock belongs
// to the open folder, which a forked child shares, and the child closes the
// copies this class opened (platform/fork_locks.h), so a child that lives on
// never keeps a folder locked against every other process of the user.
#ifndef PLATFORM_FOLDER_LOCK_H
#define PLATFORM_FOLDER_LOCK_H

#include <cstdint>
#include <string>

namespace vq::platform {

// The longest any caller waits for another process's file work on a folder
// it locks (the credential store, the environment file, the known HSMs, the
// profile files, the consoles' settings and lists): file work takes
// milliseconds, so this is reached only when the holder does not let go.
inline constexpr int64_t kFolderLockWaitMs = 5000;

class FolderLock {
 public:
  FolderLock() = default;
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Locks the folder holding the file a write to `file_path` replaces (a
  // link the writer follows is followed here too), waiting for a holder of
  // the other kind. 0, or the errno of the open or the lock.
  //
  // wait_ms bounds the wait for the holder (ETIMEDOUT when it ran out).
  // A holder does file work only, but a holder that is stopped (SIGSTOP, a
  // debugger) or a program of the user that is not ours holds the folder
  // for as long as it likes, so every caller gives a bound
  // (kFolderLockWaitMs unless it has its own) and says, on ETIMEDOUT, that
  // another program holds the file. A negative wait_ms means no bound:
  // scripts/check-waits refuses it outside the lines it allows.
  int Lock(const std::string& file_path, bool exclusive, int64_t wait_ms);

  // The same in two steps, for a caller that looks at the folder itself
  // before it waits on it (its owner, its mode, whether it is still the one
  // at its path): Open opens `folder` (read-only, folder only,
  // close-on-exec, with `open_flags` added: O_NOFOLLOW, O_NONBLOCK, never
  // a flag that writes or creates) and Take locks it, or changes
  // the kind of the lock held (not in one step: the lock is let go first).
  // 0, or the errno of the open or the lock.
  int Open(const std::string& folder, int open_flags = 0);
  int Take(bool exclusive, int64_t wait_ms);
  // The open folder, for looks at it (fstat, openat); -1 when none. The
  // lock owns it: a caller never closes it.
  int fd() const { return fd_; }

  void Unlock();

 private:
  int fd_ = -1;
};

// One bound for every bounded folder lock this thread waits for while it
// lives: an operation that takes several locks in turn (a page that reads
// the credential store for three logins) gives up once, at its bound, not
// once per lock. A wait given a shorter bound keeps it. Nested ones take
// the sooner end.
class FolderLockBound {
 public:
  explicit FolderLockBound(int64_t wait_ms);
  ~FolderLockBound();
  FolderLockBound(const FolderLockBound&) = delete;
  FolderLockBound& operator=(const FolderLockBound&) = delete;
  // `wait_ms` (0 or more) cut to what the thread's bound leaves; a negative
  // one (no bound) and a thread without a bound keep theirs.
  static int64_t Within(int64_t wait_ms);

 private:
  FolderLockBound* outer_;
  int64_t end_ms_;  // on the monotonic clock
};

// The words for a lock that ran out of its bound: "Another program holds
// the lock on the folder of <file>; gave up after 5 s.", the same in every
// caller so that a person knows it from one to the next.
std::string HeldFolderText(const std::string& file_path, int64_t waited_ms = kFolderLockWaitMs);

// The folder part of a path ("." for a bare name).
std::string FolderOf(const std::string& path);

}  // namespace vq::platform

#endif  // PLATFORM_FOLDER_LOCK_H
