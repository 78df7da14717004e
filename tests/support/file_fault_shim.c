// SPDX-License-Identifier: Apache-2.0
// file_fault_shim.c - a test-only library preloaded (LD_PRELOAD) into a
// program under test: it stands in front of the C library's file calls and
// either lists them or makes one of them fail.
//
// Only calls on a path under one folder (the folder itself included), and
// on descriptors opened there, count; the program's other files (its logs,
// its sockets, /proc) pass straight through. The environment says what to do:
//   VQ_FILE_FAULT_DIR    the folder whose calls count (nothing counts without it)
//   VQ_FILE_FAULT_LOG    a file (outside that folder) that gets one line per
//                        counted call: "<n> <call> <path>", and " FAILED <errno>"
//                        after the call made to fail
//   VQ_FILE_FAULT_AT     n: the n-th counted call fails (1 is the first)
//   VQ_FILE_FAULT_ERRNO  the errno it fails with: EIO, ENOSPC, EACCES or a number
//   VQ_FILE_FAULT_CALL   a call's name (as the log writes it): every counted
//                        call of that name fails, wherever it comes;
//                        "folder-fsync": every fsync of a folder fails (a
//                        file put in place whose folder cannot be synced),
//                        the files' own syncs pass
// A failed call does nothing, as a refused one would, except close: the
// kernel releases a descriptor whatever close answers, so the shim does too.
//
// The hooks may run in a signal handler (the writer removes its temporary
// files there): they allocate nothing, take no lock and call only system
// calls; the real functions are looked up when the library is loaded.
#define _GNU_SOURCE
#undef _FORTIFY_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#define SHIM_EXPORT __attribute__((visibility("default")))
#define MAX_TRACKED_FD 4096
#define TRACKED_PATH 512

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef int (*open2_fn)(const char*, int);
typedef int (*openat2_fn)(int, const char*, int);
typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef ssize_t (*read_fn)(int, void*, size_t);
typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);
typedef ssize_t (*pwrite64_fn)(int, const void*, size_t, off64_t);
typedef int (*fd_fn)(int);
typedef int (*fchmod_fn)(int, mode_t);
typedef int (*fchown_fn)(int, uid_t, gid_t);
typedef int (*flock_fn)(int, int);
typedef int (*ftruncate_fn)(int, off_t);
typedef int (*ftruncate64_fn)(int, off64_t);
typedef int (*fstat_fn)(int, struct stat*);
typedef int (*fstat64_fn)(int, struct stat64*);
typedef int (*lstat_fn)(const char*, struct stat*);
typedef int (*lstat64_fn)(const char*, struct stat64*);
typedef int (*fstatat_fn)(int, const char*, struct stat*, int);
typedef int (*fstatat64_fn)(int, const char*, struct stat64*, int);
typedef int (*path_fn)(const char*);
typedef int (*mkdir_fn)(const char*, mode_t);
typedef int (*rename_fn)(const char*, const char*);
typedef int (*renameat_fn)(int, const char*, int, const char*);
typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned int);
typedef int (*linkat_fn)(int, const char*, int, const char*, int);
typedef int (*unlinkat_fn)(int, const char*, int);

static struct {
  open_fn open, open64;
  openat_fn openat, openat64;
  open2_fn open_2, open64_2;
  openat2_fn openat_2, openat64_2;
  write_fn write;
  read_fn read;
  pwrite_fn pwrite;
  pwrite64_fn pwrite64;
  fd_fn close, fsync, fdatasync;
  fchmod_fn fchmod;
  fchown_fn fchown;
  flock_fn flock;
  ftruncate_fn ftruncate;
  ftruncate64_fn ftruncate64;
  fstat_fn fstat;
  fstat64_fn fstat64;
  lstat_fn lstat;
  lstat64_fn lstat64;
  fstatat_fn fstatat;
  fstatat64_fn fstatat64;
  path_fn unlink, rmdir;
  mkdir_fn mkdir;
  rename_fn rename, link;
  renameat_fn renameat;
  renameat2_fn renameat2;
  linkat_fn linkat;
  unlinkat_fn unlinkat;
} real;

static char g_dir[PATH_MAX];
static size_t g_dir_len;
static char g_log[PATH_MAX];
static long g_fail_at;
static char g_fail_call[32];
static int g_fail_errno = EIO;
static long g_count;
static int g_ready;

// Descriptors opened under the folder, with the file they were opened on:
// a number the program reuses for another file (a socket, a pipe, a file
// opened where the shim does not see it) is told apart by its identity.
static struct {
  int used;
  dev_t dev;
  ino_t ino;
  char path[TRACKED_PATH];
} g_fds[MAX_TRACKED_FD];

#define RESOLVE(field, name) real.field = (__typeof__(real.field))dlsym(RTLD_NEXT, name)

static void Setup(void) {
  if (g_ready) return;
  RESOLVE(open, "open");
  RESOLVE(open64, "open64");
  RESOLVE(openat, "openat");
  RESOLVE(openat64, "openat64");
  RESOLVE(open_2, "__open_2");
  RESOLVE(open64_2, "__open64_2");
  RESOLVE(openat_2, "__openat_2");
  RESOLVE(openat64_2, "__openat64_2");
  RESOLVE(write, "write");
  RESOLVE(read, "read");
  RESOLVE(pwrite, "pwrite");
  RESOLVE(pwrite64, "pwrite64");
  RESOLVE(close, "close");
  RESOLVE(fsync, "fsync");
  RESOLVE(fdatasync, "fdatasync");
  RESOLVE(fchmod, "fchmod");
  RESOLVE(fchown, "fchown");
  RESOLVE(flock, "flock");
  RESOLVE(ftruncate, "ftruncate");
  RESOLVE(ftruncate64, "ftruncate64");
  RESOLVE(fstat, "fstat");
  RESOLVE(fstat64, "fstat64");
  RESOLVE(lstat, "lstat");
  RESOLVE(lstat64, "lstat64");
  RESOLVE(fstatat, "fstatat");
  RESOLVE(fstatat64, "fstatat64");
  RESOLVE(unlink, "unlink");
  RESOLVE(rmdir, "rmdir");
  RESOLVE(mkdir, "mkdir");
  RESOLVE(rename, "rename");
  RESOLVE(link, "link");
  RESOLVE(renameat, "renameat");
  RESOLVE(renameat2, "renameat2");
  RESOLVE(linkat, "linkat");
  RESOLVE(unlinkat, "unlinkat");

  const char* dir = getenv("VQ_FILE_FAULT_DIR");
  if (dir != NULL && dir[0] == '/' && strlen(dir) < sizeof(g_dir)) {
    strcpy(g_dir, dir);
    g_dir_len = strlen(g_dir);
    while (g_dir_len > 1 && g_dir[g_dir_len - 1] == '/') g_dir[--g_dir_len] = '\0';
  }
  const char* log = getenv("VQ_FILE_FAULT_LOG");
  if (log != NULL && strlen(log) < sizeof(g_log)) strcpy(g_log, log);
  const char* at = getenv("VQ_FILE_FAULT_AT");
  if (at != NULL) g_fail_at = strtol(at, NULL, 10);
  const char* call = getenv("VQ_FILE_FAULT_CALL");
  if (call != NULL && strlen(call) < sizeof(g_fail_call)) strcpy(g_fail_call, call);
  const char* err = getenv("VQ_FILE_FAULT_ERRNO");
  if (err != NULL) {
    if (strcmp(err, "EIO") == 0) g_fail_errno = EIO;
    else if (strcmp(err, "ENOSPC") == 0) g_fail_errno = ENOSPC;
    else if (strcmp(err, "EACCES") == 0) g_fail_errno = EACCES;
    else if (strtol(err, NULL, 10) > 0) g_fail_errno = (int)strtol(err, NULL, 10);
  }
  __atomic_store_n(&g_ready, 1, __ATOMIC_RELEASE);
}

__attribute__((constructor)) static void ShimLoaded(void) { Setup(); }

// ---- text without the C library's allocating formatters ------------------------------

static size_t Append(char* buf, size_t at, size_t cap, const char* s) {
  while (s != NULL && *s != '\0' && at + 1 < cap) buf[at++] = *s++;
  buf[at] = '\0';
  return at;
}

static size_t AppendNumber(char* buf, size_t at, size_t cap, long n) {
  char digits[24];
  size_t k = 0;
  unsigned long u = n < 0 ? (unsigned long)(-n) : (unsigned long)n;
  do {
    digits[k++] = (char)('0' + u % 10);
    u /= 10;
  } while (u != 0 && k < sizeof(digits));
  if (n < 0 && at + 1 < cap) buf[at++] = '-';
  while (k > 0 && at + 1 < cap) buf[at++] = digits[--k];
  buf[at] = '\0';
  return at;
}

// ---- which calls count -----------------------------------------------------------------

// The absolute form of `path` seen from `dirfd` (AT_FDCWD or a descriptor
// the shim tracks); empty when it cannot be known.
static void Absolute(int dirfd, const char* path, char* out, size_t cap) {
  out[0] = '\0';
  if (path == NULL) return;
  if (path[0] == '/') {
    Append(out, 0, cap, path);
    return;
  }
  size_t at = 0;
  if (dirfd == AT_FDCWD) {
    if (getcwd(out, cap) == NULL) {
      out[0] = '\0';
      return;
    }
    at = strlen(out);
  } else if (dirfd >= 0 && dirfd < MAX_TRACKED_FD && g_fds[dirfd].used) {
    at = Append(out, 0, cap, g_fds[dirfd].path);
  } else {
    return;
  }
  at = Append(out, at, cap, "/");
  Append(out, at, cap, path);
}

static int Under(const char* abs) {
  if (g_dir_len == 0 || abs[0] == '\0') return 0;
  if (strncmp(abs, g_dir, g_dir_len) != 0) return 0;
  return abs[g_dir_len] == '\0' || abs[g_dir_len] == '/' || g_dir_len == 1;
}

static int TrackedFd(int fd) {
  if (fd < 0 || fd >= MAX_TRACKED_FD || !g_fds[fd].used) return 0;
  struct stat st;
  // The shim's own look does not count, and a number now naming another
  // file is forgotten.
  if (real.fstat(fd, &st) != 0 || st.st_dev != g_fds[fd].dev || st.st_ino != g_fds[fd].ino) {
    g_fds[fd].used = 0;
    return 0;
  }
  return 1;
}

static void Track(int fd, const char* abs) {
  if (fd < 0 || fd >= MAX_TRACKED_FD) return;
  struct stat st;
  if (!Under(abs) || real.fstat(fd, &st) != 0) {
    g_fds[fd].used = 0;
    return;
  }
  g_fds[fd].dev = st.st_dev;
  g_fds[fd].ino = st.st_ino;
  Append(g_fds[fd].path, 0, sizeof(g_fds[fd].path), abs);
  g_fds[fd].used = 1;
}

// Counts one call and answers whether it is the one to fail; the log line
// is written either way.
static int Counted(const char* call, const char* path, int folder) {
  const long n = __atomic_add_fetch(&g_count, 1, __ATOMIC_SEQ_CST);
  const int fail = (g_fail_at > 0 && n == g_fail_at) || (g_fail_call[0] != '\0' && strcmp(call, g_fail_call) == 0) ||
                   (folder && strcmp(call, "fsync") == 0 && strcmp(g_fail_call, "folder-fsync") == 0);
  if (g_log[0] != '\0') {
    char line[TRACKED_PATH + 128];
    size_t at = AppendNumber(line, 0, sizeof(line), n);
    at = Append(line, at, sizeof(line), " ");
    at = Append(line, at, sizeof(line), call);
    at = Append(line, at, sizeof(line), " ");
    at = Append(line, at, sizeof(line), path);
    if (fail) {
      at = Append(line, at, sizeof(line), " FAILED ");
      at = AppendNumber(line, at, sizeof(line), g_fail_errno);
    }
    at = Append(line, at, sizeof(line), "\n");
    const int saved = errno;
    const int fd = real.open(g_log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!real.write(fd, line, at);
      real.close(fd);
    }
    errno = saved;
  }
  return fail;
}

// Whether a path call counts, and if so whether it fails.
static int PathCall(const char* call, int dirfd, const char* path) {
  if (!g_ready || g_dir_len == 0) return 0;
  char abs[PATH_MAX];
  Absolute(dirfd, path, abs, sizeof(abs));
  if (!Under(abs)) return 0;
  return Counted(call, abs, 0);
}

static int FdCall(const char* call, int fd) {
  if (!g_ready || g_dir_len == 0 || !TrackedFd(fd)) return 0;
  struct stat st;
  const int folder = real.fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  return Counted(call, g_fds[fd].path, folder);
}

#define FAIL_WITH(value) \
  do {                   \
    errno = g_fail_errno; \
    return value;        \
  } while (0)

// ---- opening -----------------------------------------------------------------------------

static mode_t ModeArg(int flags, va_list ap) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

static int OpenAt(const char* call, openat_fn fn, int dirfd, const char* path, int flags, mode_t mode) {
  Setup();
  char abs[PATH_MAX];
  Absolute(dirfd, path, abs, sizeof(abs));
  if (g_dir_len != 0 && Under(abs) && Counted(call, abs, 0)) FAIL_WITH(-1);
  const int fd = fn(dirfd, path, flags, mode);
  if (fd >= 0) Track(fd, abs);
  return fd;
}

static int OpenPath(const char* call, open_fn fn, const char* path, int flags, mode_t mode) {
  Setup();
  char abs[PATH_MAX];
  Absolute(AT_FDCWD, path, abs, sizeof(abs));
  if (g_dir_len != 0 && Under(abs) && Counted(call, abs, 0)) FAIL_WITH(-1);
  const int fd = fn(path, flags, mode);
  if (fd >= 0) Track(fd, abs);
  return fd;
}

SHIM_EXPORT int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  Setup();
  return OpenPath("open", real.open, path, flags, mode);
}

SHIM_EXPORT int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  Setup();
  return OpenPath("open", real.open64, path, flags, mode);
}

SHIM_EXPORT int __open_2(const char* path, int flags) {
  Setup();
  return OpenPath("open", real.open, path, flags, 0);
}

SHIM_EXPORT int __open64_2(const char* path, int flags) {
  Setup();
  return OpenPath("open", real.open64, path, flags, 0);
}

SHIM_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  Setup();
  return OpenAt("openat", real.openat, dirfd, path, flags, mode);
}

SHIM_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  Setup();
  return OpenAt("openat", real.openat64, dirfd, path, flags, mode);
}

SHIM_EXPORT int __openat_2(int dirfd, const char* path, int flags) {
  Setup();
  return OpenAt("openat", real.openat, dirfd, path, flags, 0);
}

SHIM_EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
  Setup();
  return OpenAt("openat", real.openat64, dirfd, path, flags, 0);
}

// ---- descriptors ---------------------------------------------------------------------------

SHIM_EXPORT ssize_t write(int fd, const void* buf, size_t len) {
  Setup();
  if (FdCall("write", fd)) FAIL_WITH(-1);
  return real.write(fd, buf, len);
}

SHIM_EXPORT ssize_t read(int fd, void* buf, size_t len) {
  Setup();
  if (FdCall("read", fd)) FAIL_WITH(-1);
  return real.read(fd, buf, len);
}

SHIM_EXPORT ssize_t pwrite(int fd, const void* buf, size_t len, off_t at) {
  Setup();
  if (FdCall("pwrite", fd)) FAIL_WITH(-1);
  return real.pwrite(fd, buf, len, at);
}

SHIM_EXPORT ssize_t pwrite64(int fd, const void* buf, size_t len, off64_t at) {
  Setup();
  if (FdCall("pwrite", fd)) FAIL_WITH(-1);
  return real.pwrite64(fd, buf, len, at);
}

SHIM_EXPORT int close(int fd) {
  Setup();
  const int fail = FdCall("close", fd);
  if (fd >= 0 && fd < MAX_TRACKED_FD) g_fds[fd].used = 0;
  const int rc = real.close(fd);
  if (fail) FAIL_WITH(-1);
  return rc;
}

SHIM_EXPORT int fsync(int fd) {
  Setup();
  if (FdCall("fsync", fd)) FAIL_WITH(-1);
  return real.fsync(fd);
}

SHIM_EXPORT int fdatasync(int fd) {
  Setup();
  if (FdCall("fdatasync", fd)) FAIL_WITH(-1);
  return real.fdatasync(fd);
}

SHIM_EXPORT int fchmod(int fd, mode_t mode) {
  Setup();
  if (FdCall("fchmod", fd)) FAIL_WITH(-1);
  return real.fchmod(fd, mode);
}

SHIM_EXPORT int fchown(int fd, uid_t uid, gid_t gid) {
  Setup();
  if (FdCall("fchown", fd)) FAIL_WITH(-1);
  return real.fchown(fd, uid, gid);
}

SHIM_EXPORT int flock(int fd, int op) {
  Setup();
  if (FdCall("flock", fd)) FAIL_WITH(-1);
  return real.flock(fd, op);
}

SHIM_EXPORT int ftruncate(int fd, off_t len) {
  Setup();
  if (FdCall("ftruncate", fd)) FAIL_WITH(-1);
  return real.ftruncate(fd, len);
}

SHIM_EXPORT int ftruncate64(int fd, off64_t len) {
  Setup();
  if (FdCall("ftruncate", fd)) FAIL_WITH(-1);
  return real.ftruncate64(fd, len);
}

SHIM_EXPORT int fstat(int fd, struct stat* st) {
  Setup();
  if (FdCall("fstat", fd)) FAIL_WITH(-1);
  return real.fstat(fd, st);
}

SHIM_EXPORT int fstat64(int fd, struct stat64* st) {
  Setup();
  if (FdCall("fstat", fd)) FAIL_WITH(-1);
  return real.fstat64(fd, st);
}

// ---- names ---------------------------------------------------------------------------------

SHIM_EXPORT int lstat(const char* path, struct stat* st) {
  Setup();
  if (PathCall("lstat", AT_FDCWD, path)) FAIL_WITH(-1);
  return real.lstat(path, st);
}

SHIM_EXPORT int lstat64(const char* path, struct stat64* st) {
  Setup();
  if (PathCall("lstat", AT_FDCWD, path)) FAIL_WITH(-1);
  return real.lstat64(path, st);
}

SHIM_EXPORT int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  Setup();
  if (PathCall("fstatat", dirfd, path)) FAIL_WITH(-1);
  return real.fstatat(dirfd, path, st, flags);
}

SHIM_EXPORT int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
  Setup();
  if (PathCall("fstatat", dirfd, path)) FAIL_WITH(-1);
  return real.fstatat64(dirfd, path, st, flags);
}

SHIM_EXPORT int mkdir(const char* path, mode_t mode) {
  Setup();
  if (PathCall("mkdir", AT_FDCWD, path)) FAIL_WITH(-1);
  return real.mkdir(path, mode);
}

SHIM_EXPORT int unlink(const char* path) {
  Setup();
  if (PathCall("unlink", AT_FDCWD, path)) FAIL_WITH(-1);
  return real.unlink(path);
}

SHIM_EXPORT int rmdir(const char* path) {
  Setup();
  if (PathCall("rmdir", AT_FDCWD, path)) FAIL_WITH(-1);
  return real.rmdir(path);
}

SHIM_EXPORT int unlinkat(int dirfd, const char* path, int flags) {
  Setup();
  if (PathCall("unlinkat", dirfd, path)) FAIL_WITH(-1);
  return real.unlinkat(dirfd, path, flags);
}

// A rename or link counts when either name is under the folder; the log
// names the new one.
static int TwoNames(const char* call, int olddirfd, const char* from, int newdirfd, const char* to) {
  if (!g_ready || g_dir_len == 0) return 0;
  char a[PATH_MAX], b[PATH_MAX];
  Absolute(olddirfd, from, a, sizeof(a));
  Absolute(newdirfd, to, b, sizeof(b));
  if (!Under(a) && !Under(b)) return 0;
  return Counted(call, Under(b) ? b : a, 0);
}

SHIM_EXPORT int rename(const char* from, const char* to) {
  Setup();
  if (TwoNames("rename", AT_FDCWD, from, AT_FDCWD, to)) FAIL_WITH(-1);
  return real.rename(from, to);
}

SHIM_EXPORT int renameat(int olddirfd, const char* from, int newdirfd, const char* to) {
  Setup();
  if (TwoNames("rename", olddirfd, from, newdirfd, to)) FAIL_WITH(-1);
  return real.renameat(olddirfd, from, newdirfd, to);
}

SHIM_EXPORT int renameat2(int olddirfd, const char* from, int newdirfd, const char* to, unsigned int flags) {
  Setup();
  if (TwoNames("rename", olddirfd, from, newdirfd, to)) FAIL_WITH(-1);
  return real.renameat2(olddirfd, from, newdirfd, to, flags);
}

SHIM_EXPORT int link(const char* from, const char* to) {
  Setup();
  if (TwoNames("link", AT_FDCWD, from, AT_FDCWD, to)) FAIL_WITH(-1);
  return real.link(from, to);
}

SHIM_EXPORT int linkat(int olddirfd, const char* from, int newdirfd, const char* to, int flags) {
  Setup();
  if (TwoNames("link", olddirfd, from, newdirfd, to)) FAIL_WITH(-1);
  return real.linkat(olddirfd, from, newdirfd, to, flags);
}
