// SPDX-License-Identifier: Apache-2.0
#include "engine_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Checks how commands, environment variables and defaults combine into the settings snapshot that
// a session opening reads. The settings and the environment are both process-wide, so the fixture
// clears them before and after each test; otherwise a value left by one test would decide the
// result of another. The tests set values through the setters or setenv, run FillFromEnvironment
// where the environment matters, and judge a copy from CurrentSettings, which has to be taken
// again after a later change.
class EngineSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    velkor::ResetSettings();
    for (const char* name : {velkor::kEnvAddress, velkor::kEnvUser, velkor::kEnvEncrypted}) ::unsetenv(name);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(EngineSettings, UnsetEverywhereGivesTheNotDefinedTextsAndTls) {
  velkor::FillFromEnvironment();
  const auto s = velkor::CurrentSettings();
  EXPECT_EQ(s.address, "VAR IP NOT DEFINED");
  EXPECT_EQ(s.user, "VAR USER NOT DEFINED");
  EXPECT_FALSE(s.has_password);
  EXPECT_EQ(s.open_flags, static_cast<DWORD>(ENCRYPTED_CONN));
}

TEST_F(EngineSettings, CommandsBeforeInitWinOverTheEnvironment) {
  ::setenv(velkor::kEnvAddress, "10.0.0.1", 1);
  ::setenv(velkor::kEnvUser, "envuser", 1);
  ::setenv(velkor::kEnvEncrypted, "0", 1);
  // Only the address comes from a command; the user is left to the environment, which shows that
  // each value is filled on its own.
  ASSERT_TRUE(velkor::SetAddress("127.0.29.5"));
  velkor::SetNoTls(0);
  velkor::FillFromEnvironment();
  auto s = velkor::CurrentSettings();
  EXPECT_EQ(s.address, "127.0.29.5");
  EXPECT_EQ(s.user, "envuser");
  EXPECT_EQ(s.open_flags, static_cast<DWORD>(ENCRYPTED_CONN));  // NO_TLS 0 before init: the variable is not read
  // After init a command still replaces the value for later sessions.
  ASSERT_TRUE(velkor::SetUser("later"));
  velkor::SetNoTls(1);
  // The variable still says envuser, so this second fill would undo SetUser if it replaced values
  // already set.
  velkor::FillFromEnvironment();
  s = velkor::CurrentSettings();
  EXPECT_EQ(s.user, "later");
  EXPECT_EQ(s.open_flags, static_cast<DWORD>(CLEAR_CONN));
}

// Only a whole number turns TLS off: the session flags, which are what the
// engine hands to every session opening, stay ENCRYPTED_CONN for any text
// that is not one.
TEST_F(EngineSettings, EncryptedVariableOnlyANumberIsANumber) {
  static_assert(std::string_view(velkor::kEnvEncrypted) == "HSM_OSSL_ENGINE_ENCRYPTED");
  // The large numbers catch a parser that truncates: 4294967296 is 2 to the 32nd, its low 32 bits
  // are all zero, and cutting it would read as 0 and turn TLS off.
  struct Case {
    const char* text;
    bool tls;
  } cases[] = {
      {nullptr, true},      {"0", false},         {" 0 ", false},       {"-0", false},        {"1", true},
      {"7", true},          {"2147483647", true}, {"2147483648", true}, {"4294967296", true}, {"4294967297", true},
      {"-1", true},         {"1abc", true},       {"0abc", true},       {"yes", true},        {"true", true},
      {"on", true},         {"0x1", true},        {"0x0", true},        {"no", true},         {"", true},
      {"   ", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velkor::EncryptedFromText(c.text), c.tls) << (c.text ? c.text : "null");
    // The TLS choice is taken from the environment once per process, so without this reset later
    // rows would be judged by the first row's flags.
    velkor::ResetSettings();
    if (c.text != nullptr) ::setenv(velkor::kEnvEncrypted, c.text, 1);
    else ::unsetenv(velkor::kEnvEncrypted);
    velkor::FillFromEnvironment();
    EXPECT_EQ(velkor::CurrentSettings().open_flags,
              static_cast<DWORD>(c.tls ? ENCRYPTED_CONN : CLEAR_CONN))
        << (c.text ? c.text : "null");
  }
}

TEST_F(EngineSettings, NoTlsTakesOneForClearAndAnythingElseForTls) {
  for (long v : {0L, 2L, -1L}) {
    velkor::SetNoTls(v);
    EXPECT_EQ(velkor::CurrentSettings().open_flags, static_cast<DWORD>(ENCRYPTED_CONN)) << v;
  }
  velkor::SetNoTls(1);
  EXPECT_EQ(velkor::CurrentSettings().open_flags, static_cast<DWORD>(CLEAR_CONN));
}

TEST_F(EngineSettings, ValuesThatDoNotFitAreRefusedNeverCut) {
  ASSERT_TRUE(velkor::SetAddress(std::string(32, 'a').c_str()));
  ASSERT_TRUE(velkor::SetUser(std::string(16, 'u').c_str()));
  ASSERT_TRUE(velkor::SetPassword(std::string(16, 'p').c_str()));
  // The values above fill their limits exactly (32, 16 and 16 characters). These are over, and the
  // snapshot below must still hold the earlier ones.
  EXPECT_FALSE(velkor::SetAddress(std::string(40, 'b').c_str()));
  EXPECT_FALSE(velkor::SetUser(std::string(17, 'v').c_str()));
  const auto s = velkor::CurrentSettings();
  EXPECT_EQ(s.address, std::string(32, 'a'));
  EXPECT_EQ(s.user, std::string(16, 'u'));
  ASSERT_TRUE(s.has_password);
  EXPECT_EQ(std::string(s.password.c_str()), std::string(16, 'p'));
  EXPECT_FALSE(s.password_refused);
  // A refused password leaves none in force, and says it was refused.
  EXPECT_FALSE(velkor::SetPassword(std::string(20, 'q').c_str()));
  auto after = velkor::CurrentSettings();
  EXPECT_FALSE(after.has_password);
  EXPECT_TRUE(after.password_refused);
  // Null is refused as well; the fitting password after it must clear the refused mark.
  EXPECT_FALSE(velkor::SetPassword(nullptr));
  ASSERT_TRUE(velkor::SetPassword("again"));
  after = velkor::CurrentSettings();
  EXPECT_TRUE(after.has_password);
  EXPECT_FALSE(after.password_refused);
}

}  // namespace
