// SPDX-License-Identifier: Apache-2.0
// atomic_file.cpp - the product's one file writer (atomic_file.h).
#include "files/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "fork_locks.h"
#include "vq_number.h"

namespace vq::platform {
namespace {

constexpr size_t kTagLength = 10;
constexpr const char kMarker[] = "vq-tmp-";
constexpr int kPidDigits = 10;  // INT_MAX's
// As many links as the system itself follows in one path.
constexpr int kMaxLinkHops = 40;

// A call a signal interrupted (a handler without SA_RESTART, the program's
// or the one this piece chains to it) is made again: an interruption is
// never a failure of the write.
template <typename Call>
auto Again(Call call) {
  for (;;) {
    const auto rv = call();
    if (!(rv < 0 && errno == EINTR)) return rv;
  }
}

int OpenAgain(const char* path, int flags, mode_t mode = 0) {
  return Again([&] { return ::open(path, flags, mode); });
}

int FsyncAgain(int fd) {
  return Again([&] { return ::fsync(fd); });
}

// ---- the registry of live temporary files ---------------------------------------------
// A list of slots that only grows (a slot is reused once free, never
// freed), so the signal handler walks it without allocating or locking and
// there is no limit on how many files are live at once. A slot is claimed
// by its state, filled, then marked live. Each slot names the process that
// made the file: after a fork, only that process removes it.
enum SlotState : int { kFree = 0, kFilling = 1, kLive = 2 };
struct Slot {
  std::atomic<int> state{kFree};
  pid_t owner = 0;
  bool handled = false;  // counted among the files the handlers stand for
  char path[PATH_MAX];
  Slot* next = nullptr;
};
std::atomic<Slot*> g_slots{nullptr};

// Ending signals whose default action would leave the files behind: every
// one a handler can catch, the real-time ones included (a fault of the
// program's own, SEGV BUS ILL FPE, is not among them: nothing more may run).
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1,
                                  SIGUSR2, SIGXCPU,   SIGXFSZ, SIGVTALRM, SIGPROF, SIGABRT, SIGIO,
                                  SIGSYS,  SIGTRAP,   SIGSTKFLT, SIGPWR};

template <typename Fn>
void ForEachEndingSignal(Fn fn) {
  for (int sig : kEndingSignals) fn(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) fn(sig);
}
// What handled each signal before this piece put its handler on top; used
// to chain, and put back exactly once no file is live.
struct sigaction g_previous[_NSIG];
bool g_installed[_NSIG];
// Files live now in this process (guarded by g_install_mutex).
long g_live = 0;
vq::platform::ListedMutex g_install_mutex("file writers' signal handlers", vq::platform::fork_order::kFileSignalHandlers);

bool IsDefault(const struct sigaction& sa) {
  return (sa.sa_flags & SA_SIGINFO) == 0 && sa.sa_handler == SIG_DFL;
}

extern "C" void RemoveOnEndingSignal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const struct sigaction& prev = g_previous[sig];
  // A file-size limit (a shell's `ulimit -f`) answers a write past it with
  // SIGXFSZ from the kernel, sent by the process to itself. Left at its
  // default it would end the program without a word; caught, the write
  // fails with EFBIG and the writer says so like any other failed write.
  // Sent by another process, it ends the program as before.
  if (IsDefault(prev) && IsOwnFileSizeSignal(sig, info)) {
    errno = saved_errno;
    return;
  }
  if (IsDefault(prev)) {
    RemoveLiveTemporaries();
    signal(sig, SIG_DFL);
    raise(sig);  // delivered when this handler returns
  } else {
    if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
      prev.sa_sigaction(sig, info, context);
    } else if (prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
      prev.sa_handler(sig);
    }
    // The program's handler decides: the files go only when it lets the
    // signal end the process (it put the default back and sent it again),
    // never under a writer that carries on. The same signal waiting again
    // says nothing of that (another one came meanwhile): whatever handles
    // it when it is delivered decides for it.
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) == 0 && IsDefault(now)) RemoveLiveTemporaries();
  }
  errno = saved_errno;
}

bool IsOurs(const struct sigaction& sa) {
  return (sa.sa_flags & SA_SIGINFO) != 0 && sa.sa_sigaction == RemoveOnEndingSignal;
}

// Put on top when the first file of a writer that outlives one call is
// named (AtomicFileWriter::Open, ScratchFile), chained to whatever handles
// the signal then: a program that set its handlers after an earlier write
// (or reset them in a child) still gets its files removed. The handler
// takes the flags and mask of the one it stands in front of, so the
// program's handler runs as the program asked (with or without
// SA_RESTART). What it chains to is recorded before it can run: a signal
// the moment it is in place (in any thread) finds the program's handling.
void InstallHandlers() {
  ForEachEndingSignal([](int sig) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || IsOurs(old)) return;
    // An ignored signal ends nothing, and stays ignored.
    if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN) return;
    g_previous[sig] = old;
    struct sigaction sa = old;
    sa.sa_sigaction = RemoveOnEndingSignal;
    sa.sa_flags = old.sa_flags | SA_SIGINFO;
    if (sigaction(sig, &sa, nullptr) == 0) g_installed[sig] = true;
  });
}

// Once no file is live the program's own handling is put back as it was.
// A handler the program set since is its own and is left alone: never
// replaced, not even for a moment, so no signal reaches the handling it
// replaced. One it sets between the look and the exchange is put back at
// once.
void RestoreHandlers() {
  ForEachEndingSignal([](int sig) {
    if (!g_installed[sig]) return;
    g_installed[sig] = false;
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) != 0 || !IsOurs(now)) return;
    if (sigaction(sig, &g_previous[sig], &now) == 0 && !IsOurs(now)) sigaction(sig, &now, nullptr);
  });
}

// A listed lock: a fork while another thread holds it does not leave the
// child with a lock nobody will release.
void LockInstall() { g_install_mutex.lock(); }
void UnlockInstall() { g_install_mutex.unlock(); }

void CountLive(int delta) {
  LockInstall();
  g_live += delta;
  if (delta > 0) {
    if (g_live == delta) InstallHandlers();
  } else if (g_live <= 0) {
    g_live = 0;
    RestoreHandlers();
  }
  UnlockInstall();
}

// Writes of this thread that hold the ending signals instead of handling
// them (a write begun and ended in one call of a process with one thread).
thread_local int t_signals_held = 0;

// A slot, or nullptr with errno (the name too long, no memory).
Slot* Register(const std::string& path) {
  if (path.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  Slot* slot = nullptr;
  for (Slot* s = g_slots.load(); s != nullptr; s = s->next) {
    int expected = kFree;
    if (s->state.compare_exchange_strong(expected, kFilling)) {
      slot = s;
      break;
    }
  }
  if (slot == nullptr) {
    slot = new (std::nothrow) Slot;
    if (slot == nullptr) {
      errno = ENOMEM;
      return nullptr;
    }
    slot->state.store(kFilling);
    slot->next = g_slots.load();
    while (!g_slots.compare_exchange_weak(slot->next, slot)) {
    }
  }
  std::memcpy(slot->path, path.c_str(), path.size() + 1);
  slot->owner = ::getpid();
  slot->handled = t_signals_held == 0;
  slot->state.store(kLive);
  if (slot->handled) CountLive(+1);
  return slot;
}

void Release(Slot* slot) {
  if (slot == nullptr) return;
  const bool handled = slot->handled;
  slot->state.store(kFree);
  if (handled) CountLive(-1);
}

void Unregister(const std::string& path) {
  for (Slot* s = g_slots.load(); s != nullptr; s = s->next) {
    if (s->state.load() == kLive && path == s->path) {
      Release(s);
      return;
    }
  }
}

void SplitPath(const std::string& path, std::string* dir, std::string* base) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    *dir = ".";
    *base = path;
  } else {
    *dir = slash == 0 ? "/" : path.substr(0, slash);
    *base = path.substr(slash + 1);
  }
}

std::string RandomTag() {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[kTagLength];
  size_t got = 0;
  while (got < sizeof(bytes)) {
    const ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Without the kernel's randomness the address and the clock still make
  // a name nobody else picks in the same instant.
  if (got < sizeof(bytes)) {
    uint64_t mix = reinterpret_cast<uintptr_t>(&got) ^ static_cast<uint64_t>(::getpid()) ^
                   static_cast<uint64_t>(time(nullptr)) * 0x9E3779B97F4A7C15ull;
    for (unsigned char& b : bytes) {
      mix = mix * 6364136223846793005ull + 1442695040888963407ull;
      b = static_cast<unsigned char>(mix >> 56);
    }
  }
  std::string tag;
  for (unsigned char b : bytes) tag.push_back(kAlphabet[b % (sizeof(kAlphabet) - 1)]);
  return tag;
}

bool IsTagChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The process named in a file name this piece made
// (".<start of the target's name>.vq-tmp-<pid>-<tag>"), or 0.
pid_t OwnerInName(const char* name) {
  if (name[0] != '.') return 0;
  const std::string n = name;
  const size_t at = n.rfind(kMarker);
  if (at == std::string::npos || at == 0) return 0;
  const size_t digits_from = at + std::strlen(kMarker);
  const size_t dash = n.find('-', digits_from);
  if (dash == std::string::npos) return 0;
  int64_t pid = 0;
  if (!vq::ParseNumber(std::string_view(n).substr(digits_from, dash - digits_from), 1, INT_MAX, &pid)) return 0;
  size_t i = dash + 1;
  if (n.size() - i != kTagLength) return 0;
  for (; i < n.size(); ++i) {
    if (!IsTagChar(n[i])) return 0;
  }
  return static_cast<pid_t>(pid);
}

// Files of this piece's naming left by a process that is gone (killed
// with SIGKILL, crashed before any handler could run) are removed at the
// next write to their folder. A file is kept when its process lives, when
// the owner holds it locked (a live writer in another pid namespace), or
// when it is not a regular file.
void SweepLeftovers(const std::string& dir) {
  const int dfd = OpenAgain(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return;
  }
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(d)) {
    const pid_t owner = OwnerInName(e->d_name);
    if (owner == 0 || owner == self) continue;
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // Only a file seen unlocked goes: one that cannot be opened (another
    // user's, in a folder both may write) may be held by a writer that
    // lives where this process cannot see it (another pid namespace), and
    // stays for its own user's sweep.
    const int fd = Again([&] { return ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
    if (fd < 0) continue;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    if (held) continue;
    ::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(d);
}

// Whether this process has not swept `dir` yet (and will now): a folder
// is swept once a process, at its first write there, so a write costs the
// same in a folder of ten files and of ten thousand. Leftovers of a
// process that died later go at the next process's first write there.
bool FirstWriteHere(const std::string& dir) {
  static std::set<std::string>* swept = new std::set<std::string>();  // lives to the end of the process
  LockInstall();
  bool first = false;
  try {
    first = swept->insert(dir).second;
  } catch (...) {
    first = true;  // no memory to remember it: swept again, as before
  }
  UnlockInstall();
  return first;
}

// The temporary name for `base`: as much of the target's name as leaves
// room for the marker, the process and the tag within one name's limit,
// cut between characters.
std::string TemporaryName(const std::string& base, long name_max) {
  // The process in a fixed width: a name is as long whatever its number.
  char pid[16];
  std::snprintf(pid, sizeof(pid), "%0*d", kPidDigits, static_cast<int>(::getpid()));
  const std::string tail = std::string(kMarker) + pid + "-" + RandomTag();
  const long room = name_max - 1 - 1 - static_cast<long>(tail.size());
  size_t keep = base.size();
  if (room < static_cast<long>(keep)) {
    keep = room > 0 ? static_cast<size_t>(room) : 0;
    while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
  }
  return "." + base.substr(0, keep) + "." + tail;
}

// Creates a new file with a name of its own beside `near`, registered
// before it exists, with exactly `mode`, and locked for as long as it is
// open (a sweep in another process leaves it alone). The descriptor, or -1
// with errno.
int CreateRegistered(const std::string& near, mode_t mode, std::string* made) {
  std::string dir, base;
  SplitPath(near, &dir, &base);
  if (base.empty()) {
    errno = EISDIR;
    return -1;
  }
  if (FirstWriteHere(dir)) SweepLeftovers(dir);
  long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = NAME_MAX;
  // A target whose whole path just fits gets a shorter temporary name, not
  // a refusal: the name is cut to what the path's limit leaves as well.
  const long path_room = static_cast<long>(PATH_MAX) - 1 - static_cast<long>(dir.size()) - 1;
  if (path_room < name_max) name_max = path_room;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = dir + "/" + TemporaryName(base, name_max);
    Slot* slot = Register(name);
    if (slot == nullptr) return -1;
    // The owner keeps reading and writing the temporary until it takes the
    // target's name (the commit reads it again by name to sync it), whatever
    // the final mode: a target its user may write but not read (0200) is
    // replaced as one of 0600 is. Nobody else gets more than the final mode.
    const mode_t working = (mode & 0777) | 0600;
    const int fd = OpenAgain(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, working);
    if (fd < 0) {
      const int err = errno;
      Release(slot);
      // A name taken (a neighbour's) is passed over.
      if (err == EEXIST) continue;
      errno = err;
      return -1;
    }
    ::flock(fd, LOCK_EX | LOCK_NB);
    // open() applies the umask: the mode is set exactly, before any byte.
    if (::fchmod(fd, working) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(name.c_str());
      Release(slot);
      errno = err;
      return -1;
    }
    *made = name;
    return fd;
  }
  errno = EEXIST;
  return -1;
}

int WriteAllTo(int fd, const void* data, size_t len, const off_t* at) {
  const auto* p = static_cast<const unsigned char*>(data);
  size_t done = 0;
  while (done < len) {
    const ssize_t n = at != nullptr ? ::pwrite(fd, p + done, len - done, *at + static_cast<off_t>(done))
                                    : ::write(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

thread_local FolderSyncFailure t_folder_sync_failure;
// Names whose file had other names (hard links) when a write replaced it.
thread_local std::vector<std::string> t_split_links;

// 0 or errno. The file is in place whatever this answers: a folder that
// cannot be synced still holds the renamed entry, which may not survive a
// crash.
int SyncFolderOf(const std::string& path) {
  std::string dir, base;
  SplitPath(path, &dir, &base);
  const int fd = OpenAgain(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = FsyncAgain(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

// The file a write to `path` replaces, under the one link rule of every
// writer: a regular file is replaced in place; a link owned by the user
// (or by root) that ends at a regular file is followed, so the file it
// names is replaced and the link stays; any other link, and anything that
// is not a regular file, is refused. 0 with *target set, or an errno with
// the words for it in *why.
int ResolveTarget(const std::string& path, bool follow_links, std::string* target, std::string* why,
                  struct stat* found = nullptr) {
  // The caller's record is looked at in place, not copied: on success it
  // holds the target's status, or st_mode 0 for a name that is free. On a
  // failure it holds nothing of use.
  struct stat own;
  struct stat& st = found != nullptr ? *found : own;
  st.st_mode = 0;
  if (::lstat(path.c_str(), &st) != 0) {
    st.st_mode = 0;
    if (errno != ENOENT) return errno;
    *target = path;
    return 0;
  }
  std::string real = path;
  const bool via_link = S_ISLNK(st.st_mode);
  if (S_ISLNK(st.st_mode)) {
    if (!follow_links) {
      *why = "is a link, and this file is not written through a link";
      return ELOOP;
    }
    // Every link of the chain is held to the rule, not the first alone: a
    // user's own link to another user's link must not reach that user's
    // choice of file.
    std::string hop = path;
    for (int hops = 0; S_ISLNK(st.st_mode); ++hops) {
      if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        *why = hops == 0 ? "is a link owned by another user; refusing it"
                         : "leads through a link owned by another user; refusing it";
        return EPERM;
      }
      if (hops >= kMaxLinkHops) {
        *why = std::string("is a link that cannot be followed: ") + std::strerror(ELOOP);
        return ELOOP;
      }
      std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
      const ssize_t n = ::readlink(hop.c_str(), buf.data(), buf.size());
      if (n < 0 || static_cast<size_t>(n) >= buf.size()) {
        const int err = n < 0 ? errno : ENAMETOOLONG;
        *why = std::string("is a link that cannot be followed: ") + std::strerror(err);
        return err;
      }
      const std::string next(buf.data(), static_cast<size_t>(n));
      if (!next.empty() && next[0] == '/') {
        hop = next;
      } else {
        const size_t slash = hop.rfind('/');
        hop = slash == std::string::npos ? next : hop.substr(0, slash + 1) + next;
      }
      if (::lstat(hop.c_str(), &st) != 0) {
        const int err = errno;
        *why = std::string("is a link that cannot be followed: ") + std::strerror(err);
        return err;
      }
    }
    char* resolved = ::realpath(hop.c_str(), nullptr);
    if (resolved == nullptr) {
      const int err = errno;
      *why = std::string("is a link that cannot be followed: ") + std::strerror(err);
      return err;
    }
    real = resolved;
    std::free(resolved);
    if (::lstat(real.c_str(), &st) != 0) return errno;
  }
  if (S_ISDIR(st.st_mode)) {
    // A link is named as one: "Is a directory" would read as if the name
    // itself were the folder.
    if (via_link) *why = "is a link to a folder; refusing to replace it";
    return EISDIR;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = std::string("is ") + (via_link ? "a link to " : "") + KindOf(st.st_mode) +
           ", not a regular file; refusing to replace it";
    return EINVAL;
  }
  *target = real;
  return 0;
}

// "alice (uid 1000)", or the number alone for a user the system cannot name.
std::string UserWords(uid_t uid) {
  char buf[1024];
  struct passwd pw {};
  struct passwd* got = nullptr;
  const std::string number = "uid " + std::to_string(uid);
  if (::getpwuid_r(uid, &pw, buf, sizeof(buf), &got) == 0 && got != nullptr && got->pw_name != nullptr)
    return std::string(got->pw_name) + " (" + number + ")";
  return number;
}

std::string GroupWords(gid_t gid) {
  char buf[1024];
  struct group gr {};
  struct group* got = nullptr;
  const std::string number = "gid " + std::to_string(gid);
  if (::getgrgid_r(gid, &gr, buf, sizeof(buf), &got) == 0 && got != nullptr && got->gr_name != nullptr)
    return std::string(got->gr_name) + " (" + number + ")";
  return number;
}

// The new file takes the owner and group of the file it replaces: a program
// run as root over a user's file (sudo -E) must leave it the user's, and a
// group its mode lets read must stay the one it had. The file's owner
// cannot be given by a writer that is not root (CAP_CHOWN): another user's
// file is then refused, never taken over. A group the writer cannot give
// is refused only where the mode gives that group a right: a group without
// rights means nothing. `have_uid`/`have_gid` are the new file's now. 0 or
// EPERM with the words in *why.
int KeepOwnerOf(int fd, uid_t have_uid, gid_t have_gid, const struct stat& replaced, mode_t mode, std::string* why) {
  const uid_t uid = replaced.st_uid != have_uid ? replaced.st_uid : static_cast<uid_t>(-1);
  const gid_t gid = replaced.st_gid != have_gid ? replaced.st_gid : static_cast<gid_t>(-1);
  if (uid == static_cast<uid_t>(-1) && gid == static_cast<gid_t>(-1)) return 0;
  if (::fchown(fd, uid, gid) == 0) return 0;
  if (uid != static_cast<uid_t>(-1)) {
    *why = "is owned by another user, " + UserWords(replaced.st_uid) + "; refusing to replace it";
    return EPERM;
  }
  if ((mode & 070) != 0) {
    *why = "belongs to the group " + GroupWords(replaced.st_gid) +
           ", which this user cannot give the file that replaces it; refusing to replace it";
    return EPERM;
  }
  return 0;
}

}  // namespace

// A stdio stream over a descriptor owned elsewhere; a failed write's errno
// is handed to `keep` instead of being lost behind the stream's error flag.
template <typename Owner>
struct FdCookie {
  static ssize_t Read(void* cookie, char* buf, size_t size) {
    auto* owner = static_cast<Owner*>(cookie);
    for (;;) {
      const ssize_t n = ::read(owner->fd_, buf, size);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  static ssize_t Write(void* cookie, const char* buf, size_t size) {
    auto* owner = static_cast<Owner*>(cookie);
    const int err = WriteAllTo(owner->fd_, buf, size, nullptr);
    if (err != 0) {
      if (owner->error_ == 0) owner->error_ = err;
      errno = err;
      // 0, not -1: the C library takes the answer of a large direct write
      // as a count, and -1 made it copy past the caller's buffer.
      return 0;
    }
    return static_cast<ssize_t>(size);
  }
  static int Seek(void* cookie, off64_t* offset, int whence) {
    auto* owner = static_cast<Owner*>(cookie);
    const off_t at = ::lseek(owner->fd_, static_cast<off_t>(*offset), whence);
    if (at < 0) return -1;
    *offset = at;
    return 0;
  }
  static int Close(void*) { return 0; }
  static FILE* Open(Owner* owner) {
    cookie_io_functions_t io{};
    io.read = Read;
    io.write = Write;
    io.seek = Seek;
    io.close = Close;
    return fopencookie(owner, "w+", io);
  }
};


void RemoveLiveTemporaries() {
  const pid_t self = ::getpid();
  for (Slot* s = g_slots.load(); s != nullptr; s = s->next) {
    if (s->state.load() == kLive && s->owner == self) ::unlink(s->path);
  }
}

mode_t ModeKeptFor(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(FileReplacedBy(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return mode;
  const mode_t kept = mode & st.st_mode & 0777;
  return (kept & S_IRUSR) != 0 ? kept : mode;
}

std::string FileReplacedBy(const std::string& path) {
  std::string target, why;
  if (ResolveTarget(path, true, &target, &why) != 0) return path;
  return target;
}

bool IsOwnFileSizeSignal(int sig, const siginfo_t* info) {
  return sig == SIGXFSZ && info != nullptr && info->si_code == SI_USER && info->si_pid == getpid();
}

std::string DescribeFileError(const std::string& path, int err) {
  // A refusal of the writer's own names what the path is.
  if (err == EPERM) {
    // The writer's refusal of a file whose owner (or group) it could not
    // keep, said as the writer said it.
    std::string target, why;
    struct stat st {};
    if (ResolveTarget(path, true, &target, &why, &st) == 0 && st.st_mode != 0 && ::geteuid() != 0) {
      bool member = st.st_gid == ::getegid();
      std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
      if (!groups.empty() && ::getgroups(static_cast<int>(groups.size()), groups.data()) >= 0)
        member = member || std::find(groups.begin(), groups.end(), st.st_gid) != groups.end();
      if (st.st_uid != ::geteuid())
        return path + ": is owned by another user, " + UserWords(st.st_uid) + "; refusing to replace it";
      if (!member && (st.st_mode & 070) != 0)
        return path + ": belongs to the group " + GroupWords(st.st_gid) +
               ", which this user cannot give the file that replaces it; refusing to replace it";
    }
  }
  if (err == EINVAL || err == ELOOP || err == EPERM || err == ENOENT || err == EISDIR) {
    std::string target, why;
    // ELOOP is either a link that loops (or runs too long), which no writer
    // can follow, or a link a writer that takes no link refused: the link
    // is looked at as the followers see it first, so a loop is never said
    // as a refusal of links.
    if (ResolveTarget(path, true, &target, &why) == err && !why.empty()) return path + ": " + why;
    why.clear();
    if (err == ELOOP && ResolveTarget(path, false, &target, &why) == err && !why.empty()) return path + ": " + why;
  }
  return path + ": " + std::strerror(err);
}

// ---- AtomicFileWriter --------------------------------------------------------------------

AtomicFileWriter::~AtomicFileWriter() { Abandon(); }

int AtomicFileWriter::Keep(int err) {
  if (err != 0 && error_ == 0) error_ = err;
  return err;
}

int AtomicFileWriter::Open(const std::string& path, mode_t mode, bool exclusive, Links links) {
  Abandon();
  error_ = 0;
  folder_sync_error_ = 0;
  why_.clear();
  path_ = path;
  target_.clear();
  mode_ = mode & 0777;
  exclusive_ = exclusive;
  follow_links_ = links == Links::kFollowOwn;
  if (const int err = ResolveTarget(path, follow_links_, &target_, &why_, &replaced_); err != 0) {
    replaced_.st_mode = 0;
    return Keep(err);
  }
  const int fd = CreateRegistered(target_, mode_, &temp_path_);
  if (fd < 0) return Keep(errno);
  fd_ = fd;
  owner_ = ::getpid();
  return 0;
}

int AtomicFileWriter::Write(const void* data, size_t len) {
  if (fd_ < 0) return Keep(EBADF);
  if (stream_ != nullptr && std::fflush(stream_) != 0) return Keep(errno != 0 ? errno : EIO);
  return Keep(WriteAllTo(fd_, data, len, nullptr));
}

int AtomicFileWriter::WriteAt(uint64_t offset, const void* data, size_t len) {
  if (fd_ < 0) return Keep(EBADF);
  if (offset > static_cast<uint64_t>(INT64_MAX) - len) return Keep(EFBIG);
  const off_t at = static_cast<off_t>(offset);
  return Keep(WriteAllTo(fd_, data, len, &at));
}

FILE* AtomicFileWriter::Stream() {
  if (stream_ == nullptr && fd_ >= 0) stream_ = FdCookie<AtomicFileWriter>::Open(this);
  return stream_;
}

int AtomicFileWriter::Commit(Taken taken) {
  if (temp_path_.empty()) return Keep(EBADF);
  if (stream_ != nullptr) {
    errno = 0;
    if (std::fflush(stream_) != 0 || std::ferror(stream_) != 0) Keep(errno != 0 ? errno : EIO);
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (fd_ >= 0) {
    // A file system that writes back on close (a network one) says here
    // that bytes written never reached the file; the sync below, on a new
    // descriptor, may not hear of it again.
    if (::close(fd_) != 0 && errno != EINTR) Keep(errno);
    fd_ = -1;
  }
  if (error_ != 0) {
    const int err = error_;
    Abandon();
    return err;
  }
  // Opened again by name: a routine may have put its own file there. The
  // close above let the file's lock go; this descriptor takes it again and
  // holds it until the file has its name or is gone, also while the caller
  // decides about a taken name (Taken::kKeep): a sweep by a process that
  // cannot see this one (another pid namespace) goes by the lock alone.
  int err = 0;
  const int fd = lock_fd_ >= 0 ? lock_fd_ : OpenAgain(temp_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
  } else {
    lock_fd_ = fd;
    ::flock(fd, LOCK_EX | LOCK_NB);
    struct stat st {};
    if (::fstat(fd, &st) != 0) err = errno;
    else if (!S_ISREG(st.st_mode)) err = EINVAL;
    else if (replaced_.st_mode != 0 && !exclusive_)
      err = KeepOwnerOf(fd, st.st_uid, st.st_gid, replaced_, mode_, &why_);
    if (err == 0 && (::fchmod(fd, mode_) != 0 || FsyncAgain(fd) != 0)) err = errno;
  }
  if (err == 0 && !exclusive_) {
    // What was put at the target since Open is looked at again: a FIFO or
    // a device put there meanwhile is refused, not replaced, and so is a
    // link that now leads somewhere else than the file that was there.
    // An exclusive write needs no look: its rename replaces nothing.
    struct stat now;  // filled by the look
    err = LookAgainAtTarget(&now);
    // A file whose owner or group changed meanwhile keeps its new ones.
    if (err == 0 && now.st_mode != 0 &&
        (replaced_.st_mode == 0 || now.st_uid != replaced_.st_uid || now.st_gid != replaced_.st_gid)) {
      struct stat st {};
      err = ::fstat(fd, &st) != 0 ? errno : KeepOwnerOf(fd, st.st_uid, st.st_gid, now, mode_, &why_);
      if (err == 0 && ::fchmod(fd, mode_) != 0) err = errno;
    }
  }
  bool linked = false;
  if (err == 0) {
    // An exclusive write refuses an existing name in one step: a rename that
    // never replaces, which leaves no second name behind; where the file
    // system cannot do that, link() and the temporary name removed after.
    if (exclusive_) {
      if (::renameat2(AT_FDCWD, temp_path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0) {
        err = errno;
        if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
          err = ::link(temp_path_.c_str(), target_.c_str()) == 0 ? 0 : errno;
          linked = err == 0;
        }
      }
    } else if (::rename(temp_path_.c_str(), target_.c_str()) != 0) {
      err = errno;
    }
  }
  if (err == EEXIST && exclusive_ && taken == Taken::kKeep) {
    // The content stays in the temporary file for the caller's decision.
    return err;
  }
  if (err != 0) {
    Keep(err);
    Abandon();
    return err;
  }
  if (linked) ::unlink(temp_path_.c_str());
  ReleaseLock();
  Unregister(temp_path_);
  temp_path_.clear();
  // The new name is durable once the folder's entry is on disk too. The
  // file is in place either way: a failed sync is kept for the caller to
  // tell, not undone.
  // The write put a new file at this name; the file's other names (hard
  // links) still name the old one. Replacing it whole keeps a crash from
  // tearing it, so the split is kept, and noted for the caller to say.
  // Programs that never take the names (the library, the module) keep at
  // most a few, each once.
  if (!exclusive_ && S_ISREG(replaced_.st_mode) && replaced_.st_nlink > 1 && t_split_links.size() < 32 &&
      std::find(t_split_links.begin(), t_split_links.end(), path_) == t_split_links.end())
    t_split_links.push_back(path_);
  folder_sync_error_ = SyncFolderOf(target_);
  if (folder_sync_error_ != 0 && t_folder_sync_failure.error == 0) {
    t_folder_sync_failure.path = path_;
    t_folder_sync_failure.error = folder_sync_error_;
  }
  return 0;
}

int AtomicFileWriter::LookAgainAtTarget(struct stat* found) {
  std::string now;
  int err = ResolveTarget(path_, follow_links_, &now, &why_, found);
  if (err == 0 && now != target_) {
    struct stat st {};
    const bool link = ::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    // An exclusive write found the name free: nothing was there to differ from.
    if (exclusive_) {
      why_ = link ? "is now a link, and the name was free when the write began; refusing to replace it"
                  : "now names a file, and the name was free when the write began; refusing to replace it";
    } else {
      why_ = link ? "is now a link, not the file that was there when the write began; refusing to replace it"
                  : "now names another file than when the write began; refusing to replace it";
    }
    err = EEXIST;
  }
  return err;
}

int AtomicFileWriter::CheckReplaceable() {
  if (temp_path_.empty()) return Keep(EBADF);
  const int err = LookAgainAtTarget(nullptr);
  if (err != 0) {
    Keep(err);
    Abandon();
  }
  return err;
}

void AtomicFileWriter::Abandon() {
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_path_.empty()) {
    // A forked child's copy of this object leaves the parent's file alone.
    if (owner_ == ::getpid()) ::unlink(temp_path_.c_str());
    Unregister(temp_path_);
    temp_path_.clear();
  }
  ReleaseLock();
}

void AtomicFileWriter::ReleaseLock() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

std::string AtomicFileWriter::ErrorText() const {
  if (error_ == 0) return "";
  if (!why_.empty()) return path_ + ": " + why_;
  return path_ + ": " + std::strerror(error_);
}

std::string AtomicFileWriter::ErrorCause() const {
  if (error_ == 0) return "";
  if (!why_.empty()) return why_;
  return std::strerror(error_);
}

std::vector<std::string> TakeSplitLinks() {
  std::vector<std::string> taken = std::move(t_split_links);
  t_split_links.clear();
  return taken;
}

FolderSyncFailure TakeFolderSyncFailure() {
  FolderSyncFailure taken = std::move(t_folder_sync_failure);
  t_folder_sync_failure = FolderSyncFailure();
  return taken;
}

std::string AtomicFileWriter::FolderSyncCause() const {
  return folder_sync_error_ == 0 ? std::string() : std::strerror(folder_sync_error_);
}

namespace {

// The ending signals as one set, for a write that holds them.
const sigset_t& EndingSignalSet() {
  static const sigset_t set = [] {
    sigset_t made;
    sigemptyset(&made);
    ForEachEndingSignal([&](int sig) { sigaddset(&made, sig); });
    return made;
  }();
  return set;
}

// Whether this thread is the process's only one (a folder of /proc's
// holds one entry a thread): no other thread can take a signal sent to the
// process while this one holds it, and none can start meanwhile.
bool OnlyThread() {
  struct stat st {};
  return ::stat("/proc/self/task", &st) == 0 && st.st_nlink == 3;
}

struct HoldScope {
  HoldScope() { ++t_signals_held; }
  ~HoldScope() { --t_signals_held; }
};

}  // namespace

bool WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode, bool exclusive,
                         Links links, int* folder_sync_error, gid_t group) {
  // A write begun and ended in this call, in a process of one thread,
  // holds the ending signals (blocked in this thread) instead of putting
  // handlers in front of them: a signal that comes meanwhile is delivered
  // as the program has it once the file is in place or gone, and the
  // program's handling is never touched. With other threads about, one of
  // them could take such a signal, so the handlers stand in front instead.
  // SIGXFSZ is held with them only at its default: a program's own
  // handler for it runs when the write goes past the limit, as it would
  // for any write of the program's.
  std::optional<SignalsHeld> held;
  std::optional<HoldScope> scope;
  if (OnlyThread()) {
    sigset_t set = EndingSignalSet();
    struct sigaction xfsz {};
    if (sigaction(SIGXFSZ, nullptr, &xfsz) == 0 && !IsDefault(xfsz)) sigdelset(&set, SIGXFSZ);
    held.emplace(set);
    scope.emplace();
  }
  int err = 0;
  int sync_error = 0;
  {
    AtomicFileWriter writer;
    err = writer.Open(path, mode, exclusive, links);
    // A writer outside the group cannot give it: the file then has the
    // writer's group, as any new file.
    if (err == 0 && group != static_cast<gid_t>(-1)) {
      const int given = ::lchown(writer.temp_path().c_str(), static_cast<uid_t>(-1), group);
      (void)given;
    }
    if (err == 0) err = writer.Write(content.data(), content.size());
    if (err == 0) err = writer.Commit();
    else writer.Abandon();
    sync_error = err == 0 ? writer.folder_sync_error() : 0;
  }
  scope.reset();
  held.reset();
  if (folder_sync_error != nullptr) *folder_sync_error = sync_error;
  errno = err;
  return err == 0;
}

// ---- signals held around a write -------------------------------------------------------

SignalsHeld::SignalsHeld(const sigset_t& set) {
  held_ = pthread_sigmask(SIG_BLOCK, &set, &old_) == 0;
  if (!held_ || sigismember(&set, SIGXFSZ) != 1) return;
  take_file_size_signal_ = true;
  // Held by the program already: one pending now is not this write's.
  if (sigismember(&old_, SIGXFSZ) == 1) {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) != 0 || sigismember(&pending, SIGXFSZ) == 1) take_file_size_signal_ = false;
  }
}

SignalsHeld::~SignalsHeld() {
  if (!held_) return;
  const int saved_errno = errno;
  bool send_again = false;
  siginfo_t info {};
  sigset_t pending;
  sigemptyset(&pending);
  struct sigaction xfsz {};
  // Taken only where it would end the program: a handler of the program's
  // gets it when the mask is put back, as for any write of its own.
  if (take_file_size_signal_ && sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1 &&
      sigaction(SIGXFSZ, nullptr, &xfsz) == 0 && IsDefault(xfsz)) {
    // The kernel sends it to the thread whose write went past the limit,
    // so it waits in this thread's own queue, which is taken from first.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGXFSZ);
    const timespec now {0, 0};
    const int got = Again([&] { return sigtimedwait(&only, &info, &now); });
    // One another process sent meanwhile is not this write's: it is
    // handed back as it came.
    send_again = got == SIGXFSZ && !IsOwnFileSizeSignal(SIGXFSZ, &info);
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  if (send_again) ::syscall(SYS_rt_sigqueueinfo, ::getpid(), SIGXFSZ, &info);
  errno = saved_errno;
}

namespace {
const sigset_t& FileSizeSignalSet() {
  static const sigset_t set = [] {
    sigset_t made;
    sigemptyset(&made);
    sigaddset(&made, SIGXFSZ);
    return made;
  }();
  return set;
}
}  // namespace

OwnFileSizeSignalHeld::OwnFileSizeSignalHeld() : held_(FileSizeSignalSet()) {}

// ---- ScratchFile -------------------------------------------------------------------------

ScratchFile::~ScratchFile() {
  if (stream_ != nullptr) std::fclose(stream_);
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) {
    if (owner_ == ::getpid()) ::unlink(path_.c_str());
    Unregister(path_);
  }
}

int ScratchFile::Remove() {
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (path_.empty()) return 0;
  int err = 0;
  if (owner_ == ::getpid() && ::unlink(path_.c_str()) != 0 && errno != ENOENT) err = errno;
  Unregister(path_);
  path_.clear();
  return err;
}

int ScratchFile::Create(const std::string& near) {
  if (fd_ >= 0 || !path_.empty()) return EBUSY;
  const int fd = CreateRegistered(near, 0600, &path_);
  if (fd < 0) return errno;
  fd_ = fd;
  owner_ = ::getpid();
  return 0;
}

FILE* ScratchFile::Stream() {
  if (stream_ == nullptr && fd_ >= 0) stream_ = FdCookie<ScratchFile>::Open(this);
  return stream_;
}

int ScratchFile::Check() {
  if (stream_ != nullptr) {
    errno = 0;
    if ((std::fflush(stream_) != 0 || std::ferror(stream_) != 0) && error_ == 0) error_ = errno != 0 ? errno : EIO;
  }
  return error_;
}

uint64_t ScratchFile::Size() {
  struct stat st {};
  if (fd_ < 0) return 0;
  if (::fstat(fd_, &st) != 0) {
    // A size that cannot be learnt must not read as an empty file.
    if (error_ == 0) error_ = errno;
    return 0;
  }
  return static_cast<uint64_t>(st.st_size);
}

// ---- logs and removals ---------------------------------------------------------------------

namespace {

// A log that cannot be used is said once on standard error, since the log
// itself has nowhere to go; one line a process, whatever the cause.
std::atomic<bool> g_log_refusal_said{false};

void SayLogOfAnotherUser(const std::string& path) {
  if (g_log_refusal_said.exchange(true)) return;
  const std::string words = path + " belongs to another user, so nothing is logged to it (a log names users "
                                   "and addresses). Remove it, or set a log folder of your own.\n";
  OwnFileSizeSignalHeld held;
  std::fputs(words.c_str(), stderr);
}

}  // namespace

int OpenAppendLog(const std::string& path, mode_t mode) {
  const int fd = OpenAgain(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode & 0777);
  if (fd < 0) {
    // Another user's log that we may not even open (0644 or 0600, theirs)
    // is refused all the same, and said the same way.
    const int err = errno;
    struct stat there {};
    if ((err == EACCES || err == EPERM) && ::lstat(path.c_str(), &there) == 0 && there.st_uid != ::geteuid())
      SayLogOfAnotherUser(path);
    errno = err;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    errno = err;
    return -1;
  }
  // A log of another user's (planted in a shared folder such as /tmp) is
  // theirs to read: nothing of ours goes into it; then, as with a folder
  // that is not there, nothing is logged.
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    SayLogOfAnotherUser(path);
    errno = EPERM;
    return -1;
  }
  // A log made before (or under a wider umask) is narrowed: what it holds
  // is no more public than what is written to it now.
  if ((st.st_mode & 0777 & ~(mode & 0777)) != 0) {
    ::fchmod(fd, st.st_mode & mode & 0777);
  }
  return fd;
}

void SayLogNotOpened(const char* who, const std::string& path, int err) {
  if (g_log_refusal_said.exchange(true)) return;
  const std::string words = std::string(who) + ": the log " + path + " cannot be opened (" + std::strerror(err) +
                            "), so nothing is logged. Make its folder, or set a log folder of your own.\n";
  OwnFileSizeSignalHeld held;
  std::fputs(words.c_str(), stderr);
}

int RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  return errno;
}

}  // namespace vq::platform
