// SPDX-License-Identifier: Apache-2.0
#include "files/folder_lock.h"

#include "files/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace vq::platform {

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

FolderLock::~FolderLock() { Unlock(); }

int FolderLock::Lock(const std::string& file_path, bool exclusive) {
  Unlock();
  // The folder of the file the writer replaces, not of the name given: two
  // programs that reach one file through a link and by its own name must
  // meet on one lock.
  const std::string folder = FolderOf(FileReplacedBy(file_path));
  int fd;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  int rc;
  do {
    rc = ::flock(fd, exclusive ? LOCK_EX : LOCK_SH);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  fd_ = fd;
  return 0;
}

void FolderLock::Unlock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
  fd_ = -1;
}

}  // namespace vq::platform
