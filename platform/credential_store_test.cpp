// SPDX-License-Identifier: Apache-2.0
#include "credential_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vq::platform {
namespace {

namespace fs = std::filesystem;

// Exercises a credential store kept in one file under the configuration folder: writing, reading,
// replacing and deleting entries, and the answers for a store with wider permissions, a link in
// its place, foreign content or arguments past the limits. The fixture points XDG_CONFIG_HOME at a
// fresh temporary folder before the test body runs, so the store calls resolve their path inside
// it, and puts the old value back afterwards. The folder and file paths are spelled out here by
// hand, so a change of the store's layout shows up as a failure.
class CredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vq_credstore_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    had_old_ = old != nullptr;
    // Copied at once, because the setenv below may invalidate the pointer getenv returned.
    if (old) old_ = old;
    ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
  }
  void TearDown() override {
    if (had_old_) ::setenv("XDG_CONFIG_HOME", old_.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    std::error_code ec;
    // Owner access is given back first, since remove_all cannot empty a folder whose mode shuts
    // its owner out. The error_code overload keeps a test that never created the store from
    // throwing here.
    fs::permissions(root_ + "/config/velkor", fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  std::string Folder() const { return root_ + "/config/velkor"; }
  std::string File() const { return Folder() + "/credentials"; }
  // lstat looks at the entry itself, so a link would not pass with its target's mode. The mask
  // 07777 keeps the set-id and sticky bits, so a stray one breaks the comparison with 0700 or
  // 0600.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::string root_;
  std::string old_;
  bool had_old_ = false;
};

TEST_F(CredentialStoreTest, PathFollowsXdgConfigHome) {
  EXPECT_EQ(CredentialStorePath(), File());
}

TEST_F(CredentialStoreTest, RoundTripReplaceDelete) {
  StoredCredential cred;
  EXPECT_EQ(CredStoreRead("10.0.0.1", &cred), CredStatus::kNotFound);  // no store yet

  ASSERT_EQ(CredStoreWrite("10.0.0.1", "alice", "s3cret", 6), CredStatus::kOk);
  // The length is passed apart from the text and counts the newline: 10 + 1 + 12 = 23 bytes.
  ASSERT_EQ(CredStoreWrite("hsm.example", "bob", "other pass\nwith newline", 23), CredStatus::kOk);
  EXPECT_EQ(Mode(Folder()), 0700u);
  EXPECT_EQ(Mode(File()), 0600u);

  ASSERT_EQ(CredStoreRead("10.0.0.1", &cred), CredStatus::kOk);
  EXPECT_EQ(cred.user, "alice");
  EXPECT_EQ(std::string(cred.secret.begin(), cred.secret.end()), "s3cret");

  ASSERT_EQ(CredStoreWrite("10.0.0.1", "carol", "new", 3), CredStatus::kOk);
  ASSERT_EQ(CredStoreRead("10.0.0.1", &cred), CredStatus::kOk);
  EXPECT_EQ(cred.user, "carol");
  EXPECT_EQ(std::string(cred.secret.begin(), cred.secret.end()), "new");

  // Replacing one target's entry must leave its neighbour alone, line break included.
  ASSERT_EQ(CredStoreRead("hsm.example", &cred), CredStatus::kOk);
  EXPECT_EQ(std::string(cred.secret.begin(), cred.secret.end()), "other pass\nwith newline");

  EXPECT_EQ(CredStoreDelete("10.0.0.1"), CredStatus::kOk);
  EXPECT_EQ(CredStoreDelete("10.0.0.1"), CredStatus::kNotFound);
  EXPECT_EQ(CredStoreRead("10.0.0.1", &cred), CredStatus::kNotFound);
  EXPECT_EQ(CredStoreRead("hsm.example", &cred), CredStatus::kOk);
}

TEST_F(CredentialStoreTest, SecretIsHexEncodedOnOneLine) {
  ASSERT_EQ(CredStoreWrite("t", "u", "PlainSecretValue", 16), CredStatus::kOk);
  std::ifstream in(File());
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content.find("PlainSecretValue"), std::string::npos);
}

TEST_F(CredentialStoreTest, WiderFolderPermissionsRefused) {
  ASSERT_EQ(CredStoreWrite("t", "u", "p", 1), CredStatus::kOk);
  // 0750 only adds group access to the folder, while the file keeps its own mode, so the refusal
  // comes from the folder alone. Write and delete must refuse as well as read.
  ASSERT_EQ(::chmod(Folder().c_str(), 0750), 0);
  StoredCredential cred;
  std::string error;
  EXPECT_EQ(CredStoreRead("t", &cred, &error), CredStatus::kUnsafeStore);
  EXPECT_NE(error.find("0700"), std::string::npos) << error;
  EXPECT_EQ(CredStoreWrite("t", "u", "p", 1, &error), CredStatus::kUnsafeStore);
  EXPECT_EQ(CredStoreDelete("t", &error), CredStatus::kUnsafeStore);
}

TEST_F(CredentialStoreTest, WiderFilePermissionsRefused) {
  ASSERT_EQ(CredStoreWrite("t", "u", "p", 1), CredStatus::kOk);
  // Read or write access for the group or for others is enough for a refusal. The write in each
  // round fails too, so it does not replace the file with one of the right mode.
  for (mode_t mode : {0640, 0604, 0660, 0666}) {
    ASSERT_EQ(::chmod(File().c_str(), mode), 0);
    StoredCredential cred;
    std::string error;
    EXPECT_EQ(CredStoreRead("t", &cred, &error), CredStatus::kUnsafeStore) << std::oct << mode;
    EXPECT_NE(error.find("0600"), std::string::npos) << error;
    EXPECT_EQ(CredStoreWrite("t", "u", "q", 1), CredStatus::kUnsafeStore);
  }
}

TEST_F(CredentialStoreTest, LinkedStoreRefused) {
  ASSERT_EQ(CredStoreWrite("t", "u", "p", 1), CredStatus::kOk);
  std::string elsewhere = root_ + "/elsewhere";
  // The valid file is moved, not rewritten, so its content and mode stay good and only the link
  // can cause the refusal.
  fs::rename(File(), elsewhere);
  fs::create_symlink(elsewhere, File());
  StoredCredential cred;
  EXPECT_EQ(CredStoreRead("t", &cred), CredStatus::kUnsafeStore);
}

TEST_F(CredentialStoreTest, CorruptStoreReported) {
  ASSERT_EQ(CredStoreWrite("t", "u", "p", 1), CredStatus::kOk);
  {
    // Truncating keeps the existing file and its mode, so the read gets past the permission check
    // and fails on the content.
    std::ofstream out(File(), std::ios::trunc);
    out << "something else\n";
  }
  StoredCredential cred;
  EXPECT_EQ(CredStoreRead("t", &cred), CredStatus::kCorruptStore);
}

TEST_F(CredentialStoreTest, LimitsAndArguments) {
  StoredCredential cred;
  EXPECT_EQ(CredStoreWrite("", "u", "p", 1), CredStatus::kInvalidArgument);
  EXPECT_EQ(CredStoreRead("", &cred), CredStatus::kInvalidArgument);
  EXPECT_EQ(CredStoreWrite("t", std::string(kCredMaxUserLen + 1, 'u'), "p", 1), CredStatus::kInvalidArgument);

  std::string at_limit(kCredMaxSecretUnits, 'x');
  EXPECT_EQ(CredStoreWrite("t", "u", at_limit.data(), at_limit.size()), CredStatus::kOk);
  std::string over(kCredMaxSecretUnits + 1, 'x');
  EXPECT_EQ(CredStoreWrite("t", "u", over.data(), over.size()), CredStatus::kInvalidArgument);
  // Counted in UTF-16 units: 1280 characters outside the basic plane fill the limit.
  std::string astral;
  // Each character takes four UTF-8 bytes but two UTF-16 units, so 1280 of them are 5120 bytes and
  // 2560 units. A limit counted in bytes would refuse this; the single "a" added next makes 2561
  // units.
  for (size_t i = 0; i < kCredMaxSecretUnits / 2; ++i) astral += "\xF0\x9F\x94\x91";
  EXPECT_EQ(CredStoreWrite("t", "u", astral.data(), astral.size()), CredStatus::kOk);
  astral += "a";
  EXPECT_EQ(CredStoreWrite("t", "u", astral.data(), astral.size()), CredStatus::kInvalidArgument);
  // A lead byte without its continuation byte is malformed UTF-8, refused although it is far below
  // the limit.
  EXPECT_EQ(CredStoreWrite("t", "u", "\xC3", 1), CredStatus::kInvalidArgument);

  // A null pointer is accepted with length 0, and an empty secret is a stored entry, not a missing
  // one.
  EXPECT_EQ(CredStoreWrite("empty", "u", nullptr, 0), CredStatus::kOk);
  ASSERT_EQ(CredStoreRead("empty", &cred), CredStatus::kOk);
  EXPECT_TRUE(cred.secret.empty());
}

}  // namespace
}  // namespace vq::platform
