// SPDX-License-Identifier: Apache-2.0
// instance_lock.h - the lock one program holds for its whole life so that
// a second start of it for the same user can tell that it runs: a lock on
// the file, which the kernel lets go when the process ends however it
// ends (killed included). A file left behind by a run that died, or one
// holding the number of a process that now is another program, holds
// nothing.
#ifndef PLATFORM_FILES_INSTANCE_LOCK_H
#define PLATFORM_FILES_INSTANCE_LOCK_H

#include <string>

namespace vq::platform {

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Opens `path` (made 0600 when missing; read-only when it is there but
  // cannot be written; a link or anything but a regular file of the
  // effective user refused) and locks it without waiting.
  // 0 when held; EWOULDBLOCK when another process holds it; else the errno
  // of what failed (EPERM: the file is another user's).
  int Take(const std::string& path);
  void Release();

 private:
  int fd_ = -1;
};

}  // namespace vq::platform

#endif  // PLATFORM_FILES_INSTANCE_LOCK_H
