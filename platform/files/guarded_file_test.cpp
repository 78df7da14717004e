// SPDX-License-Identifier: Apache-2.0
#include "files/guarded_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace {

using vq::platform::GuardedOwners;
using vq::platform::ReadGuardedFile;

// An owner no account of the test machine has.
constexpr uid_t kOtherUid = 4242;

class GuardedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/vq-guarded-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    top_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(top_); }
  std::string Folder(const std::string& name, mode_t mode, uid_t owner) {
    const std::string path = top_ + "/" + name;
    std::filesystem::create_directory(path);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    return path;
  }
  static void Put(const std::string& path, mode_t mode, uid_t owner) {
    std::ofstream(path, std::ios::binary) << "10.0.0.1 4433\n";
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
  }
  // "read", or "refused: <words>" with the words when they hold `why`.
  static std::string Outcome(const std::string& path, GuardedOwners owners, const std::string& why) {
    std::string text, words;
    const int err = ReadGuardedFile(path, 4096, owners, "the list file", &text, &words);
    if (err == 0) return text == "10.0.0.1 4433\n" ? "read" : "read, wrong text: " + text;
    if (words.find(why) == std::string::npos) return "refused without the words: " + words;
    return "refused";
  }
  std::string top_;
};

// The rule as a table: who owns the file and its folder, and who may write
// them. Runs as root, so a file can be given to another owner.
TEST_F(GuardedFileTest, OwnerModeAndFolderAsATable) {
  ASSERT_EQ(::geteuid(), 0u) << "another user's file needs root to make: this row runs as root";
  const uid_t me = ::geteuid();
  const struct Row {
    const char* name;
    mode_t folder_mode;
    uid_t folder_owner;
    mode_t file_mode;
    uid_t file_owner;
    GuardedOwners owners;
    const char* expected;  // "read", or words the refusal holds
  } rows[] = {
      {"private", 0700, me, 0600, me, GuardedOwners::kUserOrRoot, "read"},
      {"readable by all", 0755, me, 0644, me, GuardedOwners::kUserOrRoot, "read"},
      {"group may write the file (umask 0002)", 0755, me, 0664, me, GuardedOwners::kUserOrRoot,
       "may be written by its group or by others (mode 0664"},
      {"others may write the file", 0755, me, 0646, me, GuardedOwners::kUserOrRoot,
       "may be written by its group or by others (mode 0646"},
      {"another user's file", 0755, me, 0644, kOtherUid, GuardedOwners::kUserOrRoot, "belongs to user id 4242"},
      {"group may write the folder", 0775, me, 0600, me, GuardedOwners::kUserOrRoot,
       "may be written by others (mode 0775)"},
      {"a team folder of another user", 0755, kOtherUid, 0600, me, GuardedOwners::kUserOrRoot,
       "belongs to user id 4242"},
      {"a shared sticky folder", 01777, me, 0600, me, GuardedOwners::kUserOrRoot, "read"},
      {"a shared folder without the sticky bit", 0777, me, 0600, me, GuardedOwners::kUserOrRoot,
       "may be written by others (mode 0777)"},
      {"planted in a sticky folder by another user", 01777, me, 0600, kOtherUid, GuardedOwners::kUserOrRoot,
       "belongs to user id 4242"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string folder = Folder(std::to_string(&row - rows), row.folder_mode, row.folder_owner);
    const std::string path = folder + "/list.txt";
    Put(path, row.file_mode, row.file_owner);
    const std::string expected = std::string(row.expected) == "read" ? "read" : "refused";
    EXPECT_EQ(Outcome(path, row.owners, row.expected), expected);
  }
}

TEST_F(GuardedFileTest, RootsFileIsTheUsersOnlyWhereRootIsAllowed) {
  // Run as another user (setuid in a child), a root-owned file is taken
  // only where root's files are.
  ASSERT_EQ(::chmod(top_.c_str(), 0755), 0);
  const std::string folder = Folder("system", 0755, 0);
  const std::string path = folder + "/list.txt";
  Put(path, 0644, 0);
  ASSERT_EQ(::geteuid(), 0u) << "runs as root";
  for (const auto& [owners, expected] : {std::pair{GuardedOwners::kUserOrRoot, 0}, std::pair{GuardedOwners::kUser, 1}}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setuid(kOtherUid) != 0) ::_exit(9);
      std::string text, words;
      const int err = ReadGuardedFile(path, 4096, owners, "the list file", &text, &words);
      ::_exit(err == 0 ? 0 : words.find("belongs to user id 0, not to the user;") != std::string::npos ? 1 : 8);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), expected);
  }
}

TEST_F(GuardedFileTest, LinksMissingFilesAndFifos) {
  ASSERT_EQ(::geteuid(), 0u) << "another user's link needs root to make: this row runs as root";
  const std::string good = Folder("good", 0700, ::geteuid());
  Put(good + "/list.txt", 0600, ::geteuid());
  const std::string open_folder = Folder("open", 0777, ::geteuid());
  Put(open_folder + "/list.txt", 0600, ::geteuid());
  // A link of the user's to a good file is followed.
  ASSERT_EQ(::symlink((good + "/list.txt").c_str(), (good + "/mine").c_str()), 0);
  EXPECT_EQ(Outcome(good + "/mine", GuardedOwners::kUserOrRoot, ""), "read");
  // A link of another user's is not, whatever it names.
  ASSERT_EQ(::symlink((good + "/list.txt").c_str(), (good + "/theirs").c_str()), 0);
  ASSERT_EQ(::lchown((good + "/theirs").c_str(), kOtherUid, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(Outcome(good + "/theirs", GuardedOwners::kUserOrRoot, "is a link of user id 4242"), "refused");
  // Nor when another user's link is met further on: a link of the user's
  // to theirs, or a folder of theirs that is a link, which they may point
  // at any file (a system bundle for a CA file) at will.
  const std::string theirs = Folder("theirs", 0755, kOtherUid);
  ASSERT_EQ(::symlink((good + "/list.txt").c_str(), (theirs + "/hop").c_str()), 0);
  ASSERT_EQ(::lchown((theirs + "/hop").c_str(), kOtherUid, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::symlink((theirs + "/hop").c_str(), (good + "/chain").c_str()), 0);
  EXPECT_EQ(Outcome(good + "/chain", GuardedOwners::kUserOrRoot,
                    "goes through " + theirs + "/hop, which is a link of user id 4242"),
            "refused");
  ASSERT_EQ(::symlink(good.c_str(), (theirs + "/folder").c_str()), 0);
  ASSERT_EQ(::lchown((theirs + "/folder").c_str(), kOtherUid, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(Outcome(theirs + "/folder/list.txt", GuardedOwners::kUserOrRoot,
                    "goes through " + theirs + "/folder, which is a link of user id 4242"),
            "refused");
  // Links of the user's in a row, relative ones and a folder's, are followed.
  ASSERT_EQ(::symlink("mine", (good + "/again").c_str()), 0);
  ASSERT_EQ(::symlink("../good", (good + "/up").c_str()), 0);
  EXPECT_EQ(Outcome(good + "/up/./again", GuardedOwners::kUserOrRoot, ""), "read");
  // A link in a good folder to a file in a folder others may write: the
  // file's folder is checked too.
  ASSERT_EQ(::symlink((open_folder + "/list.txt").c_str(), (good + "/far").c_str()), 0);
  EXPECT_EQ(Outcome(good + "/far", GuardedOwners::kUserOrRoot, "may be written by others (mode 0777)"), "refused");
  // A missing file: ENOENT, named.
  std::string text, words;
  EXPECT_EQ(ReadGuardedFile(good + "/none", 4096, GuardedOwners::kUserOrRoot, "the list file", &text, &words), ENOENT);
  EXPECT_NE(words.find(good + "/none"), std::string::npos) << words;
  // A FIFO is refused at once, never waited on.
  ASSERT_EQ(::mkfifo((good + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(ReadGuardedFile(good + "/fifo", 4096, GuardedOwners::kUserOrRoot, "the list file", &text, &words),
            EINVAL);
  // Past the bound: refused, nothing kept.
  EXPECT_EQ(ReadGuardedFile(good + "/list.txt", 4, GuardedOwners::kUserOrRoot, "the list file", &text, &words), EFBIG);
  EXPECT_TRUE(text.empty());
}

}  // namespace
