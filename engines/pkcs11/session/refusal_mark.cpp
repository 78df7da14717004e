// SPDX-License-Identifier: Apache-2.0
#include "session/refusal_mark.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>

#include "log/p11_log.h"
#include "ossl_gate.h"
#include "agent_socket.h"
#include "files/atomic_file.h"
#include "files/file_reader.h"
#include "files/folder_lock.h"
#include "waits/bounded_wait.h"
#include "vq_number.h"
#include "vq_refused_passwords.h"
#include "fork_locks.h"
#include <mutex>

namespace vp11 {
namespace {

// A total, the salt and kRefusedPasswordsKept digests with their counts.
constexpr size_t kMarkMaxBytes = 4096;
constexpr size_t kSaltBytes = 16;
constexpr size_t kDigestBytes = 32;
// A damaged record: a refusal of every password that no process noted.
constexpr uint64_t kDamagedCount = UINT32_MAX;
constexpr size_t kTurnMaxBytes = 48;
// How often a process that waits for another's presentation looks again.
constexpr int64_t kTurnLookMs = 20;

std::string Hex(std::string_view text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

bool IsLowerHex(std::string_view text, size_t bytes) {
  if (text.size() != 2 * bytes) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The digest of the password last presented under the record's salt, made
// once per process (every session the module opens with the remembered
// password reads the record, every C_Login notes its count), again only
// when the salt or the password changed. The password is not kept to tell
// that: its keyed fingerprint for this process is.
struct DigestCache {
  std::string salt;
  uint64_t fingerprint = 0;
  std::string digest;
};
vq::platform::ListedMutex g_digest_mutex("module digest of the remembered password",
                                         vq::platform::fork_order::kP11RefusalDigest);
DigestCache g_digest_cache;

// What the record last read said of the password last presented: a record
// that is still the same file (written whole and renamed over, so another
// write is another file) is not read and parsed again for it. Under
// g_digest_mutex.
struct ReadCache {
  std::string path;
  SharedRefusals::FileState state;
  uint64_t fingerprint = 0;
  bool damaged = false;
  uint64_t total = 0;
  uint64_t count = 0;
  std::string salt;
};
ReadCache g_read_cache;

std::string CachedDigest(const std::string& salt_hex, std::string_view password) {
  const uint64_t fingerprint = vq::PasswordFingerprint(password);
  if (fingerprint != 0) {
    std::lock_guard hold(g_digest_mutex);
    if (!g_digest_cache.digest.empty() && g_digest_cache.fingerprint == fingerprint &&
        g_digest_cache.salt == salt_hex)
      return g_digest_cache.digest;
  }
  std::string digest = RefusedPasswordDigest(salt_hex, password);
  if (digest.empty() || fingerprint == 0) return digest;
  std::lock_guard hold(g_digest_mutex);
  g_digest_cache.salt = salt_hex;
  g_digest_cache.fingerprint = fingerprint;
  g_digest_cache.digest = digest;
  return digest;
}

// The folder exists (made here when missing) and is the user's own, 0700.
bool PrivateFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

// Milliseconds on the machine's clock since boot: the same for every
// process, and it never goes back (a stopped process finds its turn old).
int64_t BootMs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Another process's presentation in flight: its record names a process
// that is alive and not this one, started less than a turn ago. A record
// that is not one (damaged, cut) is none: the count still says whether a
// presentation was refused.
bool OtherPresenting(const std::string& turn_path, int64_t now_ms) {
  std::string text;
  if (vq::platform::ReadWholeFile(turn_path, kTurnMaxBytes, &text) != 0) return false;
  const size_t blank = text.find(' ');
  int64_t pid = 0, started = 0;
  if (blank == std::string::npos || !vq::ParseTrimmedNumber(std::string_view(text).substr(0, blank), 1, INT32_MAX, &pid) ||
      !vq::ParseTrimmedNumber(std::string_view(text).substr(blank + 1), 0, INT64_MAX, &started))
    return false;
  if (pid == ::getpid()) return false;
  if (started > now_ms || now_ms - started >= kPresentationTurnMs) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Whether the folder's lock last ran out its bound: another program holds
// it and does not let go (a process of the user stopped, a program that is
// not ours). Every session a module opens with the remembered password
// reads the count, so waiting the whole bound again at each one would make
// a service that opens many sessions, or a login that reopens them, wait
// that bound as many times. Until the lock is had again, each later look
// tries it once without waiting; the first that gets it waits in full again.
// A wait below zero would be none at all: it is tried once, as one of zero.
std::atomic<bool> g_held_past_bound{false};

// `doing` says what the lock was for ("read the count"); a lock not had is
// logged with it, and a holder that kept the folder past the wait is named
// in the shared words, so that the log says another program holds the
// folder rather than an error number.
int LockMarkFolder(vq::platform::FolderLock* lock, const std::string& path, int64_t wait_ms, const char* doing) {
  const int64_t wait = g_held_past_bound.load(std::memory_order_relaxed) ? 0 : std::max<int64_t>(0, wait_ms);
  const int err = lock->Lock(path, true, wait);
  if (err == 0 || err == ETIMEDOUT) g_held_past_bound.store(err == ETIMEDOUT, std::memory_order_relaxed);
  if (err == ETIMEDOUT && wait > 0) {
    P11_LOG_DEBUG("Could not lock the shared login refusals to %s: %s", doing,
                  vq::platform::HeldFolderText(path, wait).c_str());
  } else if (err == ETIMEDOUT) {
    P11_LOG_DEBUG("Could not lock the shared login refusals to %s: another program still holds the lock on the "
                  "folder of %s, which it kept past the bound before; tried once without waiting.",
                  doing, path.c_str());
  } else if (err != 0) {
    P11_LOG_DEBUG("Could not lock the shared login refusals to %s: %s (%s)", doing, std::strerror(err),
                  path.c_str());
  }
  return err;
}

}  // namespace

std::string RefusalMarkFolder() { return vq::platform::RuntimeFolder() + "/velkor"; }

std::string RefusedPasswordDigest(std::string_view salt_hex, std::string_view password) {
  if (!IsLowerHex(salt_hex, kSaltBytes)) return {};
  unsigned char salt[kSaltBytes];
  for (size_t i = 0; i < kSaltBytes; ++i) {
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    salt[i] = static_cast<unsigned char>(nibble(salt_hex[2 * i]) << 4 | nibble(salt_hex[2 * i + 1]));
  }
  std::string raw = vq::KeyedPasswordDigest(salt, sizeof(salt), password);
  if (raw.size() != kDigestBytes) return {};
  std::string text = Hex(raw);
  vq::SecureZero(raw.data(), raw.size());
  return text;
}

SharedRefusals::SharedRefusals(const std::string& user, const std::string& address, std::string_view password)
    : password_(password) {
  const std::string runtime = vq::platform::RuntimeFolder();
  struct stat st {};
  if (::stat(runtime.c_str(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    P11_LOG_DEBUG("No private runtime folder for shared login refusals: %s", runtime.c_str());
    return;
  }
  const std::string folder = RefusalMarkFolder();
  if (!PrivateFolder(folder)) {
    P11_LOG_DEBUG("The folder for shared login refusals is not private: %s", folder.c_str());
    return;
  }
  path_ = folder + "/p11-refused-" + Hex(user) + "-" + Hex(address);
  turn_path_ = folder + "/p11-presenting-" + Hex(user) + "-" + Hex(address);
  {
    vq::platform::FolderLock lock;
    if (LockMarkFolder(&lock, path_, kPresentationTurnMs, "read the count") != 0) {
      // A holder that keeps the folder past the turn (a stopped process, a
      // program that is not ours) does not hold up this login: the module
      // then counts refusals per process.
      P11_LOG_DEBUG("The login's refusals are counted by this process alone.");
      return;
    }
    ReadCountLocked(true);
  }
  // The digest is made with the folder let go: the user's other processes
  // do not wait for it.
  ResolveCount();
  usable_ = true;
}

SharedRefusals::~SharedRefusals() { EndTurn(); }

namespace {

// The record: its total of refusals on the first line (the only line an
// earlier version of the module wrote), then "salt <hex>", then one line
// per refused password, "<digest> <count>", the one refused last at the end.
bool ParseRecord(std::string_view text, uint64_t* total, std::string* salt,
                 std::vector<std::pair<std::string, uint64_t>>* entries) {
  salt->clear();
  entries->clear();
  size_t line_no = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    int64_t value = 0;
    if (line_no == 0) {
      if (!vq::ParseTrimmedNumber(line, 0, INT64_MAX - 1, &value)) return false;
      *total = static_cast<uint64_t>(value);
    } else if (line_no == 1) {
      if (line.substr(0, 5) != "salt " || !IsLowerHex(line.substr(5), kSaltBytes)) return false;
      salt->assign(line.substr(5));
    } else {
      const size_t blank = line.find(' ');
      if (blank == std::string_view::npos || !IsLowerHex(line.substr(0, blank), kDigestBytes) ||
          !vq::ParseTrimmedNumber(line.substr(blank + 1), 0, INT64_MAX - 1, &value) ||
          entries->size() >= kRefusedPasswordsKept)
        return false;
      entries->emplace_back(std::string(line.substr(0, blank)), static_cast<uint64_t>(value));
    }
    ++line_no;
  }
  return line_no > 0;
}

}  // namespace

uint64_t SharedRefusals::Fingerprint() {
  // Made only where a record is there to be read: a process without one
  // pays nothing for it.
  if (!fingerprint_made_) {
    fingerprint_ = vq::PasswordFingerprint(password_.view());
    fingerprint_made_ = true;
  }
  return fingerprint_;
}

SharedRefusals::FileState SharedRefusals::StateNow() const {
  FileState state;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return state;
  state.there = true;
  state.inode = st.st_ino;
  state.size = st.st_size;
  state.changed_s = st.st_mtim.tv_sec;
  state.changed_ns = st.st_mtim.tv_nsec;
  return state;
}

void SharedRefusals::ReadCountLocked(bool may_use_last) {
  // Before the read: a record written between the two is read now and
  // looks changed at the next look, which then reads it again.
  read_state_ = StateNow();
  resolved_ = false;
  if (may_use_last && read_state_.there && Fingerprint() != 0) {
    std::lock_guard hold(g_digest_mutex);
    const ReadCache& last = g_read_cache;
    if (last.path == path_ && last.state == read_state_ && last.fingerprint == fingerprint_) {
      damaged_ = last.damaged;
      total_ = last.total;
      count_ = last.count;
      salt_ = last.salt;
      entries_.clear();
      resolved_ = true;
      return;
    }
  }
  std::string text;
  const int err = vq::platform::ReadWholeFile(path_, kMarkMaxBytes, &text);
  uint64_t total = 0;
  damaged_ = false;
  salt_.clear();
  entries_.clear();
  // Only a name with nothing behind it is "no refusal yet": a link that
  // names nothing cannot be written through either, and read as no file it
  // would leave every process counting alone.
  struct stat there {};
  if (err == ENOENT && ::lstat(path_.c_str(), &there) != 0 && errno == ENOENT) {
    count_ = 0;
  } else if (err == 0 && ParseRecord(text, &total, &salt_, &entries_)) {
    // A count an earlier version left names no password: none of its
    // refusals is this password's.
    count_ = 0;
  } else {
    // A damaged mark (text that is no record, a file too large or
    // unreadable, anything in its place that is no file) counts as a
    // refusal of every password that no process noted: presenting nothing
    // is the safe side, and the next refusal writes a sound record over a
    // file. Ignoring it would leave every process counting alone, each
    // presenting once.
    P11_LOG_DEBUG("The shared login refusals are damaged (error %d): %s", err, path_.c_str());
    damaged_ = true;
    salt_.clear();
    entries_.clear();
    count_ = kDamagedCount;
  }
  total_ = damaged_ ? kDamagedCount : total;
}

const std::string& SharedRefusals::MyDigest() {
  if (mine_salt_ != salt_) {
    mine_ = CachedDigest(salt_, password_.view());
    mine_salt_ = salt_;
  }
  return mine_;
}

void SharedRefusals::ResolveCount() {
  if (resolved_) return;
  resolved_ = true;
  // A count an earlier version left names no password: none of its
  // refusals is this password's.
  if (!damaged_ && !salt_.empty()) {
    const std::string& mine = MyDigest();
    count_ = 0;
    for (const auto& [digest, count] : entries_)
      if (digest == mine) count_ = count;
  }
  if (!read_state_.there || Fingerprint() == 0) return;
  std::lock_guard hold(g_digest_mutex);
  g_read_cache = ReadCache{path_, read_state_, fingerprint_, damaged_, total_, count_, salt_};
}

void SharedRefusals::TakeTurn() {
  if (!usable_ || turn_taken_) return;
  // Whatever the others do, this process presents by then: its own wait is
  // bounded even when turns of several others follow one another.
  const int64_t give_up = BootMs() + kPresentationTurnMs;
  bool waited = false;
  for (;;) {
    vq::platform::FolderLock lock;
    // Within what is left of the turn: at its end this process presents
    // without a turn rather than wait on a holder that does not let go.
    if (LockMarkFolder(&lock, path_, std::max<int64_t>(0, give_up - BootMs()), "take the presentation turn") != 0)
      return;
    const int64_t now = BootMs();
    if (now >= give_up || !OtherPresenting(turn_path_, now)) {
      const std::string record = std::to_string(::getpid()) + " " + std::to_string(now) + "\n";
      turn_taken_ = vq::platform::WriteFileAtomically(turn_path_, record, 0600);
      if (!turn_taken_)
        P11_LOG_DEBUG("Could not record a presentation in %s (errno %d)", turn_path_.c_str(), errno);
      // A presentation the wait covered, or one that ended since the
      // count was read, may have been refused meanwhile. A record written
      // since is another file (written whole and renamed over it): one
      // that is still the one read is not read again.
      if (waited || StateNow() != read_state_) {
        ReadCountLocked(true);
        lock.Unlock();
        ResolveCount();
      }
      if (waited) P11_LOG_DEBUG("Waited for another process's presentation of the remembered password.");
      return;
    }
    lock.Unlock();
    if (!waited)
      P11_LOG_DEBUG("Another process presents the remembered password to this HSM; waiting for its answer.");
    waited = true;
    const int64_t left = std::max<int64_t>(0, give_up - now);
    vq::platform::SleepForMs(std::min<int64_t>(kTurnLookMs, left));
  }
}

void SharedRefusals::EndTurn() {
  if (!turn_taken_) return;
  turn_taken_ = false;
  vq::platform::FolderLock lock;
  if (LockMarkFolder(&lock, path_, kPresentationTurnMs, "end the presentation turn") != 0) return;
  std::string text;
  // Only this process's own record goes: another may have taken its turn
  // over after this one's ran out.
  if (vq::platform::ReadWholeFile(turn_path_, kTurnMaxBytes, &text) != 0) return;
  const std::string mine = std::to_string(::getpid()) + " ";
  if (text.compare(0, mine.size(), mine) == 0) vq::platform::RemoveFile(turn_path_);
}

bool SharedRefusals::AddRefusal() {
  if (!usable_) return false;
  vq::platform::FolderLock lock;
  if (LockMarkFolder(&lock, path_, kPresentationTurnMs, "record a refusal") != 0) return false;
  // Another process's refusal since this one read the count adds to it.
  ReadCountLocked(false);
  ResolveCount();
  if (salt_.empty()) {
    // The first refusal (or one over a damaged record, or a count of an
    // earlier version) draws the salt every later digest is made with.
    unsigned char salt[kSaltBytes];
    int drawn;
    {
      vq::platform::OsslCall gate;
      drawn = RAND_bytes(salt, sizeof(salt));
    }
    if (drawn != 1) {
      P11_LOG_DEBUG("Could not draw a salt for the shared login refusals.");
      return false;
    }
    salt_ = Hex(std::string_view(reinterpret_cast<const char*>(salt), sizeof(salt)));
    entries_.clear();
  }
  // Made before only when the salt is new (drawn above, or another
  // process's first refusal): a few microseconds under the lock.
  const std::string mine = MyDigest();
  if (mine.empty()) return false;
  std::erase_if(entries_, [&](const auto& e) { return e.first == mine; });
  ++count_;
  ++total_;
  entries_.emplace_back(mine, count_);
  while (entries_.size() > kRefusedPasswordsKept) entries_.erase(entries_.begin());
  std::string record = std::to_string(total_) + "\nsalt " + salt_ + "\n";
  for (const auto& [digest, count] : entries_) record += digest + " " + std::to_string(count) + "\n";
  if (vq::platform::WriteFileAtomically(path_, record, 0600)) return true;
  P11_LOG_DEBUG("Could not record a login refusal in %s (errno %d)", path_.c_str(), errno);
  return false;
}

}  // namespace vp11
