// SPDX-License-Identifier: Apache-2.0
#include "settings/local_settings.h"

#include "files/atomic_file.h"
#include <sys/stat.h>
#include "settings/number_fields.h"

#include "hsm/validators.h"
#include "stores/csp_config.h"
#include "stores/settings_store.h"
#include "load_balance_forms.h"
#include "velkorcon_test_env.h"
#include "stores/workstation_env.h"
#include "stores/file_writes.h"
#include "environment/user_environment.h"

#include <unistd.h>

#include <functional>
#include <set>

namespace velkorcon {
namespace {

constexpr const char* kTouched[] = {
    "HSM_DISABLE_SESSION_CACHE", "MIRVAX_DISABLE_SESSION_CACHE", "HSM_MAX_CONNECT_RETRIES",
    "MIRVAX_MAX_CONNECT_RETRIES", "HSM_CONNECT_TIMEOUT", "HSM_SEND_TIMEOUT", "MIRVAX_SEND_TIMEOUT",
    "HSM_RECV_TIMEOUT", "MIRVAX_RECV_TIMEOUT", "HSM_LOG_LEVEL", "MIRVAX_LOG_LEVEL", "HSM_LOG_DIR",
    "HSM_OSSL_ENGINE_ENCRYPTED", "HSM_OSSL_ENGINE_IP", "HSM_OSSL_ENGINE_USER", "MIRVAX_PKCS11_SPECIAL_PWD",
    "MIRVAX_PKCS11_ENCRYPTED", "MIRVAX_PKCS11_AUTO_RECONNECT", "MIRVAX_PKCS11_LARGE_FIND_LIST", "MIRVAX_PKCS11_IP",
    "HSM_LOAD_BALANCE_LIST", "HSM_LOAD_BALANCE_LIST_DISABLED", "MIRVAX_LOAD_BALANCE_LIST",
    "MIRVAX_LOAD_BALANCE_LIST_DISABLED", "HSM_BALANCE_SUSPEND_TIME", "MIRVAX_BALANCE_SUSPEND_TIME", "XDG_RUNTIME_DIR",
    "HSM_ENABLE_NAGGLE", "MIRVAX_ENABLE_NAGGLE",
};

class LocalSettingsTest : public vq_test::ConsoleEnvTest {
 protected:
  void SetUp() override {
    vq_test::ConsoleEnvTest::SetUp();
    for (const char* name : kTouched) {
      Save(name, "");
      ::unsetenv(name);
    }
    BroadcastEnvironmentChange();
  }
  // The persistent value, "<absent>" when there is none.
  static std::string User(const std::string& name) {
    std::string value;
    return ReadRegistryString(kHiveCurrentUser, kUserEnvironmentKey, name, &value) ? value : "<absent>";
  }
  static std::string Process(const std::string& name) { return ProcessEnvValue(name).value_or("<unset>"); }
};

TEST(EnvFlag, LeadingDecimalIntegerDecides) {
  const std::pair<const char*, bool> cases[] = {{"", false},   {"0", false},   {"1", true},   {"5", true},
                                                {"abc", false}, {" 2", true},  {"-1", true},  {"0x1", false},
                                                {"2abc", true}, {"00", false}, {"99999999999999999999", true}};
  for (const auto& [text, on] : cases) EXPECT_EQ(EnvFlagOn(text), on) << '"' << text << '"';
}

TEST_F(LocalSettingsTest, SetButEmptyCountsAsSetAndTheTwinIsReadOnlyWithout) {
  ::setenv("MIRVAX_SEND_TIMEOUT", "3000", 1);
  EXPECT_EQ(StoredValue(kSendTimeoutSetting), "3000");
  EXPECT_FALSE(IsUnset(kSendTimeoutSetting));
  ::setenv("HSM_SEND_TIMEOUT", "", 1);
  EXPECT_EQ(StoredValue(kSendTimeoutSetting), "");
  ::setenv("HSM_RECV_TIMEOUT", "100", 1);
  ::setenv("MIRVAX_RECV_TIMEOUT", "200", 1);
  EXPECT_EQ(StoredValue(kRecvTimeoutSetting), "100");
  // The connect time-out has no twin.
  EXPECT_TRUE(IsUnset(kConnectTimeoutSetting));
}

TEST_F(LocalSettingsTest, NoVariablesShowTheDefaults) {
  EXPECT_EQ(StoredValue(kRetriesSetting), "0");
  EXPECT_TRUE(StoredSessionCacheOn());
  for (const ConnectionSetting* s : {&kConnectTimeoutSetting, &kSendTimeoutSetting, &kRecvTimeoutSetting}) {
    EXPECT_TRUE(IsUnset(*s));
    EXPECT_EQ(StoredValue(*s), "");
  }
}

TEST_F(LocalSettingsTest, ConnectionApplyWritesEverySettingAndLegacyOnlyUnderTheNewName) {
  ::setenv("MIRVAX_SEND_TIMEOUT", "3000", 1);
  ::setenv("HSM_DISABLE_SESSION_CACHE", "2", 1);
  EXPECT_FALSE(StoredSessionCacheOn());
  ConnectionSettingsInput input;
  input.cache_session = false;
  input.retries = "4";
  input.send_timeout = StoredValue(kSendTimeoutSetting);
  ApplyConnectionSettings(input);
  EXPECT_EQ(User("HSM_DISABLE_SESSION_CACHE"), "1");
  EXPECT_EQ(User("HSM_SEND_TIMEOUT"), "3000");
  EXPECT_EQ(Process("HSM_SEND_TIMEOUT"), "3000");
  EXPECT_EQ(User("MIRVAX_SEND_TIMEOUT"), "<absent>");
  EXPECT_EQ(User("HSM_MAX_CONNECT_RETRIES"), "4");
  // Untouched empty time-outs are not written: an empty value is no number
  // to the library, which would refuse it; unset they take its default.
  EXPECT_EQ(User("HSM_RECV_TIMEOUT"), "<absent>");
  EXPECT_EQ(User("HSM_CONNECT_TIMEOUT"), "<absent>");
  EXPECT_EQ(Process("HSM_RECV_TIMEOUT"), "<unset>");
  EXPECT_TRUE(IsUnset(kConnectTimeoutSetting));
  // The placeholder text itself is never written.
  input.connect_timeout = kSystemDefault;
  ::setenv("HSM_CONNECT_TIMEOUT", "9", 1);
  ApplyConnectionSettings(input);
  EXPECT_EQ(Process("HSM_CONNECT_TIMEOUT"), "9");
}

// Every number field of the pages against the library's bounds: what a page
// takes the library uses, the rest is refused with nothing written.
TEST_F(LocalSettingsTest, NumberFieldsTakeTheLibrarysRanges) {
  struct Row {
    const char* setting;
    const char* smallest;
    const char* one_below;
    const char* largest;
    const char* one_past;
  } rows[] = {
      {"HSM_MAX_CONNECT_RETRIES", "0", "-1", "16", "17"},
      {"HSM_MAX_SOCKET_RETRIES", "0", "-1", "16", "17"},
      {"HSM_CONNECT_TIMEOUT", "0", "-1", "2147483647", "2147483648"},
      {"HSM_SEND_TIMEOUT", "0", "-1", "2147483647", "2147483648"},
      {"HSM_RECV_TIMEOUT", "0", "-1", "2147483647", "2147483648"},
      {"HSM_VS_TIMEOUT", "0", "-1", "2147483647", "2147483648"},
      {"HSM_BALANCE_SUSPEND_TIME", "0", "-1", "2147483647", "2147483648"},
      {"HSM_LOG_LEVEL", "-1", "-2", "1000", "1001"},
  };
  for (const Row& row : rows) {
    const struct {
      std::string text;
      bool ok;
    } texts[] = {
        {row.smallest, true}, {row.one_below, false}, {row.largest, true}, {row.one_past, false},
        {"4294967297", false}, {"18446744073709551616", false}, {std::string(300, '9'), false},
        {"-0", std::string(row.smallest) == "-1"}, {"+1", false}, {"007", true}, {" 7", false}, {"7 ", false},
        {"1abc", false}, {"0x10", false}, {"1e3", false}, {"yes", false},
        // Empty leaves the setting to the library's default.
        {"", true},
    };
    for (const auto& t : texts)
      EXPECT_EQ(SettingFieldAccepts(row.setting, t.text), t.ok) << row.setting << "=\"" << t.text << '"';
  }
  EXPECT_FALSE(SettingFieldAccepts("HSM_NO_SUCH_SETTING", "1"));
  EXPECT_NE(SettingFieldRefusal("Connection retries", "HSM_MAX_CONNECT_RETRIES").find("Connection retries"),
            std::string::npos);
  EXPECT_NE(SettingFieldRefusal("Connection retries", "HSM_MAX_CONNECT_RETRIES").find("0 to 16"), std::string::npos);

  struct Apply {
    std::string ConnectionSettingsInput::*field;
    const char* name;
    const char* refused;
  } applies[] = {
      {&ConnectionSettingsInput::retries, "HSM_MAX_CONNECT_RETRIES", "17"},
      {&ConnectionSettingsInput::retries, "HSM_MAX_CONNECT_RETRIES", "4294967295"},
      {&ConnectionSettingsInput::connect_timeout, "HSM_CONNECT_TIMEOUT", "4294967295"},
      {&ConnectionSettingsInput::send_timeout, "HSM_SEND_TIMEOUT", "2147483648"},
      {&ConnectionSettingsInput::recv_timeout, "HSM_RECV_TIMEOUT", "-1"},
  };
  for (const Apply& a : applies) {
    ::setenv(a.name, "5", 1);
    ConnectionSettingsInput input;
    input.retries = "3";
    input.*a.field = a.refused;
    EXPECT_FALSE(ApplyConnectionSettings(input)) << a.name << "=" << a.refused;
    EXPECT_EQ(Process(a.name), "5") << a.name;
    EXPECT_EQ(User("HSM_DISABLE_SESSION_CACHE"), "<absent>") << "nothing is written";
  }
  ConnectionSettingsInput input;
  input.retries = "16";
  input.send_timeout = "2147483647";
  // The fields the loop above set keep their values (emptied, they are refused).
  input.connect_timeout = input.recv_timeout = "5";
  EXPECT_TRUE(ApplyConnectionSettings(input));
  EXPECT_EQ(User("HSM_MAX_CONNECT_RETRIES"), "16");
  EXPECT_EQ(User("HSM_SEND_TIMEOUT"), "2147483647");
}

// The Session page's four number fields, each text typed or pasted as is:
// the ranges are the library's documented ones (docs/configuration.md:
// retries 0 to 16, time-outs 0 or more as a 32-bit count of milliseconds).
TEST_F(LocalSettingsTest, SessionNumberFieldsTakeOnlyWholeNumbersInTheirRange) {
  struct Field {
    std::string ConnectionSettingsInput::*member;
    const ConnectionSetting* setting;
    int64_t max;
  } fields[] = {
      {&ConnectionSettingsInput::retries, &kRetriesSetting, 16},
      {&ConnectionSettingsInput::connect_timeout, &kConnectTimeoutSetting, 2147483647},
      {&ConnectionSettingsInput::send_timeout, &kSendTimeoutSetting, 2147483647},
      {&ConnectionSettingsInput::recv_timeout, &kRecvTimeoutSetting, 2147483647},
  };
  const std::string nines(300, '9');
  for (const Field& f : fields) {
    const std::string max = std::to_string(f.max), past = std::to_string(f.max + 1);
    const struct {
      std::string text;
      bool taken;
    } texts[] = {
        {"0", true}, {"1", true}, {"17", f.max >= 17}, {max, true}, {past, false}, {"-1", false},
        {"7 ", false}, {" 7", false}, {"1abc", false}, {"0x10", false}, {"1e3", false}, {"+1", false},
        {"2147483648", false}, {"4294967297", false}, {"18446744073709551616", false}, {nines, false},
    };
    for (const auto& t : texts) {
      SCOPED_TRACE(std::string(f.setting->name) + "=\"" + t.text.substr(0, 24) + '"');
      ::setenv(f.setting->name, "5", 1);
      ConnectionSettingsInput input;
      input.retries = "3";
      input.*f.member = t.text;
      EXPECT_EQ(RefusedConnectionField(input) == nullptr, t.taken);
      if (!t.taken) {
        EXPECT_EQ(RefusedConnectionField(input), f.setting);
      }
      EXPECT_EQ(ApplyConnectionSettings(input), t.taken);
      EXPECT_EQ(User(f.setting->name), t.taken ? t.text : "<absent>");
      EXPECT_EQ(Process(f.setting->name), t.taken ? t.text : "5");
      if (t.taken) ::unlink(vq::platform::UserEnvironmentFilePath().c_str());
    }
    // Emptied while a value is stored: refused, nothing written. Left empty
    // with nothing stored: not written (no empty value for the library to
    // refuse), the rest applied.
    ::setenv(f.setting->name, "5", 1);
    ConnectionSettingsInput emptied;
    emptied.retries = "3";
    emptied.*f.member = "";
    EXPECT_EQ(RefusedConnectionField(emptied), f.setting);
    EXPECT_FALSE(ApplyConnectionSettings(emptied));
    EXPECT_EQ(User(f.setting->name), "<absent>");
    ::unsetenv(f.setting->name);
    ConnectionSettingsInput unset;
    unset.retries = "3";
    unset.*f.member = "";
    if (f.setting == &kRetriesSetting) {
      // The page shows retries' default, 0: empty means the person cleared it.
      EXPECT_EQ(RefusedConnectionField(unset), f.setting);
    } else {
      EXPECT_EQ(RefusedConnectionField(unset), nullptr);
      EXPECT_TRUE(ApplyConnectionSettings(unset));
      EXPECT_EQ(User(f.setting->name), "<absent>");
      EXPECT_EQ(User("HSM_MAX_CONNECT_RETRIES"), "3");
      ::unlink(vq::platform::UserEnvironmentFilePath().c_str());
    }
    ::unsetenv(f.setting->name);
  }
}

TEST_F(LocalSettingsTest, LogLevelAndFolder) {
  EXPECT_EQ(CurrentLogLevel(), "1000");
  ::setenv("MIRVAX_LOG_LEVEL", "3", 1);
  EXPECT_EQ(CurrentLogLevel(), "3");
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"0", 0}, {"3", 3}, {"1000", 1000}, {"4", std::nullopt}, {"", std::nullopt}, {"x", std::nullopt}};
  for (const auto& [text, choice] : cases) EXPECT_EQ(LogLevelChoice(text), choice) << text;
  ApplyLogSettings(true, "/ignored", kLogComplete);
  EXPECT_EQ(User("HSM_LOG_DIR"), "stdout");
  EXPECT_EQ(User("HSM_LOG_LEVEL"), "3");
  EXPECT_EQ(User("MIRVAX_LOG_LEVEL"), "<absent>");
  EXPECT_EQ(CurrentLogDir(), "stdout");
  ApplyLogSettings(false, root_ + "/logs", kLogDisabled);
  EXPECT_EQ(Process("HSM_LOG_DIR"), root_ + "/logs");
  EXPECT_EQ(Process("HSM_LOG_LEVEL"), "1000");
  // An empty folder is refused while the log is on, nothing written; with
  // the log off the folder written before stays.
  for (const int level : {kLogComplete, kLogJustErrors}) {
    EXPECT_FALSE(ApplyLogSettings(false, "", level)) << level;
    EXPECT_EQ(User("HSM_LOG_DIR"), root_ + "/logs") << level;
    EXPECT_EQ(User("HSM_LOG_LEVEL"), "1000") << level;
  }
  EXPECT_TRUE(ApplyLogSettings(false, "", kLogDisabled));
  EXPECT_EQ(User("HSM_LOG_DIR"), root_ + "/logs");
  // A provider log folder that only the machine's provider file names is
  // no reason to refuse the Apply.
  ASSERT_TRUE(MakeFolderPath(GetSystemProfileCspDir()));
  vq_test::WriteWholeFile(GetCspIniPathFor(true), "[general]\nlog_path=/var/log/csp.log\n");
  EXPECT_TRUE(ApplyLogSettings(false, root_ + "/logs2", kLogComplete));
  EXPECT_EQ(User("HSM_LOG_DIR"), root_ + "/logs2");
}

TEST_F(LocalSettingsTest, SwitchesShowWhatTheModulesDo) {
  // Unset: encryption and reconnection on, the other two off.
  EXPECT_TRUE(StoredSwitchOn(kEngineEncryptedVar));
  EXPECT_TRUE(StoredSwitchOn(kP11EncryptedVar));
  EXPECT_TRUE(StoredSwitchOn(kP11AutoReconnectVar));
  EXPECT_FALSE(StoredSwitchOn(kP11SpecialPwdVar));
  EXPECT_FALSE(StoredSwitchOn(kP11LargeFindListVar));
  // Each box reads its variable as its deliverable does: the encryption
  // switches go off only for a whole number 0, the two "exactly 1" switches
  // and reconnection by the integer at the start, never wrapped.
  struct Case {
    const char* text;
    bool encrypted, exactly_one, reconnect;
  } cases[] = {
      {"0", false, false, false},       {" 0 ", false, false, false},    {"5", true, false, true},
      {"1", true, true, true},          {"2147483647", true, false, true}, {"2147483648", true, false, true},
      {"4294967296", true, false, true}, {"4294967297", true, false, true}, {"-1", true, false, true},
      {"1abc", true, true, true},       {"yes", true, false, false},     {"0x1", true, false, false},
      {"", true, false, false},         {"abc", true, false, false},
  };
  for (const Case& c : cases) {
    for (const char* name : {kEngineEncryptedVar, kP11EncryptedVar, kP11SpecialPwdVar, kP11LargeFindListVar,
                             kP11AutoReconnectVar})
      ::setenv(name, c.text, 1);
    EXPECT_EQ(StoredSwitchOn(kEngineEncryptedVar), c.encrypted) << "HSM_OSSL_ENGINE_ENCRYPTED=" << c.text;
    EXPECT_EQ(StoredSwitchOn(kP11EncryptedVar), c.encrypted) << "MIRVAX_PKCS11_ENCRYPTED=" << c.text;
    EXPECT_EQ(StoredSwitchOn(kP11SpecialPwdVar), c.exactly_one) << "MIRVAX_PKCS11_SPECIAL_PWD=" << c.text;
    EXPECT_EQ(StoredSwitchOn(kP11LargeFindListVar), c.exactly_one) << "MIRVAX_PKCS11_LARGE_FIND_LIST=" << c.text;
    EXPECT_EQ(StoredSwitchOn(kP11AutoReconnectVar), c.reconnect) << "MIRVAX_PKCS11_AUTO_RECONNECT=" << c.text;
  }
  ApplyEngineSettings(false);
  EXPECT_EQ(User(kEngineEncryptedVar), "0");
  EXPECT_EQ(Process(kEngineEncryptedVar), "0");
}

TEST_F(LocalSettingsTest, Pkcs11ApplyKeepsUnsetDefaultsAndStoresTheProviderLogin) {
  ASSERT_TRUE(SetCspCredential("csp-user", "csp-pass"));
  Pkcs11SettingsInput input;
  input.special_pin = true;
  input.encrypted = StoredSwitchOn(kP11EncryptedVar);
  input.auto_reconnect = StoredSwitchOn(kP11AutoReconnectVar);
  input.app_password = true;
  ApplyPkcs11Settings(input);
  // Only the switch changed is written: the others keep the module's own
  // default (unset: on, on, off).
  EXPECT_EQ(User(kP11SpecialPwdVar), "1");
  EXPECT_EQ(User(kP11EncryptedVar), "<absent>");
  EXPECT_EQ(User(kP11AutoReconnectVar), "<absent>");
  EXPECT_EQ(User(kP11LargeFindListVar), "<absent>");
  EXPECT_EQ(GetSecretUser(kP11HsmTarget), "csp-user");
  EXPECT_EQ(GetSecretPassword(kP11HsmTarget).view(), "csp-pass");
  EXPECT_TRUE(StoredAppPasswordOn());
  input.app_password = false;
  ApplyPkcs11Settings(input);
  EXPECT_EQ(GetSecretUser(kP11HsmTarget), "csp-user");
  EXPECT_EQ(GetSecretPassword(kP11HsmTarget).view(), "");
  EXPECT_FALSE(StoredAppPasswordOn());
}

// The rows a person typed (added, or changed from their file) are held to
// what a server's address takes, and named by their grid row; a server
// kept as its file holds it is left to the library's own check, whatever
// it holds (a hosts file may name "user@hsm-a" a host).
TEST_F(LocalSettingsTest, TypedListRowsAreRefusedByRowTextAndCharacter) {
  const LoadBalanceShown shown{"/l/a;/l/b", {"/l/a", "/l/b"}, {"user@hsm-a 4433\nhsm-b 4433\n", "hsm-c 5000\n"},
                               {true, true}};
  const LoadBalanceRow kept_a{"user@hsm-a", 0, 0};
  const LoadBalanceRow kept_b{"hsm-b", 0, 1};
  const LoadBalanceRow kept_c{"hsm-c", 1, 0};
  const struct {
    const char* what;
    std::vector<LoadBalanceRow> rows;
    size_t row;             // the refused row's index; ignored when none is
    const char* text;       // the refused text, nullptr when every row is taken
    const char* character;  // as the words name it
  } cases[] = {
      {"the files as read", {kept_a, kept_b, kept_c}, 0, nullptr, nullptr},
      {"a row added with a hyphen and a dotted address", {kept_a, {"hsm-d.example", -1, -1}, {"10.0.0.5", -1, -1}}, 0,
       nullptr, nullptr},
      {"an empty row is no server", {{"", -1, -1}, kept_b}, 0, nullptr, nullptr},
      {"a row changed to a port", {kept_a, {"hsm-b:4433", 0, 1}, kept_c}, 1, "hsm-b:4433", "\":\""},
      {"a row added with a user", {kept_a, kept_b, {"", -1, -1}, {"op@hsm-e", -1, -1}}, 3, "op@hsm-e", "\"@\""},
      {"a row added as a URL", {{"https://hsm-f/x", -1, -1}}, 0, "https://hsm-f/x", "\":\""},
      {"a row changed to a query", {kept_a, kept_b, {"hsm-c?a&b", 1, 0}}, 2, "hsm-c?a&b", "\"?\""},
      {"a row changed with a blank", {kept_a, {"hsm b", 0, 1}}, 1, "hsm b", "a blank"},
      {"the first typed row of two is named", {{"a#b", -1, -1}, {"a=b", -1, -1}}, 0, "a#b", "\"#\""},
      {"a typed row taken does not end the look", {{"hsm-g", -1, -1}, {"op@hsm-h", -1, -1}}, 1, "op@hsm-h", "\"@\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t row = 99;
    const std::string words = ListRowsRefusal(shown, c.rows, &row);
    if (c.text == nullptr) {
      EXPECT_EQ(words, "");
      EXPECT_EQ(row, 99u);
      continue;
    }
    EXPECT_EQ(row, c.row);
    EXPECT_EQ(words.rfind("Load Balance, row " + std::to_string(c.row + 1) + ": \"" + c.text + "\" holds " +
                              c.character + ", which the address of a load-balance server does not take",
                          0),
              0u)
        << words;
  }
}

TEST_F(LocalSettingsTest, ListFileIsWrittenWithCrLfAndReadBack) {
  // Nothing is written while neither path is set.
  SaveLoadBalanceList({"10.0.0.1"});
  const std::string path = root_ + "/list";
  ASSERT_TRUE(SetUserEnvironmentVariable(kHiveCurrentUser, kUserEnvironmentKey, "HSM_LOAD_BALANCE_LIST_DISABLED", path));
  SaveLoadBalanceList({"10.0.0.1", "hsm.b"});
  EXPECT_EQ(vq_test::ReadWholeFile(path), "10.0.0.1 4433\r\nhsm.b 4433\r\n");
  ::setenv("HSM_LOAD_BALANCE_LIST_DISABLED", path.c_str(), 1);
  std::vector<std::string> back;
  LoadLoadBalanceList(&back);
  EXPECT_EQ(back, (std::vector<std::string>{"10.0.0.1", "hsm.b"}));
  SaveLoadBalanceList({});
  EXPECT_EQ(vq_test::ReadWholeFile(path), "");
}

// A list the library refuses (a file others may write or plant) is neither
// shown by the page nor written by its Apply, which would say applied for a
// list no program uses: the box gives the library's words, the file stays
// as it was.
TEST_F(LocalSettingsTest, ListTheLibraryRefusesIsNotShownNorApplied) {
  struct Row {
    const char* name;
    mode_t folder_mode, file_mode;
    uid_t file_owner;
    const char* words;
  };
  const Row rows[] = {
      {"group may write the file (umask 0002)", 0700, 0664, ::geteuid(), "may be written by its group or by others"},
      {"others may write the folder", 0777, 0600, ::geteuid(), "may be written by others (mode 0777)"},
      {"another user's file in a shared sticky folder", 01777, 0644, 4242, "belongs to user id 4242"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string folder = root_ + "/" + row.name;
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), row.folder_mode), 0);
    const std::string path = folder + "/list";
    const std::string text = "10.9.9.9 4433\n";
    vq_test::WriteWholeFile(path, text);
    ASSERT_EQ(::chmod(path.c_str(), row.file_mode), 0);
    ASSERT_EQ(::lchown(path.c_str(), row.file_owner, static_cast<gid_t>(-1)), 0) << "runs as root";
    ::setenv("HSM_LOAD_BALANCE_LIST", path.c_str(), 1);
    std::vector<std::string> said;
    SetFileWriteFailureHandler([&](const std::string& words, const std::string&) { said.push_back(words); });
    std::vector<std::string> shown;
    EXPECT_FALSE(LoadLoadBalanceList(&shown));
    EXPECT_TRUE(shown.empty());
    EXPECT_FALSE(SaveLoadBalanceList({"10.9.9.9", "10.0.0.1"}));
    SetFileWriteFailureHandler(nullptr);
    EXPECT_EQ(vq_test::ReadWholeFile(path), text);
    ASSERT_EQ(said.size(), 2u);
    for (const std::string& words : said) {
      EXPECT_EQ(words.rfind("The library refuses the load-balance list " + path + ": ", 0), 0u) << words;
      EXPECT_NE(words.find(row.words), std::string::npos) << words;
    }
  }
}

TEST_F(LocalSettingsTest, HsmRefreshReadsTheStoredLogin) {
  HsmPageState state = ReadHsmPageState();
  EXPECT_FALSE(state.synced);
  EXPECT_EQ(state.suspension, "120");
  EXPECT_FALSE(state.load_balance);
  // A new workstation gets the list file, switched off.
  EXPECT_EQ(User("HSM_LOAD_BALANCE_LIST_DISABLED"), GetSettingsFolder() + "/loadBalanceList");
  ASSERT_TRUE(SaveSecret("operator", "pw", kHsmUserTarget));  // no "@"
  state = ReadHsmPageState();
  EXPECT_EQ(state.user, "");
  EXPECT_EQ(state.address, "");
  EXPECT_FALSE(state.synced);
  EXPECT_FALSE(StoredHsmCredentialComplete());
  ASSERT_TRUE(SaveSecret("operator@10.1.2.3", "pw", kHsmUserTarget));
  state = ReadHsmPageState();
  EXPECT_EQ(state.user, "operator");
  EXPECT_EQ(state.address, "10.1.2.3");
  EXPECT_EQ(state.password.view(), "pw");
  EXPECT_TRUE(state.synced);
  ::setenv("MIRVAX_BALANCE_SUSPEND_TIME", "30", 1);
  EXPECT_EQ(ReadHsmPageState().suspension, "30");
}

// The suspension time is the library's HSM_BALANCE_SUSPEND_TIME: a text
// outside its range stops Apply before anything is written.
TEST_F(LocalSettingsTest, HsmApplyTakesTheSuspensionTimeOnlyInTheLibrarysRange) {
  ReadHsmPageState();
  struct Case {
    const char* text;
    bool accepted;
  } cases[] = {
      {"0", true},          {"2147483647", true}, {"", true},          {"007", true},
      {"2147483648", false}, {"-5", false},       {"-1", false},       {"-0", false},
      {"abc", false},       {"+1", false},        {" 7", false},       {"7 ", false},
      {"1abc", false},      {"0x10", false},      {"1e3", false},      {"4294967297", false},
      {"18446744073709551616", false},
  };
  for (const Case& c : cases) {
    WriteEnvironmentSetting("HSM_BALANCE_SUSPEND_TIME", "55");
    HsmApplyInput input;
    input.address_field = "10.1.2.3";
    input.user = "operator";
    input.password.assign("pw");
    input.suspension = c.text;
    const HsmApplyResult result = ApplyHsmSettings(input);
    EXPECT_EQ(result.suspension_refused, !c.accepted) << c.text;
    // An empty time clears the setting: the library's default.
    EXPECT_EQ(User("HSM_BALANCE_SUSPEND_TIME"), !c.accepted ? "55" : *c.text == '\0' ? "<absent>" : c.text) << c.text;
  }
  HsmApplyInput input;
  input.suspension = std::string(300, '9');
  EXPECT_TRUE(ApplyHsmSettings(input).suspension_refused);
}

// The load-balance list is no secret: a list made by another program (or
// by hand) at 0644 keeps its mode when the page rewrites it.
TEST_F(LocalSettingsTest, ARewrittenLoadBalanceListKeepsItsMode) {
  ReadHsmPageState();  // names the disabled list path
  const std::string list = GetSettingsFolder() + "/loadBalanceList";
  for (const mode_t mode : {mode_t{0644}, mode_t{0600}, mode_t{0640}}) {
    SCOPED_TRACE(mode);
    vq_test::WriteWholeFile(list, "10.0.0.9 4433\r\n");
    ASSERT_EQ(::chmod(list.c_str(), mode), 0);
    ASSERT_TRUE(SaveLoadBalanceList({"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(vq_test::ReadWholeFile(list), "10.0.0.1 4433\r\n10.0.0.2 4433\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(list.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
  }
}

// The page reads each hand-written form of the load-balance list as the
// library reads it, and an Apply that changes something else (a password,
// a user, an address) keeps the file byte for byte; a server the page adds
// gets the fixed port, and the others keep their port and form.
TEST_F(LocalSettingsTest, AnApplyKeepsEachHandWrittenFormOfTheList) {
  ReadHsmPageState();
  const std::string list = GetSettingsFolder() + "/loadBalanceList";
  ASSERT_TRUE(SetUserEnvironmentVariable(kHiveCurrentUser, kUserEnvironmentKey, "HSM_LOAD_BALANCE_LIST", list));
  ::setenv("HSM_LOAD_BALANCE_LIST", list.c_str(), 1);
  for (const vq_test::LoadBalanceForm& form : vq_test::LoadBalanceForms()) {
    SCOPED_TRACE(form.name);
    vq_test::WriteWholeFile(list, form.text);
    std::vector<std::string> shown;
    ASSERT_TRUE(LoadLoadBalanceList(&shown));
    std::vector<std::string> addresses;
    for (const auto& server : form.servers) addresses.push_back(server.first);
    EXPECT_EQ(shown, addresses);
    const struct {
      const char* change;
      const char* user;
      const char* password;
      const char* address;
    } applies[] = {{"password", "operator", "first-pw", "10.1.2.3"},
                   {"password", "operator", "second-pw", "10.1.2.3"},
                   {"user", "auditor", "second-pw", "10.1.2.3"},
                   {"address", "auditor", "second-pw", "10.1.2.4"}};
    for (const auto& a : applies) {
      SCOPED_TRACE(a.change);
      HsmApplyInput input;
      input.load_balance = true;
      input.entries = shown;
      input.address_field = a.address;
      input.user = a.user;
      input.password.assign(a.password);
      input.suspension = "120";
      EXPECT_TRUE(ApplyHsmSettings(input).applied);
      EXPECT_EQ(vq_test::ReadWholeFile(list), form.text);
    }
    HsmApplyInput input;
    input.load_balance = true;
    input.entries = shown;
    input.entries.push_back("10.0.0.13");
    input.user = "operator";
    input.password.assign("pw");
    input.suspension = "120";
    EXPECT_TRUE(ApplyHsmSettings(input).applied);
    const std::string text = vq_test::ReadWholeFile(list);
    const size_t kept = form.text.find_last_not_of(" \t\r\n") + 1;
    EXPECT_EQ(text.substr(0, kept), form.text.substr(0, kept)) << text;
    const std::string added = text.substr(kept);
    EXPECT_EQ(added.substr(added.find_first_not_of(" \t\r\n")), "10.0.0.13 4433" + std::string(
        form.text.find("\r\n") != std::string::npos || form.text.find('\n') == std::string::npos ? "\r\n" : "\n"))
        << text;
  }
}

TEST_F(LocalSettingsTest, HsmApplyStoresEverythingAndMovesTheListPath) {
  ReadHsmPageState();  // creates the disabled list path
  const std::string list = GetSettingsFolder() + "/loadBalanceList";
  HsmApplyInput input;
  input.address_field = "10.1.2.3";
  input.user = "operator";
  input.password.assign("pw");
  input.suspension = "120";
  HsmApplyResult result = ApplyHsmSettings(input);
  EXPECT_FALSE(result.missing_ip);
  EXPECT_EQ(result.effective_address, "10.1.2.3");
  EXPECT_EQ(GetSecretUser(kHsmUserTarget), "operator@10.1.2.3");
  EXPECT_EQ(GetSecretPassword(kHsmUserTarget).view(), "pw");
  EXPECT_EQ(GetSecretUser(kP11HsmTarget), "operator");
  EXPECT_EQ(GetSecretPassword(kP11HsmTarget).view(), "pw");
  EXPECT_EQ(GetCspUser(), "operator");
  EXPECT_EQ(GetCspHost(), "10.1.2.3");
  for (const char* name : {"MIRVAX_PKCS11_IP", "HSM_OSSL_ENGINE_IP"}) {
    EXPECT_EQ(User(name), "10.1.2.3");
    EXPECT_EQ(Process(name), "10.1.2.3");
  }
  EXPECT_EQ(User("HSM_OSSL_ENGINE_USER"), "operator");
  EXPECT_EQ(User("HSM_BALANCE_SUSPEND_TIME"), "120");
  EXPECT_EQ(User("HSM_LOAD_BALANCE_LIST_DISABLED"), list);
  EXPECT_EQ(User("HSM_LOAD_BALANCE_LIST"), "<absent>");

  // On with an empty list: only the (empty) file is written.
  input.load_balance = true;
  input.user = "other";
  result = ApplyHsmSettings(input);
  EXPECT_TRUE(result.missing_ip);
  EXPECT_EQ(GetSecretUser(kHsmUserTarget), "operator@10.1.2.3");
  EXPECT_EQ(User("HSM_LOAD_BALANCE_LIST"), "<absent>");

  // On with two entries: the path moves, the CSP host stands for the address.
  input.entries = {"127.0.1.5", "127.0.1.6"};
  result = ApplyHsmSettings(input);
  EXPECT_FALSE(result.missing_ip);
  EXPECT_FALSE(result.address_enabled);
  EXPECT_EQ(result.address_field, kLoadBalanceEnabledText);
  EXPECT_EQ(User("HSM_LOAD_BALANCE_LIST"), list);
  EXPECT_EQ(Process("HSM_LOAD_BALANCE_LIST"), list);
  // Cleared: no line, as the session manager takes no "NAME=" line.
  EXPECT_EQ(User("HSM_LOAD_BALANCE_LIST_DISABLED"), "<absent>");
  EXPECT_EQ(Process("HSM_LOAD_BALANCE_LIST_DISABLED"), "<unset>");
  EXPECT_EQ(vq_test::ReadWholeFile(list), "127.0.1.5 4433\r\n127.0.1.6 4433\r\n");
  EXPECT_EQ(GetSecretUser(kHsmUserTarget), "other@10.1.2.3");
  EXPECT_EQ(User("MIRVAX_PKCS11_IP"), "10.1.2.3");

  // Off again: the path goes back and the field gets the CSP host.
  input.load_balance = false;
  input.address_field = result.address_field;
  result = ApplyHsmSettings(input);
  EXPECT_TRUE(result.address_enabled);
  EXPECT_EQ(result.address_field, "10.1.2.3");
  EXPECT_EQ(User("HSM_LOAD_BALANCE_LIST_DISABLED"), list);
  EXPECT_EQ(User("HSM_LOAD_BALANCE_LIST"), "<absent>");
  EXPECT_EQ(Process("HSM_LOAD_BALANCE_LIST"), "<unset>");
}

// A login applied without an address (an empty field, no last address)
// points the provider at nothing new: its host stays as it was.
TEST_F(LocalSettingsTest, AnHsmLoginWithoutAnAddressKeepsTheProvidersHost) {
  ReadHsmPageState();
  ASSERT_TRUE(SetCspHost("10.4.4.4"));
  ASSERT_EQ(ReadSetting("lastip", "/general"), "");
  HsmApplyInput input;
  input.address_field = "";
  input.user = "operator";
  input.password.assign("pw");
  ApplyHsmSettings(input);
  EXPECT_EQ(GetCspHost(), "10.4.4.4");
  // The provider's own configuration step refuses an empty address too.
  EXPECT_EQ(ConfigureCspForHsm("", "operator", "pw"), -1);
  EXPECT_EQ(GetCspHost(), "10.4.4.4");
}

// A login naming no HSM, one without a password and a password past the
// library's 16-byte field are refused before anything is stored; 16 bytes
// are taken whatever characters make them.
TEST_F(LocalSettingsTest, HsmApplyRefusesALoginTheLibraryCannotUseBeforeStoringAnything) {
  ReadHsmPageState();
  ASSERT_TRUE(SetCspHost("10.4.4.4"));
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", face = "\xF0\x9F\x98\x80";
  const std::string too_long =
      "The password is too long: the HSM takes at most 16 bytes (an accented letter takes 2, some symbols 3 or 4).";
  const struct {
    const char* why;
    bool load_balance;
    std::string address, password, refusal;
  } rows[] = {
      {"no address", false, "", "pw", "Enter the HSM's IP address or name."},
      {"no password", false, "10.1.2.3", "", "Enter the user's password."},
      {"no password, balanced", true, "", "", "Enter the user's password."},
      {"17 ASCII bytes", false, "10.1.2.3", std::string(17, 'p'), too_long},
      {"17 bytes in 11 characters", false, "10.1.2.3", "Op-" + e_acute + euro + face + "-pwd!", too_long},
      {"9 two-byte characters", false, "10.1.2.3", e_acute + e_acute + e_acute + e_acute + e_acute + e_acute +
                                                        e_acute + e_acute + e_acute, too_long},
      // The address fills the library's 128-byte field with its terminator.
      {"address of 128 bytes", false, "h" + std::string(122, 'a') + ".test", "pw",
       "The HSM address is too long: the library takes at most 127 bytes (an accented letter takes 2, some symbols 3 "
       "or 4)."},
      {"16 ASCII bytes", false, "10.1.2.3", std::string(16, 'p'), ""},
      {"16 bytes in 4 characters", false, "10.1.2.3", face + face + face + face, ""},
      {"16 bytes in 8 characters", false, "10.1.2.3", e_acute + e_acute + e_acute + e_acute + e_acute + e_acute +
                                                           e_acute + e_acute, ""},
      {"address of 127 bytes", false, "h" + std::string(121, 'a') + ".test", "pw", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    for (const char* target : {kHsmUserTarget, kP11HsmTarget}) DeleteSecret(target);
    HsmApplyInput input;
    input.load_balance = row.load_balance;
    if (row.load_balance) input.entries = {"10.0.0.9"};
    input.address_field = row.address;
    input.user = "op";
    input.password.assign(row.password);
    input.suspension = "120";
    const HsmApplyResult result = ApplyHsmSettings(input);
    EXPECT_EQ(result.refusal, row.refusal);
    if (!row.refusal.empty()) {
      EXPECT_FALSE(result.applied);
      EXPECT_FALSE(SecretExists(kHsmUserTarget));
      EXPECT_FALSE(SecretExists(kP11HsmTarget));
      EXPECT_EQ(GetCspHost(), "10.4.4.4");
      EXPECT_EQ(User("HSM_BALANCE_SUSPEND_TIME"), "<absent>");
      EXPECT_EQ(User("MIRVAX_PKCS11_IP"), "<absent>");
    } else {
      EXPECT_EQ(GetSecretUser(kHsmUserTarget), "op@" + row.address);
      EXPECT_EQ(GetSecretPassword(kHsmUserTarget).view(), row.password);
    }
  }
}

TEST_F(LocalSettingsTest, SwitchingOnWithBothPathsEmptyUsesTheSettingsFolder) {
  ASSERT_TRUE(SetUserEnvironmentVariable(kHiveCurrentUser, kUserEnvironmentKey, "HSM_LOAD_BALANCE_LIST_DISABLED", ""));
  HsmApplyInput input;
  input.load_balance = true;
  input.entries = {"10.0.0.9"};
  input.user = "u";
  input.password.assign("pw");
  ApplyHsmSettings(input);
  EXPECT_EQ(User("HSM_LOAD_BALANCE_LIST"), GetSettingsFolder() + "/loadBalanceList");
}

// Load balancing kept only under the older names: the page shows that list
// and that switch, opening it writes nothing, and an Apply keeps what the
// person applied, the older names gone in the same write.
TEST_F(LocalSettingsTest, OlderListNamesShowAndGiveWayToWhatIsApplied) {
  const std::string old_list = root_ + "/oldList";
  struct Case {
    const char* name;
    const char* older;   // the older name holding the path
    bool switched_on;    // what the page shows
    bool apply_on;       // what the person applies
  };
  const Case cases[] = {
      {"on under the older name, switched off", "MIRVAX_LOAD_BALANCE_LIST", true, false},
      {"on under the older name, kept on", "MIRVAX_LOAD_BALANCE_LIST", true, true},
      {"off under the older name, switched on", "MIRVAX_LOAD_BALANCE_LIST_DISABLED", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(vq::platform::UserEnvironmentFilePath().c_str());
    for (const char* name : {"HSM_LOAD_BALANCE_LIST", "HSM_LOAD_BALANCE_LIST_DISABLED", "MIRVAX_LOAD_BALANCE_LIST",
                             "MIRVAX_LOAD_BALANCE_LIST_DISABLED"})
      ::unsetenv(name);
    ASSERT_TRUE(vq::platform::WriteFileAtomically(old_list, "10.9.9.9 4433\r\n", 0600));
    ASSERT_TRUE(vq::platform::SetUserEnvironmentValue(c.older, old_list));
    ::setenv(c.older, old_list.c_str(), 1);

    const HsmPageState state = ReadHsmPageState();
    EXPECT_EQ(state.load_balance, c.switched_on);
    EXPECT_EQ(state.entries, std::vector<std::string>{"10.9.9.9"});
    EXPECT_EQ(User("HSM_LOAD_BALANCE_LIST_DISABLED"), "<absent>") << "opening the page writes nothing";

    HsmApplyInput input;
    input.load_balance = c.apply_on;
    input.entries = state.entries;
    input.address_field = "10.1.2.3";
    input.user = "operator";
    input.password.assign("pw");
    input.suspension = "120";
    const HsmApplyResult result = ApplyHsmSettings(input);
    ASSERT_TRUE(result.applied);
    EXPECT_EQ(User(c.older), "<absent>");
    EXPECT_EQ(Process(c.older), "<unset>");
    EXPECT_EQ(User("HSM_LOAD_BALANCE_LIST"), c.apply_on ? old_list : "<absent>");
    EXPECT_EQ(User("HSM_LOAD_BALANCE_LIST_DISABLED"), c.apply_on ? "<absent>" : old_list);
    EXPECT_EQ(LoadBalanceSwitchOn(), c.apply_on);
    EXPECT_EQ(ReadHsmPageState().load_balance, c.apply_on) << "the page shown again";
    EXPECT_EQ(vq_test::ReadWholeFile(old_list), "10.9.9.9 4433\r\n");
  }
}

// Whether load balancing is on, as every reader of the console says it:
// the library takes the new list name where it is set (even empty, which
// is no list) and the older name only without it; the user's file is what
// the next login gives the library, and is read before the process.
TEST_F(LocalSettingsTest, EveryLoadBalancingReaderTakesTheNewNameInForce) {
  constexpr const char* kAbsent = "<absent>";
  struct Row {
    const char* why;
    const char* file_new;
    const char* file_older;
    const char* process_new;
    const char* process_older;
    bool on;
  };
  const Row rows[] = {
      {"neither", kAbsent, kAbsent, kAbsent, kAbsent, false},
      {"new name only, in the process", kAbsent, kAbsent, "NEW", kAbsent, true},
      {"older name only, in the process", kAbsent, kAbsent, kAbsent, "OLD", true},
      {"both, in the process", kAbsent, kAbsent, "NEW", "OLD", true},
      {"both, the new one empty, in the process", kAbsent, kAbsent, "", "OLD", false},
      {"new name only, in the user's file", "NEW", kAbsent, kAbsent, kAbsent, true},
      {"older name only, in the user's file", kAbsent, "OLD", kAbsent, kAbsent, true},
      {"both, in the user's file", "NEW", "OLD", kAbsent, kAbsent, true},
      {"both, the new one empty, in the user's file", "", "OLD", kAbsent, kAbsent, false},
      {"the new name emptied in the file, still in the process", "", kAbsent, "NEW", kAbsent, false},
      {"the new name in the file, the older one in the process", "NEW", kAbsent, kAbsent, "OLD", true},
      {"the older name in the file, the new one empty in the process", kAbsent, "OLD", "", kAbsent, false},
  };
  // NEW and OLD stand for two list files of this test's own.
  auto path = [this](const char* value) -> std::string {
    if (std::string(value) == "NEW") return root_ + "/newList";
    if (std::string(value) == "OLD") return root_ + "/oldList";
    return value;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ::unlink(vq::platform::UserEnvironmentFilePath().c_str());
    for (const char* name : {"HSM_LOAD_BALANCE_LIST", "MIRVAX_LOAD_BALANCE_LIST", "HSM_LOAD_BALANCE_LIST_DISABLED",
                             "MIRVAX_LOAD_BALANCE_LIST_DISABLED"})
      ::unsetenv(name);
    const std::pair<const char*, const char*> file[] = {{"HSM_LOAD_BALANCE_LIST", row.file_new},
                                                        {"MIRVAX_LOAD_BALANCE_LIST", row.file_older}};
    // Written by hand: an empty value in the one form the session manager
    // takes (a line "NAME=" sets nothing).
    std::string lines;
    for (const auto& [name, value] : file) {
      if (std::string(value) == kAbsent) continue;
      const std::string n = name;
      lines += n + "=" + (std::string(value).empty() ? "${" + n + ":+}" : path(value)) + "\n";
    }
    if (!lines.empty()) {
      ASSERT_EQ(std::system(("mkdir -p '" + root_ + "/config/environment.d'").c_str()), 0);
      vq_test::WriteWholeFile(vq::platform::UserEnvironmentFilePath(), lines);
    }
    const std::pair<const char*, const char*> process[] = {{"HSM_LOAD_BALANCE_LIST", row.process_new},
                                                           {"MIRVAX_LOAD_BALANCE_LIST", row.process_older}};
    for (const auto& [name, value] : process) {
      if (std::string(value) != kAbsent) ::setenv(name, path(value).c_str(), 1);
    }
    EXPECT_EQ(IsLoadBalancingEnabled(), row.on) << "the header and the device page";
    EXPECT_EQ(LoadBalanceSwitchOn(), row.on) << "the HSM page's switch";
    const HsmPageState state = ReadHsmPageState();
    EXPECT_EQ(state.load_balance, row.on) << "the HSM page shown";
    EXPECT_EQ(state.address_is_balance, row.on) << "the HSM page's address field";
  }
}

// A list path the login gives under the new name (the process only) is the
// one the library reads, not an older one in the user's file: the page
// shows and saves that list, and its Apply keeps that path.
TEST_F(LocalSettingsTest, TheNewListNameInTheProcessIsTheListInForce) {
  const std::string new_list = root_ + "/newList";
  const std::string old_list = root_ + "/oldList";
  ASSERT_TRUE(vq::platform::WriteFileAtomically(new_list, "10.8.8.8 4433\r\n", 0600));
  ASSERT_TRUE(vq::platform::WriteFileAtomically(old_list, "10.9.9.9 4433\r\n", 0600));
  ASSERT_TRUE(vq::platform::SetUserEnvironmentValue("MIRVAX_LOAD_BALANCE_LIST", old_list));
  ::setenv("MIRVAX_LOAD_BALANCE_LIST", old_list.c_str(), 1);
  ::setenv("HSM_LOAD_BALANCE_LIST", new_list.c_str(), 1);
  const HsmPageState state = ReadHsmPageState();
  EXPECT_TRUE(state.load_balance);
  EXPECT_EQ(state.entries, std::vector<std::string>{"10.8.8.8"});
  HsmApplyInput input;
  input.load_balance = true;
  input.entries = {"10.8.8.8", "10.8.8.9"};
  input.user = "operator";
  input.password.assign("pw");
  input.suspension = "120";
  ASSERT_TRUE(ApplyHsmSettings(input).applied);
  EXPECT_EQ(User("HSM_LOAD_BALANCE_LIST"), new_list);
  EXPECT_EQ(User("MIRVAX_LOAD_BALANCE_LIST"), "<absent>");
  EXPECT_EQ(Process("HSM_LOAD_BALANCE_LIST"), new_list);
  EXPECT_EQ(vq_test::ReadWholeFile(new_list), "10.8.8.8 4433\r\n10.8.8.9 4433\r\n");
  EXPECT_EQ(vq_test::ReadWholeFile(old_list), "10.9.9.9 4433\r\n") << "the older list is not the one in force";
}

// Where a new name is already in force (the library reads it before its
// older twin), a page's Apply drops the older name and leaves the new one
// as it was: in the process only (a machine file or the login gave it),
// or in the user's file. Only a new name set nowhere takes the older value.
// Every page whose Apply moves the older names, with every older name it
// does not write itself.
TEST_F(LocalSettingsTest, AnOlderNameNeverReplacesANewNameInForce) {
  // The library's pairs, written out here apart from the console's own list.
  const std::pair<const char*, const char*> pairs[] = {
      {"HSM_BALANCE_SUSPEND_TIME", "MIRVAX_BALANCE_SUSPEND_TIME"},
      {"HSM_DISABLE_SESSION_CACHE", "MIRVAX_DISABLE_SESSION_CACHE"},
      {"HSM_LOG_LEVEL", "MIRVAX_LOG_LEVEL"},
      {"HSM_LOG_PATH", "MIRVAX_LOG_PATH"},
      {"HSM_LOG_FLUSH", "MIRVAX_LOG_FLUSH"},
      {"HSM_MAX_SOCKET_RETRIES", "MIRVAX_MAX_SOCKET_RETRIES"},
      {"HSM_MAX_CONNECT_RETRIES", "MIRVAX_MAX_CONNECT_RETRIES"},
      {"HSM_MAX_SSL_CONNECT_RETRIES", "MIRVAX_MAX_SSL_CONNECT_RETRIES"},
      {"HSM_LOAD_BALANCE_LIST", "MIRVAX_LOAD_BALANCE_LIST"},
      {"HSM_LOAD_BALANCE_LIST_DISABLED", "MIRVAX_LOAD_BALANCE_LIST_DISABLED"},
      {"HSM_SEND_TIMEOUT", "MIRVAX_SEND_TIMEOUT"},
      {"HSM_RECV_TIMEOUT", "MIRVAX_RECV_TIMEOUT"},
      {"HSM_ENABLE_NAGGLE", "MIRVAX_ENABLE_NAGGLE"},
  };
  struct Page {
    const char* name;
    std::function<bool()> apply;
    std::set<std::string> writes;  // the new names the page writes itself
  };
  ConnectionSettingsInput session;
  session.retries = "3";
  session.recv_timeout = "5000";
  const Page pages[] = {
      // The send timeout as the page shows it: a field emptied where a value
      // is in force is refused, so the page writes the one it shows.
      {"Session",
       [session] {
         ConnectionSettingsInput input = session;
         input.send_timeout = StoredValue(kSendTimeoutSetting);
         return ApplyConnectionSettings(input);
       },
       {"HSM_DISABLE_SESSION_CACHE", "HSM_RECV_TIMEOUT", "HSM_MAX_CONNECT_RETRIES", "HSM_SEND_TIMEOUT"}},
      {"Log", [this] { return ApplyLogSettings(false, root_ + "/logs", kLogJustErrors); },
       {"HSM_LOG_DIR", "HSM_LOG_LEVEL"}},
      {"HSM",
       [] {
         HsmApplyInput input;
         input.address_field = "10.1.2.3";
         input.user = "operator";
         input.password.assign("pw");
         input.suspension = "120";
         return ApplyHsmSettings(input).applied;
       },
       {"HSM_BALANCE_SUSPEND_TIME", "HSM_LOAD_BALANCE_LIST", "HSM_LOAD_BALANCE_LIST_DISABLED"}},
  };
  enum class Where { kNowhere, kProcess, kFile };
  const std::pair<Where, const char*> wheres[] = {
      {Where::kNowhere, "new name set nowhere"},
      {Where::kProcess, "new name in the process only"},
      {Where::kFile, "new name in the user's file"},
  };
  for (const Page& page : pages) {
    for (const auto& [name, older] : pairs) {
      if (page.writes.count(name)) continue;
      for (const auto& [where, where_text] : wheres) {
        SCOPED_TRACE(std::string(page.name) + " Apply, " + name + ", " + where_text);
        ::unlink(vq::platform::UserEnvironmentFilePath().c_str());
        for (const char* touched : kTouched) ::unsetenv(touched);
        for (const auto& pair : pairs) {
          ::unsetenv(pair.first);
          ::unsetenv(pair.second);
        }
        const bool list = std::string(name).find("LIST") != std::string::npos;
        const std::string in_force = list ? root_ + "/newList" : "2";
        const std::string stale = list ? root_ + "/oldList" : "9";
        // The older name as the user's file and the login give it.
        ASSERT_TRUE(vq::platform::SetUserEnvironmentValue(older, stale));
        ::setenv(older, stale.c_str(), 1);
        if (where == Where::kFile) {
          ASSERT_TRUE(vq::platform::SetUserEnvironmentValue(name, in_force));
        }
        if (where != Where::kNowhere) ::setenv(name, in_force.c_str(), 1);
        ASSERT_TRUE(page.apply());
        EXPECT_EQ(User(older), "<absent>");
        EXPECT_EQ(Process(older), "<unset>");
        switch (where) {
          case Where::kNowhere:
            // The older value was in force: it goes on under the new name.
            EXPECT_EQ(User(name), stale);
            EXPECT_EQ(Process(name), stale);
            break;
          case Where::kProcess:
            EXPECT_EQ(User(name), "<absent>") << "the older value written over the one in force";
            EXPECT_EQ(Process(name), in_force);
            break;
          case Where::kFile:
            EXPECT_EQ(User(name), in_force);
            EXPECT_EQ(Process(name), in_force);
            break;
        }
        // What a page shows (the new name, else the older one) is the value in force.
        EXPECT_EQ(StoredEnvSetting(name, older, "<default>"), where == Where::kNowhere ? stale : in_force);
      }
    }
  }
  // The pages' own readers: the log level after a
  // Session Apply, the cache box and the retries after a Log Apply.
  struct Shown {
    const char* page;
    const char* name;
    const char* older;
    std::function<std::string()> shown;
  };
  const Shown shown[] = {
      {"Session", "HSM_LOG_LEVEL", "MIRVAX_LOG_LEVEL", [] { return CurrentLogLevel(); }},
      {"Log", "HSM_DISABLE_SESSION_CACHE", "MIRVAX_DISABLE_SESSION_CACHE",
       [] { return std::string(StoredSessionCacheOn() ? "0" : "1"); }},
      {"Log", "HSM_MAX_CONNECT_RETRIES", "MIRVAX_MAX_CONNECT_RETRIES", [] { return StoredValue(kRetriesSetting); }},
  };
  for (const Shown& s : shown) {
    SCOPED_TRACE(std::string(s.page) + " Apply shows " + s.name);
    ::unlink(vq::platform::UserEnvironmentFilePath().c_str());
    for (const char* touched : kTouched) ::unsetenv(touched);
    const std::string in_force = std::string(s.name) == "HSM_LOG_LEVEL" ? "3" : "0";
    ASSERT_TRUE(vq::platform::SetUserEnvironmentValue(s.older, "1"));
    ::setenv(s.older, "1", 1);
    ::setenv(s.name, in_force.c_str(), 1);
    const Page* page = std::string(s.page) == "Session" ? &pages[0] : &pages[1];
    ASSERT_TRUE(page->apply());
    EXPECT_EQ(s.shown(), in_force);
  }
  // Each value a page shows that has an older name, with one of the names
  // in the user's file (the process holding the other name, or nothing,
  // or another value), then applied as the person would after changing
  // nothing else: the page shows the value in force, and the Apply keeps
  // it under the new name. Only where the new name is set nowhere is the
  // older value the one in force; the user's file is what the login gives
  // next, before a machine file. (The process alone is read as before:
  // the rows above.)
  struct Value {
    const char* page;
    const char* name;
    const char* older;
    const char* in_force;  // the new name's value ("" for the list: its path)
    const char* stale;     // the older name's value
    const char* other;     // another value of the new name, for the process
    const char* by_default;  // shown when neither name is set
    std::function<std::string()> shown;
  };
  auto list_shown = [] {
    std::string text;
    for (const std::string& entry : ReadHsmPageState().entries) text += entry + ";";
    return text;
  };
  const Value values[] = {
      {"Session", "HSM_MAX_CONNECT_RETRIES", "MIRVAX_MAX_CONNECT_RETRIES", "2", "9", "7", "0",
       [] { return StoredValue(kRetriesSetting); }},
      {"Session", "HSM_DISABLE_SESSION_CACHE", "MIRVAX_DISABLE_SESSION_CACHE", "1", "0", "0", "0",
       [] { return std::string(StoredSessionCacheOn() ? "0" : "1"); }},
      {"Session", "HSM_SEND_TIMEOUT", "MIRVAX_SEND_TIMEOUT", "2000", "9000", "7000", "",
       [] { return StoredValue(kSendTimeoutSetting); }},
      {"Session", "HSM_RECV_TIMEOUT", "MIRVAX_RECV_TIMEOUT", "2000", "9000", "7000", "",
       [] { return StoredValue(kRecvTimeoutSetting); }},
      {"Log", "HSM_LOG_LEVEL", "MIRVAX_LOG_LEVEL", "3", "0", "1000", "1000", [] { return CurrentLogLevel(); }},
      {"HSM", "HSM_BALANCE_SUSPEND_TIME", "MIRVAX_BALANCE_SUSPEND_TIME", "60", "300", "90", "120",
       [] { return ReadHsmPageState().suspension; }},
      {"HSM", "HSM_LOAD_BALANCE_LIST", "MIRVAX_LOAD_BALANCE_LIST", "", "", "", "", list_shown},
  };
  // The page's Apply with what it shows, one other field changed.
  auto apply_shown = [this](const std::string& page) {
    if (page == "Session") {
      ConnectionSettingsInput input;
      input.cache_session = StoredSessionCacheOn();
      input.retries = StoredValue(kRetriesSetting);
      input.send_timeout = StoredValue(kSendTimeoutSetting);
      input.recv_timeout = StoredValue(kRecvTimeoutSetting);
      input.connect_timeout = "5000";
      return ApplyConnectionSettings(input);
    }
    if (page == "Log") {
      const std::optional<int> level = LogLevelChoice(CurrentLogLevel());
      return level && ApplyLogSettings(false, root_ + "/logs", *level);
    }
    const HsmPageState state = ReadHsmPageState();
    HsmApplyInput input;
    input.entries = state.entries;
    input.load_balance = state.load_balance;
    input.address_field = state.load_balance ? state.address : "10.1.2.3";
    input.user = "operator";
    input.password.assign("pw");
    input.suspension = state.suspension;
    return ApplyHsmSettings(input).applied;
  };
  struct Placing {
    const char* text;
    bool new_file, new_process, older_file, older_process;
    bool process_differs;  // the process holds another value under the same name
  };
  const Placing placings[] = {
      {"new name in the user's file, older name in the process", true, false, false, true, false},
      {"new name in the user's file only", true, false, false, false, false},
      {"older name in the user's file only", false, false, true, false, false},
      {"both names in the user's file, older name in the process", true, false, true, true, false},
      {"new name in the user's file, another value for it in the process", true, true, false, false, true},
  };
  for (const Value& v : values) {
    for (const Placing& at : placings) {
      SCOPED_TRACE(std::string(v.page) + " page, " + v.name + ", " + at.text);
      ::unlink(vq::platform::UserEnvironmentFilePath().c_str());
      for (const char* touched : kTouched) ::unsetenv(touched);
      const bool list = std::string(v.name) == "HSM_LOAD_BALANCE_LIST";
      const std::string new_value = list ? root_ + "/newList" : v.in_force;
      const std::string older_value = list ? root_ + "/oldList" : v.stale;
      const std::string other_value = list ? root_ + "/otherList" : v.other;
      if (list) {
        ASSERT_TRUE(vq::platform::WriteFileAtomically(new_value, "10.0.0.2 4433\r\n", 0600));
        ASSERT_TRUE(vq::platform::WriteFileAtomically(older_value, "10.0.0.9 4433\r\n", 0600));
        ASSERT_TRUE(vq::platform::WriteFileAtomically(other_value, "10.0.0.7 4433\r\n", 0600));
      }
      if (at.new_file) {
        ASSERT_TRUE(vq::platform::SetUserEnvironmentValue(v.name, new_value));
      }
      if (at.new_process) ::setenv(v.name, (at.process_differs ? other_value : new_value).c_str(), 1);
      if (at.older_file) {
        ASSERT_TRUE(vq::platform::SetUserEnvironmentValue(v.older, older_value));
      }
      if (at.older_process) ::setenv(v.older, older_value.c_str(), 1);
      const bool new_set = at.new_file || at.new_process;
      const std::string in_force = new_set ? new_value : older_value;
      const std::string expected_shown =
          list ? (in_force == new_value ? "10.0.0.2;" : "10.0.0.9;") : in_force;
      // A value in force that the page would show anyway tells nothing.
      if (expected_shown == v.by_default) continue;
      EXPECT_EQ(v.shown(), expected_shown) << "shown before the Apply";
      if (!apply_shown(v.page)) {
        ADD_FAILURE() << "the Apply of what the page shows was refused";
        continue;
      }
      EXPECT_EQ(User(v.name), in_force) << "the value in force kept under the new name";
      EXPECT_EQ(User(v.older), "<absent>");
      EXPECT_EQ(Process(v.name), in_force);
      EXPECT_EQ(Process(v.older), "<unset>");
      EXPECT_EQ(v.shown(), expected_shown) << "shown after the Apply";
      if (list) {
        EXPECT_EQ(vq_test::ReadWholeFile(new_value), "10.0.0.2 4433\r\n");
        EXPECT_EQ(vq_test::ReadWholeFile(older_value), "10.0.0.9 4433\r\n");
        EXPECT_EQ(vq_test::ReadWholeFile(other_value), "10.0.0.7 4433\r\n");
        EXPECT_TRUE(LoadBalanceSwitchOn());
      }
    }
  }
}

}  // namespace
}  // namespace velkorcon
