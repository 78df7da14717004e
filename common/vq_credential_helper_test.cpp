// SPDX-License-Identifier: Apache-2.0
#include "vq_credential_helper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Runs the credential calls against a fresh temporary directory for each test. SetUp creates the
// directory and points XDG_CONFIG_HOME at it before a test body makes its first call; TearDown
// unsets the variable and deletes the tree. The tests share only root_, so each writes the entries
// it reads back and depends on no other test having run.
class CredentialHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vq_credhelper_XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl has to be a writable array; root_ copies the
    // finished name afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of
    // TearDown.
    std::filesystem::remove_all(root_, ec);
  }
  std::string root_;
};

TEST_F(CredentialHelperTest, MissingTargetLeavesBuffersUntouched) {
  char user[8];
  char secret[8];
  std::memset(user, 'U', sizeof(user));
  std::memset(secret, 'S', sizeof(secret));
  EXPECT_FALSE(read_windows_credential("nothing-here", user, sizeof(user), secret, sizeof(secret)));
  // The buffers hold no terminator, so the strings are built with an explicit length.
  EXPECT_EQ(std::string(user, sizeof(user)), std::string(8, 'U'));
  EXPECT_EQ(std::string(secret, sizeof(secret)), std::string(8, 'S'));
  EXPECT_FALSE(delete_windows_credential("nothing-here"));
}

TEST_F(CredentialHelperTest, ReadCopiesWithTheTerminatorRule) {
  ASSERT_TRUE(write_windows_credential("127.0.0.1", "operator", "0123456789abcdef"));
  char user[17] = {};
  char secret[17] = {};
  // The limit is 16 although the arrays hold 17 bytes, so the 16-character secret fits whole.
  ASSERT_TRUE(read_windows_credential("127.0.0.1", user, 16, secret, 16));
  EXPECT_STREQ(user, "operator");
  EXPECT_STREQ(secret, "0123456789abcdef");  // 16 bytes, terminator from the zeroed 17th

  char short_secret[5] = {};
  ASSERT_TRUE(read_windows_credential("127.0.0.1", nullptr, 0, short_secret, 4));
  EXPECT_STREQ(short_secret, "0123");  // cut at the limit, no terminator written

  // A multibyte character is never split.
  ASSERT_TRUE(write_windows_credential("t2", "u", "ab\xC3\xA9"));
  char cut[4] = {'x', 'x', 'x', 'x'};
  // The stored secret is 4 bytes, and a plain cut at 3 would keep C3 without its A9. Only "ab"
  // comes back, and the third 'x' is replaced by a NUL.
  ASSERT_TRUE(read_windows_credential("t2", nullptr, 0, cut, 3));
  EXPECT_EQ(std::string(cut, 3), std::string("ab\0", 3));

  EXPECT_TRUE(delete_windows_credential("127.0.0.1"));
  EXPECT_FALSE(read_windows_credential("127.0.0.1", user, 16, secret, 16));
}

TEST_F(CredentialHelperTest, NullArguments) {
  EXPECT_FALSE(write_windows_credential(nullptr, "u", "p"));
  EXPECT_FALSE(read_windows_credential(nullptr, nullptr, 0, nullptr, 0));
  EXPECT_FALSE(delete_windows_credential(nullptr));
  EXPECT_TRUE(write_windows_credential("t", nullptr, nullptr));
  char user[4] = {'x', 0, 0, 0};
  EXPECT_TRUE(read_windows_credential("t", user, 3, nullptr, 0));
  EXPECT_EQ(user[0], 'x');  // empty user name is not copied
}

}  // namespace
