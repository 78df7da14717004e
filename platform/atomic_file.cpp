// SPDX-License-Identifier: Apache-2.0
// atomic_file.cpp - the product's one file writer (atomic_file.h).
#include "atomic_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

namespace vq::platform {
namespace {

// ---- the registry of live temporary files ---------------------------------------------
// Fixed storage, so the signal handler reads it without allocating or
// locking: a slot is claimed by its state, filled, then marked live.
constexpr int kSlots = 64;
enum SlotState : int { kFree = 0, kFilling = 1, kLive = 2 };
struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};
Slot g_slots[kSlots];

// Ending signals whose default action would leave the files behind.
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGPIPE,   SIGALRM,
                                  SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};
struct sigaction g_previous[_NSIG];

bool IsDefault(const struct sigaction& sa) {
  return (sa.sa_flags & SA_SIGINFO) == 0 && sa.sa_handler == SIG_DFL;
}

extern "C" void RemoveOnEndingSignal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const struct sigaction& prev = g_previous[sig];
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
    // never under a writer that carries on.
    struct sigaction now {};
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    if ((sigaction(sig, nullptr, &now) == 0 && IsDefault(now)) || sigismember(&pending, sig) == 1) {
      RemoveLiveTemporaries();
    }
  }
  errno = saved_errno;
}

bool IsOurs(const struct sigaction& sa) {
  return (sa.sa_flags & SA_SIGINFO) != 0 && sa.sa_sigaction == RemoveOnEndingSignal;
}

// Put on top each time a file is named, chained to whatever handles the
// signal now: a program that set its handlers after an earlier write (or
// reset them in a child) still gets its files removed.
void InstallHandlers() {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  for (int sig : kEndingSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || IsOurs(old)) continue;
    // An ignored signal ends nothing, and stays ignored.
    if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN) continue;
    g_previous[sig] = old;
    struct sigaction sa {};
    sa.sa_sigaction = RemoveOnEndingSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

// A slot index, or -1 with errno (the registry is full, the name too long).
int Register(const std::string& path) {
  if (path.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  InstallHandlers();
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!g_slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
    g_slots[i].state.store(kLive);
    return i;
  }
  errno = EMFILE;
  return -1;
}

void Unregister(const std::string& path) {
  for (Slot& slot : g_slots) {
    if (slot.state.load() == kLive && path == slot.path) {
      slot.state.store(kFree);
      return;
    }
  }
}

void Release(int slot) {
  if (slot >= 0) g_slots[slot].state.store(kFree);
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
  unsigned char bytes[10];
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

// Creates a new file with a name of its own beside `near`, registered
// before it exists, with exactly `mode`. The descriptor, or -1 with errno.
int CreateRegistered(const std::string& near, const std::string& suffix, mode_t mode, std::string* made) {
  std::string dir, base;
  SplitPath(near, &dir, &base);
  if (base.empty()) {
    errno = EISDIR;
    return -1;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = dir + "/." + base + "." + RandomTag() + suffix;
    const int slot = Register(name);
    if (slot < 0) return -1;
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
    if (fd < 0) {
      const int err = errno;
      Release(slot);
      // A name taken (a leftover of a crash, a neighbour) is passed over.
      if (err == EEXIST) continue;
      errno = err;
      return -1;
    }
    // open() applies the umask: the mode is set exactly, before any byte.
    if (::fchmod(fd, mode & 0777) != 0) {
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

// The file is in place whatever this answers: a folder some file system
// refuses to sync still holds the renamed entry.
void SyncFolderOf(const std::string& path) {
  std::string dir, base;
  SplitPath(path, &dir, &base);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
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
      return -1;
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
  for (Slot& slot : g_slots) {
    if (slot.state.load() == kLive) ::unlink(slot.path);
  }
}

std::string DescribeFileError(const std::string& path, int err) { return path + ": " + std::strerror(err); }

// ---- AtomicFileWriter --------------------------------------------------------------------

AtomicFileWriter::~AtomicFileWriter() { Abandon(); }

int AtomicFileWriter::Keep(int err) {
  if (err != 0 && error_ == 0) error_ = err;
  return err;
}

int AtomicFileWriter::Open(const std::string& path, mode_t mode, bool exclusive) {
  Abandon();
  error_ = 0;
  path_ = path;
  mode_ = mode & 0777;
  exclusive_ = exclusive;
  const int fd = CreateRegistered(path, "", mode_, &temp_path_);
  if (fd < 0) return Keep(errno);
  fd_ = fd;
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

int AtomicFileWriter::Commit() {
  if (temp_path_.empty()) return Keep(EBADF);
  if (stream_ != nullptr) {
    errno = 0;
    if (std::fflush(stream_) != 0 || std::ferror(stream_) != 0) Keep(errno != 0 ? errno : EIO);
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (error_ != 0) {
    const int err = error_;
    Abandon();
    return err;
  }
  // Opened again by name: a routine may have put its own file there.
  int err = 0;
  const int fd = ::open(temp_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
  } else {
    struct stat st {};
    if (::fstat(fd, &st) != 0) err = errno;
    else if (!S_ISREG(st.st_mode)) err = EINVAL;
    else if (::fchmod(fd, mode_) != 0 || ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
  }
  if (err == 0) {
    // link() refuses an existing name in one step; rename() replaces it.
    if (exclusive_) {
      if (::link(temp_path_.c_str(), path_.c_str()) != 0) err = errno;
    } else if (::rename(temp_path_.c_str(), path_.c_str()) != 0) {
      err = errno;
    }
  }
  if (err != 0) {
    Keep(err);
    Abandon();
    return err;
  }
  if (exclusive_) ::unlink(temp_path_.c_str());
  Unregister(temp_path_);
  temp_path_.clear();
  // The new name is durable once the folder's entry is on disk too.
  SyncFolderOf(path_);
  return 0;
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
    ::unlink(temp_path_.c_str());
    Unregister(temp_path_);
    temp_path_.clear();
  }
}

std::string AtomicFileWriter::ErrorText() const { return error_ == 0 ? "" : DescribeFileError(path_, error_); }

bool WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode, bool exclusive) {
  AtomicFileWriter writer;
  int err = writer.Open(path, mode, exclusive);
  if (err == 0) err = writer.Write(content.data(), content.size());
  if (err == 0) err = writer.Commit();
  else writer.Abandon();
  errno = err;
  return err == 0;
}

// ---- ScratchFile -------------------------------------------------------------------------

ScratchFile::~ScratchFile() {
  if (stream_ != nullptr) std::fclose(stream_);
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    Unregister(path_);
  }
}

int ScratchFile::Create(const std::string& near) {
  if (fd_ >= 0 || !path_.empty()) return EBUSY;
  const int fd = CreateRegistered(near, "", 0600, &path_);
  if (fd < 0) return errno;
  fd_ = fd;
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

uint64_t ScratchFile::Size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// ---- logs and removals ---------------------------------------------------------------------

int OpenAppendLog(const std::string& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode & 0777);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    errno = err;
    return -1;
  }
  // A log made before (or under a wider umask) is narrowed: what it holds
  // is no more public than what is written to it now.
  if ((st.st_mode & 0777 & ~(mode & 0777)) != 0 && st.st_uid == ::geteuid()) {
    ::fchmod(fd, st.st_mode & mode & 0777);
  }
  return fd;
}

int RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  return errno;
}

}  // namespace vq::platform
