// SPDX-License-Identifier: Apache-2.0
#include "files/instance_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace vq::platform {
namespace {

// The held descriptor, for the fork handler: a child forked to run
// something else closes its copy, so that a child that outlives the
// program never keeps the next start out. The lock stays with the parent's
// own descriptor.
std::atomic<int> g_held_fd{-1};

void CloseInChild() {
  const int fd = g_held_fd.load();
  if (fd >= 0) ::close(fd);
  g_held_fd = -1;
}

}  // namespace

InstanceLock::~InstanceLock() { Release(); }

int InstanceLock::Take(const std::string& path) {
  Release();
  static const bool registered = ::pthread_atfork(nullptr, nullptr, CloseInChild) == 0;
  if (!registered) return ENOMEM;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EROFS || errno == EACCES)) {
    // A lock needs no write: a file that is there but may not be written
    // (a read-only mount, a file without write permission) is locked
    // through a read-only descriptor. Without the file, the first cause stands.
    // Non-blocking: a FIFO opened for reading alone would wait for a writer
    // (it is refused below as no regular file).
    const int cause = errno;
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? cause : errno;
  }
  if (fd < 0) return errno;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) err = errno;
  else if (!S_ISREG(st.st_mode)) err = EINVAL;
  else if (st.st_uid != ::geteuid()) err = EPERM;
  else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) err = errno == EAGAIN ? EWOULDBLOCK : errno;
  if (err != 0) {
    ::close(fd);
    return err;
  }
  fd_ = fd;
  g_held_fd = fd;
  return 0;
}

void InstanceLock::Release() {
  if (fd_ < 0) return;
  g_held_fd = -1;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace vq::platform
