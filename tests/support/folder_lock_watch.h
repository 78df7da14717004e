// SPDX-License-Identifier: Apache-2.0
// Whether a thread of this process waits for a folder's lock. The folder
// lock's wait has a bound, so it never blocks in flock (which /proc/locks
// would show as a request not given): it opens the folder and looks again
// and again until the lock is free or the bound ran out. A test that holds
// the lock itself sees the waiter as a second open descriptor of the folder.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace vq_test {

// This process's open descriptors of `folder` (the same folder, however
// the path spells it).
inline int DescriptorsOnFolder(const std::string& folder) {
  char real[PATH_MAX] = {};
  if (::realpath(folder.c_str(), real) == nullptr) return 0;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return 0;
  int count = 0;
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    char target[PATH_MAX] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == real) ++count;
  }
  ::closedir(fds);
  return count;
}

// While this process holds the folder's lock through one descriptor: a
// second one is another thread's lock asked for and not given.
inline bool FolderLockAwaited(const std::string& folder) { return DescriptorsOnFolder(folder) >= 2; }

// Another process that takes a folder's lock and does not let it go (a
// process stopped in its file work, a program of the user that is not
// ours): a child that locks the folder and pauses until it is ended.
class PausedHolder {
 public:
  PausedHolder() = default;
  PausedHolder(const PausedHolder&) = delete;
  PausedHolder& operator=(const PausedHolder&) = delete;
  ~PausedHolder() { End(); }
  // Whether the child holds the folder (`kind`: LOCK_EX or LOCK_SH).
  bool Hold(const std::string& folder, int kind = LOCK_EX) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
      const char said = fd >= 0 && ::flock(fd, kind) == 0 ? 'h' : 'f';
      [[maybe_unused]] ssize_t n = ::write(ready[1], &said, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    const bool held = pid_ > 0 && ::read(ready[0], &byte, 1) == 1 && byte == 'h';
    ::close(ready[0]);
    return held;
  }
  // Ends the holder, which lets a caller that waits without a bound go on.
  void End() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace vq_test
