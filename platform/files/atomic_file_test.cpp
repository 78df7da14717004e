// SPDX-License-Identifier: Apache-2.0
#include "files/atomic_file.h"
#include "own_user_namespace.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vq::platform {
namespace {

class Folder {
 public:
  Folder() {
    char tmpl[] = "/tmp/vq_atomic_XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~Folder() {
    const std::string cmd = "rm -rf '" + path_ + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }
  std::set<std::string> Names() const {
    std::set<std::string> names;
    if (DIR* d = ::opendir(path_.c_str())) {
      while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.insert(n);
      }
      ::closedir(d);
    }
    return names;
  }

 private:
  std::string path_;
};

std::string Get(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "(not a file)";
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Put(const std::string& path, const std::string& text, mode_t mode) {
  { std::ofstream(path, std::ios::binary) << text; }
  ::chmod(path.c_str(), mode);
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Runs `body` in a child with a file-size limit of `limit` bytes and
// SIGXFSZ ignored (so a write past it fails with EFBIG); the child's exit
// status is body's answer.
int InChildWithSizeLimit(rlim_t limit, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl {limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

void MakeSocket(const std::string& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
}

bool IsLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

const std::string kName255(255, 'n');

// The targets a write can meet; each leaves the old bytes and mode (or
// nothing) on failure, no hidden file, and an error naming path and cause.
TEST(AtomicFileWriter, EveryTargetEndsWholeOrAsItWas) {
  const std::string big(64 * 1024, 'n');
  const char* const kRefused = "not a regular file; refusing to replace it";
  struct Row {
    const char* name;
    std::function<void(const Folder&)> prepare;
    std::string target;  // relative to the folder
    int limit_bytes;     // 0: no file-size limit
    int want_errno;      // 0: the write lands
    std::string words;   // the cause after "<path>: "; empty: the system's words
  };
  const Row rows[] = {
      {"new file", [](const Folder&) {}, "out", 0, 0, ""},
      {"existing file", [](const Folder& f) { Put(f / "out", "old bytes", 0640); }, "out", 0, 0, ""},
      {"folder", [](const Folder& f) { ::mkdir((f / "out").c_str(), 0700); }, "out", 0, EISDIR, ""},
      {"under a regular file", [](const Folder& f) { Put(f / "file", "old bytes", 0640); }, "file/out", 0,
       ENOTDIR, ""},
      {"missing folder", [](const Folder&) {}, "none/out", 0, ENOENT, ""},
      {"file-size limit", [](const Folder& f) { Put(f / "out", "old bytes", 0640); }, "out", 4096, EFBIG, ""},
      {"FIFO", [](const Folder& f) { ::mkfifo((f / "out").c_str(), 0600); }, "out", 0, EINVAL,
       std::string("is a FIFO, ") + kRefused},
      {"socket", [](const Folder& f) { MakeSocket(f / "out"); }, "out", 0, EINVAL,
       std::string("is a socket, ") + kRefused},
      {"device", [](const Folder& f) { ASSERT_EQ(::mknod((f / "out").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); },
       "out", 0, EINVAL, std::string("is a character device, ") + kRefused},
      {"link to a folder",
       [](const Folder& f) {
         ::mkdir((f / "sub").c_str(), 0700);
         ::symlink("sub", (f / "out").c_str());
       },
       "out", 0, EISDIR, "is a link to a folder; refusing to replace it"},
      {"link to a file",
       [](const Folder& f) {
         Put(f / "real", "old bytes", 0640);
         ::symlink("real", (f / "out").c_str());
       },
       "out", 0, 0, ""},
      // The zero device made in the test's own folder: a writer that got
      // this wrong must not replace the machine's /dev/zero.
      {"link to a zero device",
       [](const Folder& f) {
         ASSERT_EQ(::mknod((f / "zero").c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
         ::symlink("zero", (f / "out").c_str());
       },
       "out", 0, EINVAL, std::string("is a link to a character device, ") + kRefused},
      {"link to a folder",
       [](const Folder& f) {
         ::mkdir((f / "sub").c_str(), 0700);
         ::symlink("sub", (f / "out").c_str());
       },
       "out", 0, EISDIR, "is a link to a folder; refusing to replace it"},
      {"dangling link", [](const Folder& f) { ::symlink("nothing", (f / "out").c_str()); }, "out", 0, ENOENT,
       "is a link that cannot be followed: No such file or directory"},
      {"link of another user",
       [](const Folder& f) {
         Put(f / "real", "old bytes", 0640);
         ::symlink("real", (f / "out").c_str());
         ASSERT_EQ(::lchown((f / "out").c_str(), 65534, 65534), 0);
       },
       "out", 0, EPERM, "is a link owned by another user; refusing it"},
      {"own links to a file",
       [](const Folder& f) {
         Put(f / "real", "old bytes", 0640);
         ::symlink("real", (f / "mid").c_str());
         ::symlink((f / "mid").c_str(), (f / "out").c_str());
       },
       "out", 0, 0, ""},
      {"own link to a link of another user",
       [](const Folder& f) {
         Put(f / "real", "old bytes", 0640);
         ::symlink("real", (f / "mid").c_str());
         ASSERT_EQ(::lchown((f / "mid").c_str(), 65534, 65534), 0);
         ::symlink("mid", (f / "out").c_str());
       },
       "out", 0, EPERM, "leads through a link owned by another user; refusing it"},
      {"name of 255 bytes", [](const Folder&) {}, kName255, 0, 0, ""},
      {"existing name of 255 bytes", [](const Folder& f) { Put(f / kName255, "old bytes", 0640); }, kName255, 0, 0,
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Folder folder;
    row.prepare(folder);
    const std::string target = folder / row.target;
    const bool was_link = IsLink(target);
    const std::set<std::string> before = folder.Names();
    const std::string old_bytes = Get(target);
    const mode_t old_mode = ModeOf(target);
    auto attempt = [&]() -> int {
      AtomicFileWriter w;
      int err = w.Open(target, 0600);
      if (err == 0) err = w.Write(big.data(), big.size());
      if (err == 0) err = w.Commit();
      if (err != 0) {
        const std::string words = row.words.empty() ? std::strerror(err) : row.words;
        // The message names the path and the cause.
        if (w.ErrorText() != target + ": " + words) return 100;
        if (DescribeFileError(target, err) != target + ": " + words) return 101;
      }
      return err;
    };
    const int err = row.limit_bytes != 0 ? InChildWithSizeLimit(row.limit_bytes, attempt) : attempt();
    EXPECT_EQ(err, row.want_errno) << std::strerror(err);
    std::set<std::string> want = before;
    if (row.want_errno == 0) want.insert(row.target);
    EXPECT_EQ(folder.Names(), want) << "no hidden file, no new name on failure";
    EXPECT_EQ(IsLink(target), was_link) << "a link stays a link";
    if (row.want_errno == 0) {
      EXPECT_EQ(Get(target), big);
      EXPECT_EQ(ModeOf(target), 0600u);
    } else {
      EXPECT_EQ(Get(target), old_bytes);
      EXPECT_EQ(ModeOf(target), old_mode);
    }
  }
}

// A target whose whole path fits the system's limit is written even where
// a temporary name as long as its own would not fit: the temporary name is
// cut instead.
TEST(AtomicFileWriter, ATargetWhosePathJustFitsIsWritten) {
  Folder folder;
  std::string dir = folder.path();
  const std::string part(200, 'd');
  while (dir.size() + 1 + part.size() + 1 + 40 < PATH_MAX) {
    dir += "/" + part;
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << std::strerror(errno);
  }
  const std::string name(PATH_MAX - 1 - dir.size() - 1, 'f');
  ASSERT_LE(name.size(), 255u);
  const std::string target = dir + "/" + name;
  ASSERT_EQ(target.size(), static_cast<size_t>(PATH_MAX - 1));
  for (const char* content : {"first\n", "second\n"}) {
    SCOPED_TRACE(content);
    errno = 0;
    ASSERT_TRUE(WriteFileAtomically(target, content)) << DescribeFileError(target, errno);
    EXPECT_EQ(Get(target), content);
    std::set<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
      ::closedir(d);
    }
    EXPECT_EQ(names, std::set<std::string>{name}) << "no temporary file is left";
  }
}

TEST(AtomicFileWriter, ALinkIsRefusedWhenTheCallerSaysSo) {
  Folder folder;
  Put(folder / "real", "old bytes", 0640);
  ::symlink("real", (folder / "out").c_str());
  errno = 0;
  EXPECT_FALSE(WriteFileAtomically(folder / "out", "new", 0600, false, Links::kRefuse));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(DescribeFileError(folder / "out", ELOOP),
            folder / "out" + ": is a link, and this file is not written through a link");
  EXPECT_EQ(Get(folder / "real"), "old bytes");
  EXPECT_EQ(folder.Names(), (std::set<std::string>{"out", "real"}));
}

// A link that loops is said as that by every writer, the one that takes
// no link included: the link to a file a follower writes through must not
// read as a refusal of links.
TEST(AtomicFileWriter, ALinkThatLoopsIsSaidAsALoop) {
  Folder folder;
  ASSERT_EQ(::symlink((folder / "self").c_str(), (folder / "self").c_str()), 0);
  ASSERT_EQ(::symlink("b", (folder / "a").c_str()), 0);
  ASSERT_EQ(::symlink("a", (folder / "b").c_str()), 0);
  const std::string loop = std::string(": is a link that cannot be followed: ") + std::strerror(ELOOP);
  for (const char* name : {"self", "a"}) {
    SCOPED_TRACE(name);
    for (const Links links : {Links::kFollowOwn, Links::kRefuse}) {
      errno = 0;
      EXPECT_FALSE(WriteFileAtomically(folder / name, "new", 0600, false, links));
      EXPECT_EQ(errno, ELOOP);
      EXPECT_EQ(DescribeFileError(folder / name, errno), folder / name + loop);
    }
  }
  EXPECT_EQ(folder.Names(), (std::set<std::string>{"a", "b", "self"}));
}

// A target that became a FIFO between Open and Commit is not replaced.
TEST(AtomicFileWriter, WhatAppearsAtTheTargetMeanwhileIsLookedAtAgain) {
  Folder folder;
  AtomicFileWriter w;
  ASSERT_EQ(w.Open(folder / "out", 0600), 0);
  ASSERT_EQ(w.Write("new", 3), 0);
  ASSERT_EQ(::mkfifo((folder / "out").c_str(), 0600), 0);
  EXPECT_EQ(w.Commit(), EINVAL);
  EXPECT_EQ(Get(folder / "out"), "(not a file)");
  EXPECT_EQ(folder.Names(), (std::set<std::string>{"out"}));
}

// A name that was free at Open: whatever takes it before Commit (another
// writer's file, a link, a FIFO, a folder) is never replaced by an
// exclusive Commit; the content waits in its temporary file, and replacing
// afterwards follows the rule of a write that replaces.
TEST(AtomicFileWriter, ANameTakenMeanwhileIsNotReplacedWithoutLeave) {
  struct Row {
    const char* what;
    std::function<void(const std::string& folder, const std::string& out)> plant;
    int replace_answer;       // Commit after AllowReplace
    const char* replace_why;  // part of ErrorCause then, or nullptr
    const char* left;         // what `out` holds at the end when replacing was allowed
    const char* kept = "precious\n";  // and when it was not
  };
  const std::vector<Row> rows = {
      {"file", [](const std::string&, const std::string& out) { Put(out, "precious\n", 0644); }, 0, nullptr,
       "new"},
      {"link", [](const std::string& f, const std::string& out) {
         Put(f + "/victim", "precious\n", 0644);
         ASSERT_EQ(::symlink((f + "/victim").c_str(), out.c_str()), 0);
       }, EEXIST, "is now a link", "precious\n"},
      {"fifo", [](const std::string&, const std::string& out) { ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0); },
       EINVAL, "a FIFO", "(not a file)", "(not a file)"},
      {"folder", [](const std::string&, const std::string& out) { ASSERT_EQ(::mkdir(out.c_str(), 0700), 0); },
       EISDIR, nullptr, "(not a file)", "(not a file)"},
  };
  for (const Row& row : rows) {
    for (const bool replace : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (replace ? " replaced" : " kept"));
      Folder folder;
      const std::string out = folder / "out";
      AtomicFileWriter w;
      ASSERT_EQ(w.Open(out, 0600, true), 0);
      ASSERT_EQ(w.Write("new", 3), 0);
      row.plant(folder.path(), out);
      std::set<std::string> planted = folder.Names();
      planted.erase(w.temp_path().substr(folder.path().size() + 1));
      EXPECT_EQ(w.Commit(AtomicFileWriter::Taken::kKeep), EEXIST);
      ASSERT_TRUE(w.is_open());
      EXPECT_EQ(Get(w.temp_path()), "new");  // the content waits
      if (!replace) {
        w.Abandon();
        EXPECT_EQ(Get(out), row.kept);
        EXPECT_EQ(folder.Names(), planted);
        continue;
      }
      w.AllowReplace();
      EXPECT_EQ(w.Commit(), row.replace_answer);
      if (row.replace_why != nullptr) {
        EXPECT_NE(w.ErrorCause().find(row.replace_why), std::string::npos) << w.ErrorCause();
      }
      EXPECT_EQ(Get(out), row.left);
      EXPECT_EQ(folder.Names(), planted);
    }
  }
  // Without leave to keep it, the content goes at once.
  Folder folder;
  AtomicFileWriter w;
  ASSERT_EQ(w.Open(folder / "out", 0600, true), 0);
  Put(folder / "out", "precious\n", 0644);
  EXPECT_EQ(w.Commit(), EEXIST);
  EXPECT_FALSE(w.is_open());
  EXPECT_EQ(Get(folder / "out"), "precious\n");
  EXPECT_EQ(folder.Names(), (std::set<std::string>{"out"}));
}

// A replacing write whose target became a link to another file meanwhile
// says so, rather than a cause of the system's that is not the reason.
TEST(AtomicFileWriter, ATargetThatBecameALinkIsNamedAsOne) {
  Folder folder;
  Put(folder / "out", "old", 0600);
  Put(folder / "victim", "precious\n", 0600);
  AtomicFileWriter w;
  ASSERT_EQ(w.Open(folder / "out", 0600), 0);
  ASSERT_EQ(::unlink((folder / "out").c_str()), 0);
  ASSERT_EQ(::symlink((folder / "victim").c_str(), (folder / "out").c_str()), 0);
  EXPECT_EQ(w.Commit(), EEXIST);
  EXPECT_NE(w.ErrorText().find("out: is now a link"), std::string::npos) << w.ErrorText();
  EXPECT_EQ(Get(folder / "victim"), "precious\n");
  EXPECT_EQ(folder.Names(), (std::set<std::string>{"out", "victim"}));
}

// Runs `body` in a child without root's rights (user and group nobody).
int AsNobody(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(200);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 201;
}

TEST(AtomicFileWriter, AFolderTheUserCannotWriteIsRefusedAndLeftAlone) {
  Folder folder;
  ::chmod(folder.path().c_str(), 0755);
  Put(folder / "out", "old bytes", 0644);
  EXPECT_EQ(AsNobody([&] { return WriteFileAtomically(folder / "out", "new") ? 0 : errno; }), EACCES);
  EXPECT_EQ(Get(folder / "out"), "old bytes");
  EXPECT_EQ(folder.Names(), (std::set<std::string>{"out"}));
}

// A folder the user may write in but not open (no read right) takes the
// renamed file, and then cannot be synced: the file is in place, Commit says
// so, and the failed sync is told apart, with its cause, for the caller.
TEST(AtomicFileWriter, AFolderThatCannotBeSyncedIsToldApartFromTheWrite) {
  struct Row {
    const char* name;
    mode_t folder_mode;
    int sync_error;
    const char* cause;
  };
  const Row rows[] = {
      {"a folder that can be opened", 0700, 0, ""},
      {"a folder without the read right", 0300, EACCES, "Permission denied"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Folder folder;
    Put(folder / "out", "old bytes", 0644);
    ASSERT_EQ(::chown(folder.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((folder / "out").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(folder.path().c_str(), row.folder_mode), 0);
    // Exit codes carry the answers: commit, the accessor, its words, and
    // the whole-file writer's own report of the same sync.
    const int got = AsNobody([&] {
      AtomicFileWriter w;
      if (w.Open(folder / "out", 0644) != 0 || w.Write("new bytes", 9) != 0) return 90;
      if (w.Commit() != 0) return 91;
      if (w.folder_sync_error() != row.sync_error) return 92;
      if (w.FolderSyncCause() != row.cause) return 93;
      if (w.error() != 0 || !w.ErrorText().empty()) return 94;
      int sync_error = -1;
      if (!WriteFileAtomically(folder / "out", "newer bytes", 0644, false, Links::kFollowOwn, &sync_error)) return 95;
      if (sync_error != row.sync_error) return 96;
      // The thread's record keeps the first of the two, until taken.
      const FolderSyncFailure taken = TakeFolderSyncFailure();
      if (taken.error != row.sync_error) return 97;
      if (taken.path != (row.sync_error != 0 ? folder / "out" : std::string())) return 98;
      if (TakeFolderSyncFailure().error != 0) return 99;
      return 0;
    });
    EXPECT_EQ(got, 0);
    ::chmod(folder.path().c_str(), 0700);
    EXPECT_EQ(Get(folder / "out"), "newer bytes");
    EXPECT_EQ(folder.Names(), (std::set<std::string>{"out"}));
  }
}

// The process a temporary name carries, read back as the sweep reads it:
// the digits between the marker and the next '-'.
std::string PidInName(const std::string& name) {
  const size_t at = name.rfind("vq-tmp-");
  if (at == std::string::npos) return "";
  const size_t from = at + 7;
  const size_t dash = name.find('-', from);
  return dash == std::string::npos ? "" : name.substr(from, dash - from);
}

// The temporary name fits wherever the target's does, and a long target
// name's temporary name still tells its process. Its length is the same
// whatever the process's number, so the cut of a long name falls at the
// same place in every run.
TEST(AtomicFileWriter, TemporaryNamesFitTheNameLimit) {
  Folder folder;
  size_t long_temp = 0;
  for (size_t len : {size_t{1}, size_t{200}, size_t{226}, size_t{244}, size_t{254}, size_t{255}}) {
    SCOPED_TRACE(len);
    const std::string name(len, 'x');
    AtomicFileWriter w;
    ASSERT_EQ(w.Open(folder / name, 0600), 0);
    const std::string temp = w.temp_path().substr(folder.path().size() + 1);
    EXPECT_LE(temp.size(), 255u);
    const std::string pid = PidInName(temp);
    EXPECT_EQ(pid.size(), 10u) << temp;
    EXPECT_EQ(std::strtol(pid.c_str(), nullptr, 10), ::getpid()) << temp;
    if (len >= 244) {
      if (long_temp == 0) long_temp = temp.size();
      EXPECT_EQ(temp.size(), long_temp) << "a long name's temporary is cut to one length";
    }
    ASSERT_EQ(w.Commit(), 0);
    ::unlink((folder / name).c_str());
  }
  // Multi-byte characters are not cut in two, wherever the cut falls
  // among a character's bytes: one, two or no ASCII bytes before them.
  for (size_t lead : {size_t{0}, size_t{1}, size_t{2}}) {
    SCOPED_TRACE("ASCII bytes before the euro signs: " + std::to_string(lead));
    std::string wide(lead, 'a');
    while (wide.size() + 3 <= 255) wide += "\xe2\x82\xac";
    AtomicFileWriter w;
    ASSERT_EQ(w.Open(folder / wide, 0600), 0);
    const std::string temp = w.temp_path().substr(folder.path().size() + 1);
    EXPECT_LE(temp.size(), 255u);
    const size_t kept = temp.find(".vq-tmp-") - 1;
    ASSERT_GE(kept, lead) << temp;
    EXPECT_EQ((kept - lead) % 3, 0u) << temp;
    EXPECT_EQ(temp.substr(1, kept), wide.substr(0, kept));
    EXPECT_EQ(w.Commit(), 0);
    ::unlink((folder / wide).c_str());
  }
}

TEST(AtomicFileWriter, StreamWritesKeepTheirCause) {
  Folder folder;
  const std::string target = folder / "log";
  Put(target, "old log", 0644);
  const int err = InChildWithSizeLimit(4096, [&] {
    AtomicFileWriter w;
    if (w.Open(target, 0600) != 0) return 101;
    FILE* out = w.Stream();
    std::string line(100, 'x');
    for (int i = 0; i < 100; ++i) std::fputs(line.c_str(), out);
    return w.Commit();
  });
  EXPECT_EQ(err, EFBIG) << "a stream's failure is File too large, not Input/output error";
  EXPECT_EQ(Get(target), "old log");
  EXPECT_EQ(folder.Names(), (std::set<std::string>{"log"}));
}

TEST(AtomicFileWriter, ModeIsExactFromTheStartWhateverTheUmask) {
  Folder folder;
  const mode_t old_mask = ::umask(0077);
  AtomicFileWriter w;
  ASSERT_EQ(w.Open(folder / "pub", 0644), 0);
  EXPECT_EQ(ModeOf(w.temp_path()), 0644u);
  ASSERT_EQ(w.Commit(), 0);
  ::umask(0);
  ASSERT_EQ(w.Open(folder / "key", 0600), 0);
  EXPECT_EQ(ModeOf(w.temp_path()), 0600u) << "never readable by others, not even for a moment";
  ASSERT_EQ(w.Commit(), 0);
  ::umask(old_mask);
  EXPECT_EQ(ModeOf(folder / "pub"), 0644u);
  EXPECT_EQ(ModeOf(folder / "key"), 0600u);
}

// A file its user may write but not read is replaced as any other of the
// user's files is, keeping its mode: the writer needs no right the target
// does not give (the console's certificate export and its backup screen,
// whose files differ only in mode, follow the one rule).
TEST(AtomicFileWriter, AFileItsUserMayWriteButNotReadIsReplaced) {
  for (const mode_t mode : {mode_t{0200}, mode_t{0000}, mode_t{0400}, mode_t{0220}}) {
    SCOPED_TRACE(mode);
    Folder folder;
    Put(folder / "out", "old bytes", mode);
    ASSERT_EQ(::chown(folder.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((folder / "out").c_str(), 65534, 65534), 0);
    const int got = AsNobody([&] {
      AtomicFileWriter w;
      if (const int err = w.Open(folder / "out", mode); err != 0) return 100 + err;
      if (const int err = w.Write("new bytes", 9); err != 0) return 150 + err;
      if (const int err = w.Commit(); err != 0) return 200 + err;
      return 0;
    });
    EXPECT_EQ(got, 0);
    EXPECT_EQ(Get(folder / "out"), "new bytes");
    EXPECT_EQ(ModeOf(folder / "out"), mode);
    EXPECT_EQ(folder.Names(), (std::set<std::string>{"out"}));
  }
}

// A rewrite keeps the owner and group of the file it replaces: root over
// a user's file (sudo -E) leaves it the user's. A user who may write the
// folder but cannot give the file its owner (not root) refuses another
// user's file, naming the owner, and a file whose group it cannot give
// when the mode lets that group read; a group without rights goes.
TEST(AtomicFileWriter, ARewriteKeepsTheOwnerAndGroupOrRefusesTheFile) {
  ASSERT_EQ(::geteuid(), 0u) << "files of other users are made as root";
  const struct {
    const char* name;
    bool as_nobody;
    uid_t owner;
    gid_t group;
    mode_t mode;
    int error;           // 0: written
    const char* words;   // the refusal's, after the path
    uid_t owner_after;
    gid_t group_after;
  } rows[] = {
      {"root over a user's file", false, 65534, 65534, 0600, 0, "", 65534, 65534},
      {"root over a file of the user and another group", false, 65534, 65533, 0640, 0, "", 65534, 65533},
      {"root over its own file", false, 0, 0, 0644, 0, "", 0, 0},
      {"a user over root's file", true, 0, 0, 0666, EPERM,
       "is owned by another user, root (uid 0); refusing to replace it", 0, 0},
      {"a user over its file of a group it is not in, which may read it", true, 65534, 0, 0640, EPERM,
       "belongs to the group root (gid 0), which this user cannot give the file that replaces it; refusing to "
       "replace it",
       65534, 0},
      {"a user over its file of a group it is not in, without rights", true, 65534, 0, 0600, 0, "", 65534, 65534},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Folder folder;
    ASSERT_EQ(::chown(folder.path().c_str(), 65534, 65534), 0);
    Put(folder / "out", "old bytes", row.mode);
    ASSERT_EQ(::chown((folder / "out").c_str(), row.owner, row.group), 0);
    auto write = [&] {
      AtomicFileWriter w;
      int err = w.Open(folder / "out", row.mode);
      if (err == 0) err = w.Write("new bytes", 9);
      if (err == 0) err = w.Commit();
      if (err != 0 && w.ErrorText() != folder / "out" + ": " + row.words) return 100;
      if (err != 0 && DescribeFileError(folder / "out", err) != w.ErrorText()) return 101;
      return err;
    };
    EXPECT_EQ(row.as_nobody ? AsNobody(write) : write(), row.error);
    EXPECT_EQ(Get(folder / "out"), row.error == 0 ? "new bytes" : "old bytes");
    struct stat st {};
    ASSERT_EQ(::stat((folder / "out").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, row.owner_after);
    EXPECT_EQ(st.st_gid, row.group_after);
    EXPECT_EQ(st.st_mode & 0777, row.mode);
    EXPECT_EQ(folder.Names(), (std::set<std::string>{"out"}));
    // The whole-file writer the same way.
    ASSERT_EQ(::chown((folder / "out").c_str(), row.owner, row.group), 0);
    auto whole = [&] { return WriteFileAtomically(folder / "out", "newer", row.mode) ? 0 : errno; };
    EXPECT_EQ(row.as_nobody ? AsNobody(whole) : whole(), row.error);
    ASSERT_EQ(::stat((folder / "out").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, row.owner_after);
    EXPECT_EQ(st.st_gid, row.group_after);
  }
}

TEST(AtomicFileWriter, ExclusiveKeepsAnExistingFile) {
  Folder folder;
  Put(folder / "once", "first", 0600);
  EXPECT_FALSE(WriteFileAtomically(folder / "once", "second", 0600, true));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(Get(folder / "once"), "first");
  EXPECT_TRUE(WriteFileAtomically(folder / "new", "second", 0600, true));
  EXPECT_EQ(Get(folder / "new"), "second");
  EXPECT_EQ(folder.Names(), (std::set<std::string>{"once", "new"}));
}

TEST(AtomicFileWriter, AbandonedAndDestroyedLeaveNothing) {
  Folder folder;
  Put(folder / "kept", "old", 0640);
  {
    AtomicFileWriter w;
    ASSERT_EQ(w.Open(folder / "kept", 0600), 0);
    ASSERT_EQ(w.Write("new", 3), 0);
  }
  EXPECT_EQ(Get(folder / "kept"), "old");
  EXPECT_EQ(folder.Names(), (std::set<std::string>{"kept"}));
}

TEST(AtomicFileWriter, ThreadsReplacingOneFileAllSucceed) {
  Folder folder;
  const std::string target = folder / "shared";
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string text = "thread " + std::to_string(t) + " " + std::string(1000, 'a' + t);
      for (int i = 0; i < 100; ++i) {
        if (!WriteFileAtomically(target, text)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  const std::string last = Get(target);
  EXPECT_EQ(last.size(), std::string("thread 0 ").size() + 1000) << "one writer's whole text";
  EXPECT_EQ(folder.Names(), (std::set<std::string>{"shared"}));
}

TEST(ScratchFile, NamesItsOwnFileBesideALeftover) {
  Folder folder;
  Put(folder / "log", "kept", 0644);
  {
    ScratchFile a;
    ScratchFile b;
    ASSERT_EQ(a.Create(folder / "log"), 0);
    ASSERT_EQ(b.Create(folder / "log"), 0);
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(ModeOf(a.path()), 0600u);
    std::fputs("raw", a.Stream());
    EXPECT_EQ(a.Check(), 0);
    EXPECT_EQ(a.Size(), 3u);
  }
  EXPECT_EQ(Get(folder / "log"), "kept");
  EXPECT_EQ(folder.Names(), (std::set<std::string>{"log"}));
}

TEST(ScratchFile, RemoveTakesTheFileAwayNowAndLetsGoOfItsName) {
  Folder folder;
  std::string name;
  {
    ScratchFile a;
    ASSERT_EQ(a.Create(folder / "log"), 0);
    name = a.path();
    std::fputs("raw", a.Stream());
    EXPECT_EQ(a.Remove(), 0);
    EXPECT_EQ(folder.Names(), std::set<std::string>{});
    EXPECT_TRUE(a.path().empty());
    EXPECT_EQ(a.Remove(), 0) << "nothing left to remove";
    // Whatever takes the name afterwards is not the object's to remove.
    Put(name, "someone else's", 0600);
  }
  EXPECT_EQ(Get(name), "someone else's");
  {
    ScratchFile b;
    ASSERT_EQ(b.Create(folder / "log"), 0);
    ASSERT_EQ(::unlink(b.path().c_str()), 0);
    EXPECT_EQ(b.Remove(), 0) << "a file already gone is removed";
  }
}

TEST(OpenAppendLog, OwnerOnlyAndNarrowsAWiderLog) {
  Folder folder;
  const mode_t old_mask = ::umask(0);
  int fd = OpenAppendLog(folder / "new.log");
  ::umask(old_mask);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(ModeOf(folder / "new.log"), 0600u);
  Put(folder / "old.log", "line\n", 0644);
  fd = OpenAppendLog(folder / "old.log");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "more\n", 5), 5);
  ::close(fd);
  EXPECT_EQ(Get(folder / "old.log"), "line\nmore\n");
  EXPECT_EQ(ModeOf(folder / "old.log"), 0600u);
  ::symlink((folder / "old.log").c_str(), (folder / "link.log").c_str());
  EXPECT_LT(OpenAppendLog(folder / "link.log"), 0) << "a link is not followed";
  ::mkdir((folder / "dir.log").c_str(), 0700);
  EXPECT_LT(OpenAppendLog(folder / "dir.log"), 0);
}

// A log file of the same name another user planted in a shared folder
// (open to all, as /tmp is; theirs) is refused: nothing of ours is
// appended to it, and the one refusal is said on standard error, whether
// the file opens (0666) or not even that (0644, 0600). Run as a plain user
// in a namespace of its own, to whom root's files belong to another user.
TEST(OpenAppendLog, ALogOfAnotherUserIsRefusedWithWords) {
  ASSERT_EQ(::geteuid(), 0u) << "the planted file must be another user's: this row runs as root";
  const struct {
    mode_t mode;
    const char* refusal;
  } rows[] = {
      {0666, "Operation not permitted"},
      {0644, "Permission denied"},
      {0600, "Permission denied"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    Folder folder;
    ASSERT_EQ(::chmod(folder.path().c_str(), 0777), 0);
    Put(folder / "voraxlib_77.log", "theirs\n", row.mode);
    ASSERT_EQ(::chmod((folder / "voraxlib_77.log").c_str(), row.mode), 0);
    const std::string seen = vq_test::InOwnUserNamespace([&] {
      int err_pipe[2];
      if (::pipe(err_pipe) != 0) return std::string("setup: pipe");
      ::dup2(err_pipe[1], STDERR_FILENO);
      ::close(err_pipe[1]);
      std::string out;
      errno = 0;
      const int fd = OpenAppendLog(folder / "voraxlib_77.log");
      out += fd < 0 ? std::string("refused: ") + std::strerror(errno) : "opened";
      if (fd >= 0) ::close(fd);
      // Our own file beside it is still a log.
      const int own = OpenAppendLog(folder / "voraxlib_78.log");
      out += own >= 0 ? "; own opened" : "; own refused";
      if (own >= 0) ::close(own);
      ::close(STDERR_FILENO);
      char buf[512];
      const ssize_t n = ::read(err_pipe[0], buf, sizeof(buf));
      const std::string said = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
      out += said.find(folder / "voraxlib_77.log") != std::string::npos &&
                     said.find("belongs to another user") != std::string::npos
                 ? "; said"
                 : "; not said: " + said;
      return out;
    });
    EXPECT_EQ(seen, std::string("refused: ") + row.refusal + "; own opened; said");
    ::chmod((folder / "voraxlib_77.log").c_str(), 0600);
    EXPECT_EQ(Get(folder / "voraxlib_77.log"), "theirs\n");
  }
}

// ---- ending signals ----------------------------------------------------------------

enum class Before { kDefault, kEndingHandler, kLatch };

// A child opens a writer (and a working file), says so on a pipe and waits;
// the parent sends `sig`. Answers the child's wait status.
int InterruptedChild(const Folder& folder, int sig, Before before, bool* handler_ran) {
  int ready[2], told[2];
  if (::pipe(ready) != 0 || ::pipe(told) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(told[0]);
    // The test's runner may have ignored or handled the signal.
    ::signal(sig, SIG_DFL);
    static int told_fd;
    told_fd = told[1];
    if (before == Before::kEndingHandler) {
      // A program's own handler that lets the signal end the process.
      struct sigaction sa {};
      sa.sa_handler = [](int s) {
        [[maybe_unused]] ssize_t n = ::write(told_fd, "h", 1);
        ::signal(s, SIG_DFL);
        ::raise(s);
      };
      ::sigaction(sig, &sa, nullptr);
    } else if (before == Before::kLatch) {
      struct sigaction sa {};
      sa.sa_handler = [](int) { [[maybe_unused]] ssize_t n = ::write(told_fd, "h", 1); };
      ::sigaction(sig, &sa, nullptr);
    }
    int result = 0;
    {
      AtomicFileWriter w;
      ScratchFile scratch;
      if (w.Open(folder / "out", 0600) != 0 || w.Write("partial", 7) != 0 || scratch.Create(folder / "out") != 0) {
        ::_exit(1);
      }
      // Held back until the child waits for it, so it cannot come too early.
      sigset_t only, before_mask;
      sigemptyset(&only);
      sigaddset(&only, sig);
      ::sigprocmask(SIG_BLOCK, &only, &before_mask);
      [[maybe_unused]] ssize_t n = ::write(ready[1], "r", 1);
      sigset_t waiting = before_mask;
      sigdelset(&waiting, sig);
      ::sigsuspend(&waiting);
      // A signal sent again by a handler is delivered once it is unblocked.
      ::sigprocmask(SIG_SETMASK, &before_mask, nullptr);
      // Only a handler that lets the process carry on gets here: the write
      // still completes.
      result = w.Write("!", 1) == 0 && w.Commit() == 0 ? 0 : 2;
    }
    ::_exit(result);
  }
  ::close(ready[1]);
  ::close(told[1]);
  char c = 0;
  if (::read(ready[0], &c, 1) != 1) return -1;
  ::kill(pid, sig);
  int status = 0;
  ::waitpid(pid, &status, 0);
  *handler_ran = ::read(told[0], &c, 1) == 1;
  ::close(ready[0]);
  ::close(told[0]);
  return status;
}

// Every signal whose default action ends a process and that a handler
// can catch (a fault of the program's own left aside), as signal(7) lists
// them, with the first, a middle and the last real-time one.
std::vector<int> CatchableEndingSignals() {
  return {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1,      SIGUSR2,      SIGXCPU,  SIGXFSZ,
          SIGVTALRM, SIGPROF, SIGABRT, SIGIO, SIGSYS, SIGTRAP, SIGSTKFLT, SIGPWR, SIGRTMIN, SIGRTMIN + 5, SIGRTMAX};
}

TEST(AtomicFileWriter, EndingSignalsLeaveNoWorkingFile) {
  for (int sig : CatchableEndingSignals()) {
    for (Before before : {Before::kDefault, Before::kEndingHandler}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + (before == Before::kDefault ? " (default)" : " (chained)"));
      Folder folder;
      Put(folder / "out", "old bytes", 0640);
      bool handler_ran = false;
      const int status = InterruptedChild(folder, sig, before, &handler_ran);
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), sig) << "the signal still ends the process";
      EXPECT_EQ(handler_ran, before == Before::kEndingHandler) << "the program's own handler runs too";
      EXPECT_EQ(folder.Names(), (std::set<std::string>{"out"}));
      EXPECT_EQ(Get(folder / "out"), "old bytes");
      EXPECT_EQ(ModeOf(folder / "out"), 0640u);
    }
  }
}

// A shell's `ulimit -f` leaves SIGXFSZ at its default: a write past the
// limit fails with EFBIG and is said, the program goes on, and the signal's
// handling is as it was afterwards.
TEST(AtomicFileWriter, AFileSizeLimitFailsTheWriteInsteadOfEndingTheProgram) {
  Folder folder;
  Put(folder / "out", "old bytes", 0640);
  const std::string big(64 * 1024, 'x');
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    struct rlimit rl {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    int result = 0;
    errno = 0;
    if (vq::platform::WriteFileAtomically(folder / "out", big, 0640)) result |= 1;
    if (errno != EFBIG) result |= 2;
    {
      AtomicFileWriter w;
      if (w.Open(folder / "stream", 0600) != 0) result |= 4;
      const int wrote = w.Write(big.data(), big.size());
      const int committed = w.Commit();
      if (wrote != EFBIG && committed != EFBIG) result |= 8;
    }
    struct sigaction now {};
    if (::sigaction(SIGXFSZ, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) result |= 16;
    ::_exit(result);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Get(folder / "out"), "old bytes");
  EXPECT_EQ(folder.Names(), (std::set<std::string>{"out"}));
}

// A process ended where no handler runs leaves its files; the next write
// to the folder (by anyone) removes them, and the old file is whole.
TEST(AtomicFileWriter, LeftoversOfAProcessThatIsGoneGoAtTheNextWrite) {
  for (int sig : {SIGKILL, SIGSEGV, SIGBUS}) {
    SCOPED_TRACE(strsignal(sig));
    Folder folder;
    Put(folder / "out", "old bytes", 0640);
    bool handler_ran = false;
    const int status = InterruptedChild(folder, sig, Before::kDefault, &handler_ran);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(folder.Names().size(), 3u) << "the writer's and the working file are left";
    EXPECT_EQ(Get(folder / "out"), "old bytes");
    ASSERT_TRUE(WriteFileAtomically(folder / "other", "next"));
    EXPECT_EQ(folder.Names(), (std::set<std::string>{"out", "other"}));
  }
}

// A child that opens a writer in `folder`, says so and waits for a byte;
// then commits and answers 0.
struct LiveWriter {
  pid_t pid = -1;
  int go = -1;
  std::string temp;
  void Start(const Folder& folder, const std::string& name) {
    int ready[2], go_pipe[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go_pipe), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(go_pipe[1]);
      AtomicFileWriter w;
      if (w.Open(folder / name, 0600) != 0 || w.Write("live", 4) != 0) ::_exit(1);
      const std::string t = w.temp_path() + "\n";
      [[maybe_unused]] ssize_t n = ::write(ready[1], t.data(), t.size());
      char c;
      if (::read(go_pipe[0], &c, 1) != 1) ::_exit(2);
      ::_exit(w.Commit() == 0 ? 0 : 3);
    }
    ::close(ready[1]);
    ::close(go_pipe[0]);
    go = go_pipe[1];
    char c;
    while (::read(ready[0], &c, 1) == 1 && c != '\n') temp.push_back(c);
    ::close(ready[0]);
  }
  int Finish() {
    [[maybe_unused]] ssize_t n = ::write(go, "g", 1);
    ::close(go);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  }
};

TEST(AtomicFileWriter, ALiveProcesssFileIsNeverSwept) {
  Folder folder;
  LiveWriter live;
  live.Start(folder, "theirs");
  ASSERT_FALSE(live.temp.empty());
  ASSERT_TRUE(WriteFileAtomically(folder / "mine", "next"));
  EXPECT_TRUE(folder.Names().count(live.temp.substr(folder.path().size() + 1))) << "kept while its writer lives";
  EXPECT_EQ(live.Finish(), 0);
  EXPECT_EQ(Get(folder / "theirs"), "live");
  EXPECT_EQ(folder.Names(), (std::set<std::string>{"mine", "theirs"}));
}

// Where the owner of a live writer's temporary file can stand so that a
// sweeping process cannot signal it, or cannot see it at all.
enum class Unseen {
  kOtherUser,                  // kill(pid, 0) answers EPERM
  kOtherPidNamespace,          // its number names no process here (ESRCH); it holds its lock
  kOtherUserInOtherNamespace,  // no process here, and its file cannot be opened to look at its lock
};

constexpr uid_t kOwnerUser = 60001;
constexpr uid_t kSweeperUser = 60002;

bool BecomeUser(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

// A number no process has here now, for a process made in another pid
// namespace: its own getpid() there.
pid_t FreeProcessNumber() {
  for (pid_t pid = 32000; pid > 1000; --pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return pid;
  }
  return 0;
}

// Where the writer waits while another process sweeps: with its file
// open, or after an exclusive Commit found the name taken and kept the file
// for its caller's answer (a console asking whether to replace the file).
enum class Waits { kWriting, kAskingToReplace };

// A child that opens a writer for `folder/name` where `where` says, tells
// its temporary's path on `ready` and commits once a byte comes on `go`;
// its status says how it went (0: committed).
pid_t StartUnseenWriter(Unseen where, Waits waits, const Folder& folder, const std::string& name, int ready,
                        int go) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  auto write_and_wait = [&]() -> int {
    if (where != Unseen::kOtherPidNamespace && !BecomeUser(kOwnerUser)) return 20;
    AtomicFileWriter w;
    const bool asking = waits == Waits::kAskingToReplace;
    if (w.Open(folder / name, 0600, asking) != 0 || w.Write("live", 4) != 0) return 21;
    if (asking && w.Commit(AtomicFileWriter::Taken::kKeep) != EEXIST) return 25;
    const std::string t = w.temp_path() + "\n";
    if (::write(ready, t.data(), t.size()) != static_cast<ssize_t>(t.size())) return 22;
    char c;
    if (::read(go, &c, 1) != 1) return 23;
    w.AllowReplace();
    return w.Commit() == 0 ? 0 : 24;
  };
  if (where == Unseen::kOtherUser) ::_exit(write_and_wait());
  // The first process of a new pid namespace sets the number its child
  // gets there to one that names nobody outside, then waits for it.
  const pid_t outside_free = FreeProcessNumber();
  if (outside_free == 0 || ::unshare(CLONE_NEWPID) != 0) ::_exit(30);
  const pid_t init = ::fork();
  if (init != 0) {
    int status = 0;
    ::waitpid(init, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 31);
  }
  const int last = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  const std::string number = std::to_string(outside_free - 1);
  if (last < 0 || ::write(last, number.data(), number.size()) != static_cast<ssize_t>(number.size())) ::_exit(32);
  ::close(last);
  const pid_t writer = ::fork();
  if (writer == 0) {
    if (::getpid() != outside_free) ::_exit(33);
    ::_exit(write_and_wait());
  }
  int status = 0;
  ::waitpid(writer, &status, 0);
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 34);
}

// A live writer's temporary stays through another process's sweep when
// that process cannot signal its owner (another user's), cannot see it
// (another pid namespace, where the number in the name is someone else's
// or nobody's), or cannot open its file to see it locked (both), whether
// the writer is still writing or waits for its caller's answer about a
// taken name. The folder is one both users may write, without the sticky
// bit: only the sweep's own judgement keeps the file. The owner then
// commits.
TEST(AtomicFileWriter, ALiveWriterTheSweeperCannotSignalOrSeeKeepsItsFile) {
  ASSERT_EQ(::geteuid(), 0u) << "another user's process and a pid namespace are made as root";
  for (Waits waits : {Waits::kWriting, Waits::kAskingToReplace})
  for (Unseen where : {Unseen::kOtherUser, Unseen::kOtherPidNamespace, Unseen::kOtherUserInOtherNamespace}) {
    const bool other_user = where != Unseen::kOtherPidNamespace;
    SCOPED_TRACE(where == Unseen::kOtherUser            ? "another user's writer"
                 : where == Unseen::kOtherPidNamespace ? "a writer in another pid namespace"
                                                        : "another user's writer in another pid namespace");
    SCOPED_TRACE(waits == Waits::kWriting ? "while writing" : "while asking whether to replace the file");
    Folder folder;
    ASSERT_EQ(::chmod(folder.path().c_str(), 0777), 0);
    if (waits == Waits::kAskingToReplace) {
      // The owner's own file: another user's would be refused, not replaced.
      Put(folder / "theirs", "old bytes", 0644);
      ASSERT_EQ(::chown((folder / "theirs").c_str(), kOwnerUser, kOwnerUser), 0);
    }
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t owner = StartUnseenWriter(where, waits, folder, "theirs", ready[1], go[0]);
    ASSERT_GT(owner, 0);
    ::close(ready[1]);
    ::close(go[0]);
    std::string temp;
    char c;
    while (::read(ready[0], &c, 1) == 1 && c != '\n') temp.push_back(c);
    ::close(ready[0]);
    ASSERT_FALSE(temp.empty()) << "the owner never opened its writer";
    const std::string temp_name = temp.substr(folder.path().size() + 1);
    if (where != Unseen::kOtherUser) {
      const pid_t named = static_cast<pid_t>(std::atoi(temp_name.substr(temp_name.rfind("vq-tmp-") + 7).c_str()));
      errno = 0;
      EXPECT_TRUE(::kill(named, 0) != 0 && errno == ESRCH) << "the number in " << temp_name << " names a process here";
    }
    // The sweeper: a first write of its own into the folder.
    const pid_t sweeper = ::fork();
    ASSERT_GE(sweeper, 0);
    if (sweeper == 0) {
      if (other_user && !BecomeUser(kSweeperUser)) ::_exit(10);
      if (other_user) {
        errno = 0;
        if (::kill(owner, 0) == 0 || (where == Unseen::kOtherUser && errno != EPERM)) ::_exit(11);
      }
      ::_exit(WriteFileAtomically(folder / "mine", "next") ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(sweeper, &status, 0), sweeper);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::set<std::string> kept{"mine", temp_name};
    if (waits == Waits::kAskingToReplace) kept.insert("theirs");
    EXPECT_EQ(folder.Names(), kept) << "the live writer's file was swept";
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    ASSERT_EQ(::waitpid(owner, &status, 0), owner);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the owner's commit";
    EXPECT_EQ(Get(folder / "theirs"), "live");
    EXPECT_EQ(folder.Names(), (std::set<std::string>{"mine", "theirs"}));
  }
}

// A leftover of this user's, unlocked, that names a process this one
// cannot signal (the first process, to a plain user): that process lives,
// so the file may be its own, and it stays.
TEST(AtomicFileWriter, ALeftoverNamingALiveProcessThatCannotBeSignalledStays) {
  ASSERT_EQ(::geteuid(), 0u) << "a plain user is made as root";
  Folder folder;
  ASSERT_EQ(::chmod(folder.path().c_str(), 0777), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!BecomeUser(kSweeperUser)) ::_exit(10);
    errno = 0;
    if (::kill(1, 0) == 0 || errno != EPERM) ::_exit(11);
    const std::string leftover = folder / ".theirs.vq-tmp-0000000001-abcdEFGH12";
    const int fd = ::open(leftover.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) ::_exit(12);
    ::close(fd);
    if (!WriteFileAtomically(folder / "mine", "next")) ::_exit(13);
    ::_exit(::access(leftover.c_str(), F_OK) == 0 ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10-13: set-up; 14: the leftover was swept";
}

// Far more writers open at once than a fixed table would hold.
TEST(AtomicFileWriter, ManyWritersOpenAtOnce) {
  Folder folder;
  constexpr int kWriters = 300;
  std::vector<std::unique_ptr<AtomicFileWriter>> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(std::make_unique<AtomicFileWriter>());
    ASSERT_EQ(writers.back()->Open(folder / ("f" + std::to_string(i)), 0600), 0) << i;
    ASSERT_EQ(writers.back()->Write("x", 1), 0);
  }
  for (auto& w : writers) ASSERT_EQ(w->Commit(), 0);
  EXPECT_EQ(folder.Names().size(), static_cast<size_t>(kWriters));
}

// After a fork, the child's ending signal and the child's copy of the
// writer leave the parent's file alone.
TEST(AtomicFileWriter, AForkedChildNeverRemovesItsParentsFile) {
  for (bool by_signal : {true, false}) {
    SCOPED_TRACE(by_signal ? "SIGTERM in the child" : "the child's copy abandoned");
    Folder folder;
    AtomicFileWriter w;
    ASSERT_EQ(w.Open(folder / "out", 0600), 0);
    ASSERT_EQ(w.Write("parent", 6), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The handling the child inherits, the writer's handler on top.
      if (by_signal) ::raise(SIGTERM);
      w.Abandon();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (by_signal) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    }
    EXPECT_EQ(w.Commit(), 0);
    EXPECT_EQ(Get(folder / "out"), "parent");
  }
}

bool SameAction(const struct sigaction& a, const struct sigaction& b) {
  // The C library adds its own restorer flag on the way in.
  const int mask = ~0x04000000;
  if (a.sa_handler != b.sa_handler || (a.sa_flags & mask) != (b.sa_flags & mask)) return false;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&a.sa_mask, sig) != sigismember(&b.sa_mask, sig)) return false;
  }
  return true;
}

extern "C" void NoteSignal(int) {}

// A program's handlers keep their own flags while a file is live (a
// handler set without SA_RESTART still interrupts a blocking read), and
// are exactly as the program set them once none is.
TEST(AtomicFileWriter, TheProgramsSignalHandlingIsKeptAndPutBackExactly) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    struct sigaction own {};
    own.sa_handler = NoteSignal;
    own.sa_flags = 0;  // no SA_RESTART: a blocking read is interrupted
    sigemptyset(&own.sa_mask);
    sigaddset(&own.sa_mask, SIGUSR2);
    ::sigaction(SIGUSR1, &own, nullptr);
    ::signal(SIGTERM, SIG_DFL);
    struct sigaction term_before {};
    ::sigaction(SIGTERM, nullptr, &term_before);
    struct sigaction usr1_before {};
    ::sigaction(SIGUSR1, nullptr, &usr1_before);
    AtomicFileWriter w;
    char name[] = "/tmp/vq_flags_XXXXXX";
    const int keep = ::mkstemp(name);
    if (keep < 0 || w.Open(name, 0600) != 0 || w.Write("x", 1) != 0) ::_exit(10);
    int p[2];
    if (::pipe(p) != 0) ::_exit(11);
    [[maybe_unused]] ssize_t said = ::write(ready[1], "r", 1);
    char c;
    // Nothing is ever written to the pipe: only the signal ends the read.
    const ssize_t n = ::read(p[0], &c, 1);
    if (!(n < 0 && errno == EINTR)) ::_exit(12);
    if (w.Commit() != 0) ::_exit(13);
    ::unlink(name);
    struct sigaction usr1_after {}, term_after {};
    ::sigaction(SIGUSR1, nullptr, &usr1_after);
    ::sigaction(SIGTERM, nullptr, &term_after);
    if (!SameAction(usr1_before, usr1_after)) ::_exit(14);
    if (!SameAction(term_before, term_after)) ::_exit(15);
    ::_exit(0);
  }
  // The child may not be in its read yet: the signal is sent again until
  // it answers; a read that restarts never answers.
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  int status = 0;
  for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
    ::kill(pid, SIGUSR1);
    ::usleep(20 * 1000);
  }
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the blocking read was never interrupted";
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

volatile sig_atomic_t g_newer_set = 0;
volatile sig_atomic_t g_older_after_newer = 0;
volatile sig_atomic_t g_newer_ran = 0;
extern "C" void OlderHandler(int) {
  if (g_newer_set) g_older_after_newer = g_older_after_newer + 1;
}
extern "C" void NewerHandler(int) { g_newer_ran = g_newer_ran + 1; }

// A handler the program sets while a file is live is its own: when the
// last file goes, it stays, and no signal meanwhile reaches the handler
// it replaced. Another thread sends the signal without pause all the
// while (and makes the process one of two threads, where the writer puts
// its handlers in front).
TEST(AtomicFileWriter, AHandlerSetWhileAFileIsLiveIsNeverReplaced) {
  Folder folder;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto set = [](void (*handler)(int)) {
      struct sigaction sa {};
      sa.sa_handler = handler;
      sa.sa_flags = SA_RESTART;
      sigemptyset(&sa.sa_mask);
      ::sigaction(SIGUSR1, &sa, nullptr);
    };
    set(OlderHandler);  // before the first signal is sent
    std::atomic<bool> stop{false};
    const pid_t self = ::getpid();
    std::thread sender([&] {
      sigset_t usr1;
      sigemptyset(&usr1);
      sigaddset(&usr1, SIGUSR1);
      ::pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
      while (!stop.load()) ::kill(self, SIGUSR1);
    });
    int result = 0;
    for (int i = 0; i < 300 && result == 0; ++i) {
      g_newer_set = 0;
      set(OlderHandler);
      AtomicFileWriter w;
      if (w.Open(folder / "out", 0600) != 0 || w.Write("x", 1) != 0) result = 10;
      set(NewerHandler);
      g_newer_set = 1;
      if (result == 0 && w.Commit() != 0) result = 11;
      struct sigaction now {};
      ::sigaction(SIGUSR1, nullptr, &now);
      if (result == 0 && now.sa_handler != NewerHandler) result = 12;
      if (result == 0 && g_older_after_newer != 0) result = 13;
    }
    stop.store(true);
    sender.join();
    if (result == 0 && g_newer_ran == 0) result = 14;
    ::_exit(result);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "12: the program's handler was replaced; 13: the one it replaced ran again";
}

TEST(AtomicFileWriter, AHandlerThatCarriesOnKeepsTheWrite) {
  Folder folder;
  bool handler_ran = false;
  const int status = InterruptedChild(folder, SIGINT, Before::kLatch, &handler_ran);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(handler_ran);
  EXPECT_EQ(Get(folder / "out"), "partial!");
  EXPECT_EQ(folder.Names(), (std::set<std::string>{"out"}));
}

}  // namespace
}  // namespace vq::platform
