// SPDX-License-Identifier: Apache-2.0
#include "files/file_reader.h"

#include "fifo_watchdog.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <string>

namespace vq::platform {
namespace {

class FileReaderFolder {
 public:
  FileReaderFolder() {
    char tmpl[] = "/tmp/vq_reader_XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
    ::chmod(path_.c_str(), 0755);
  }
  ~FileReaderFolder() {
    const std::string cmd = "rm -rf '" + path_ + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void FileReaderPut(const std::string& path, const std::string& text, mode_t mode = 0644) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  ::chmod(path.c_str(), mode);
}

void FileReaderMakeSocket(const std::string& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
}

// Runs the read in a child without root's rights (user and group nobody),
// so a file its mode keeps from others is really unreadable. The child's
// exit status is the read's answer; 200 when the rights could not be dropped.
int ReadAsNobody(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(200);
    std::string out;
    ::_exit(ReadWholeFile(path, 1 << 20, &out));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 201;
}

// Every kind of path the reader can meet; none blocks, none fills memory.
TEST(ReadWholeFile, EveryKindOfPathIsReadOrRefusedWithItsCause) {
  const std::string name255(255, 'n');
  struct Row {
    const char* name;
    std::function<void(const FileReaderFolder&)> prepare;
    std::string target;  // relative to the folder
    int want_errno;
    const char* want_bytes;
  };
  const Row rows[] = {
      {"regular file", [](const FileReaderFolder& f) { FileReaderPut(f / "in", "the bytes\n"); }, "in", 0, "the bytes\n"},
      {"empty file", [](const FileReaderFolder& f) { FileReaderPut(f / "in", ""); }, "in", 0, ""},
      {"missing", [](const FileReaderFolder&) {}, "in", ENOENT, ""},
      {"folder", [](const FileReaderFolder& f) { ::mkdir((f / "in").c_str(), 0700); }, "in", EISDIR, ""},
      {"FIFO", [](const FileReaderFolder& f) { ::mkfifo((f / "in").c_str(), 0600); }, "in", EINVAL, ""},
      {"socket", [](const FileReaderFolder& f) { FileReaderMakeSocket(f / "in"); }, "in", EINVAL, ""},
      {"device", [](const FileReaderFolder& f) { ::symlink("/dev/null", (f / "in").c_str()); }, "in", EINVAL, ""},
      {"link to a file",
       [](const FileReaderFolder& f) {
         FileReaderPut(f / "real", "linked bytes");
         ::symlink("real", (f / "in").c_str());
       },
       "in", 0, "linked bytes"},
      {"link to /dev/zero", [](const FileReaderFolder& f) { ::symlink("/dev/zero", (f / "in").c_str()); }, "in", EINVAL,
       ""},
      {"link to a FIFO",
       [](const FileReaderFolder& f) {
         ::mkfifo((f / "fifo").c_str(), 0600);
         ::symlink("fifo", (f / "in").c_str());
       },
       "in", EINVAL, ""},
      {"dangling link", [](const FileReaderFolder& f) { ::symlink("nothing", (f / "in").c_str()); }, "in", ENOENT, ""},
      {"name of 255 bytes", [name255](const FileReaderFolder& f) { FileReaderPut(f / name255, "long name"); }, name255, 0,
       "long name"},
      {"name of 256 bytes", [](const FileReaderFolder&) {}, std::string(256, 'n'), ENAMETOOLONG, ""},
      {"past the limit", [](const FileReaderFolder& f) { FileReaderPut(f / "in", std::string(1025, 'x')); }, "in", EFBIG, ""},
      {"at the limit", [](const FileReaderFolder& f) { FileReaderPut(f / "in", std::string(1024, 'x')); }, "in", 0, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FileReaderFolder folder;
    row.prepare(folder);
    const std::string name = row.name;
    std::unique_ptr<FifoWatchdog> watchdog;
    if (name == "FIFO") watchdog = std::make_unique<FifoWatchdog>(folder / "in");
    if (name == "link to a FIFO") watchdog = std::make_unique<FifoWatchdog>(folder / "fifo");
    std::string out = "stale";
    EXPECT_EQ(ReadWholeFile(folder / row.target, 1024, &out), row.want_errno);
    // The reader of a file in pieces checks the same, without a bound.
    int fd = -1;
    const int want_open = row.want_errno == EFBIG ? 0 : row.want_errno;
    EXPECT_EQ(OpenRegularFileForReading(folder / row.target, &fd), want_open);
    EXPECT_EQ(fd >= 0, want_open == 0);
    if (fd >= 0) {
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "reads block as usual";
      ::close(fd);
    }
    if (watchdog != nullptr) {
      EXPECT_FALSE(watchdog->Finish()) << "the open waited for a writer";
    }
    if (row.want_bytes != nullptr) {
      EXPECT_EQ(out, row.want_bytes);
    }
    if (row.want_errno != 0) {
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST(ReadWholeFile, AFileThatTellsNoSizeIsReadToItsEnd) {
  // A kernel file tells a size of 0 and has bytes all the same.
  std::string out;
  ASSERT_EQ(ReadWholeFile("/proc/self/status", 1 << 20, &out), 0);
  EXPECT_NE(out.find("Name:"), std::string::npos);
  // ... and is bounded all the same.
  EXPECT_EQ(ReadWholeFile("/proc/self/status", 16, &out), EFBIG);
  EXPECT_TRUE(out.empty());
}

TEST(ReadWholeFile, AReadErrorAfterTheOpenIsAnErrorNotAShortFile) {
  // A regular file whose first read fails: this process's memory at
  // address 0, which is never mapped.
  FileReaderFolder folder;
  ASSERT_EQ(::symlink("/proc/self/mem", (folder / "in").c_str()), 0);
  std::string out = "stale";
  EXPECT_EQ(ReadWholeFile(folder / "in", 1 << 20, &out), EIO);
  EXPECT_TRUE(out.empty());
}

TEST(ReadWholeFile, UnreadableForTheCallerIsRefused) {
  FileReaderFolder folder;
  FileReaderPut(folder / "in", "owner only", 0600);
  EXPECT_EQ(ReadAsNobody(folder / "in"), EACCES);
  ::chmod((folder / "in").c_str(), 0644);
  EXPECT_EQ(ReadAsNobody(folder / "in"), 0);
}

TEST(ReadWholeFile, AFileLargerThanItsFirstGuessIsReadWhole) {
  FileReaderFolder folder;
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  FileReaderPut(folder / "in", big);
  std::string out;
  ASSERT_EQ(ReadWholeFile(folder / "in", big.size(), &out), 0);
  EXPECT_EQ(out, big);
  EXPECT_EQ(ReadWholeFile(folder / "in", big.size() - 1, &out), EFBIG);
}

// A small file under a large limit is read into room of its own size (one
// sized read and the read that sees its end), not into a page of room that
// is then zeroed byte by byte: every small settings, list and record file
// is read this way.
TEST(ReadWholeFile, ASmallFileCostsWhatItHolds) {
  FileReaderFolder folder;
  const std::string text(120, 'r');
  FileReaderPut(folder / "small", text);
  std::string out;
  ASSERT_EQ(ReadWholeFile(folder / "small", 4096, &out), 0);
  EXPECT_EQ(out, text);
  EXPECT_LT(out.capacity(), 2 * text.size()) << "room made for the limit, not for the file";
}

}  // namespace
}  // namespace vq::platform
