// SPDX-License-Identifier: Apache-2.0
// Whether a thread of this process waits for a folder's lock. The folder
// lock's wait has a bound, so it never blocks in flock (which /proc/locks
// would show as a request not given): it opens the folder and looks again
// and again until the lock is free or the bound ran out. A test that holds
// the lock itself sees the waiter as a second open descriptor of the folder.
#pragma once

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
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

}  // namespace vq_test
