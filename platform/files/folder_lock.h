// SPDX-License-Identifier: Apache-2.0
// folder_lock.h - the lock every program takes on a file's folder before it
// reads the file to change it: a lock on the folder outlives each rename of
// the file over itself, which a lock on the file would not. Readers that
// only look take it shared, so they never wait for each other.
#ifndef PLATFORM_FOLDER_LOCK_H
#define PLATFORM_FOLDER_LOCK_H

#include <string>

namespace vq::platform {

class FolderLock {
 public:
  FolderLock() = default;
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Locks the folder holding the file a write to `file_path` replaces (a
  // link the writer follows is followed here too), waiting for a holder of
  // the other kind. 0, or the errno of the open or the lock.
  int Lock(const std::string& file_path, bool exclusive);
  void Unlock();

 private:
  int fd_ = -1;
};

// The folder part of a path ("." for a bare name).
std::string FolderOf(const std::string& path);

}  // namespace vq::platform

#endif  // PLATFORM_FOLDER_LOCK_H
