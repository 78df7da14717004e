// SPDX-License-Identifier: Apache-2.0
#include "files/guarded_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "files/folder_lock.h"
#include "files/unique_fd.h"

namespace vq::platform {
namespace {

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

bool TrustedOwner(uid_t uid, GuardedOwners owners) {
  return uid == ::geteuid() || (owners == GuardedOwners::kUserOrRoot && uid == 0);
}

std::string OwnersText(GuardedOwners owners) {
  return owners == GuardedOwners::kUser ? "the user" : "the user or root";
}

// A sentence may start with the role's name.
std::string Cap(const std::string& what) {
  std::string text = what;
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

int Refuse(int err, std::string* why, std::string words) {
  *why = std::move(words);
  return err;
}

// The path as the system resolves it, each name looked at in turn: every
// link met on the way, the file's own or a folder's, whether named by the
// path or by another link, is followed only when it is the user's or
// root's. Another user's link anywhere would let that user name another
// file (a system bundle of public authorities for a pinned CA file) at
// will. `target` is the path with no link left.
int FollowTrustedLinks(const std::string& path, const std::string& what, std::string* target, std::string* why) {
  std::string done = "/";
  if (path.empty() || path[0] != '/') {
    char here[PATH_MAX];
    if (::getcwd(here, sizeof(here)) == nullptr) {
      const int err = errno;
      return Refuse(err, why, "Cannot follow " + what + " " + path + ": " + std::strerror(err));
    }
    done = here;
  }
  std::vector<std::string> rest;  // names still to walk, the next one last
  auto push_names = [&rest](const std::string& text) {
    std::vector<std::string> names;
    size_t at = 0;
    while (at <= text.size()) {
      const size_t slash = std::min(text.find('/', at), text.size());
      if (slash > at) names.push_back(text.substr(at, slash - at));
      at = slash + 1;
    }
    rest.insert(rest.end(), names.rbegin(), names.rend());
  };
  push_names(path);
  int links = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.back());
    rest.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      done = FolderOf(done);
      continue;
    }
    const std::string next = (done == "/" ? "" : done) + "/" + name;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      const int err = errno;
      return Refuse(err, why, (next == path ? "Cannot open " : "Cannot follow ") + what + " " + path + ": " +
                                  std::strerror(err));
    }
    if (!S_ISLNK(st.st_mode)) {
      if (!rest.empty() && !S_ISDIR(st.st_mode))
        return Refuse(ENOTDIR, why, "Cannot open " + what + " " + path + ": " + std::strerror(ENOTDIR));
      done = next;
      continue;
    }
    if (!TrustedOwner(st.st_uid, GuardedOwners::kUserOrRoot)) {
      return Refuse(EPERM, why,
                    Cap(what) + " " + path + (next == path ? "" : " goes through " + next + ", which") +
                        " is a link of user id " + std::to_string(st.st_uid) + ", not of the user or root; refusing it.");
    }
    if (++links > 40) return Refuse(ELOOP, why, "Cannot follow " + what + " " + path + ": " + std::strerror(ELOOP));
    char text[PATH_MAX];
    const ssize_t n = ::readlink(next.c_str(), text, sizeof(text));
    if (n < 0 || static_cast<size_t>(n) >= sizeof(text)) {
      const int err = n < 0 ? errno : ENAMETOOLONG;
      return Refuse(err, why, "Cannot follow " + what + " " + path + ": " + std::strerror(err));
    }
    const std::string to(text, static_cast<size_t>(n));
    if (!to.empty() && to[0] == '/') done = "/";
    push_names(to);
  }
  *target = done;
  return 0;
}

}  // namespace

std::string GuardedFileFault(const struct stat& st, GuardedOwners owners, const std::string& what,
                             const std::string& path) {
  if (!S_ISREG(st.st_mode)) return Cap(what) + " " + path + " is not a plain file; refusing it.";
  if (!TrustedOwner(st.st_uid, owners)) {
    return Cap(what) + " " + path + " belongs to user id " + std::to_string(st.st_uid) + ", not to " + OwnersText(owners) +
           "; refusing it.";
  }
  if ((st.st_mode & 022) != 0) {
    return Cap(what) + " " + path + " may be written by its group or by others (mode " + ModeText(st.st_mode) +
           "; chmod go-w makes it the user's alone); refusing it.";
  }
  return std::string();
}

std::string GuardedFolderFault(const struct stat& st, const std::string& what, const std::string& folder) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return "The folder " + folder + " of " + what + " belongs to user id " + std::to_string(st.st_uid) +
           ", not to the user or root; refusing the file.";
  }
  if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return "The folder " + folder + " of " + what + " may be written by others (mode " + ModeText(st.st_mode) +
           "); refusing the file.";
  }
  return std::string();
}

int ReadGuardedFile(const std::string& path, size_t max_bytes, GuardedOwners owners, const std::string& what,
                    std::string* out, std::string* why) {
  out->clear();
  why->clear();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    return Refuse(err, why, "Cannot open " + what + " " + path + ": " + std::strerror(err));
  }
  std::string target;
  if (const int err = FollowTrustedLinks(path, what, &target, why); err != 0) return err;
  // Whoever may write a folder on the way may swap the link or the file.
  for (const std::string& folder : {FolderOf(path), FolderOf(target)}) {
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0) {
      const int err = errno;
      return Refuse(err, why, "Cannot inspect the folder " + folder + " of " + what + ": " + std::strerror(err));
    }
    if (std::string fault = GuardedFolderFault(dir, what, folder); !fault.empty())
      return Refuse(EPERM, why, std::move(fault));
    if (target == path) break;
  }
  // Non-blocking, so a FIFO put in the file's place cannot stall the open;
  // the checks are made on what was opened.
  int opened;
  do {
    opened = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) {
    const int sys = errno;
    return Refuse(sys == ENXIO ? EINVAL : sys, why, "Cannot open " + what + " " + path + ": " + std::strerror(sys));
  }
  Fd file(opened);
  if (::fstat(file.get(), &st) != 0) {
    const int err = errno;
    return Refuse(err, why, "Cannot inspect " + what + " " + path + ": " + std::strerror(err));
  }
  if (std::string fault = GuardedFileFault(st, owners, what, path); !fault.empty())
    return Refuse(S_ISREG(st.st_mode) ? EPERM : S_ISDIR(st.st_mode) ? EISDIR : EINVAL, why, std::move(fault));
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > max_bytes)
    return Refuse(EFBIG, why, Cap(what) + " " + path + " is too large; refusing it.");
  // One read of the told size, then reads until the end of the file, which
  // may have grown: never past max_bytes + 1.
  out->resize(static_cast<size_t>(st.st_size) + 1);
  size_t have = 0;
  for (;;) {
    if (have == out->size()) {
      if (have > max_bytes) break;
      out->resize(std::min(out->size() * 2, max_bytes + 1));
    }
    const ssize_t n = ::read(file.get(), out->data() + have, out->size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno == EAGAIN ? EIO : errno;
      out->clear();
      return Refuse(err, why, "Cannot read " + what + " " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > max_bytes) {
    out->clear();
    return Refuse(EFBIG, why, Cap(what) + " " + path + " is too large; refusing it.");
  }
  out->resize(have);
  return 0;
}

}  // namespace vq::platform
