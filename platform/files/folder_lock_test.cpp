// SPDX-License-Identifier: Apache-2.0
#include "files/folder_lock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace vq::platform {
namespace {

class FolderLockFolder {
 public:
  FolderLockFolder() {
    char tmpl[] = "/tmp/vq_lock_XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~FolderLockFolder() {
    const std::string cmd = "rm -rf '" + path_ + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whether another holder could take the folder's lock now (a second open
// of the folder is a holder of its own, so this needs no other process).
bool Free(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// The lock is on the folder of the file a write replaces: a program that
// reaches the file through a link and one that names it directly must
// exclude each other.
TEST(FolderLock, HeldOnTheFolderOfTheFileTheWriterReplaces) {
  struct Row {
    const char* name;
    std::function<void(const FolderLockFolder&)> prepare;
    std::string given;  // under the test folder
    std::string held;   // the folder that must be locked
    std::string free;   // a folder that must stay free
  };
  const Row rows[] = {
      {"the file itself", [](const FolderLockFolder& f) { ::close(::creat((f / "a/shared.ini").c_str(), 0600)); },
       "a/shared.ini", "a", "b"},
      {"a new file", [](const FolderLockFolder&) {}, "a/new.ini", "a", "b"},
      {"a link in another folder",
       [](const FolderLockFolder& f) {
         ::close(::creat((f / "a/shared.ini").c_str(), 0600));
         ::symlink("../a/shared.ini", (f / "b/to.ini").c_str());
       },
       "b/to.ini", "a", "b"},
      {"a chain of own links",
       [](const FolderLockFolder& f) {
         ::close(::creat((f / "a/shared.ini").c_str(), 0600));
         ::symlink((f / "a/shared.ini").c_str(), (f / "c/mid.ini").c_str());
         ::symlink("../c/mid.ini", (f / "b/to.ini").c_str());
       },
       "b/to.ini", "a", "b"},
      // The writer refuses this link, so the lock stays where it was named.
      {"a link of another user",
       [](const FolderLockFolder& f) {
         ::close(::creat((f / "a/shared.ini").c_str(), 0600));
         ::symlink("../a/shared.ini", (f / "b/to.ini").c_str());
         ASSERT_EQ(::lchown((f / "b/to.ini").c_str(), 65534, 65534), 0);
       },
       "b/to.ini", "b", "a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FolderLockFolder folder;
    for (const char* sub : {"a", "b", "c"}) ASSERT_EQ(::mkdir((folder / sub).c_str(), 0700), 0);
    row.prepare(folder);
    for (const bool exclusive : {true, false}) {
      FolderLock lock;
      ASSERT_EQ(lock.Lock(folder / row.given, exclusive), 0);
      EXPECT_FALSE(Free(folder / row.held)) << "exclusive=" << exclusive;
      EXPECT_TRUE(Free(folder / row.free)) << "exclusive=" << exclusive;
      lock.Unlock();
      EXPECT_TRUE(Free(folder / row.held));
    }
  }
}

}  // namespace
}  // namespace vq::platform
