// SPDX-License-Identifier: Apache-2.0
#include "module_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "module_state.h"
#include "session/credentials.h"
#include "vq_credential_helper.h"

namespace vp11 {
namespace {

// Every variable the module reads, cleared around each test.
const char* const kVariables[] = {
    "MIRVAX_PKCS11_LOG_PATH", "MIRVAX_PKCS11_LOG_LEVEL", "MIRVAX_PKCS11_LOG_FLUSH", "HSM_LOG_DIR",
    "HSM_LOG_DEBUG", "HSM_LOG_LEVEL", "HSM_P11_LOGFLUSH", "HSM_P11_LOGLEVEL", "MIRVAX_PKCS11_LARGE_FIND_LIST",
    "MIRVAX_PKCS11_SPECIAL_PWD", "HSM_PKCS11_ECC_SIG_X9_62", "MIRVAX_PKCS11_USER_PWD", "MIRVAX_PKCS11_USER",
    "MIRVAX_PKCS11_IP", "MIRVAX_PKCS11_ENCRYPTED", "MIRVAX_PKCS11_AUTO_RECONNECT",
    "HSM_PKCS11_NON_PRIVATE_OBJECTS_SUPPORT", "HSM_PKCS11_DISABLE_CONFLICTING_ATTR", "HSM_PKCS11_IGNORE_SEED_RANDOM",
    "HSM_PWD_CIPHER_KEY", "XDG_CONFIG_HOME"};

// Gives each test a cleared environment and a configuration folder of its own. The environment and
// the module's globals belong to the whole process, so what one test leaves behind would reach the
// next. Table tests also call SetUp themselves before each row, which is why it must stay
// repeatable.
class ModuleConfigTest : public ::testing::Test {
 protected:
  // Clears the environment only; the module's globals keep their values until the next
  // ReadModuleConfiguration or TearDown.
  void SetUp() override {
    for (const char* v : kVariables) unsetenv(v);
    // The process id keeps test binaries running at the same time out of each other's folder.
    config_ = std::filesystem::temp_directory_path() / ("p11cfg_" + std::to_string(getpid()));
    // Must follow the loop, which unsets this variable as well. It keeps code that honours
    // XDG_CONFIG_HOME away from the configuration of whoever runs the tests.
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : kVariables) unsetenv(v);
    std::filesystem::remove_all(config_);
    // The connection record and the password flag are globals, so they are reset here along with
    // the environment.
    ClearConnectionRecord();
    g_bIsParamUserPwd = false;
  }
  // Adds to the environment and overwrites equal names, but unsets nothing: a row that must start
  // clean needs SetUp first.
  void Set(const std::map<std::string, std::string>& values) {
    for (const auto& [k, v] : values) setenv(k.c_str(), v.c_str(), 1);
  }
  std::filesystem::path config_;
};

// Each row gives an environment and the path, level, flush and stdout mark it must produce. The
// rows cover the defaults, a folder winning over the plain path, HSM_LOG_DIR winning over
// HSM_LOG_DEBUG, and empty folders.
TEST_F(ModuleConfigTest, LogSettingsTable) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string path;
    int level, flush;
    bool is_stdout;
  } cases[] = {
      {{}, "", 0, 1, false},
      {{{"MIRVAX_PKCS11_LOG_PATH", "/l/p.log"}, {"MIRVAX_PKCS11_LOG_LEVEL", "3"}, {"MIRVAX_PKCS11_LOG_FLUSH", "0"}},
       "/l/p.log", 3, 0, false},
      {{{"MIRVAX_PKCS11_LOG_PATH", "/l/p.log"}, {"HSM_LOG_DIR", "/logs"}}, "/logs/voraxp11.log", 3, 1, false},
      {{{"HSM_LOG_DEBUG", "/dbg"}, {"HSM_LOG_LEVEL", "4"}, {"HSM_P11_LOGFLUSH", "0"}}, "/dbg/voraxp11.log", 4, 0,
       false},
      {{{"HSM_LOG_DIR", "/a"}, {"HSM_LOG_DEBUG", "/b"}, {"HSM_P11_LOGLEVEL", "0"}}, "/a/voraxp11.log", 0, 1, false},
      {{{"HSM_LOG_DIR", "STDOUT"}}, "STDOUT", 3, 1, true},
      // An empty folder is ignored (it would mean the root folder).
      {{{"HSM_LOG_DIR", ""}}, "", 0, 1, false},
      {{{"HSM_LOG_DIR", ""}, {"HSM_LOG_DEBUG", "/b"}}, "/b/voraxp11.log", 3, 1, false},
      {{{"HSM_LOG_DEBUG", ""}, {"MIRVAX_PKCS11_LOG_PATH", "/l/p.log"}}, "/l/p.log", 0, 1, false},
  };
  for (const Case& c : cases) {
    // Without this the variables of the previous row would still be set, since Set only adds.
    SetUp();
    Set(c.env);
    const LogSettings s = ReadLogSettings();
    EXPECT_EQ(s.path, c.path);
    EXPECT_EQ(s.level, c.level);
    EXPECT_EQ(s.flush, c.flush);
    EXPECT_EQ(s.is_stdout, c.is_stdout);
    // Derived from the row instead of listed in it. This holds because no row has an empty
    // HSM_LOG_DEBUG behind a usable HSM_LOG_DIR: the reader stops at the first usable folder and
    // would not report the empty one.
    const bool empty_folder = (c.env.count("HSM_LOG_DIR") != 0 && c.env.at("HSM_LOG_DIR").empty()) ||
                              (c.env.count("HSM_LOG_DEBUG") != 0 && c.env.at("HSM_LOG_DEBUG").empty());
    EXPECT_EQ(s.ignored_empty_folder.empty(), !empty_folder) << s.path;
  }
}

// Checks the flags together, so a variable wired to the wrong flag shows up in the row that sets
// it. The second row tells the two kinds of reading apart from the default: "2" is not exactly
// one, and "abc" turns reconnecting off although unset means on.
TEST_F(ModuleConfigTest, FlagsTable) {
  struct Case {
    std::map<std::string, std::string> env;
    // The rows fill these by position, so a new flag must take the same place here and in each
    // row.
    bool large, special, x962, reconnect, non_private, conflicting, seed, tls;
  } cases[] = {
      {{}, false, false, false, true, false, false, false, true},
      {{{"MIRVAX_PKCS11_LARGE_FIND_LIST", "2"}, {"MIRVAX_PKCS11_AUTO_RECONNECT", "abc"}},
       false, false, false, false, false, false, false, true},
      {{{"MIRVAX_PKCS11_LARGE_FIND_LIST", "1"}, {"MIRVAX_PKCS11_SPECIAL_PWD", "1"}, {"HSM_PKCS11_ECC_SIG_X9_62", "1"},
        {"HSM_PKCS11_NON_PRIVATE_OBJECTS_SUPPORT", "7"}, {"HSM_PKCS11_DISABLE_CONFLICTING_ATTR", "1"},
        {"HSM_PKCS11_IGNORE_SEED_RANDOM", "1"}, {"MIRVAX_PKCS11_ENCRYPTED", "0"}},
       true, true, true, true, true, true, true, false},
      // A set but empty or garbled TLS switch keeps TLS on.
      {{{"MIRVAX_PKCS11_ENCRYPTED", ""}}, false, false, false, true, false, false, false, true},
      {{{"MIRVAX_PKCS11_ENCRYPTED", "off"}}, false, false, false, true, false, false, false, true},
  };
  for (const Case& c : cases) {
    SetUp();
    Set(c.env);
    // Rows that leave special PINs off would otherwise fail with CKR_GENERAL_ERROR for want of a
    // user name.
    setenv("MIRVAX_PKCS11_USER", "op", 1);
    EXPECT_EQ(ReadModuleConfiguration(), CKR_OK);
    EXPECT_EQ(g_flags.large_list, c.large);
    EXPECT_EQ(g_flags.special_pwd, c.special);
    EXPECT_EQ(g_flags.ecc_sig_x962, c.x962);
    EXPECT_EQ(g_flags.auto_reconnect, c.reconnect);
    EXPECT_EQ(g_flags.non_private_objects, c.non_private);
    EXPECT_EQ(g_flags.disable_conflicting_attr, c.conflicting);
    EXPECT_EQ(g_flags.ignore_seed_random, c.seed);
    EXPECT_EQ(g_qvAuth.dwConnFlags, c.tls ? static_cast<DWORD>(ENCRYPTED_CONN) : static_cast<DWORD>(CLEAR_CONN));
    // No variable in the table names a port, so the same value is expected whatever the row sets.
    EXPECT_EQ(g_qvAuth.auth.nPort, 4433);
  }
}

// Every number setting of the module against the texts that broke the old
// reading: the largest int, one past it, 2^32 + 1 and 2^32 (which the C
// library wraps to 1 and 0), -1, trailing garbage, a word, and empty. The
// switches' reading is the integer at the start of the text; a value past int
// is the nearer end of int, never a wrapped one.
TEST_F(ModuleConfigTest, EveryNumberSettingAgainstTheHardTexts) {
  // And the texts the settings page names: a word (no digits reads as 0),
  // digits before a word, blanks and a sign before the digits.
  const char* const texts[] = {"2147483647", "2147483648", "4294967297", "4294967296", "-1", "1abc", "yes", "",
                               "0", "-2147483648", "-2147483649", "abc", "0abc", " +1"};
  // The size of on is written out by hand. If a text is added and the size raised, a row left
  // short is filled with false without a compile error, so extend each row together with texts.
  struct Row {
    const char* name;
    // The expected reading of each text above, in order.
    bool on[14];
    // A plain function pointer is enough because the lambdas capture nothing; they read the
    // globals after the configuration call.
    bool (*read)();
  };
  // The exactly-one switches are on only for "1abc" and " +1", which both read as 1. The nonzero
  // switches are also on for -1 and for the clamped values: "4294967296" becomes 2147483647, which
  // is on here but off for an exactly-one switch.
  const Row rows[] = {
      {"MIRVAX_PKCS11_LARGE_FIND_LIST",
       {false, false, false, false, false, true, false, false, false, false, false, false, false, true},
       [] { return g_flags.large_list; }},
      {"MIRVAX_PKCS11_SPECIAL_PWD",
       {false, false, false, false, false, true, false, false, false, false, false, false, false, true},
       [] { return g_flags.special_pwd; }},
      {"HSM_PKCS11_ECC_SIG_X9_62",
       {false, false, false, false, false, true, false, false, false, false, false, false, false, true},
       [] { return g_flags.ecc_sig_x962; }},
      {"MIRVAX_PKCS11_AUTO_RECONNECT",
       {true, true, true, true, true, true, false, false, false, true, true, false, false, true},
       [] { return g_flags.auto_reconnect; }},
      {"HSM_PKCS11_NON_PRIVATE_OBJECTS_SUPPORT",
       {true, true, true, true, true, true, false, false, false, true, true, false, false, true},
       [] { return g_flags.non_private_objects; }},
      {"HSM_PKCS11_DISABLE_CONFLICTING_ATTR",
       {true, true, true, true, true, true, false, false, false, true, true, false, false, true},
       [] { return g_flags.disable_conflicting_attr; }},
      {"HSM_PKCS11_IGNORE_SEED_RANDOM",
       {true, true, true, true, true, true, false, false, false, true, true, false, false, true},
       [] { return g_flags.ignore_seed_random; }},
      // Only a whole number 0 turns TLS off: not "0abc", not a word.
      {"MIRVAX_PKCS11_ENCRYPTED",
       {true, true, true, true, true, true, true, true, false, true, true, true, true, true},
       [] { return g_qvAuth.dwConnFlags == static_cast<DWORD>(ENCRYPTED_CONN); }},
  };
  // Each pair of variable and text is read in a fresh environment, so only the variable under test
  // differs from the defaults.
  for (const Row& row : rows) {
    for (size_t i = 0; i < std::size(texts); ++i) {
      SetUp();
      setenv("MIRVAX_PKCS11_USER", "op", 1);
      setenv(row.name, texts[i], 1);
      EXPECT_EQ(ReadModuleConfiguration(), CKR_OK);
      EXPECT_EQ(row.read(), row.on[i]) << row.name << "=\"" << texts[i] << '"';
    }
  }
}

// The log's numbers: a level or flush past int reads as the nearer end.
TEST_F(ModuleConfigTest, LogNumbersNeverWrap) {
  const char* const texts[] = {"2147483647", "2147483648", "4294967297", "-1", "1abc", "yes", "",
                               "0", "-2147483648", "-2147483649"};
  // "4294967297" stands at INT_MAX, where a wrapped reading would give 1. "yes" and the empty text
  // give 0, not the default, because the default applies only to an unset variable.
  const int expect[] = {INT_MAX, INT_MAX, INT_MAX, -1, 1, 0, 0, 0, INT_MIN, INT_MIN};
  static_assert(std::size(expect) == std::size(texts), "one reading a text");
  struct Row {
    const char* name;
    // A pointer to member lets one loop check both level and flush.
    int LogSettings::*field;
    const char* folder;  // HSM_LOG_DIR, when the row is read only with it
  } rows[] = {
      {"MIRVAX_PKCS11_LOG_LEVEL", &LogSettings::level, nullptr},
      {"MIRVAX_PKCS11_LOG_FLUSH", &LogSettings::flush, nullptr},
      {"HSM_LOG_LEVEL", &LogSettings::level, "/logs"},
      {"HSM_P11_LOGFLUSH", &LogSettings::flush, "/logs"},
  };
  for (const Row& row : rows) {
    for (size_t i = 0; i < std::size(texts); ++i) {
      SetUp();
      // Without a folder the HSM_ numbers are not looked at, and the row would see the plain
      // defaults.
      if (row.folder != nullptr) setenv("HSM_LOG_DIR", row.folder, 1);
      setenv(row.name, texts[i], 1);
      EXPECT_EQ(ReadLogSettings().*row.field, expect[i]) << row.name << "=\"" << texts[i] << '"';
    }
  }
  // HSM_P11_LOGLEVEL: -1 means "not set", so the folder's level stays.
  const int p11_expect[] = {INT_MAX, INT_MAX, INT_MAX, 3, 1, 0, 0, 0, INT_MIN, INT_MIN};
  static_assert(std::size(p11_expect) == std::size(texts), "one reading a text");
  // The results match the table above except for "-1", where level 3 comes from the default of the
  // unset HSM_LOG_LEVEL.
  for (size_t i = 0; i < std::size(texts); ++i) {
    SetUp();
    setenv("HSM_LOG_DIR", "/logs", 1);
    setenv("HSM_P11_LOGLEVEL", texts[i], 1);
    EXPECT_EQ(ReadLogSettings().level, p11_expect[i]) << "HSM_P11_LOGLEVEL=\"" << texts[i] << '"';
  }
}

// The steps build on one another without a SetUp between them, so their order matters: each
// changes one or two variables and relies on the rest staying as they were.
TEST_F(ModuleConfigTest, UserNameAddressAndTheirLimits) {
  EXPECT_EQ(ReadModuleConfiguration(), CKR_GENERAL_ERROR);  // no user, special PINs off
  setenv("MIRVAX_PKCS11_SPECIAL_PWD", "1", 1);
  EXPECT_EQ(ReadModuleConfiguration(), CKR_OK);
  // With special PINs off again, the user name alone decides the results that follow.
  unsetenv("MIRVAX_PKCS11_SPECIAL_PWD");
  // 16 characters is the longest name accepted; the 17 tried next make the whole configuration
  // fail.
  setenv("MIRVAX_PKCS11_USER", std::string(16, 'u').c_str(), 1);
  EXPECT_EQ(ReadModuleConfiguration(), CKR_OK);
  EXPECT_EQ(std::string(g_szUserName), std::string(16, 'u'));
  setenv("MIRVAX_PKCS11_USER", std::string(17, 'u').c_str(), 1);
  EXPECT_EQ(ReadModuleConfiguration(), CKR_GENERAL_ERROR);
  // A good name again, so that only the address can cause the last failure.
  setenv("MIRVAX_PKCS11_USER", "op", 1);
  // 127 characters and the terminator fill the address field exactly.
  setenv("MIRVAX_PKCS11_IP", std::string(127, 'a').c_str(), 1);
  EXPECT_EQ(ReadModuleConfiguration(), CKR_OK);
  EXPECT_EQ(std::string(g_qvAuth.auth.szAddr), std::string(127, 'a'));
  setenv("MIRVAX_PKCS11_IP", std::string(128, 'a').c_str(), 1);  // never cut
  EXPECT_EQ(ReadModuleConfiguration(), CKR_GENERAL_ERROR);
}

// Makes the text MIRVAX_PKCS11_USER_PWD is expected to hold. The key is loaded on each call, so
// the result follows HSM_PWD_CIPHER_KEY as set at that moment.
std::string Stored(const char* password) {
  uint8_t key[kPwdKeyLen];
  EXPECT_TRUE(LoadPwdCipherKey(key));
  return cipher_usr_pwd(password, key);
}

TEST_F(ModuleConfigTest, StoredPasswordForm) {
  const std::string stored = Stored("pin-1234");
  // Two hexadecimal digits a byte: the 8 characters of the password give 16.
  EXPECT_EQ(stored.size(), 16u);
  EXPECT_EQ(stored.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  setenv("MIRVAX_PKCS11_USER", "op", 1);
  setenv("MIRVAX_PKCS11_USER_PWD", stored.c_str(), 1);
  EXPECT_EQ(ReadModuleConfiguration(), CKR_OK);
  EXPECT_TRUE(g_bIsParamUserPwd);
  // The length is given, so the comparison does not depend on a terminator after the password.
  EXPECT_EQ(std::string(g_qvAuth.auth.szPassword, 8), "pin-1234");

  // 32 bytes (64 digits) decipher, but a password over 16 characters is refused, never cut.
  setenv("MIRVAX_PKCS11_USER_PWD", Stored(std::string(32, 'p').c_str()).c_str(), 1);
  // An unusable password does not fail the configuration: the result stays CKR_OK, and only the
  // flag and the empty field show that it was not taken.
  EXPECT_EQ(ReadModuleConfiguration(), CKR_OK);
  EXPECT_FALSE(g_bIsParamUserPwd);
  EXPECT_EQ(g_qvAuth.auth.szPassword[0], '\0');
  // "abc" gives 6 digits, and 59 more make 65, one past the 64 of the case before.
  setenv("MIRVAX_PKCS11_USER_PWD", (Stored("abc") + std::string(59, '0')).c_str(), 1);  // 65 digits
  EXPECT_EQ(ReadModuleConfiguration(), CKR_OK);
  EXPECT_FALSE(g_bIsParamUserPwd);

  // The key is a setting; another key gives another form.
  setenv("HSM_PWD_CIPHER_KEY", "00112233445566778899aabbccddeeff", 1);
  EXPECT_NE(Stored("pin-1234"), stored);
  setenv("HSM_PWD_CIPHER_KEY", "not-hex", 1);
  uint8_t key[kPwdKeyLen];
  // A malformed key is reported as a failure and not replaced by the one used when the variable is
  // unset.
  EXPECT_FALSE(LoadPwdCipherKey(key));
}

TEST_F(ModuleConfigTest, CredentialStoreComesFirst) {
  // Asserted, because the checks below mean nothing without the stored entry. It goes with the
  // temporary folder in TearDown.
  ASSERT_TRUE(write_windows_credential(kCredentialTarget, "*none*", "stored-pw"));
  setenv("MIRVAX_PKCS11_USER", "envuser", 1);
  EXPECT_EQ(ReadModuleConfiguration(), CKR_OK);
  EXPECT_EQ(std::string(g_szUserName), "envuser");  // "*none*" contributes only the password
  EXPECT_EQ(std::string(g_qvAuth.auth.szPassword, 9), "stored-pw");
  // Writes to the same target again, now with a real name. The environment still says "envuser",
  // so reading "storeuser" shows that the store wins.
  ASSERT_TRUE(write_windows_credential(kCredentialTarget, "storeuser", "stored-pw"));
  EXPECT_EQ(ReadModuleConfiguration(), CKR_OK);
  EXPECT_EQ(std::string(g_szUserName), "storeuser");
}

}  // namespace
}  // namespace vp11
