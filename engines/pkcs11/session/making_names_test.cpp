// SPDX-License-Identifier: Apache-2.0
#include "session/making_names.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace vp11 {
namespace {

// A mark's digits and its check value, written from the name's layout:
// "vqs-", machine (8 digits of 5 bits), user (7), process (5), draw (4),
// then FNV-1a (32 bits, offset 2166136261, prime 16777619) of those 28
// characters, its low 20 bits as 4 digits.
std::string MarkDigits(uint64_t value, int count) {
  static const char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";
  std::string out;
  for (int i = count - 1; i >= 0; --i) out += kAlphabet[(value >> (5 * i)) & 31];
  return out;
}

std::string CheckedMark(const std::string& body) {
  uint32_t h = 2166136261u;
  for (unsigned char c : body) {
    h ^= c;
    h *= 16777619u;
  }
  return body + MarkDigits(h & 0xfffff, 4);
}

std::string MarkedName(const std::string& host, const std::string& uid, uint64_t pid) {
  return CheckedMark("vqs-" + host + uid + MarkDigits(pid, 5) + "0a1b");
}

// A process id no process has now: a child that has ended and been reaped.
pid_t ReapedChildPid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

class MakingNamesTest : public ::testing::Test {
 protected:
  void SetUp() override { NoteThisProcess(); }
  void TearDown() override { NoteThisProcess(); }
  // This process's machine and user as its own names carry them.
  std::string own_ = SessionObjectName("00000000000000");
  std::string host_ = own_.substr(4, 8);
  std::string uid_ = own_.substr(12, 7);
};

// Names other clients give their objects, of any shape, are no session
// object's mark: what their metadata says decides, and nothing removes them.
TEST_F(MakingNamesTest, OnlyTheWholeCheckedMarkIsASessionObjectsName) {
  const pid_t ended = ReapedChildPid();
  std::string bad_check = MarkedName(host_, uid_, ended);
  bad_check.back() = bad_check.back() == '0' ? '1' : '0';
  std::string changed = MarkedName(host_, uid_, ended);
  changed[26] = changed[26] == 'x' ? 'y' : 'x';  // a character outside the digits
  const std::string unmarked[] = {
      "sign2025aes0001", "srv01tlscert256", "smime2025alice1", "0123456789abcd",
      // An earlier version's session object name: "s", 5 digits of the
      // machine, 5 of the process, 4 of the draw.
      "s" + MarkDigits(12345, 5) + MarkDigits(static_cast<uint64_t>(ended), 5) + "0000",
      bad_check, changed, MarkedName(host_, uid_, ended).substr(0, 31), "vqs-" + std::string(28, '0'),
  };
  for (const std::string& name : unmarked) {
    SCOPED_TRACE(name);
    EXPECT_EQ(MakerOfName(name), NameMaker::kUnmarked);
  }
}

// Only a maker of this known machine and this user whose process has ended
// is gone; everything else keeps its object.
TEST_F(MakingNamesTest, AMakerIsGoneOnlyOnThisMachineForThisUserWithItsProcessEnded) {
  ASSERT_NE(host_, "00000000") << "this machine's boot id cannot be read";
  const pid_t ended = ReapedChildPid();
  std::string other_host = host_;
  other_host[7] = other_host[7] == '0' ? '1' : '0';
  const std::string other_uid = MarkDigits(static_cast<uint64_t>(geteuid()) + 1, 7);
  struct Row {
    const char* what;
    std::string name;
    NameMaker maker;
  };
  const Row rows[] = {
      {"this machine, this user, ended", MarkedName(host_, uid_, ended), NameMaker::kGone},
      {"this machine, this user, alive", MarkedName(host_, uid_, getppid()), NameMaker::kAlive},
      {"another machine's mark", MarkedName(other_host, uid_, ended), NameMaker::kAlive},
      {"a machine that could not read its boot id", MarkedName("00000000", uid_, ended), NameMaker::kAlive},
      {"another user's maker", MarkedName(host_, other_uid, ended), NameMaker::kAlive},
      {"process id 0", MarkedName(host_, uid_, 0), NameMaker::kAlive},
      {"this process", own_, NameMaker::kThisProcess},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(MakerOfName(row.name), row.maker) << row.name;
  }
}

// A process that cannot read its boot id knows no machine: a mark of an
// unknown machine is every such machine's, so nothing is gone for it (here
// the boot id is hidden by an empty file bound over it, in a mount
// namespace of a child's own).
TEST_F(MakingNamesTest, WithoutItsBootIdAProcessFindsNoMakerGone) {
  const pid_t ended = ReapedChildPid();
  const std::string uid = uid_;
  const std::string known_host = host_;
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("/dev/null", "/proc/sys/kernel/random/boot_id", nullptr, MS_BIND, nullptr) != 0)
      _exit(10);
    NoteThisProcess();
    const std::string own = SessionObjectName("00000000000000");
    if (own.substr(4, 8) != "00000000") _exit(11);
    if (MakerOfName(MarkedName("00000000", uid, ended)) != NameMaker::kAlive) _exit(12);
    if (MakerOfName(MarkedName(known_host, uid, ended)) != NameMaker::kAlive) _exit(13);
    if (MakerOfName(own) != NameMaker::kThisProcess) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no mount namespace; 11: a machine mark; 12, 13: a maker gone";
}

// Only "no such process" is an ended process: a live process of another
// user answers EPERM (here this process, asked by a child that took
// another user's id).
TEST_F(MakingNamesTest, AProcessAnotherUserOwnsLives) {
  EXPECT_TRUE(ProcessEnded(ReapedChildPid()));
  EXPECT_FALSE(ProcessEnded(getpid()));
  EXPECT_FALSE(ProcessEnded(0));
  ASSERT_EQ(geteuid(), 0u) << "the row needs a process it may not signal: run as root";
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
    _exit(ProcessEnded(parent) ? 11 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no other user; 11: a live process taken for ended";
}

}  // namespace
}  // namespace vp11
