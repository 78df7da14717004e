// SPDX-License-Identifier: Apache-2.0
#include "files/known_hsms.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "files/app_folders.h"
#include "files/atomic_file.h"
#include "files/folder_lock.h"
#include "files/guarded_file.h"
#include "files/unique_fd.h"
#include "vq_number.h"

namespace vq::platform {
namespace {

// Room for tens of thousands of HSMs (about 110 bytes a line).
constexpr off_t kMaxFileSize = 16 * 1024 * 1024;
constexpr size_t kDigestLen = 32;
constexpr const char* kWhat = "the known-HSMs file";

KnownHsmResult Unusable(const std::string& message) {
  KnownHsmResult r;
  r.status = KnownHsmStatus::kUnusable;
  r.error = message;
  return r;
}

std::string ErrnoText(int err) { return std::strerror(err); }


int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 32 digest bytes of a fingerprint written with or without colons; false
// for any other text.
// Runs for every line of the file at every full handshake: the bytes are
// gathered on the stack and stored once.
bool ParseFingerprint(std::string_view text, std::string* digest) {
  digest->clear();
  char bytes[kDigestLen];
  size_t n = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (i + 1 >= text.size() || n == kDigestLen) return false;
    const int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[n++] = static_cast<char>((hi << 4) | lo);
    i += 2;
    if (i < text.size() && text[i] == ':') {
      ++i;
      if (i == text.size()) return false;
    }
  }
  if (n != kDigestLen) return false;
  digest->assign(bytes, n);
  return true;
}

// The one form a peer is compared in: the address in lower case (host names
// ignore case) and the port as a plain decimal number, so "Host:04433" and
// "host:4433" are one peer. False for text that is not "address:port" with
// a port of 1 to 65535 and an address without blanks or control characters.
bool CanonicalPeer(std::string_view peer, std::string* out) {
  const size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  int64_t port = 0;
  if (!vq::ParseNumber(peer.substr(colon + 1), 1, 65535, &port)) return false;
  // Built in place: this runs for every line of the file at every full
  // handshake.
  std::string& canonical = *out;
  canonical.assign(peer.data(), colon);
  for (char& c : canonical) {
    // A control character (a line break above all) would take the line
    // apart, and the whole file would then be refused. The blank (0x20)
    // and every control character but DEL sit at or below it.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '#') return false;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  char digits[8];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), port);
  (void)ec;  // five digits at most: the range was checked
  canonical.push_back(':');
  canonical.append(digits, end);
  return true;
}

std::string Dirname(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The path to read and replace: the file itself, or the target of a link
// the user owns. A link owned by anybody else could point the library at a
// file of their choosing, so it is refused.
bool ResolvePath(const std::string& path, std::string* resolved, std::string* error) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      *resolved = path;
      return true;
    }
    *error = "Cannot inspect the known-HSMs file " + path + ": " + ErrnoText(errno);
    return false;
  }
  if (!S_ISLNK(st.st_mode)) {
    *resolved = path;
    return true;
  }
  if (st.st_uid != ::geteuid()) {
    *error = "The known-HSMs file " + path + " is a link owned by another user; refusing it.";
    return false;
  }
  char target[PATH_MAX];
  if (::realpath(path.c_str(), target) == nullptr) {
    *error = "The known-HSMs file " + path + " is a link that cannot be followed: " + ErrnoText(errno);
    return false;
  }
  *resolved = target;
  return true;
}

struct Line {
  std::string digest;
  int number = 0;
};
// The file's peers by their canonical form: one look-up per check, however
// long the file grows.
using PeerIndex = std::unordered_map<std::string, Line>;

// Reads the file; a missing file is empty. `content` keeps the text as it is
// so an addition leaves every other line untouched. `mode` (optional) is the
// mode a rewrite keeps: 0600, narrowed to the file's own (a file its owner
// made read-only stays so).
bool LoadFile(const std::string& path, std::string* content, PeerIndex* peers, std::string* error,
              mode_t* mode = nullptr) {
  content->clear();
  peers->clear();
  if (mode != nullptr) *mode = 0600;
  // Non-blocking, so a FIFO put in the file's place cannot stall the open.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    *error = "Cannot open the known-HSMs file " + path + ": " + ErrnoText(errno);
    return false;
  }
  Fd file(fd);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) {
    *error = "Cannot inspect the known-HSMs file " + path + ": " + ErrnoText(errno);
    return false;
  }
  // The user's own file, since the library writes it; writable by nobody
  // else, whose line would make their server the HSM.
  if (std::string fault = GuardedFileFault(st, GuardedOwners::kUser, kWhat, path); !fault.empty()) {
    *error = std::move(fault);
    return false;
  }
  if (mode != nullptr && (st.st_mode & S_IRUSR) != 0) *mode = st.st_mode & 0600;
  if (st.st_size > kMaxFileSize) {
    *error = "The known-HSMs file " + path + " is too large.";
    return false;
  }
  content->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < content->size()) {
    ssize_t n = ::read(file.get(), content->data() + done, content->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "Cannot read the known-HSMs file " + path + ": " + ErrnoText(errno);
      return false;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  content->resize(done);

  std::string_view text(*content);
  // An editor may start the file with a UTF-8 byte-order mark: it belongs
  // to no line, and taken as part of the first name it would leave that pin
  // unused and the HSM a first contact.
  size_t pos = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  int number = 0;
  std::string peer;
  peers->reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    // A line end of CR LF and blanks at the end of a line are not part of
    // it; a line of nothing else is blank. The rest of a line is exact.
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r')) raw.remove_suffix(1);
    if (raw.empty() || raw[0] == '#') continue;
    size_t space = raw.find(' ');
    Line line;
    line.number = number;
    if (space == std::string_view::npos || !CanonicalPeer(raw.substr(0, space), &peer) ||
        !ParseFingerprint(raw.substr(space + 1), &line.digest)) {
      *error = "Line " + std::to_string(number) + " of the known-HSMs file " + path +
               " is not \"<address>:<port> <SHA-256 fingerprint>\"; refusing the file.";
      return false;
    }
    // A line recorded again (by hand after a first session, or by a recipe
    // run twice) says nothing new; two fingerprints for one address leave
    // no way to tell which certificate is the HSM's.
    auto [it, added] = peers->try_emplace(std::move(peer), std::move(line));
    if (!added && it->second.digest != line.digest) {
      *error = "The known-HSMs file " + path + " gives " + std::string(raw.substr(0, space)) +
               " two fingerprints (lines " + std::to_string(it->second.number) + " and " + std::to_string(number) +
               "); refusing the file.";
      return false;
    }
  }
  return true;
}

bool ReplaceFile(const std::string& path, const std::string& content, mode_t mode, std::string* error,
                 std::string* warning) {
  int sync_error = 0;
  if (WriteFileAtomically(path, content, mode, false, Links::kFollowOwn, &sync_error)) {
    if (sync_error != 0) {
      *warning = "The known-HSMs file " + path +
                 " was written, but its folder could not be synced, so it may be missing after a crash: " +
                 ErrnoText(sync_error);
    }
    return true;
  }
  *error = "Cannot write the known-HSMs file " + path + ": " + ErrnoText(errno);
  return false;
}

}  // namespace

std::string DefaultKnownHsmsPath() {
  std::string base = RoamingAppDataPath();
  return base.empty() ? base : base + "/velkor/known_hsms";
}

std::string KnownHsmsPath() {
  const char* named = std::getenv("HSM_KNOWN_HSMS");
  return (named != nullptr && named[0] != '\0') ? named : DefaultKnownHsmsPath();
}

std::string FingerprintText(const unsigned char* digest, size_t len) {
  static const char kDigits[] = "0123456789ABCDEF";
  if (len == 0) return std::string();
  std::string text(len * 3 - 1, ':');
  char* out = text.data();
  for (size_t i = 0; i < len; ++i, out += 3) {
    out[0] = kDigits[digest[i] >> 4];
    out[1] = kDigits[digest[i] & 0xF];
  }
  return text;
}

KnownHsmResult KnownHsmCheckOrRecord(const std::string& path, const std::vector<std::string>& peers,
                                     const std::string& fingerprint) {
  if (path.empty()) return Unusable("No configuration folder for the known-HSMs file.");
  std::string wanted;
  std::vector<std::string> keys;
  for (const std::string& peer : peers) {
    std::string key;
    if (!CanonicalPeer(peer, &key)) return Unusable("Invalid HSM address or fingerprint.");
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  }
  if (keys.empty() || !ParseFingerprint(fingerprint, &wanted)) return Unusable("Invalid HSM address or fingerprint.");

  if (path == DefaultKnownHsmsPath()) {
    // The default folder is made private, as the credential store's.
    for (const std::string& folder : {Dirname(Dirname(path)), Dirname(path)})
      if (!CreateFolder(folder)) return Unusable("Cannot create folder " + folder + ": " + ErrnoText(errno));
  }
  std::string resolved, error;
  if (!ResolvePath(path, &resolved, &error)) return Unusable(error);

  // The lock is taken on the folder, which outlives every rename of the file.
  std::string folder = Dirname(resolved);
  FolderLock dir;
  if (const int err = dir.Open(folder); err != 0) return Unusable("Cannot open folder " + folder + ": " + ErrnoText(err));
  struct stat dir_st;
  if (::fstat(dir.fd(), &dir_st) != 0) return Unusable("Cannot inspect folder " + folder + ": " + ErrnoText(errno));
  // Whoever may write the folder may delete or replace the file in it, and
  // the next session to an impostor is then a first contact.
  if (std::string fault = GuardedFolderFault(dir_st, kWhat, folder); !fault.empty()) return Unusable(fault);
  // Nearly every check finds its peer: it reads under a shared lock, so
  // handshakes at once never wait for each other. Only a first contact
  // takes the lock alone, and reads again under it, since another process
  // may have recorded the peer in between.
  std::string content;
  PeerIndex lines;
  mode_t mode = 0600;
  for (const bool exclusive : {false, true}) {
    if (const int err = dir.Take(exclusive, kKnownHsmsLockWaitMs); err == ETIMEDOUT) {
      return Unusable(HeldFolderText(resolved, kKnownHsmsLockWaitMs) + " The HSM's certificate was not checked.");
    } else if (err != 0) {
      return Unusable("Cannot lock folder " + folder + ": " + ErrnoText(err));
    }
    if (!LoadFile(resolved, &content, &lines, &error, &mode)) return Unusable(error);
    // A line under any form of the HSM with another fingerprint is a
    // mismatch, even when another form's line matches: a pin holds under
    // every name it was written by.
    const std::string* matched = nullptr;
    for (const std::string& key : keys) {
      auto it = lines.find(key);
      if (it == lines.end()) continue;
      if (it->second.digest != wanted) {
        KnownHsmResult r;
        r.status = KnownHsmStatus::kMismatch;
        r.line = it->second.number;
        r.peer = key;
        r.known_fingerprint =
            FingerprintText(reinterpret_cast<const unsigned char*>(it->second.digest.data()), it->second.digest.size());
        return r;
      }
      if (matched == nullptr) matched = &key;
    }
    if (matched != nullptr) {
      KnownHsmResult r;
      r.status = KnownHsmStatus::kMatch;
      r.line = lines.find(*matched)->second.number;
      r.peer = *matched;
      return r;
    }
  }
  const std::string& first = keys.front();
  if (!content.empty() && content.back() != '\n') content.push_back('\n');
  content += first + " " + FingerprintText(reinterpret_cast<const unsigned char*>(wanted.data()), wanted.size()) + "\n";
  KnownHsmResult r;
  if (!ReplaceFile(resolved, content, mode, &error, &r.warning)) return Unusable(error);
  r.status = KnownHsmStatus::kRecorded;
  r.peer = first;
  return r;
}

KnownHsmResult KnownHsmCheckOrRecord(const std::string& path, const std::string& peer,
                                     const std::string& fingerprint) {
  return KnownHsmCheckOrRecord(path, std::vector<std::string>{peer}, fingerprint);
}

std::string KnownHsmsFileFault(const std::string& path) {
  if (path.empty()) return "No configuration folder for the known-HSMs file.";
  std::string resolved, error, content;
  if (!ResolvePath(path, &resolved, &error)) return error;
  const std::string folder = Dirname(resolved);
  struct stat dir_st;
  if (::stat(folder.c_str(), &dir_st) != 0) return "Cannot open folder " + folder + ": " + ErrnoText(errno);
  if (std::string fault = GuardedFolderFault(dir_st, kWhat, folder); !fault.empty()) return fault;
  PeerIndex peers;
  if (!LoadFile(resolved, &content, &peers, &error)) return error;
  return std::string();
}

KnownHsmEntry KnownHsmFind(const std::string& path, const std::string& peer) {
  KnownHsmEntry entry;
  if (path.empty()) {
    entry.error = "No configuration folder for the known-HSMs file.";
    return entry;
  }
  std::string key;
  if (!CanonicalPeer(peer, &key)) return entry;
  std::string resolved, content;
  PeerIndex peers;
  if (!ResolvePath(path, &resolved, &entry.error)) return entry;
  // Shared with the other readers; a folder that cannot be locked is read
  // as it is, since nothing is written here. Tried once, not waited for:
  // every writer replaces the file whole, so the reading never sees half a
  // change, and a wait on a holder that does not let go would hold up the
  // caller (the text console looks twice before its login) by the bound for
  // nothing.
  FolderLock lock;
  (void)lock.Lock(resolved, false, 0);
  if (!LoadFile(resolved, &content, &peers, &entry.error)) return entry;
  auto it = peers.find(key);
  if (it == peers.end()) return entry;
  entry.found = true;
  entry.line = it->second.number;
  entry.fingerprint =
      FingerprintText(reinterpret_cast<const unsigned char*>(it->second.digest.data()), it->second.digest.size());
  return entry;
}

}  // namespace vq::platform
