// SPDX-License-Identifier: Apache-2.0
// guarded_file.h - the rule for a file that chooses where logins go or whom
// they trust (the known-HSMs file, a load-balancing list, a ca:/pin: trust
// file): its owner is the user (or root, for a file the system provides),
// nobody else may write it, and it lies in a folder nobody else may write
// (a sticky folder of the user's or root's aside, such as /tmp, where
// others cannot remove or replace the user's files). A file another local
// user may write or plant would send the logins to that user's server, or
// have its certificate taken for the HSM's.
#ifndef PLATFORM_GUARDED_FILE_H
#define PLATFORM_GUARDED_FILE_H

#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace vq::platform {

enum class GuardedOwners {
  kUser,        // the user's own file only (one the library writes)
  kUserOrRoot,  // the user's, or root's
};

// What is wrong with an opened file (its fstat) as a guarded file: not a
// plain file, another owner, writable by its group or others. Empty when
// nothing is. `what` names the file's role ("the known-HSMs file").
std::string GuardedFileFault(const struct stat& st, GuardedOwners owners, const std::string& what,
                             const std::string& path);
// What is wrong with a folder (its stat) holding a guarded file; empty when
// nothing is.
std::string GuardedFolderFault(const struct stat& st, const std::string& what, const std::string& folder);

// Reads a guarded file whole, as ReadWholeFile does (a plain file, never
// waited on, at most max_bytes). A link is followed only when it is the
// user's or root's, and so is every link met on the way (one a link names,
// a folder that is a link); the folders of the path and of the file it
// names are both checked. 0, or an errno value with *why naming the path and
// what is wrong (a missing file: ENOENT).
int ReadGuardedFile(const std::string& path, size_t max_bytes, GuardedOwners owners, const std::string& what,
                    std::string* out, std::string* why);

}  // namespace vq::platform

#endif  // PLATFORM_GUARDED_FILE_H
