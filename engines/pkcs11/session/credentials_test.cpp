// SPDX-License-Identifier: Apache-2.0
#include "session/credentials.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "module_state.h"
#include "vq_credential_helper.h"

namespace vp11 {
namespace {

// Each test gets its own temporary directory as XDG_CONFIG_HOME, so a credential one test writes
// is gone before the next starts.
class StoredCredentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vp11_cred_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    // GetP11UserAndPwd falls back to these two when the store yields no password or no user name,
    // so values inherited from the shell could stand in for the stored ones.
    for (const char* v : {"MIRVAX_PKCS11_USER_PWD", "MIRVAX_PKCS11_USER"}) ::unsetenv(v);
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(root_);
    // The record and the flag are process-wide and would carry over into later tests.
    ClearConnectionRecord();
    g_bIsParamUserPwd = false;
  }
  std::string root_;
};

// A stored password is used only when it fits the 16-byte field whole;
// multi-byte characters count by their bytes.
TEST_F(StoredCredentialTest, APasswordOver16BytesIsRefusedNotCut) {
  const std::string e_acute = "\xC3\xA9";
  std::string eight, nine, forty;
  for (int i = 0; i < 8; ++i) eight += e_acute;
  nine = eight + e_acute;
  for (int i = 0; i < 40; ++i) forty += e_acute;
  struct Case {
    const char* name;
    std::string password;
    bool used;
  } cases[] = {
      {"16 ascii", std::string(16, 'p'), true},   {"17 ascii", std::string(17, 'p'), false},
      {"8 two-byte (16)", eight, true},           {"9 two-byte (18)", nine, false},
      {"40 two-byte (80)", forty, false},
  };
  // Used and refused passwords alternate at first, so 17 ascii after 16 ascii also shows that the
  // earlier password does not stay in the record.
  for (const Case& c : cases) {
    ASSERT_TRUE(write_windows_credential(kCredentialTarget, "operator", c.password.c_str())) << c.name;
    // A refused password still gives CKR_OK: the result comes from SetUserName alone, and
    // "operator" fits.
    EXPECT_EQ(GetP11UserAndPwd(), CKR_OK) << c.name;
    EXPECT_EQ(g_bIsParamUserPwd, c.used) << c.name;
    const char* pwd = g_qvAuth.auth.szPassword;
    const std::string field(pwd, strnlen(pwd, sizeof(g_qvAuth.auth.szPassword)));
    EXPECT_EQ(field, c.used ? c.password : std::string()) << c.name;
  }
}

TEST_F(StoredCredentialTest, AUserNameOver16BytesIsRefusedNotCut) {
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += "\xC3\xA9";
  ASSERT_TRUE(write_windows_credential(kCredentialTarget, nine.c_str(), "pw"));
  // Nine two-byte characters make 18 bytes; SetUserName fails on that only while
  // g_flags.special_pwd is off.
  EXPECT_EQ(GetP11UserAndPwd(), CKR_GENERAL_ERROR);
  ASSERT_TRUE(write_windows_credential(kCredentialTarget, std::string(16, 'u').c_str(), "pw"));
  EXPECT_EQ(GetP11UserAndPwd(), CKR_OK);
}

}  // namespace
}  // namespace vp11
