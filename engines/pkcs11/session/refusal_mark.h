// SPDX-License-Identifier: Apache-2.0
// refusal_mark.h - the refusals of a user's remembered password shared by
// every process of that user on this machine, so that several processes
// (a service's workers) that meet a changed password cost one refused login
// between them, not one each.
//
// A count per HSM user, in a file of the user's runtime folder: how often a
// remembered password of that user was refused. A process notes the count
// when the HSM accepts its password; when the count has grown since, another
// process had this version of the password refused, and it is not presented
// again. The file holds that number only: no password, no digest of one.
#ifndef VORAXP11_SESSION_REFUSAL_MARK_H
#define VORAXP11_SESSION_REFUSAL_MARK_H

#include <cstdint>
#include <string>

#include "files/folder_lock.h"

namespace vp11 {

// Holds the lock of the user's marks for its lifetime: one presentation
// of a remembered password at a time among the user's processes.
class SharedRefusals {
 public:
  // user and address name the HSM user the mark belongs to.
  SharedRefusals(const std::string& user, const std::string& address);
  SharedRefusals(const SharedRefusals&) = delete;
  SharedRefusals& operator=(const SharedRefusals&) = delete;

  // False when the runtime folder cannot hold the mark (missing, not the
  // user's own with mode 0700): the module then counts refusals per
  // process only.
  bool usable() const { return usable_; }
  // The count of refusals so far (0 when none was ever recorded).
  uint64_t Count() const { return count_; }
  // Records one more refusal; false when it could not be written.
  bool AddRefusal();

 private:
  bool usable_ = false;
  uint64_t count_ = 0;
  std::string path_;
  vq::platform::FolderLock lock_;
};

// Where the marks live: <runtime folder>/velkor.
std::string RefusalMarkFolder();

}  // namespace vp11

#endif  // VORAXP11_SESSION_REFUSAL_MARK_H
