// SPDX-License-Identifier: Apache-2.0
#include "profile_ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vq::platform::GetPrivateProfileSection;
using vq::platform::WritePrivateProfileSection;

// Gives each test a new directory of its own, so no file is left over from another test and the
// tests can run in any order.
class ProfileIniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char templ[] = "/tmp/vq-ini-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    path_ = dir_ + "/test.ini";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream is closed at the end of the statement, so the text is on file before the
  // code under test opens it. Binary mode keeps CR LF as given.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string Read() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The double-NUL list as lines.
  static std::vector<std::string> Lines(const char* buf) {
    std::vector<std::string> out;
    for (const char* p = buf; *p != '\0'; p += std::strlen(p) + 1) out.emplace_back(p);
    return out;
  }
  std::string dir_, path_;
};

TEST_F(ProfileIniTest, ReadsOneSectionInTheDoubleNulForm) {
  Write("[General]\r\nhost=10.0.0.1\r\n; a comment\r\n\r\nport=4433\r\n[containers]\r\nc1=a;b\r\n");
  char buf[256];
  // Starts at a value the call does not produce here, so the 0 checked below must have been stored
  // by it.
  int err = -1;
  DWORD n = GetPrivateProfileSection("general", buf, sizeof(buf), path_.c_str(), &err);
  EXPECT_EQ(err, 0);
  // 13 + 1 + 9 + 1 = 24: both lines with their NULs, while the final NUL at buf[24] is left out.
  EXPECT_EQ(n, std::string("host=10.0.0.1").size() + 1 + std::string("port=4433").size() + 1);
  EXPECT_EQ(Lines(buf), (std::vector<std::string>{"host=10.0.0.1", "port=4433"}));
  EXPECT_EQ(buf[n], '\0');
  EXPECT_EQ(Lines(buf + 0).size(), 2u);
  // Missing section, missing file.
  EXPECT_EQ(GetPrivateProfileSection("nothing", buf, sizeof(buf), path_.c_str(), &err), 0u);
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(GetPrivateProfileSection("general", buf, sizeof(buf), (dir_ + "/none.ini").c_str(), &err), 0u);
  EXPECT_EQ(err, ENOENT);
}

TEST_F(ProfileIniTest, ASectionThatDoesNotFitAnswersSizeLessTwo) {
  Write("[s]\nkey=0123456789\nother=abcdef\n");
  char buf[12];
  // Filled with a non-zero byte so that the two NULs checked at the end must come from the call.
  std::memset(buf, 'x', sizeof(buf));
  // The first line has 14 characters and would need 16 with its two NULs. Only "key=012345" is
  // copied, and the result is 10.
  EXPECT_EQ(GetPrivateProfileSection("s", buf, sizeof(buf), path_.c_str()), sizeof(buf) - 2);
  EXPECT_EQ(buf[sizeof(buf) - 1], '\0');
  EXPECT_EQ(buf[sizeof(buf) - 2], '\0');
  // Exactly fitting: no truncation.
  char exact[32];
  // 14 + 1 + 12 + 1 = 28, and the final NUL makes 29, the smallest size that holds both lines
  // whole.
  EXPECT_EQ(GetPrivateProfileSection("s", exact, 29, path_.c_str()), 28u);
  EXPECT_EQ(Lines(exact), (std::vector<std::string>{"key=0123456789", "other=abcdef"}));
}

TEST_F(ProfileIniTest, WritingReplacesOneSectionAndKeepsTheRest) {
  Write("; top comment\n[general]\nhost=old\nuser=kept-by-caller\n[Other]\nx=1\n");
  // The literal's own closing NUL follows the written one, which completes the double-NUL ending.
  const char lines[] = "host=new\0port=1\0";
  ASSERT_TRUE(WritePrivateProfileSection("GENERAL", lines, path_.c_str()));
  // "GENERAL" found "[general]" and left that header as it was spelled. The user line is gone
  // because the new list does not have it.
  EXPECT_EQ(Read(), "; top comment\n[general]\nhost=new\nport=1\n[Other]\nx=1\n");
  // A new section goes at the end; a missing file is created private.
  ASSERT_TRUE(WritePrivateProfileSection("containers", "c1=a;b\0", path_.c_str()));
  EXPECT_EQ(Read(), "; top comment\n[general]\nhost=new\nport=1\n[Other]\nx=1\n[containers]\nc1=a;b\n");
  const std::string fresh = dir_ + "/fresh.ini";
  ASSERT_TRUE(WritePrivateProfileSection("s", "a=1\0", fresh.c_str()));
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An empty list empties the section.
  ASSERT_TRUE(WritePrivateProfileSection("Other", "\0", path_.c_str()));
  char buf[64];
  EXPECT_EQ(GetPrivateProfileSection("other", buf, sizeof(buf), path_.c_str()), 0u);
}

}  // namespace
