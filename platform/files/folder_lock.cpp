// SPDX-License-Identifier: Apache-2.0
#include "files/folder_lock.h"

#include "files/atomic_file.h"
#include "fork_locks.h"
#include "waits/bounded_wait.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace vq::platform {

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string HeldFolderText(const std::string& file_path, int64_t waited_ms) {
  return "Another program holds the lock on the folder of " + file_path + "; gave up after " +
         std::to_string((waited_ms + 999) / 1000) + " s.";
}

namespace {

// A flock belongs to the open file, which a forked child shares through its
// copy of the descriptor: a child that kept the copy would hold the folder
// locked for as long as it lives, against every process of the user and
// against its own next lock of that folder. So every descriptor a folder
// lock opens is noted here from its open to its close, and the child closes
// its copies; the parent's lock then ends when the parent lets it go.
struct OpenFolderLocks {
  static constexpr int kMax = 64;
  ListedMutex mutex{"open folder locks", fork_order::kFolderLocks};
  int fds[kMax];
  int count = 0;

  OpenFolderLocks() { AddForkChildAction(CloseInChild); }
  // In the child, after the list's locks were renewed: its one thread.
  static void CloseInChild();
};

OpenFolderLocks g_open;

void OpenFolderLocks::CloseInChild() {
  for (int i = 0; i < g_open.count; ++i) ::close(g_open.fds[i]);
  g_open.count = 0;
}

// The descriptor opened under the note, so that no fork falls between them.
int OpenNoted(const std::string& folder, int open_flags) {
  std::lock_guard<ListedMutex> hold(g_open.mutex);
  if (g_open.count == OpenFolderLocks::kMax) return -EMFILE;
  int fd;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | open_flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -errno;
  g_open.fds[g_open.count++] = fd;
  return fd;
}

void CloseNoted(int fd) {
  std::lock_guard<ListedMutex> hold(g_open.mutex);
  for (int i = 0; i < g_open.count; ++i) {
    if (g_open.fds[i] != fd) continue;
    g_open.fds[i] = g_open.fds[--g_open.count];
    break;
  }
  ::close(fd);  // closing the last descriptor releases the lock
}

}  // namespace

FolderLock::~FolderLock() { Unlock(); }

int FolderLock::Lock(const std::string& file_path, bool exclusive, int64_t wait_ms) {
  // The folder of the file the writer replaces, not of the name given: two
  // programs that reach one file through a link and by its own name must
  // meet on one lock.
  const int err = Open(FolderOf(FileReplacedBy(file_path)));
  return err != 0 ? err : Take(exclusive, wait_ms);
}

int FolderLock::Open(const std::string& folder, int open_flags) {
  Unlock();
  const int fd = OpenNoted(folder, open_flags);
  if (fd < 0) return -fd;
  fd_ = fd;
  return 0;
}

namespace {

thread_local FolderLockBound* g_innermost_bound = nullptr;

int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

FolderLockBound::FolderLockBound(int64_t wait_ms) : outer_(g_innermost_bound), end_ms_(MonotonicMs() + wait_ms) {
  if (outer_ != nullptr) end_ms_ = std::min(end_ms_, outer_->end_ms_);
  g_innermost_bound = this;
}

FolderLockBound::~FolderLockBound() { g_innermost_bound = outer_; }

int64_t FolderLockBound::Within(int64_t wait_ms) {
  if (wait_ms < 0 || g_innermost_bound == nullptr) return wait_ms;
  return std::min(wait_ms, std::max<int64_t>(0, g_innermost_bound->end_ms_ - MonotonicMs()));
}

int FolderLock::Take(bool exclusive, int64_t wait_ms) {
  if (fd_ < 0) return EBADF;
  wait_ms = FolderLockBound::Within(wait_ms);
  const int kind = exclusive ? LOCK_EX : LOCK_SH;
  int rc;
  if (wait_ms < 0) {
    do {
      rc = ::flock(fd_, kind);
    } while (rc != 0 && errno == EINTR);
  } else {
    // A bounded wait: flock itself has no time-out, so the lock is tried
    // without waiting and tried again after a short pause, until the bound
    // (counted on a clock that runs on while this process is stopped, so a
    // late wake-up ends the wait rather than stretching it).
    constexpr int64_t kLookMs = 5;
    const Deadline give_up = Deadline::InMs(wait_ms);
    for (;;) {
      rc = ::flock(fd_, kind | LOCK_NB);
      if (rc == 0 || (errno != EWOULDBLOCK && errno != EINTR)) break;
      const int left = give_up.RemainingMs();
      if (left == 0) {
        errno = ETIMEDOUT;
        break;
      }
      SleepForMs(std::min<int64_t>(kLookMs, left));
    }
  }
  if (rc != 0) {
    const int err = errno;
    Unlock();
    return err;
  }
  return 0;
}

void FolderLock::Unlock() {
  if (fd_ >= 0) CloseNoted(fd_);
  fd_ = -1;
}

}  // namespace vq::platform
