// SPDX-License-Identifier: Apache-2.0
#include "stores/credential_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "files/app_folders.h"
#include "files/atomic_file.h"
#include "files/folder_lock.h"
#include "files/unique_fd.h"
#include "win_types.h"

namespace vq::platform {
namespace {

constexpr const char* kFolderName = "velkor";
constexpr const char* kFileName = "credentials";
// Form 1 (still read): the first line, then "target user secret" per entry.
// Form 2 (written): each entry also carries a CRC-32 of the rest of its
// line, and the line "end <count>" closes the file, so a store cut short or
// damaged anywhere is refused whole instead of read in part.
constexpr std::string_view kMagicV1 = "velkor-credentials 1";
constexpr std::string_view kMagicV2 = "velkor-credentials 2";
constexpr std::string_view kEndPrefix = "end ";
// Far above what the per-entry limits allow for a sane number of entries; a
// larger file is not ours.
constexpr off_t kMaxFileSize = 64 * 1024 * 1024;

struct Entry {
  std::string target;
  std::string user;
  SecretBytes secret;
};

CredStatus Fail(CredStatus status, std::string* error, const std::string& message) {
  if (error) *error = message;
  return status;
}

std::string ErrnoText(int err) { return std::string(std::strerror(err)); }


std::string StoreFolder() {
  std::string base = RoamingAppDataPath();
  return base.empty() ? base : base + "/" + kFolderName;
}

// A store folder or file is private when it is ours and nobody else may
// read, write or enter it.
bool IsPrivate(const struct stat& st) {
  return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

std::string ModeText(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof(buf), "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// A user as the person knows it: the account's name and its number, or
// the number alone for an account the system does not list.
std::string OwnerText(uid_t uid) {
  const std::string number = "uid " + std::to_string(static_cast<unsigned long>(uid));
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr || found->pw_name[0] == '\0')
    return number;
  return std::string(found->pw_name) + " (" + number + ")";
}

// Why a folder or file of the store is refused for its owner or mode: with
// another owner, both owners are named, as the mode alone would not tell.
std::string NotPrivateText(const std::string& what, const std::string& path, const struct stat& st,
                           const char* wanted_mode) {
  if (st.st_uid != geteuid())
    return what + path + " is owned by " + OwnerText(st.st_uid) + " with mode " + ModeText(st.st_mode) +
           "; it must be owned by " + OwnerText(geteuid()) + " with mode " + wanted_mode + "; refusing to use it.";
  return what + path + " must be owned by the user with mode " + wanted_mode + " (has " + ModeText(st.st_mode) +
         "); refusing to use it.";
}

// Where the user's own links (or root's) at `folder` lead, each link of
// the chain held to that rule; `folder` itself when it is no link, or a
// link another user owns, or one that cannot be followed (the open then
// refuses it as no plain folder).
std::string FolderThroughOwnLinks(const std::string& folder) {
  std::string hop = folder;
  for (int hops = 0; hops < 8; ++hops) {
    struct stat st;
    if (::lstat(hop.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return hop;
    if (st.st_uid != geteuid() && st.st_uid != 0) return folder;
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = ::readlink(hop.c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return folder;
    const std::string next(buf.data(), static_cast<size_t>(n));
    if (next[0] == '/') {
      hop = next;
    } else {
      const size_t slash = hop.rfind('/');
      hop = slash == std::string::npos ? next : hop.substr(0, slash + 1) + next;
    }
  }
  return folder;
}

// Opens the store folder and locks it (shared, or alone with `exclusive`);
// with `create`, makes it (and the configuration folder above it) with mode
// 0700 first. The lock is the folder lock every file lock goes through, so a
// forked child never keeps it (files/folder_lock.h). A change made without
// the lock could build on a store another program is replacing, and lose
// its entry.
CredStatus OpenFolder(bool create, bool exclusive, FolderLock* dir, std::string* error) {
  std::string folder = StoreFolder();
  if (folder.empty()) return Fail(CredStatus::kIoError, error, "No configuration folder for the current user.");
  if (create) {
    std::string base = RoamingAppDataPath();
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
      return Fail(CredStatus::kIoError, error, "Cannot create folder " + base + ": " + ErrnoText(errno));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return Fail(CredStatus::kIoError, error, "Cannot create folder " + folder + ": " + ErrnoText(errno));
  }
  // A folder link of the user's (or root's), as a dotfile manager makes
  // one, is followed as the shared writer follows a file link: to the
  // folder it names, which is then held to the same rules as the folder
  // itself. Any other link is refused below, unopened.
  folder = FolderThroughOwnLinks(folder);
  const int err = dir->Open(folder, O_NOFOLLOW | O_NONBLOCK);
  struct stat seen;
  if (err == EACCES && ::lstat(folder.c_str(), &seen) == 0 && S_ISDIR(seen.st_mode) && !IsPrivate(seen))
    return Fail(CredStatus::kUnsafeStore, error,
                NotPrivateText("Credential store folder ", folder, seen, "0700"));
  if (err != 0) {
    if (err == ENOENT && !create) return CredStatus::kNotFound;
    if (err == ELOOP || err == ENOTDIR)
      return Fail(CredStatus::kUnsafeStore, error, "Credential store folder " + folder + " is not a plain folder.");
    return Fail(CredStatus::kIoError, error, "Cannot open folder " + folder + ": " + ErrnoText(err));
  }
  struct stat st;
  if (::fstat(dir->fd(), &st) != 0)
    return Fail(CredStatus::kIoError, error, "Cannot inspect folder " + folder + ": " + ErrnoText(errno));
  if (!IsPrivate(st))
    return Fail(CredStatus::kUnsafeStore, error,
                NotPrivateText("Credential store folder ", folder, st, "0700"));
  // Another process's store work takes milliseconds; a holder that keeps
  // the folder longer is stopped or is not ours, and the store is refused
  // with words rather than waited for without end.
  if (const int lock_err = dir->Take(exclusive, kFolderLockWaitMs); lock_err == ETIMEDOUT)
    return Fail(CredStatus::kIoError, error, HeldFolderText(folder + "/" + kFileName));
  else if (lock_err != 0)
    return Fail(CredStatus::kIoError, error, "Cannot lock the credential store's folder: " + ErrnoText(lock_err));
  return CredStatus::kOk;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <typename Out>
bool HexDecode(std::string_view text, Out* out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  out->reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>((hi << 4) | lo));
  }
  return true;
}

void HexAppend(SecretBytes* out, const char* data, size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < len; ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    out->push_back(kDigits[b >> 4]);
    out->push_back(kDigits[b & 0xF]);
  }
}

uint32_t Crc32(std::string_view data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (char c : data) {
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string Crc32Hex(std::string_view data) {
  char buf[9];
  std::snprintf(buf, sizeof(buf), "%08x", Crc32(data));
  return buf;
}

// Reads and parses the store file. A missing file is an empty store. With
// `only`, every entry is still checked (a store damaged anywhere is refused
// whole) but only the entry of that target is decoded and kept.
CredStatus LoadEntries(int dir_fd, std::vector<Entry>* entries, std::string* error,
                       const std::string* only = nullptr) {
  entries->clear();
  // The type is checked before the file is opened: opening a FIFO (or a
  // device) for reading could wait for ever. O_NONBLOCK covers a swap
  // between the check and the open; the fstat below checks again.
  struct stat before;
  if (::fstatat(dir_fd, kFileName, &before, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    if (err == ENOENT) return CredStatus::kOk;
    return Fail(CredStatus::kIoError, error, "Cannot inspect " + CredentialStorePath() + ": " + ErrnoText(err));
  }
  if (S_ISLNK(before.st_mode))
    return Fail(CredStatus::kUnsafeStore, error,
                "Credential store " + CredentialStorePath() + " is a link; refusing it.");
  if (!S_ISREG(before.st_mode))
    return Fail(CredStatus::kUnsafeStore, error, "Credential store " + CredentialStorePath() + " is not a plain file.");
  // Another owner's file (or one its owner cannot read) would fail the
  // open below with a bare "Permission denied": it is refused for what it is.
  if (!IsPrivate(before) || (before.st_mode & 0400) == 0)
    return Fail(CredStatus::kUnsafeStore, error,
                NotPrivateText("Credential store ", CredentialStorePath(), before, "0600"));
  int fd;
  do {
    fd = ::openat(dir_fd, kFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return CredStatus::kOk;
    if (err == ELOOP)
      return Fail(CredStatus::kUnsafeStore, error, "Credential store " + CredentialStorePath() + " is a link; refusing it.");
    return Fail(CredStatus::kIoError, error, "Cannot open " + CredentialStorePath() + ": " + ErrnoText(err));
  }
  Fd file(fd);
  struct stat st;
  if (::fstat(file.get(), &st) != 0)
    return Fail(CredStatus::kIoError, error, "Cannot inspect " + CredentialStorePath() + ": " + ErrnoText(errno));
  if (!S_ISREG(st.st_mode))
    return Fail(CredStatus::kUnsafeStore, error, "Credential store " + CredentialStorePath() + " is not a plain file.");
  if (!IsPrivate(st))
    return Fail(CredStatus::kUnsafeStore, error,
                NotPrivateText("Credential store ", CredentialStorePath(), st, "0600"));
  if (st.st_size > kMaxFileSize)
    return Fail(CredStatus::kCorruptStore, error, "Credential store " + CredentialStorePath() + " is too large.");

  SecretBytes content;
  content.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::read(file.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(CredStatus::kIoError, error, "Cannot read " + CredentialStorePath() + ": " + ErrnoText(errno));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  content.resize(done);
  if (content.empty()) return CredStatus::kOk;

  std::string_view text(content.data(), content.size());
  auto corrupt = [&](const std::string& why) {
    entries->clear();
    return Fail(CredStatus::kCorruptStore, error,
                "Credential store " + CredentialStorePath() + " is damaged (" + why + "); it is not used.");
  };
  // Every line the writers make ends with a line break: a last line without
  // one was cut.
  if (text.back() != '\n') return corrupt("cut short");
  int version = 0;
  bool ended = false;
  size_t pos = 0;
  size_t count = 0;
  // The targets seen, for the one check each new entry needs.
  std::unordered_set<std::string> targets;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (version == 0) {
      if (line == kMagicV1) version = 1;
      else if (line == kMagicV2) version = 2;
      else return corrupt("not in the expected format");
      continue;
    }
    if (ended) return corrupt("data after its end");
    if (version == 2 && line.substr(0, kEndPrefix.size()) == kEndPrefix) {
      if (line.substr(kEndPrefix.size()) != std::to_string(count)) return corrupt("entries missing");
      ended = true;
      continue;
    }
    if (line.empty() && version == 1) continue;
    if (version == 2) {
      // "<fields> <crc>": the checksum covers everything before its blank.
      const size_t last = line.rfind(' ');
      if (last == std::string_view::npos || line.substr(last + 1) != Crc32Hex(line.substr(0, last)))
        return corrupt("entry " + std::to_string(count + 1) + " fails its checksum");
      line = line.substr(0, last);
    }
    size_t s1 = line.find(' ');
    size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
    if (s2 == std::string_view::npos || line.find(' ', s2 + 1) != std::string_view::npos)
      return corrupt("entry " + std::to_string(count + 1) + " is malformed");
    ++count;
    Entry e;
    if (!HexDecode(line.substr(0, s1), &e.target) || e.target.empty())
      return corrupt("entry " + std::to_string(count) + " is malformed");
    // Two entries for one target leave no answer that reading and writing
    // would agree on.
    if (!targets.insert(e.target).second) return corrupt("two entries for one target");
    const bool keep = only == nullptr || *only == e.target;
    if (keep) {
      if (!HexDecode(line.substr(s1 + 1, s2 - s1 - 1), &e.user) || !HexDecode(line.substr(s2 + 1), &e.secret))
        return corrupt("entry " + std::to_string(count) + " is malformed");
      entries->push_back(std::move(e));
    } else {
      // Not decoded, but held to the same form.
      for (std::string_view field : {line.substr(s1 + 1, s2 - s1 - 1), line.substr(s2 + 1)}) {
        if (field.size() % 2 != 0) return corrupt("entry " + std::to_string(count) + " is malformed");
        for (char c : field)
          if (HexValue(c) < 0) return corrupt("entry " + std::to_string(count) + " is malformed");
      }
    }
  }
  if (version == 0) return corrupt("not in the expected format");
  if (version == 2 && !ended) return corrupt("cut short");
  return CredStatus::kOk;
}

CredStatus SaveEntries(int dir_fd, const std::vector<Entry>& entries, std::string* error) {
  SecretBytes out;
  out.insert(out.end(), kMagicV2.begin(), kMagicV2.end());
  out.push_back('\n');
  for (const Entry& e : entries) {
    const size_t start = out.size();
    HexAppend(&out, e.target.data(), e.target.size());
    out.push_back(' ');
    HexAppend(&out, e.user.data(), e.user.size());
    out.push_back(' ');
    HexAppend(&out, e.secret.data(), e.secret.size());
    const std::string crc = Crc32Hex(std::string_view(out.data() + start, out.size() - start));
    out.push_back(' ');
    out.insert(out.end(), crc.begin(), crc.end());
    out.push_back('\n');
  }
  const std::string end_line = std::string(kEndPrefix) + std::to_string(entries.size()) + "\n";
  out.insert(out.end(), end_line.begin(), end_line.end());

  // The folder was checked (owner, mode) through dir_fd and is locked; the
  // file goes in by its name there, through the product's one writer.
  const std::string path = CredentialStorePath();
  // A store its owner made read-only (0400) stays so.
  mode_t mode = 0600;
  struct stat was;
  if (::fstatat(dir_fd, kFileName, &was, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISREG(was.st_mode) && (was.st_mode & S_IRUSR) != 0) mode = was.st_mode & 0600;
  } else if (errno != ENOENT) {
    return Fail(CredStatus::kIoError, error, "Cannot inspect the credential store: " + ErrnoText(errno));
  }
  vq::platform::AtomicFileWriter writer;
  int err = writer.Open(path, mode);
  struct stat now;
  if (err != 0 && ::fstatat(dir_fd, kFileName, &now, AT_SYMLINK_NOFOLLOW) == 0)
    return Fail(CredStatus::kIoError, error, "Cannot write the credential store: " + ErrnoText(err));
  if (err != 0) return Fail(CredStatus::kIoError, error, "Cannot create the credential store: " + ErrnoText(err));
  err = writer.Write(out.data(), out.size());
  if (err == 0) err = writer.Commit();
  if (err != 0) return Fail(CredStatus::kIoError, error, "Cannot write the credential store: " + ErrnoText(err));
  return CredStatus::kOk;
}

CredStatus CheckTarget(const std::string& target, std::string* error) {
  if (target.empty()) return Fail(CredStatus::kInvalidArgument, error, "Credential target name is empty.");
  if (target.size() > kCredMaxTargetLen)
    return Fail(CredStatus::kInvalidArgument, error, "Credential target name is too long.");
  return CredStatus::kOk;
}

}  // namespace

void SecureWipe(void* p, size_t n) {
  if (p && n) ::explicit_bzero(p, n);
}

std::string CredentialStorePath() {
  std::string folder = StoreFolder();
  return folder.empty() ? folder : folder + "/" + kFileName;
}

CredStatus CredStoreRead(const std::string& target, StoredCredential* out, std::string* error) {
  CredStatus st = CheckTarget(target, error);
  if (st != CredStatus::kOk) return st;
  if (!out) return Fail(CredStatus::kInvalidArgument, error, "No output for the credential.");
  FolderLock dir;
  st = OpenFolder(false, false, &dir, error);
  if (st != CredStatus::kOk) return st;
  std::vector<Entry> entries;
  st = LoadEntries(dir.fd(), &entries, error, &target);
  if (st != CredStatus::kOk) return st;
  if (entries.empty()) return CredStatus::kNotFound;
  out->user = entries.front().user;
  out->secret = entries.front().secret;
  return CredStatus::kOk;
}

CredStatus CredStoreWrite(const std::string& target, const std::string& user, const char* secret,
                          size_t secret_len, std::string* error) {
  CredStatus st = CheckTarget(target, error);
  if (st != CredStatus::kOk) return st;
  if (user.size() > kCredMaxUserLen) return Fail(CredStatus::kInvalidArgument, error, "Credential user name is too long.");
  if (!secret && secret_len) return Fail(CredStatus::kInvalidArgument, error, "Credential secret is missing.");
  long units = secret_len ? Utf16Length(std::string_view(secret, secret_len)) : 0;
  if (units < 0) return Fail(CredStatus::kInvalidArgument, error, "Credential secret is not valid UTF-8 text.");
  if (static_cast<size_t>(units) > kCredMaxSecretUnits)
    return Fail(CredStatus::kInvalidArgument, error, "Credential secret is too long.");

  FolderLock dir;
  st = OpenFolder(true, true, &dir, error);
  if (st != CredStatus::kOk) return st;
  std::vector<Entry> entries;
  st = LoadEntries(dir.fd(), &entries, error);
  if (st != CredStatus::kOk) return st;
  Entry* slot = nullptr;
  for (Entry& e : entries)
    if (e.target == target) {
      slot = &e;
      break;
    }
  if (!slot) {
    entries.emplace_back();
    slot = &entries.back();
    slot->target = target;
  }
  slot->user = user;
  slot->secret.assign(secret, secret + secret_len);
  return SaveEntries(dir.fd(), entries, error);
}

CredStatus CredStoreDelete(const std::string& target, std::string* error) {
  CredStatus st = CheckTarget(target, error);
  if (st != CredStatus::kOk) return st;
  FolderLock dir;
  st = OpenFolder(false, true, &dir, error);
  if (st != CredStatus::kOk) return st;
  std::vector<Entry> entries;
  st = LoadEntries(dir.fd(), &entries, error);
  if (st != CredStatus::kOk) return st;
  size_t before = entries.size();
  std::erase_if(entries, [&](const Entry& e) { return e.target == target; });
  if (entries.size() == before) return CredStatus::kNotFound;
  return SaveEntries(dir.fd(), entries, error);
}

CredStatus CredStoreRemoveIfEmpty(std::string* error) {
  FolderLock dir;
  CredStatus st = OpenFolder(false, true, &dir, error);
  if (st == CredStatus::kNotFound) return CredStatus::kOk;
  if (st != CredStatus::kOk) return st;
  std::vector<Entry> entries;
  st = LoadEntries(dir.fd(), &entries, error);
  if (st != CredStatus::kOk || !entries.empty()) return st;
  if (const int err = RemoveFile(CredentialStorePath()); err != 0)
    return Fail(CredStatus::kIoError, error, "Cannot remove the empty credential store: " + ErrnoText(err));
  return CredStatus::kOk;
}

const char* CredStatusText(CredStatus status) {
  switch (status) {
    case CredStatus::kOk: return "ok";
    case CredStatus::kNotFound: return "no such credential";
    case CredStatus::kInvalidArgument: return "invalid argument";
    case CredStatus::kUnsafeStore: return "credential store permissions are too wide";
    case CredStatus::kCorruptStore: return "credential store is corrupt";
    case CredStatus::kIoError: return "credential store cannot be accessed";
  }
  return "unknown";
}

}  // namespace vq::platform
