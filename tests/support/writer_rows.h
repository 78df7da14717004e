// SPDX-License-Identifier: Apache-2.0
// writer_rows.h - one row of the table every caller of the product's file
// writer is checked against: the target as an existing file, a folder, a
// path under a regular file, a file-size limit (RLIMIT_FSIZE with SIGXFSZ
// ignored, so the write meets EFBIG), a FIFO, a socket, a device, a link to
// a file, a link to a zero device, a dangling link, a name of 255 bytes, a
// folder the user (not root) cannot write, and a write killed with SIGKILL
// half-way followed by the next one, and a write while another process
// holds the target's folder locked (as every writer that reads and changes
// a file locks it) with a signal whose handler has no SA_RESTART coming
// every millisecond: the wait goes on and the write lands once the lock is
// let go; a user's file rewritten as root (sudo -E), which stays the user's
// and its group's; and another user's file in a folder the user (not root)
// may write, which is refused, never taken over. Each ends with the whole
// new file or the old bytes and mode, and never with a hidden file beside it.
//
// And one row of the table every whole-file reader is checked against
// (READER_ROW): missing, folder, FIFO, socket, device, a link to a file, a
// link to a zero device, a dangling link, a name of 255 bytes, a file the
// user (not root) cannot read, and a read error after the file opened. Only
// the regular file, the link to one and the long name are read; nothing
// waits on a FIFO or reads a device without end.
//
// A row is declared with WRITER_ROW("<product file>", ...): the name is the
// caller's source file, and tests/scripts/test_writer_rows.py fails when a
// product file calls the writer and no test declares its row.
#ifndef TESTS_SUPPORT_WRITER_ROWS_H
#define TESTS_SUPPORT_WRITER_ROWS_H

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

namespace vq::test {

struct WriterRow {
  const char* caller;  // the product file, as the inventory names it
  // Where the caller writes, given a fresh folder (a caller with a fixed
  // place points its settings into the folder here).
  std::function<std::string(const std::string& folder)> target_in;
  // Writes `content` to `target` the caller's way; true on success.
  std::function<bool(const std::string& target, const std::string& content)> write;
  // What the caller puts in the file for `content` over `old` (the bytes
  // there before, "" for a new file); null when it is `content` itself.
  std::function<std::string(const std::string& content, const std::string& old)> expected;
  mode_t mode;
  // A replaced file keeps its own mode (a public output) instead.
  bool keeps_mode = false;
  // The caller writes a name of its own (a settings file): the long-name
  // condition does not apply.
  bool fixed_name = false;
  // The file-size limit of the limit and SIGKILL conditions: under what the
  // caller writes (a caller that writes a few bytes sets a smaller one).
  rlim_t size_limit = 4096;
};

namespace writer_rows_detail {

inline std::string Slurp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "(absent)";
  if (!S_ISREG(st.st_mode)) return "(not a file)";
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

inline std::set<std::string> Hidden(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != ".." && n[0] == '.') names.insert(n);
      if (n.find(".tmp") != std::string::npos || n.find(".part") != std::string::npos) names.insert(n);
    }
    ::closedir(d);
  }
  return names;
}

inline std::string Dirname(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

inline void Remove(const std::string& path) {
  const std::string cmd = "rm -rf '" + path + "'";
  [[maybe_unused]] int rc = std::system(cmd.c_str());
}

inline bool MakeSocket(const std::string& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return ok;
}

inline bool IsLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Runs `body` in a child and answers its verdict: 0 true, 1 false, 2 the
// rights could not be dropped, 3 it never ended (a reader waiting on a
// FIFO), 4 it died otherwise. With `as_nobody` the child runs as user and
// group nobody, without root's rights.
inline int InChild(const std::function<bool()>& body, bool as_nobody) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    ::alarm(30);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return 3;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
}

// A zero device of the test's own: a writer that got a link wrong must not
// replace the machine's /dev/zero.
inline bool MakeZeroDevice(const std::string& path) {
  return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
}

// The SIGKILL half-way: the write meets a file-size limit, and the handler
// that the writer's own chains to ends the process with SIGKILL before the
// writer can tidy anything.
inline void KillSelf(int) { ::kill(::getpid(), SIGKILL); }

// The interrupted wait: each SIGALRM a writer's process gets says so on a
// pipe, so that the lock it waits for is let go only once signals have
// come during the wait.
inline int g_alarm_pipe = -1;
inline void TellAlarm(int) {
  const int saved = errno;
  [[maybe_unused]] ssize_t n = ::write(g_alarm_pipe, "a", 1);
  errno = saved;
}

}  // namespace writer_rows_detail

// Runs every condition for one row.
inline void CheckWriterRow(const WriterRow& row) {
  using namespace writer_rows_detail;
  const std::string content = "new " + std::string(64 * 1024, 'n') + "\n";
  enum Condition {
    kNew, kExisting, kFolder, kUnderFile, kSizeLimit, kFifo, kSocket, kDevice, kLinkToFile, kLinkToZero,
    kDangling, kName255, kNotWritable, kKilled, kLockWaitInterrupted, kUsersFileAsRoot, kOthersFileAsUser
  };
  static const char* const kNames[] = {"new file", "existing file", "folder", "under a regular file",
                                       "file-size limit", "FIFO", "socket", "device", "link to a file",
                                       "link to a zero device", "dangling link", "name of 255 bytes",
                                       "folder not writable as a non-root user", "SIGKILL mid-write, then the next write",
                                       "folder locked by another process, the wait interrupted by signals",
                                       "a user's file rewritten as root", "another user's file, as a non-root user"};
  for (Condition c : {kNew, kExisting, kFolder, kUnderFile, kSizeLimit, kFifo, kSocket, kDevice, kLinkToFile,
                      kLinkToZero, kDangling, kName255, kNotWritable, kKilled, kLockWaitInterrupted,
                      kUsersFileAsRoot, kOthersFileAsUser}) {
    if (c == kName255 && row.fixed_name) continue;
    SCOPED_TRACE(std::string(row.caller) + " / " + kNames[c]);
    char tmpl[] = "/tmp/vq_writer_row_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string folder = tmpl;
    std::string target = row.target_in(folder);
    if (c == kName255) target = Dirname(target) + "/" + std::string(255, 'n');
    const std::string parent = Dirname(target);
    const std::string cmd = "mkdir -p '" + parent + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string watched = target;  // the name whose bytes must stay
    if (c == kExisting || c == kSizeLimit || c == kNotWritable || c == kKilled || c == kUsersFileAsRoot ||
        c == kOthersFileAsUser) {
      std::ofstream(target, std::ios::binary) << "old bytes\n";
      ::chmod(target.c_str(), c == kOthersFileAsUser ? 0644 : 0640);
      // Root (sudo -E) over a user's file: it stays the user's, of the
      // user's group, which its mode lets read it.
      if (c == kUsersFileAsRoot) {
        ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0) << "needs the right to chown";
      }
    } else if (c == kFolder) {
      ::mkdir(target.c_str(), 0700);
    } else if (c == kUnderFile) {
      Remove(parent);
      std::ofstream(parent, std::ios::binary) << "old bytes\n";
      ::chmod(parent.c_str(), 0640);
      watched = parent;
    } else if (c == kFifo) {
      ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    } else if (c == kSocket) {
      ASSERT_TRUE(MakeSocket(target));
    } else if (c == kDevice) {
      ASSERT_EQ(::mknod(target.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    } else if (c == kLinkToFile) {
      std::ofstream(parent + "/linked", std::ios::binary) << "old bytes\n";
      ::chmod((parent + "/linked").c_str(), 0640);
      ASSERT_EQ(::symlink("linked", target.c_str()), 0);
    } else if (c == kLinkToZero) {
      ASSERT_TRUE(MakeZeroDevice(parent + "/zero"));
      ASSERT_EQ(::symlink("zero", target.c_str()), 0);
    } else if (c == kDangling) {
      ASSERT_EQ(::symlink("nothing", target.c_str()), 0);
    }
    if (c == kNotWritable || c == kOthersFileAsUser) {
      // Only the folders above the target stay open to others.
      for (std::string up = parent; up.size() > folder.size(); up = Dirname(up)) ::chmod(up.c_str(), 0755);
      ::chmod(folder.c_str(), 0755);
    }
    // A folder the user may write, holding another user's file: the user
    // could put a new file in its place, and takes it over never.
    if (c == kOthersFileAsUser) {
      ASSERT_EQ(::chown(parent.c_str(), 65534, 65534), 0);
    }
    const std::string old_bytes = Slurp(watched);
    const mode_t old_mode = ModeOf(watched);
    const std::string old_linked = c == kLinkToFile ? Slurp(parent + "/linked") : "";
    bool ok = false;
    if (c == kSizeLimit) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl {row.size_limit, row.size_limit};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        ::_exit(row.write(target, content) ? 0 : 1);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    } else if (c == kKilled) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::signal(SIGXFSZ, KillSelf);
        struct rlimit rl {row.size_limit, row.size_limit};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        ::_exit(row.write(target, content) ? 0 : 1);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "killed half-way: " << status;
      EXPECT_NE(Hidden(parent), std::set<std::string>{}) << "the killed write left its working file";
      EXPECT_EQ(Slurp(target), old_bytes) << "the old file is whole";
      ok = row.write(target, content);
    } else if (c == kLockWaitInterrupted) {
      // The lock is this process's; the writer's own open of the folder is
      // another open file, which waits for it.
      const int held = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(held, 0);
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
      int alarms[2];
      ASSERT_EQ(::pipe2(alarms, O_CLOEXEC), 0);
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(held);  // the copy would hold the lock for this process too
        ::close(alarms[0]);
        ::fcntl(alarms[1], F_SETFL, O_NONBLOCK);
        g_alarm_pipe = alarms[1];
        struct sigaction sa {};
        sa.sa_handler = TellAlarm;  // no SA_RESTART: a wait it interrupts fails with EINTR
        ::sigaction(SIGALRM, &sa, nullptr);
        struct itimerval every_ms {{0, 1000}, {0, 1000}};
        ::setitimer(ITIMER_REAL, &every_ms, nullptr);
        const bool wrote = row.write(target, content);
        struct itimerval off {};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        ::_exit(wrote ? 0 : 1);
      }
      ::close(alarms[1]);
      // Twenty signals while the lock is held (or the writer done without
      // waiting: a caller that takes no lock), then the lock goes.
      char tick;
      for (int seen = 0; seen < 20 && ::read(alarms[0], &tick, 1) == 1; ++seen) {
      }
      ::close(held);
      while (::read(alarms[0], &tick, 1) == 1) {
      }
      ::close(alarms[0]);
      int status = 0;
      ::waitpid(pid, &status, 0);
      ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    } else if (c == kNotWritable || c == kOthersFileAsUser) {
      const int verdict = InChild([&] { return row.write(target, content); }, true);
      ASSERT_NE(verdict, 2) << "the rights could not be dropped";
      ok = verdict == 0;
    } else {
      ok = row.write(target, content);
    }
    const bool should_land = c == kNew || c == kExisting || c == kLinkToFile || c == kName255 || c == kKilled ||
                             c == kLockWaitInterrupted || c == kUsersFileAsRoot;
    const bool had_old = c == kExisting || c == kKilled || c == kLinkToFile || c == kUsersFileAsRoot;
    EXPECT_EQ(ok, should_land);
    if (should_land) {
      const std::string old_text = c == kLinkToFile ? old_linked : had_old ? old_bytes : "";
      const std::string want = row.expected ? row.expected(content, old_text) : content;
      const std::string got = Slurp(target);
      // Compared whole, reported short: the texts are tens of kilobytes.
      EXPECT_TRUE(got == want) << "the whole new file: " << got.size() << " bytes, " << want.size() << " wanted";
      // Through a link, the mode is the file's it names.
      const std::string file = c == kLinkToFile ? parent + "/linked" : target;
      EXPECT_EQ(ModeOf(file) & 0777, had_old && row.keeps_mode ? 0640u : row.mode);
      if (c == kLinkToFile) {
        EXPECT_TRUE(IsLink(target)) << "the link stays; the file it names is replaced";
      }
      if (c == kUsersFileAsRoot) {
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u) << "the file stays its user's";
        EXPECT_EQ(st.st_gid, 65534u) << "and its group's";
      }
    } else {
      EXPECT_EQ(Slurp(watched), old_bytes) << "the old bytes stay";
      EXPECT_EQ(ModeOf(watched), old_mode) << "and the old mode (and kind)";
    }
    if (c != kUnderFile) {
      EXPECT_EQ(Hidden(parent), std::set<std::string>{}) << "no working file is left";
    }
    Remove(folder);
  }
}

struct ReaderRow {
  const char* caller;  // the product file, as the inventory names it
  // Where the caller reads, given a fresh folder (a caller with a fixed
  // place points its settings into the folder here).
  std::function<std::string(const std::string& folder)> target_in;
  // Bytes the caller accepts.
  std::function<std::string()> valid;
  // Reads `path` the caller's way; true when it read the valid bytes.
  std::function<bool(const std::string& path)> read;
  // The caller reads a name of its own: the long-name condition does not apply.
  bool fixed_name = false;
};

// Runs every condition for one reader; each read runs in a child with a
// time limit, so a reader that waits on a FIFO fails the row.
inline void CheckReaderRow(const ReaderRow& row) {
  using namespace writer_rows_detail;
  enum Condition {
    kRegular, kMissing, kFolder, kFifo, kSocket, kDevice, kLinkToFile, kLinkToZero, kDangling, kName255,
    kUnreadable, kReadError
  };
  static const char* const kNames[] = {"regular file", "missing", "folder", "FIFO", "socket", "device",
                                       "link to a file", "link to a zero device", "dangling link",
                                       "name of 255 bytes", "unreadable as a non-root user",
                                       "read error after the open"};
  const std::string bytes = row.valid();
  for (Condition c : {kRegular, kMissing, kFolder, kFifo, kSocket, kDevice, kLinkToFile, kLinkToZero, kDangling,
                      kName255, kUnreadable, kReadError}) {
    if (c == kName255 && row.fixed_name) continue;
    SCOPED_TRACE(std::string(row.caller) + " / " + kNames[c]);
    char tmpl[] = "/tmp/vq_reader_row_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string folder = tmpl;
    std::string target = row.target_in(folder);
    if (c == kName255) target = Dirname(target) + "/" + std::string(255, 'n');
    const std::string parent = Dirname(target);
    const std::string cmd = "mkdir -p '" + parent + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto put = [&](const std::string& path, mode_t mode) {
      std::ofstream(path, std::ios::binary) << bytes;
      ::chmod(path.c_str(), mode);
    };
    switch (c) {
      case kRegular:
      case kName255:
        put(target, 0644);
        break;
      case kMissing:
        break;
      case kFolder:
        ::mkdir(target.c_str(), 0700);
        break;
      case kFifo:
        ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
        break;
      case kSocket:
        ASSERT_TRUE(MakeSocket(target));
        break;
      case kDevice:
        ASSERT_EQ(::mknod(target.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        break;
      case kLinkToFile:
        put(parent + "/linked", 0644);
        ASSERT_EQ(::symlink("linked", target.c_str()), 0);
        break;
      case kLinkToZero:
        ASSERT_TRUE(MakeZeroDevice(parent + "/zero"));
        ASSERT_EQ(::symlink("zero", target.c_str()), 0);
        break;
      case kDangling:
        ASSERT_EQ(::symlink("nothing", target.c_str()), 0);
        break;
      case kUnreadable:
        put(target, 0600);
        for (std::string up = parent; up.size() >= folder.size(); up = Dirname(up)) ::chmod(up.c_str(), 0755);
        break;
      case kReadError:
        // A regular file whose first read fails: the reading process's
        // memory at address 0, which is never mapped.
        ASSERT_EQ(::symlink("/proc/self/mem", target.c_str()), 0);
        break;
    }
    const int verdict = InChild([&] { return row.read(target); }, c == kUnreadable);
    ASSERT_NE(verdict, 2) << "the rights could not be dropped";
    EXPECT_NE(verdict, 3) << "the reader waited without end";
    const bool should_read = c == kRegular || c == kLinkToFile || c == kName255;
    EXPECT_EQ(verdict, should_read ? 0 : 1);
    Remove(folder);
  }
}

// A log kept across runs is appended to, not replaced: created owner-only
// whatever the umask, an older log of wider mode narrowed, its lines kept,
// a link or a folder in its place refused.
// `file_of` maps the configured name to the file the product writes (a
// product that adds its process id to the name, say).
inline void CheckLogRow(const char* caller, const std::function<bool(const std::string& setting)>& open_log,
                        const std::function<void()>& close_log,
                        const std::function<std::string(const std::string& setting)>& file_of = nullptr) {
  using namespace writer_rows_detail;
  enum Condition { kNew, kWider, kLink, kFolder };
  static const char* const kNames[] = {"new log", "older log of wider mode", "a link", "a folder"};
  for (Condition c : {kNew, kWider, kLink, kFolder}) {
    SCOPED_TRACE(std::string(caller) + " / " + kNames[c]);
    char tmpl[] = "/tmp/vq_log_row_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string folder = tmpl;
    const std::string setting = folder + "/product.log";
    const std::string path = file_of ? file_of(setting) : setting;
    if (c == kWider || c == kLink) {
      std::ofstream(folder + "/older.log", std::ios::binary) << "older line\n";
      ::chmod((folder + "/older.log").c_str(), 0644);
    }
    if (c == kWider) ::rename((folder + "/older.log").c_str(), path.c_str());
    if (c == kLink) {
      ASSERT_EQ(::symlink((folder + "/older.log").c_str(), path.c_str()), 0);
    }
    if (c == kFolder) ::mkdir(path.c_str(), 0700);
    const mode_t mask = ::umask(0);
    const bool opened = open_log(setting);
    ::umask(mask);
    close_log();
    EXPECT_EQ(opened, c == kNew || c == kWider);
    if (c == kNew || c == kWider) {
      EXPECT_EQ(ModeOf(path) & 0777, 0600u) << "a log names addresses and users";
      if (c == kWider) {
        EXPECT_EQ(Slurp(path).rfind("older line\n", 0), 0u) << "its lines are kept";
      }
    } else if (c == kLink) {
      EXPECT_EQ(Slurp(folder + "/older.log"), "older line\n");
      EXPECT_EQ(ModeOf(folder + "/older.log") & 0777, 0644u) << "nothing is written through the link";
    }
    Remove(folder);
  }
}

}  // namespace vq::test

// Declares the row of one caller in the inventory; the name is checked
// against the product's callers by tests/scripts/test_writer_rows.py.
#define WRITER_ROW(caller_file) caller_file
// The same for a whole-file reader (ReadWholeFile, OpenRegularFileForReading).
#define READER_ROW(caller_file) caller_file

#endif  // TESTS_SUPPORT_WRITER_ROWS_H
