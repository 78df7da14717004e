// SPDX-License-Identifier: Apache-2.0
// The console's operations that make more than one change, each step made
// to fail in turn: the operation answers false (its page then says no
// "applied"), and the files it writes hold what they held before, or the
// whole new content. The inventory of every page, dialog and wizard step
// is the table in operation_inventory.h; a page of the main window's page
// table or the test host's table without a row fails here.
#include <dirent.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <wx/log.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "stores/credential_store.h"
#include "file_size_limit.h"
#include "files/folder_lock.h"
#include "folder_lock_watch.h"
#include "operation_inventory.h"
#include "own_user_namespace.h"
#include "files/profile_ini.h"
#include "hsm/user_interaction.h"
#include "provider/csp_page.h"
#include "scripted_interaction.h"
#include "settings/local_settings.h"
#include "stores/cloud_accounts.h"
#include "stores/csp_config.h"
#include "stores/file_writes.h"
#include "stores/saved_credentials.h"
#include "stores/settings_store.h"
#include "stores/workstation_env.h"
#include "users/ad_integration.h"
#include "users/user_pages.h"
#include "device/first_boot.h"
#include "environment/user_environment.h"
#include "velkorcon_test_env.h"
#include "test_paths.h"

namespace velkorcon {
namespace {

using vq_test::LogLines;
using vq_test::ReadWholeFile;

using vq_test::FileSizeLimit;

// How one step is made to fail.
// (File-size limits, not modes: the tests may run as root.)
enum class Fault {
  kEnvWriteFails,        // no file can be written (a one-byte size limit)
  kEnvFileSizeLimit,     // the environment file may grow by a few bytes only
  kProviderWriteFails,   // the store can be rewritten, the larger provider file not
  kStoreRefused,         // the credential store's folder open to others
  kEnvFileRefused,       // a folder where the environment file should be
  kEnvRoomForThePage,    // the environment file may grow by the page's own settings, not by a long older value
  kStoreCannotGrow,      // the credential store can be rewritten at its size, never larger
};

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::kEnvWriteFails: return "no file can be written";
    case Fault::kEnvFileSizeLimit: return "environment file size limit";
    case Fault::kProviderWriteFails: return "provider file cannot be written";
    case Fault::kStoreRefused: return "credential store refused";
    case Fault::kEnvFileRefused: return "environment file refused";
    case Fault::kEnvRoomForThePage: return "room for the page's settings only";
    case Fault::kStoreCannotGrow: return "credential store cannot grow";
  }
  return "?";
}

// An older name's value too long for the room kEnvRoomForThePage leaves.
const std::string kLongOlderValue = "/var/tmp/" + std::string(300, 'l');

// One failing step of one operation.
struct StepRow {
  const char* operation;  // the inventory's row
  int step;               // the step of that row made to fail
  Fault fault;
  std::function<bool()> run;
  // Process variables that must keep their value (the boxes read them).
  std::vector<std::string> process_vars;
  // Older names the process holds (as a login gives them) before the row runs.
  std::vector<std::pair<std::string, std::string>> older = {};
  // What the row's starting state adds.
  std::function<void()> prepare = {};
};

// Each ";"-separated part of a row's stepped_elsewhere starts with the name
// of a test: a gtest suite or a Python test file. Free text names nothing,
// and a part that names nothing gives "" (no test of that name).
std::vector<std::string> NamedTests(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  do {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    part.erase(0, part.find_first_not_of(' '));
    const size_t stop = part.find_first_of(" (:,");
    out.push_back(part.substr(0, stop));
    start = end + 1;
  } while (start <= text.size());
  return out;
}

// The gtest suites (TEST, TEST_F, TEST_P) and the Python test files of the
// tree's test sources.
std::set<std::string> TestNamesInTree() {
  namespace fs = std::filesystem;
  std::set<std::string> names;
  const fs::path root = vq_test::SourceDir();
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string file = it->path().filename().string();
    if (it->is_directory()) {
      if (file == ".git" || file.rfind("build", 0) == 0 || file == "node_modules") it.disable_recursion_pending();
      continue;
    }
    const bool python_test = file.rfind("test_", 0) == 0 && file.size() > 3 && file.substr(file.size() - 3) == ".py";
    if (python_test) names.insert(file);
    if (file.size() < 9 || file.substr(file.size() - 9) != "_test.cpp") continue;
    std::ifstream in(it->path());
    std::stringstream body;
    body << in.rdbuf();
    const std::string text = body.str();
    for (size_t at = text.find("TEST"); at != std::string::npos; at = text.find("TEST", at + 4)) {
      size_t open = at + 4;
      if (text.compare(open, 2, "_F") == 0 || text.compare(open, 2, "_P") == 0) open += 2;
      if (open >= text.size() || text[open] != '(') continue;
      if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_')) continue;
      size_t from = text.find_first_not_of(" \n", open + 1);
      size_t to = from;
      while (to < text.size() && (std::isalnum(static_cast<unsigned char>(text[to])) || text[to] == '_')) ++to;
      if (to > from) names.insert(text.substr(from, to - from));
    }
  }
  return names;
}

class OperationStepsTest : public vq_test::ConsoleEnvTest {
 protected:
  void SetUp() override {
    vq_test::ConsoleEnvTest::SetUp();
    for (const char* name : {"HSM_LOAD_BALANCE_LIST", "HSM_LOAD_BALANCE_LIST_DISABLED", "MIRVAX_LOAD_BALANCE_LIST",
                             "MIRVAX_LOAD_BALANCE_LIST_DISABLED", "XDG_RUNTIME_DIR", "HSM_DISABLE_SESSION_CACHE",
                             "HSM_RECV_TIMEOUT", "HSM_SEND_TIMEOUT", "HSM_MAX_CONNECT_RETRIES", "HSM_CONNECT_TIMEOUT",
                             "HSM_LOG_DIR", "HSM_LOG_LEVEL", "HSM_LOG_PATH", "MIRVAX_LOG_PATH", kEngineEncryptedVar, kP11EncryptedVar,
                             kP11AutoReconnectVar, kP11SpecialPwdVar, kP11LargeFindListVar}) {
      Save(name, "");
      ::unsetenv(name);
    }
    Save("HOME", root_ + "/home");
  }

  void TearDown() override {
    Mend();
    vq_test::ConsoleEnvTest::TearDown();
  }

  std::string EnvFile() const { return vq::platform::UserEnvironmentFilePath(); }
  std::string EnvFolder() const { return EnvFile().substr(0, EnvFile().rfind('/')); }
  std::string StoreFolder() const {
    const std::string store = vq::platform::CredentialStorePath();
    return store.substr(0, store.rfind('/'));
  }

  // What every row starts from: a stored provider login, a cloud account
  // with its key, and an environment file holding every page's variables.
  void WriteStartingState() {
    ::unlink(EnvFile().c_str());
    ::unlink(GetCspIniPath().c_str());
    ::unlink(vq::platform::CredentialStorePath().c_str());
    ASSERT_TRUE(SetCspHost("10.0.0.7"));
    // The provider's file larger than the store can grow to in a row.
    ASSERT_TRUE(WriteCspSetting("x_pad", std::string(2000, 'p')));
    // A row's moved name stays in the process, where it would be in force.
    ::unsetenv("MIRVAX_LOG_PATH");
    ::unsetenv("HSM_LOG_PATH");
    ASSERT_TRUE(SetCspCredential("csp-user", "csp-pass"));
    ASSERT_TRUE(WriteSetting("currentacc", "/services", "acc1"));
    ASSERT_TRUE(SaveSecret("me@example.com", "old-api-key", std::string(kCloudApiKeyPrefix) + "acc1"));
    ASSERT_TRUE(SaveSecret("me@example.com", "old-api-key", kCspCloudTarget));
    ASSERT_TRUE(SetCspVsTimeout("1000"));
    ASSERT_TRUE(SaveSecret("csp-user", "", kP11HsmTarget));
    for (const char* name : {"HSM_DISABLE_SESSION_CACHE", "HSM_LOG_LEVEL", kEngineEncryptedVar, kP11EncryptedVar,
                             kP11AutoReconnectVar, kP11SpecialPwdVar, kP11LargeFindListVar})
      ASSERT_TRUE(WriteEnvironmentSettings({{name, "0"}}));
  }

  void Spoil(Fault fault) {
    if (fault == Fault::kStoreRefused) {
      ASSERT_EQ(::chmod(StoreFolder().c_str(), 0755), 0);
    }
    if (fault == Fault::kEnvFileRefused) {
      ASSERT_EQ(::rename(EnvFile().c_str(), (EnvFile() + ".aside").c_str()), 0);
      ASSERT_EQ(::mkdir(EnvFile().c_str(), 0700), 0);
    }
  }

  void Mend() {
    ::chmod(StoreFolder().c_str(), 0700);
    struct stat st {};
    if (::stat((EnvFile() + ".aside").c_str(), &st) == 0) {
      ::rmdir(EnvFile().c_str());
      ::rename((EnvFile() + ".aside").c_str(), EnvFile().c_str());
    }
  }

  // The size limit a fault runs under; 0: none.
  rlim_t LimitFor(Fault fault, size_t env_size, size_t store_size) const {
    switch (fault) {
      case Fault::kEnvWriteFails: return 1;
      case Fault::kEnvFileSizeLimit: return env_size + 24;  // room for one more setting, never for all
      case Fault::kProviderWriteFails: return store_size + 400;
      case Fault::kStoreRefused: return 0;
      case Fault::kEnvFileRefused: return 0;
      case Fault::kEnvRoomForThePage: return env_size + 160;
      case Fault::kStoreCannotGrow: return store_size;
    }
    return 0;
  }

  std::vector<StepRow> Rows() {
    ConnectionSettingsInput session;
    session.cache_session = true;
    session.retries = "3";
    session.connect_timeout = "20000";
    session.send_timeout = "30000";
    session.recv_timeout = "40000";
    Pkcs11SettingsInput p11;
    p11.encrypted = true;
    p11.auto_reconnect = true;
    p11.special_pin = true;
    p11.large_find_list = true;
    p11.app_password = true;
    CspPageSwitches csp;
    csp.short_sessions = true;
    csp.thread_safe = true;
    csp.compatibility = true;
    const std::vector<std::string> session_vars = {"HSM_DISABLE_SESSION_CACHE", "HSM_RECV_TIMEOUT",
                                                   "HSM_SEND_TIMEOUT", "HSM_MAX_CONNECT_RETRIES",
                                                   "HSM_CONNECT_TIMEOUT"};
    const std::vector<std::string> p11_vars = {kP11EncryptedVar, kP11AutoReconnectVar, kP11SpecialPwdVar,
                                               kP11LargeFindListVar};
    auto apply_session = [session] { return ApplyConnectionSettings(session); };
    auto apply_log = [] { return ApplyLogSettings(false, "/var/tmp/a-folder-of-some-length-for-the-log", kLogComplete); };
    auto apply_engine = [] { return ApplyEngineSettings(true); };
    auto apply_p11 = [p11] { return ApplyPkcs11Settings(p11); };
    auto apply_csp = [csp] { return ApplyCspPage(csp); };
    auto apply_cloud = [] { return ApplyCloudCspSettings("123456", "new-api-key-of-some-length"); };
    auto csp_login = [] { return StoreCspLogin("10.1.2.3", "operator", "operator9"); };
    auto store_ad_login = [] { return StoreAdUserLogin("hsmad", "7$mad", "SN1"); };
    auto ad_host = [] { ASSERT_TRUE(WriteSetting("IP", "SN1", "10.1.2.3")); };
    auto apply_hsm = [] {
      HsmApplyInput input;
      input.address_field = "10.1.2.3";
      input.user = "operator";
      input.password.assign("operator9");
      input.suspension = "120";
      const HsmApplyResult result = ApplyHsmSettings(input);
      return result.applied && !result.missing_ip && !result.suspension_refused;
    };
    return {
        {"Session/Apply", 1, Fault::kEnvWriteFails, apply_session, session_vars},
        {"Session/Apply", 1, Fault::kEnvFileSizeLimit, apply_session, session_vars},
        {"Log/Apply", 1, Fault::kEnvWriteFails, apply_log, {"HSM_LOG_DIR", "HSM_LOG_LEVEL"}},
        {"Log/Apply", 1, Fault::kEnvFileSizeLimit, apply_log, {"HSM_LOG_DIR", "HSM_LOG_LEVEL"}},
        // The provider's log_path that cannot be removed stops the Apply.
        {"Log/Apply", 1, Fault::kProviderWriteFails, apply_log, {"HSM_LOG_DIR", "HSM_LOG_LEVEL"}, {},
         [] { ASSERT_TRUE(WriteCspSetting("log_path", "/var/tmp/provider-logs")); }},
        // An older name the process holds (not in the file) moves in the
        // page's own write: too long to fit, it stops the whole Apply, and
        // neither name is lost.
        {"Log/Apply", 2, Fault::kEnvRoomForThePage, apply_log, {"HSM_LOG_DIR", "HSM_LOG_LEVEL", "MIRVAX_LOG_PATH"},
         {{"MIRVAX_LOG_PATH", kLongOlderValue}}},
        {"Session/Apply", 1, Fault::kEnvRoomForThePage, apply_session, {"HSM_RECV_TIMEOUT", "MIRVAX_LOG_PATH"},
         {{"MIRVAX_LOG_PATH", kLongOlderValue}}},
        {"Engine/Apply", 1, Fault::kEnvWriteFails, apply_engine, {kEngineEncryptedVar}},
        {"PKCS#11/Apply", 1, Fault::kEnvWriteFails, apply_p11, p11_vars},
        {"PKCS#11/Apply", 1, Fault::kEnvFileSizeLimit, apply_p11, p11_vars},
        {"PKCS#11/Apply", 2, Fault::kStoreRefused, apply_p11, p11_vars},
        {"MS CAPI/Apply", 1, Fault::kStoreRefused, apply_csp, {}},
        {"MS CAPI/Apply", 3, Fault::kProviderWriteFails, apply_csp, {}},
        {"MS CAPI/open", 1, Fault::kStoreRefused, [] { return MoveCspCredentialsToStore(); }, {}},
        {"CloudCSPPanel/Apply", 1, Fault::kStoreRefused, apply_cloud, {}},
        {"CloudCSPPanel/Apply", 3, Fault::kProviderWriteFails, apply_cloud, {}},
        // The CSP login dialog's OK: the login refused (1), the address not
        // written after the login was stored (2).
        {"CSPConfig/OK", 1, Fault::kStoreRefused, csp_login, {}},
        {"CSPConfig/OK", 2, Fault::kProviderWriteFails, csp_login, {}},
        // The HSM page: the login refused (2), the provider's file refused
        // after the store took the login (2, through it), the environment
        // file refused after every login and the provider's file were
        // written (5): each time every file as it was.
        {"HSM/Apply", 2, Fault::kStoreRefused, apply_hsm, {"MIRVAX_PKCS11_IP", "HSM_OSSL_ENGINE_IP"}},
        {"HSM/Apply", 2, Fault::kProviderWriteFails, apply_hsm, {"MIRVAX_PKCS11_IP", "HSM_OSSL_ENGINE_IP"}},
        {"HSM/Apply", 5, Fault::kEnvFileRefused, apply_hsm, {"MIRVAX_PKCS11_IP", "HSM_OSSL_ENGINE_IP"}},
        // The same user with a new password only: each login is put back
        // by its password, not by its user.
        {"HSM/Apply", 5, Fault::kEnvFileRefused, apply_hsm, {"MIRVAX_PKCS11_IP", "HSM_OSSL_ENGINE_IP"}, {}, [] {
           ASSERT_TRUE(SaveSecret("operator@10.1.2.3", "old-pass", kHsmUserTarget));
           ASSERT_TRUE(SaveSecret("operator", "old-pass", kP11HsmTarget));
         }},
        // With no credential store before it: the logins taken back leave
        // no store (an empty one is not "as it was").
        {"HSM/Apply", 5, Fault::kEnvFileRefused, apply_hsm, {"MIRVAX_PKCS11_IP", "HSM_OSSL_ENGINE_IP"}, {}, [] {
           ASSERT_EQ(::unlink(vq::platform::CredentialStorePath().c_str()), 0);
         }},
        // The log_path put back in its place, with a line after it.
        {"Log/Apply", 2, Fault::kEnvFileRefused, apply_log, {"HSM_LOG_DIR", "HSM_LOG_LEVEL"}, {}, [] {
           ASSERT_TRUE(WriteCspSetting("log_path", "/var/tmp/provider-logs"));
           ASSERT_TRUE(WriteCspSetting("z_after", "1"));
         }},
        // The credentials dialog (and the assistant's "Change HSM user"):
        // the per-HSM login, then the provider's login, then its host,
        // which the file cannot take.
        {"SecretConfig/OK", 3, Fault::kProviderWriteFails, [] { return SaveHsmSecret("operator", "operator9", "SN1"); },
         {}, {}, [] { ASSERT_TRUE(WriteSetting("IP", "SN1", "10.1.2.3")); }},
        // The directory user's login, once the HSM took it: the store
        // refused (2), the per-HSM login not stored after the provider's was
        // (3: the store can hold the provider's new login, not one more
        // entry), the provider's file refused after both (4).
        {"AssistPanel/Change to your AD user", 2, Fault::kStoreRefused, store_ad_login, {}, {}, ad_host},
        {"AssistPanel/Change to your AD user", 3, Fault::kStoreCannotGrow, store_ad_login, {}, {}, ad_host},
        {"AssistPanel/Change to your AD user", 4, Fault::kProviderWriteFails, store_ad_login, {}, {}, ad_host},
    };
  }
};

// Each row: the operation answers false, and the environment file, the
// provider's file and the credential store hold what they held before;
// the process variables the page's boxes read keep their values.
TEST_F(OperationStepsTest, EachFailingStepLeavesEveryFileAsItWasAndAnswersFalse) {
  for (const StepRow& row : Rows()) {
    SCOPED_TRACE(std::string(row.operation) + " step " + std::to_string(row.step) + " / " + FaultName(row.fault));
    WriteStartingState();
    // The provider's file as an older version left it: the login in the file.
    if (std::string(row.operation) == "MS CAPI/open") {
      ASSERT_TRUE(DeleteSecret(kCspHsmTarget));
      ASSERT_TRUE(SetCspUser("file-user"));
      ASSERT_TRUE(SetCspPassword("file-pass"));
    }
    for (const auto& [name, value] : row.older) ::setenv(name.c_str(), value.c_str(), 1);
    if (row.prepare) row.prepare();
    std::map<std::string, std::optional<std::string>> process;
    for (const std::string& name : row.process_vars) process[name] = ProcessEnvValue(name);
    const std::string env_before = ReadWholeFile(EnvFile());
    const std::string csp_before = ReadWholeFile(GetCspIniPath());
    const std::string store_before = ReadWholeFile(vq::platform::CredentialStorePath());
    Spoil(row.fault);
    messages_.clear();
    BeginStoreAttempt();
    vq_test::ScriptedInteraction ui;
    LogLines log;
    bool ok = true;
    if (const rlim_t bytes = LimitFor(row.fault, env_before.size(), store_before.size()); bytes != 0) {
      FileSizeLimit limit(bytes);
      ok = row.run();
    } else {
      ok = row.run();
    }
    wxLog::FlushActive();
    Mend();
    EXPECT_FALSE(ok) << "a failed step is no success";
    EXPECT_EQ(ReadWholeFile(EnvFile()), env_before) << "the environment file as it was";
    EXPECT_EQ(ReadWholeFile(GetCspIniPath()), csp_before) << "the provider's file as it was";
    EXPECT_EQ(ReadWholeFile(vq::platform::CredentialStorePath()), store_before) << "the store as it was";
    struct stat store_st {};
    EXPECT_EQ(::stat(vq::platform::CredentialStorePath().c_str(), &store_st) == 0, !store_before.empty())
        << "a store where there was none, or none where there was one";
    for (const auto& [name, value] : process) EXPECT_EQ(ProcessEnvValue(name), value) << name;
    // The failure is said: the store's box, or the file and its cause.
    EXPECT_FALSE(log.lines.empty() && messages_.empty()) << "nothing said";
    for (const auto& m : ui.messages) EXPECT_EQ(m.Line().find("applied"), std::string::npos) << m.Line();
    // What the failed step left as it was needs no putting back, and is not
    // named as if it did; a file is named only for itself.
    for (const std::string& line : log.lines) {
      EXPECT_EQ(line.find("could not be put back"), std::string::npos) << line;
      if (row.fault == Fault::kStoreRefused) {
        EXPECT_EQ(line.find(GetCspIniPath()), std::string::npos) << line;
      }
    }
  }
}

// Every Apply that puts back a first write after a later step failed, with
// the put-back failing too: one box says the Apply failed, names what could
// not be put back, and gives the causes; the files hold what that box says.
TEST_F(OperationStepsTest, APutBackThatFailsIsNamedInTheApplysOneBox) {
  struct Row {
    const char* operation;
    // Sets the files up; answers the size limit the row runs under.
    std::function<rlim_t()> prepare;
    std::function<bool()> run;
    std::vector<std::string> named;  // what the box must name
    std::function<void()> check;     // the files and the process afterwards
  };
  const std::string provider_logs = "/var/tmp/provider-logs";
  const std::string old_key = "old-api-key-" + std::string(300, 'k');
  const Row rows[] = {
      {"Log/Apply",
       [&] {
         // The provider's file fits the limit without its log_path, not
         // with it; the environment file does not fit at all.
         EXPECT_TRUE(WriteCspSetting("log_path", provider_logs));
         const size_t provider = ReadWholeFile(GetCspIniPath()).size();
         EXPECT_TRUE(WriteEnvironmentSettings({{"X_PAD", std::string(provider + 100, 'p')}}));
         return static_cast<rlim_t>(provider - 1);
       },
       [] { return ApplyLogSettings(true, "", kLogComplete); },
       {"log_path", provider_logs, GetCspIniPath(), EnvFile()},
       [this] {
         EXPECT_EQ(ReadCspSetting("log_path"), "") << "the box says it was removed";
         EXPECT_EQ(ProcessEnvValue("HSM_LOG_LEVEL"), "0");
         std::string level;
         EXPECT_TRUE(ReadRegistryString(kHiveCurrentUser, kUserEnvironmentKey, "HSM_LOG_LEVEL", &level));
         EXPECT_EQ(level, "0");
       }},
      {"PKCS#11/Apply",
       [&] {
         // Long older values: the new settings fit the limit, the put-back not.
         for (const char* name : {kP11EncryptedVar, kP11AutoReconnectVar, kP11SpecialPwdVar, kP11LargeFindListVar})
           EXPECT_TRUE(WriteEnvironmentSettings({{name, std::string(200, '0')}}));
         Spoil(Fault::kStoreRefused);
         return static_cast<rlim_t>(ReadWholeFile(EnvFile()).size() - 100);
       },
       [] {
         Pkcs11SettingsInput p11;
         p11.encrypted = true;
         p11.special_pin = true;
         return ApplyPkcs11Settings(p11);
       },
       {"PKCS#11", kP11EncryptedVar, EnvFile()},
       [] {
         // The file kept the new settings, and the process follows the file.
         for (const char* name : {kP11EncryptedVar, kP11SpecialPwdVar}) {
           std::string stored;
           EXPECT_TRUE(ReadRegistryString(kHiveCurrentUser, kUserEnvironmentKey, name, &stored));
           EXPECT_EQ(stored, "1") << name;
           EXPECT_EQ(ProcessEnvValue(name), "1") << name;
         }
       }},
      {"CloudCSPPanel/Apply",
       [&] {
         // Long old keys: the new ones fit the limit, the provider's file
         // does not, and the second key put back no longer fits.
         EXPECT_TRUE(SaveSecret("me@example.com", old_key, std::string(kCloudApiKeyPrefix) + "acc1"));
         EXPECT_TRUE(SaveSecret("me@example.com", old_key, kCspCloudTarget));
         const size_t store = ReadWholeFile(vq::platform::CredentialStorePath()).size();
         EXPECT_TRUE(WriteCspSetting("x_pad", std::string(store + 100, 'p')));
         return static_cast<rlim_t>(store - 1);
       },
       [] { return ApplyCloudCspSettings("123456", "k"); },
       {std::string(kCloudApiKeyPrefix) + "acc1"},
       [&] {
         EXPECT_EQ(GetSecretPassword(kCspCloudTarget).view(), old_key);
         EXPECT_EQ(GetSecretPassword(std::string(kCloudApiKeyPrefix) + "acc1").view(), "k")
             << "the box names it as not put back";
         EXPECT_EQ(GetCspVsTimeout(), "1000");
       }},
      {"CSPConfig/OK",
       [&] {
         // A long old login: the new one fits the limit, the provider's file
         // does not, and the old login put back no longer fits.
         EXPECT_TRUE(SetCspCredential("csp-user", old_key));
         const size_t store = ReadWholeFile(vq::platform::CredentialStorePath()).size();
         EXPECT_TRUE(WriteCspSetting("x_pad", std::string(store + 100, 'p')));
         return static_cast<rlim_t>(store - 1);
       },
       [] { return StoreCspLogin("10.1.2.3", "operator", "operator9"); },
       {kCspHsmTarget},
       [] {
         EXPECT_EQ(GetCspPassword().view(), "operator9") << "the box names it as not put back";
         EXPECT_EQ(GetCspHost(), "10.0.0.7");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    WriteStartingState();
    const rlim_t limit = row.prepare();
    std::vector<std::string> boxes;
    SetFileWriteFailureHandler(
        [&boxes](const std::string& text, const std::string& caption) { boxes.push_back(caption + ": " + text); });
    messages_.clear();
    BeginStoreAttempt();
    vq_test::ScriptedInteraction ui;
    LogLines log;
    bool ok = true;
    {
      FileSizeLimit small(limit);
      ok = row.run();
    }
    wxLog::FlushActive();
    SetFileWriteFailureHandler(nullptr);
    Mend();
    EXPECT_FALSE(ok);
    boxes.insert(boxes.end(), messages_.begin(), messages_.end());
    ASSERT_EQ(boxes.size(), 1u) << ::testing::PrintToString(boxes);
    EXPECT_NE(boxes[0].find("could not be put back as they were"), std::string::npos) << boxes[0];
    for (const std::string& name : row.named) EXPECT_NE(boxes[0].find(name), std::string::npos) << name;
    for (const auto& m : ui.messages) EXPECT_EQ(m.Line().find("applied"), std::string::npos) << m.Line();
    row.check();
  }
}

// The CSP login dialog puts back only its own login: one another program
// stored after it (while its address waited for the provider's folder) is
// theirs, and stays when the address then cannot be written.
TEST_F(OperationStepsTest, TheCspLoginsPutBackLeavesALoginAnotherProgramStoredSince) {
  WriteStartingState();
  const std::string ini = GetCspIniPath();
  vq::platform::FolderLock provider_busy;  // as the provider holds it while it rewrites its file
  ASSERT_EQ(provider_busy.Lock(ini, true, vq::platform::kFolderLockWaitMs), 0);
  std::mutex said_lock;
  std::vector<std::string> said;
  SetFileWriteFailureHandler([&](const std::string& text, const std::string&) {
    std::lock_guard<std::mutex> hold(said_lock);
    said.push_back(text);
  });
  bool stored = true;
  std::thread ok([&stored] { stored = StoreCspLogin("10.1.2.3", "operator", "operator9"); });
  // The login is stored first; the address waits for the folder.
  bool waiting = false;
  for (int i = 0; i < 2000 && !waiting; ++i) {
    waiting = GetCspPassword().view() == "operator9";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(waiting) << "the login was not stored before the address";
  // Another program stores its login; the provider's file is then no file.
  EXPECT_TRUE(SaveSecret("other-user", "other-pass", kCspHsmTarget));
  ASSERT_EQ(::rename(ini.c_str(), (ini + ".aside").c_str()), 0);
  ASSERT_EQ(::mkdir(ini.c_str(), 0700), 0);
  provider_busy.Unlock();
  ok.join();
  SetFileWriteFailureHandler(nullptr);
  ::rmdir(ini.c_str());
  ::rename((ini + ".aside").c_str(), ini.c_str());
  EXPECT_FALSE(stored);
  EXPECT_EQ(GetCspUser(), "other-user");
  EXPECT_EQ(GetCspPassword().view(), "other-pass");
  EXPECT_EQ(GetCspHost(), "10.0.0.7");
  ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
  EXPECT_NE(said[0].find(ini), std::string::npos) << said[0];
  EXPECT_EQ(said[0].find("could not be put back"), std::string::npos) << said[0];
}

// The directory user's login takes back the provider's login it stored
// only while the store still holds it as written: one another program
// stored while the provider's folder was held stays, and no box names it;
// one that cannot be put back (the store cannot grow back to the old,
// longer login) is named in the one box, with the file's cause.
TEST_F(OperationStepsTest, TheDirectoryLoginsTakeBackLeavesWhatIsNotItsOwnAndNamesWhatStays) {
  const std::string ini = GetCspIniPath();
  const std::string old_key = "old-pass-" + std::string(300, 'k');
  const std::string per_hsm = std::string(kHsmUserTarget) + "SN1";
  auto stored_user = [](const std::string& target) {
    vq::platform::StoredCredential now;
    return vq::platform::CredStoreRead(target, &now) == vq::platform::CredStatus::kOk ? now.user : std::string();
  };
  {
    SCOPED_TRACE("another program stored the provider's login since");
    WriteStartingState();
    ASSERT_TRUE(WriteSetting("IP", "SN1", "10.1.2.3"));
    vq::platform::FolderLock provider_busy;
    ASSERT_EQ(provider_busy.Lock(ini, true, vq::platform::kFolderLockWaitMs), 0);
    std::mutex said_lock;
    std::vector<std::string> said;
    SetFileWriteFailureHandler([&](const std::string& text, const std::string&) {
      std::lock_guard<std::mutex> hold(said_lock);
      said.push_back(text);
    });
    vq_test::ScriptedInteraction ui;
    bool stored = true;
    std::thread save([&stored] { stored = StoreAdUserLogin("hsmad", "7$mad", "SN1"); });
    // Both logins are stored first (the provider's twice); the provider's
    // host waits for the folder: a lock asked for and not given.
    bool waiting = false;
    for (int i = 0; i < 2000 && !waiting; ++i) {
      waiting = vq_test::FolderLockAwaited(GetCspConfigDir());
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(waiting) << "the provider's host never waited for the folder";
    EXPECT_EQ(stored_user(per_hsm), "hsmad") << "the per-HSM login was not stored before the provider's host";
    EXPECT_TRUE(SaveSecret("other-user", "other-pass", kCspHsmTarget));
    ASSERT_EQ(::rename(ini.c_str(), (ini + ".aside").c_str()), 0);
    ASSERT_EQ(::mkdir(ini.c_str(), 0700), 0);
    provider_busy.Unlock();
    save.join();
    SetFileWriteFailureHandler(nullptr);
    ::rmdir(ini.c_str());
    ::rename((ini + ".aside").c_str(), ini.c_str());
    EXPECT_FALSE(stored);
    EXPECT_EQ(GetCspUser(), "other-user");
    EXPECT_EQ(GetCspPassword().view(), "other-pass");
    EXPECT_FALSE(SecretExists(per_hsm));
    EXPECT_EQ(GetCspHost(), "10.0.0.7");
    ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
    EXPECT_NE(said[0].find(ini), std::string::npos) << said[0];
    EXPECT_EQ(said[0].find("stay stored"), std::string::npos) << said[0];
  }
  {
    SCOPED_TRACE("the provider's login cannot be put back");
    WriteStartingState();
    ASSERT_TRUE(WriteSetting("IP", "SN1", "10.1.2.3"));
    // A long old login: the new one fits the limit, the provider's file
    // does not, and the old login put back no longer fits.
    ASSERT_TRUE(SetCspCredential("csp-user", old_key));
    const size_t store = ReadWholeFile(vq::platform::CredentialStorePath()).size();
    ASSERT_TRUE(WriteCspSetting("x_pad", std::string(store + 100, 'p')));
    const std::string ini_before = ReadWholeFile(ini);
    std::vector<std::string> boxes;
    SetFileWriteFailureHandler(
        [&boxes](const std::string& text, const std::string& caption) { boxes.push_back(caption + ": " + text); });
    vq_test::ScriptedInteraction ui;
    bool stored = true;
    {
      FileSizeLimit small(store - 1);
      stored = StoreAdUserLogin("hsmad", "7$mad", "SN1");
    }
    SetFileWriteFailureHandler(nullptr);
    EXPECT_FALSE(stored);
    boxes.insert(boxes.end(), messages_.begin(), messages_.end());
    ASSERT_EQ(boxes.size(), 1u) << ::testing::PrintToString(boxes);
    EXPECT_EQ(boxes[0].rfind("File not saved: The login of hsmad was not saved, and these stay stored with it: "
                             "velkor_csphsm.\n", 0),
              0u)
        << boxes[0];
    EXPECT_NE(boxes[0].find(ini), std::string::npos) << boxes[0];
    // What the box says stays, stays; the per-HSM login went; the file is as it was.
    EXPECT_EQ(GetCspUser(), "hsmad");
    EXPECT_FALSE(SecretExists(per_hsm));
    EXPECT_EQ(ReadWholeFile(ini), ini_before);
    for (const auto& m : ui.messages) EXPECT_EQ(m.Line().find("sucessfully"), std::string::npos) << m.Line();
  }
}

// The HSM page's put-back leaves alone what is no regular file: a dangling
// link at the provider's file is refused by the write, and stays a link.
TEST_F(OperationStepsTest, TheHsmPagesPutBackLeavesADanglingLinkAsItWas) {
  WriteStartingState();
  const std::string ini = GetCspIniPath();
  const std::string nowhere = ini + ".gone/file";
  ASSERT_EQ(::unlink(ini.c_str()), 0);
  ASSERT_EQ(::symlink(nowhere.c_str(), ini.c_str()), 0);
  const std::string store_before = ReadWholeFile(vq::platform::CredentialStorePath());
  vq_test::ScriptedInteraction ui;
  LogLines log;
  HsmApplyInput input;
  input.address_field = "10.1.2.3";
  input.user = "operator";
  input.password.assign("operator9");
  input.suspension = "120";
  EXPECT_FALSE(ApplyHsmSettings(input).applied);
  wxLog::FlushActive();
  char target[PATH_MAX] = {};
  ASSERT_GT(::readlink(ini.c_str(), target, sizeof target - 1), 0) << "the link is gone";
  EXPECT_EQ(std::string(target), nowhere);
  EXPECT_EQ(ReadWholeFile(vq::platform::CredentialStorePath()), store_before);
  for (const std::string& line : log.lines) EXPECT_EQ(line.find("could not be put back"), std::string::npos) << line;
  ::unlink(ini.c_str());
}

// The HSM page's put-back takes back only the logins the Apply wrote and
// that are still there: one another program stored meanwhile (here while
// the provider held its folder) is theirs, and stays.
TEST_F(OperationStepsTest, TheHsmPagesPutBackLeavesALoginAnotherProgramStoredSince) {
  WriteStartingState();
  const std::string ini = GetCspIniPath();
  const std::string store_before = ReadWholeFile(vq::platform::CredentialStorePath());
  vq::platform::FolderLock provider_busy;
  ASSERT_EQ(provider_busy.Lock(ini, true, vq::platform::kFolderLockWaitMs), 0);
  SetFileWriteFailureHandler([](const std::string&, const std::string&) {});
  vq_test::ScriptedInteraction ui;
  bool applied = true;
  std::thread apply([&applied] {
    HsmApplyInput input;
    input.address_field = "10.1.2.3";
    input.user = "operator";
    input.password.assign("operator9");
    input.suspension = "120";
    applied = ApplyHsmSettings(input).applied;
  });
  // The HSM login is stored first; the provider's host waits for the folder.
  bool waiting = false;
  for (int i = 0; i < 2000 && !waiting; ++i) {
    vq::platform::StoredCredential now;
    waiting = vq::platform::CredStoreRead(kHsmUserTarget, &now) == vq::platform::CredStatus::kOk &&
              now.user == "operator@10.1.2.3";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(waiting) << "the HSM login was not stored before the provider's host";
  // Another program stores its HSM login; the environment file is then no file.
  const std::string other = "other-pass";
  EXPECT_EQ(vq::platform::CredStoreWrite(kHsmUserTarget, "other@10.9.9.9", other.data(), other.size()),
            vq::platform::CredStatus::kOk);
  Spoil(Fault::kEnvFileRefused);
  provider_busy.Unlock();
  apply.join();
  Mend();
  SetFileWriteFailureHandler(nullptr);
  EXPECT_FALSE(applied);
  EXPECT_EQ(GetSecretUser(kHsmUserTarget), "other@10.9.9.9");
  EXPECT_EQ(GetSecretPassword(kHsmUserTarget).view(), "other-pass");
  // What this Apply alone wrote is put back.
  EXPECT_EQ(GetCspUser(), "csp-user");
  EXPECT_EQ(GetCspPassword().view(), "csp-pass");
  EXPECT_EQ(GetSecretUser(kP11HsmTarget), "csp-user");
  EXPECT_EQ(GetSecretPassword(kP11HsmTarget).view(), "");
  EXPECT_EQ(GetCspHost(), "10.0.0.7");
}

// The HSM page's put-back of its files takes back only what the Apply wrote
// and is still as it wrote it: a container the provider added and a server
// a person added while the Apply waited for the environment's folder are
// theirs, and stay. A file the Apply changed and someone changed since is
// left as it is and named; one the Apply left as it was is not.
TEST_F(OperationStepsTest, TheHsmPagesPutBackKeepsWhatAnotherProgramWroteToItsFilesSince) {
  const struct {
    const char* what;
    std::string address;  // the page's address (the provider's is 10.0.0.7)
  } rows[] = {{"the Apply changed the provider's host", "10.1.2.3"},
              {"the Apply left the provider's host as it was", "10.0.0.7"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    WriteStartingState();
    const std::string ini = GetCspIniPath();
    // A list kept while load balancing is off, which the Apply rewrites.
    ASSERT_EQ(::setenv("HSM_LOAD_BALANCE_LIST_DISABLED", (root_ + "/lb list").c_str(), 1), 0);
    const std::string list = LoadBalanceListPathInForce();
    ASSERT_EQ(list, root_ + "/lb list");
    vq_test::WriteWholeFile(list, "10.0.0.11\t5000\r\n");
    const std::string ini_before = ReadWholeFile(ini);
    vq::platform::FolderLock environment_busy;  // as another writer of the environment holds it
    ASSERT_EQ(environment_busy.Lock(EnvFile(), true, vq::platform::kFolderLockWaitMs), 0);
    std::mutex said_lock;
    std::vector<std::string> said;
    SetFileWriteFailureHandler([&](const std::string& text, const std::string&) {
      std::lock_guard<std::mutex> hold(said_lock);
      said.push_back(text);
    });
    vq_test::ScriptedInteraction ui;
    bool applied = true;
    std::thread apply([&applied, &row] {
      HsmApplyInput input;
      input.address_field = row.address;
      input.user = "csp-user";
      input.password.assign("operator9");
      input.suspension = "120";
      input.entries = {"10.0.0.11", "10.0.0.12"};
      applied = ApplyHsmSettings(input).applied;
    });
    // The module's login is the last step before the environment's write.
    bool waiting = false;
    for (int i = 0; i < 2000 && !waiting; ++i) {
      waiting = GetSecretPassword(kP11HsmTarget).view() == "operator9";
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(waiting) << "the Apply did not reach the environment's write";
    const bool apply_changed_ini = ReadWholeFile(ini) != ini_before;
    // The provider adds a container; a person adds a server; the
    // environment file is then no file.
    ASSERT_TRUE(SetCspContainer("made-meanwhile", "theirs", false));
    const std::string ini_theirs = ReadWholeFile(ini);
    std::string list_theirs = ReadWholeFile(list) + "10.0.0.13 5001\r\n";
    vq_test::WriteWholeFile(list, list_theirs);
    Spoil(Fault::kEnvFileRefused);
    environment_busy.Unlock();
    apply.join();
    Mend();
    SetFileWriteFailureHandler(nullptr);
    EXPECT_FALSE(applied);
    EXPECT_EQ(ReadWholeFile(ini), ini_theirs);
    EXPECT_EQ(GetCspContainer("made-meanwhile", false), "theirs");
    EXPECT_EQ(ReadWholeFile(list), list_theirs);
    std::string all;
    for (const std::string& text : said) all += text + "\n";
    for (const auto& m : ui.messages) all += m.Line() + "\n";
    // Named as not put back exactly when the Apply's own change is in it.
    EXPECT_EQ(all.find(ini) != std::string::npos && all.find("could not be put back") != std::string::npos,
              apply_changed_ini)
        << all;
    EXPECT_NE(all.find(list), std::string::npos) << all;
    // The logins the Apply wrote are taken back.
    EXPECT_EQ(GetCspPassword().view(), "csp-pass");
    EXPECT_EQ(GetSecretPassword(kP11HsmTarget).view(), "");
  }
}

// The HSM page's later steps, each failing after the HSM login was stored:
// the provider's own configuration (its file cannot grow, where the
// login's host, of the same length, fits), and the module's login (the
// store's last write, which grows it). The size each needs is measured by
// a run without a fault. Every file as it was, and no "applied".
TEST_F(OperationStepsTest, TheHsmPagesLaterStepsPutBackWhatTheStepsBeforeThemStored) {
  auto apply = [] {
    HsmApplyInput input;
    input.address_field = "10.1.2.3";
    input.user = "operator";
    input.password.assign("operator9");
    input.suspension = "120";
    const HsmApplyResult result = ApplyHsmSettings(input);
    return result.applied;
  };
  const struct {
    const char* step;
    std::function<void()> prepare;
    std::function<rlim_t(size_t provider_before, size_t store_after)> limit;
  } cases[] = {
      {"3 the provider's configuration", [] {}, [](size_t provider, size_t) { return provider + 4; }},
      {"4 the module's login",
       [] {
         ASSERT_TRUE(WriteCspSetting("x_pad", ""));
         ASSERT_TRUE(SaveSecret("pad", std::string(2000, 'p'), "x_pad_entry"));
         ASSERT_TRUE(SaveSecret("pad", std::string(2000, 'q'), "x_pad_entry2"));
         ASSERT_TRUE(SaveSecret("u", "", kP11HsmTarget));
       },
       [](size_t, size_t store) { return store - 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    size_t store_after = 0;
    {
      WriteStartingState();
      c.prepare();
      vq_test::ScriptedInteraction ui;
      ASSERT_TRUE(apply());
      store_after = ReadWholeFile(vq::platform::CredentialStorePath()).size();
    }
    WriteStartingState();
    c.prepare();
    const std::string env_before = ReadWholeFile(EnvFile());
    const std::string csp_before = ReadWholeFile(GetCspIniPath());
    const std::string store_before = ReadWholeFile(vq::platform::CredentialStorePath());
    vq_test::ScriptedInteraction ui;
    LogLines log;
    bool applied = true;
    {
      FileSizeLimit limit(c.limit(csp_before.size(), store_after));
      applied = apply();
    }
    wxLog::FlushActive();
    EXPECT_FALSE(applied);
    EXPECT_EQ(ReadWholeFile(EnvFile()), env_before);
    EXPECT_EQ(ReadWholeFile(GetCspIniPath()), csp_before);
    EXPECT_EQ(ReadWholeFile(vq::platform::CredentialStorePath()), store_before);
    for (const std::string& line : log.lines) EXPECT_EQ(line.find("could not be put back"), std::string::npos) << line;
  }
}

// A user or password the HSM would refuse, or the provider would read cut,
// is refused where each dialog or page stores a login, with the limit, and
// nothing is stored.
TEST_F(OperationStepsTest, ALoginTheHsmOrTheProviderWouldCutIsRefusedWhereItIsStored) {
  const std::string user16(16, 'u');
  const std::string pass16(16, 'p');
  const struct {
    const char* what;
    std::string user;
    std::string password;
    const char* limit_words;  // "" when accepted
  } logins[] = {
      {"16-byte user and password", user16, pass16, ""},
      {"17-byte user", user16 + "u", "pw", "at most 16 bytes"},
      {"33-byte user", std::string(33, 'u'), "pw", "at most 16 bytes"},
      {"17-byte password", "operator", pass16 + "p", "at most 16 bytes"},
      {"65-byte password", "operator", std::string(65, 'p'), "at most 16 bytes"},
      {"an accented letter past 16 bytes", "operator", std::string(15, 'a') + "\xc3\xa9", "at most 16 bytes"},
  };
  const struct {
    const char* where;
    std::function<bool(const std::string&, const std::string&)> store;
  } places[] = {
      {"CSPConfig/OK", [](const std::string& u, const std::string& p) { return StoreCspLogin("10.1.2.3", u, p); }},
      {"HSM/Apply",
       [](const std::string& u, const std::string& p) {
         HsmApplyInput input;
         input.address_field = "10.1.2.3";
         input.user = u;
         input.password.assign(p);
         input.suspension = "120";
         const HsmApplyResult result = ApplyHsmSettings(input);
         if (!result.refusal.empty()) Ui().ShowMessage(result.refusal, "HSM", MessageKind::kError);
         return result.applied;
       }},
      // The credentials dialog refuses before it tries the login at the HSM.
      {"SecretConfig/OK",
       [](const std::string& u, const std::string& p) {
         return SubmitSecretConfig(u, p, "SN1") == DialogOutcome::kAccepted;
       }},
      // The directory user's login (the switch also refuses it before its
      // login at the HSM).
      {"AssistPanel/Change to your AD user",
       [](const std::string& u, const std::string& p) { return StoreAdUserLogin(u, p, "SN1"); }},
      // The user is "master"; the password is the factory password setting.
      {"FirstBoot/ChangeUserPage",
       [](const std::string&, const std::string& p) {
         EXPECT_TRUE(WriteSetting("factory_master_password", "/mi", p));
         return StoreFactoryMasterCredential("SN1");
       }},
      // A new password for the HSM's own user: refused before the change is
      // looked up or sent (no login is stored for it here, which a change
      // that went on would say instead).
      {"AssistPanel/Change current user password",
       [](const std::string&, const std::string& p) {
         return SubmitPasswordChange(p, p, "SN1", "127.0.0.1") == DialogOutcome::kAccepted;
       }},
      {"FirstBoot/ChangeUserPage/Change",
       [](const std::string&, const std::string& p) {
         ChangeMasterPassword("127.0.0.1", "SN1", p, p);
         return false;
       }},
  };
  const std::set<std::string> password_changes = {"AssistPanel/Change current user password",
                                                  "FirstBoot/ChangeUserPage/Change"};
  for (const auto& place : places) {
    for (const auto& login : logins) {
      const bool accepted = std::string(login.limit_words).empty();
      const bool changes_password = password_changes.count(place.where) != 0;
      // These would try the HSM.
      if (accepted && (std::string(place.where) == "SecretConfig/OK" || changes_password)) continue;
      // The user is the HSM's own (or "master"): a long one is no row there.
      if (login.user.size() > 16 && (std::string(place.where) == "FirstBoot/ChangeUserPage" || changes_password))
        continue;
      SCOPED_TRACE(std::string(place.where) + " / " + login.what);
      WriteStartingState();
      const std::string store_before = ReadWholeFile(vq::platform::CredentialStorePath());
      const std::string csp_before = ReadWholeFile(GetCspIniPath());
      vq_test::ScriptedInteraction ui;
      EXPECT_EQ(place.store(login.user, login.password), accepted);
      if (accepted) continue;
      EXPECT_EQ(ReadWholeFile(vq::platform::CredentialStorePath()), store_before);
      EXPECT_EQ(ReadWholeFile(GetCspIniPath()), csp_before);
      ASSERT_EQ(ui.messages.size(), 1u);
      EXPECT_NE(ui.messages[0].text.find(login.limit_words), std::string::npos) << ui.messages[0].Line();
    }
  }
}

// The Log page stops at a provider's file it cannot read (a FIFO, one past
// the reader's limit, whose log_path would read as none and stay in force):
// it never says "Success", and changes nothing.
TEST_F(OperationStepsTest, TheLogPageStopsAtAProvidersFileItCannotRead) {
  const std::string ini = GetCspIniPath();
  const struct {
    const char* what;
    std::function<void()> spoil;
    std::function<void()> mend;
  } rows[] = {
      {"FIFO",
       [&ini] {
         ASSERT_EQ(::rename(ini.c_str(), (ini + ".aside").c_str()), 0);
         ASSERT_EQ(::mkfifo(ini.c_str(), 0600), 0);
       },
       [&ini] {
         struct stat st {};
         ASSERT_EQ(::lstat(ini.c_str(), &st), 0);
         EXPECT_TRUE(S_ISFIFO(st.st_mode));
         ::unlink(ini.c_str());
         ::rename((ini + ".aside").c_str(), ini.c_str());
       }},
      {"past the reader's limit, its log_path first",
       [&ini] {
         vq_test::WriteWholeFile(ini, "[general]\nlog_path=/var/tmp/the-providers-own\n;" +
                                          std::string(vq::platform::kMaxProfileFileBytes, 'x') + "\n");
       },
       [&ini] {
         EXPECT_EQ(ReadWholeFile(ini).substr(0, 50), "[general]\nlog_path=/var/tmp/the-providers-own\n;xxx");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    WriteStartingState();
    row.spoil();
    const std::string env_before = ReadWholeFile(EnvFile());
    std::vector<std::string> boxes;
    SetFileWriteFailureHandler(
        [&boxes](const std::string& text, const std::string& caption) { boxes.push_back(caption + ": " + text); });
    vq_test::ScriptedInteraction ui;
    LogLines log;
    messages_.clear();
    EXPECT_FALSE(ApplyLogSettings(false, "/var/tmp/a-folder-for-the-log", kLogComplete));
    wxLog::FlushActive();
    SetFileWriteFailureHandler(nullptr);
    row.mend();
    EXPECT_EQ(ReadWholeFile(EnvFile()), env_before);
    boxes.insert(boxes.end(), messages_.begin(), messages_.end());
    for (const std::string& line : log.lines) boxes.push_back(line);
    ASSERT_FALSE(boxes.empty()) << "nothing said";
    bool named = false;
    for (const std::string& box : boxes) named = named || box.find(ini) != std::string::npos;
    EXPECT_TRUE(named) << ::testing::PrintToString(boxes);
    for (const auto& m : ui.messages) EXPECT_EQ(m.Line().find("applied"), std::string::npos) << m.Line();
  }
}

// A removal from the provider's file taken back puts its lines back in
// their place (the Log page's log_path, the Certificates page's Disable of
// a container, the last one taking its section with it); when the file
// changed otherwise since, the caller writes its lines again instead.
TEST_F(OperationStepsTest, ARemovalTakenBackPutsItsLinesBackInTheirPlace) {
  const std::string ini = GetCspIniPath();
  const struct {
    const char* what;
    std::function<bool()> remove;
  } removals[] = {
      {"log_path", [] { return DeleteCspSetting("log_path"); }},
      {"a container", [] { return DeleteCspContainer("c1", false); }},
      {"the last container", [] { return DeleteCspContainer("c1", false) && DeleteCspContainer("c2", false); }},
  };
  for (const auto& r : removals) {
    SCOPED_TRACE(r.what);
    ::unlink(ini.c_str());
    ASSERT_TRUE(SetCspHost("10.0.0.7"));
    ASSERT_TRUE(WriteCspSetting("log_path", "/var/tmp/provider-logs"));
    ASSERT_TRUE(SetCspContainer("c1", "k1;k1", false));
    ASSERT_TRUE(SetCspContainer("c2", "k2;k2", false));
    ASSERT_TRUE(WriteCspSetting("z_after", "1"));
    const std::string before = ReadWholeFile(ini);
    CspFileRemoval removal;
    removal.Before();
    ASSERT_TRUE(r.remove());
    removal.After();
    ASSERT_NE(ReadWholeFile(ini), before);
    EXPECT_EQ(removal.TakeBackInPlace(), std::optional<bool>(true));
    EXPECT_EQ(ReadWholeFile(ini), before);
    // Another change since: not taken back over it.
    CspFileRemoval again;
    again.Before();
    ASSERT_TRUE(r.remove());
    again.After();
    ASSERT_TRUE(WriteCspSetting("another", "program"));
    EXPECT_EQ(again.TakeBackInPlace(), std::nullopt);
    EXPECT_EQ(ReadCspSetting("another"), "program");
  }
}

// Without a fault each row's operation succeeds and changes its file: the
// rows above prove something only if the operation really writes.
TEST_F(OperationStepsTest, EachOperationSucceedsWithoutAFault) {
  for (const StepRow& row : Rows()) {
    SCOPED_TRACE(row.operation);
    WriteStartingState();
    if (std::string(row.operation) == "MS CAPI/open") {
      ASSERT_TRUE(DeleteSecret(kCspHsmTarget));
      ASSERT_TRUE(SetCspUser("file-user"));
      ASSERT_TRUE(SetCspPassword("file-pass"));
    }
    for (const auto& [name, value] : row.older) ::setenv(name.c_str(), value.c_str(), 1);
    if (row.prepare) row.prepare();
    const std::string env_before = ReadWholeFile(EnvFile());
    const std::string csp_before = ReadWholeFile(GetCspIniPath());
    const std::string store_before = ReadWholeFile(vq::platform::CredentialStorePath());
    vq_test::ScriptedInteraction ui;
    EXPECT_TRUE(row.run());
    // The older names moved: the new name holds their value, the older is gone.
    for (const auto& [name, value] : row.older) {
      EXPECT_EQ(ProcessEnvValue(name), std::nullopt) << name;
      const std::string moved = "HSM_" + name.substr(name.find('_') + 1);
      std::string stored;
      EXPECT_TRUE(ReadRegistryString(kHiveCurrentUser, kUserEnvironmentKey, moved, &stored) && stored == value) << moved;
    }
    if (std::string(row.operation) == "Log/Apply") {
      EXPECT_EQ(ReadCspSetting("log_path"), "");
    }
    EXPECT_TRUE(ReadWholeFile(EnvFile()) != env_before || ReadWholeFile(GetCspIniPath()) != csp_before ||
                ReadWholeFile(vq::platform::CredentialStorePath()) != store_before);
  }
}

// The inventory measured from the world's side: each operation of the step
// table, run without a fault, changes exactly what its measured row lists
// (the files' bytes, the credential store's entries, read back from disk),
// and an operation that changes two things or more has as many steps in
// its inventory row.
TEST_F(OperationStepsTest, EachOperationChangesWhatItsMeasuredRowSays) {
  const std::vector<std::string> targets = {kHsmUserTarget,
                                            kCspHsmTarget,
                                            kP11HsmTarget,
                                            kCspCloudTarget,
                                            std::string(kHsmUserTarget) + "SN1",
                                            std::string(kCloudApiKeyPrefix) + "acc1",
                                            std::string(kCloudPasswordPrefix) + "acc1",
                                            std::string(kCloudMasterKeyPrefix) + "acc1"};
  // Everything an operation may change, as the disk holds it.
  auto world = [&] {
    std::map<std::string, std::string> held;
    held["environment file"] = ReadWholeFile(EnvFile());
    held["provider file"] = ReadWholeFile(GetCspIniPath());
    held["settings file"] = ReadWholeFile(GetSettingsFilePath());
    const std::string list = LoadBalanceListPathInForce();
    held["load-balance list"] = list.empty() ? "" : ReadWholeFile(list);
    held["credential store"] = ReadWholeFile(vq::platform::CredentialStorePath());
    for (const std::string& target : targets) {
      vq::platform::StoredCredential stored;
      const auto status = vq::platform::CredStoreRead(target, &stored);
      held["credential " + target] = status == vq::platform::CredStatus::kOk
                                         ? stored.user + '\0' + std::string(stored.secret.data(), stored.secret.size())
                                         : "<" + std::string(vq::platform::CredStatusText(status)) + ">";
    }
    return held;
  };
  std::map<std::string, std::set<std::string>> measured;
  for (const StepRow& row : Rows()) {
    SCOPED_TRACE(row.operation);
    WriteStartingState();
    if (std::string(row.operation) == "MS CAPI/open") {
      ASSERT_TRUE(DeleteSecret(kCspHsmTarget));
      ASSERT_TRUE(SetCspUser("file-user"));
      ASSERT_TRUE(SetCspPassword("file-pass"));
    }
    for (const auto& [name, value] : row.older) ::setenv(name.c_str(), value.c_str(), 1);
    if (row.prepare) row.prepare();
    const auto before = world();
    vq_test::ScriptedInteraction ui;
    ASSERT_TRUE(row.run());
    const auto after = world();
    std::set<std::string>& changes = measured[row.operation];
    bool named_entry = false;
    for (const auto& [what, held] : before) {
      if (after.at(what) == held || what == "credential store") continue;
      changes.insert(what);
      named_entry = named_entry || what.rfind("credential ", 0) == 0;
    }
    // A store entry no name above covers is a change the table cannot see.
    if (after.at("credential store") != before.at("credential store") && !named_entry)
      changes.insert("credential store");
  }
  std::map<std::string, std::string> listed;
  for (const MeasuredChanges& row : kMeasuredChanges) listed[row.operation] = row.changes;
  for (const auto& [operation, changes] : measured) {
    std::string text;
    for (const std::string& change : changes) text += (text.empty() ? "" : "; ") + change;
    EXPECT_EQ(listed[operation], text) << operation << ": measured \"" << text << "\"";
    for (const OperationRow& row : kOperationInventory) {
      if (std::string(row.where) + "/" + row.operation != operation) continue;
      EXPECT_GE(row.steps, static_cast<int>(changes.size())) << operation << " changes more than its steps";
      if (changes.size() > 1) {
        EXPECT_GE(row.steps, 2) << operation << " is multi-step";
      }
    }
  }
  for (const auto& [operation, text] : listed) EXPECT_TRUE(measured.count(operation)) << operation << " measured by no row";
}

// A login left in the provider's file moves to the store only when the
// store takes it: with the store refused the file keeps its user= and
// password= lines, so the provider can still log in.
TEST_F(OperationStepsTest, ARefusedStoreKeepsTheProvidersLoginLines) {
  WriteStartingState();
  ASSERT_TRUE(DeleteSecret(kCspHsmTarget));
  ASSERT_TRUE(SetCspUser("file-user"));
  ASSERT_TRUE(SetCspPassword("file-pass"));
  Spoil(Fault::kStoreRefused);
  vq_test::ScriptedInteraction ui;
  EXPECT_FALSE(MoveCspCredentialsToStore());
  Mend();
  EXPECT_EQ(ReadCspSetting("user"), "file-user");
  EXPECT_FALSE(ReadCspSetting("password").empty());
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_NE(messages_[0].find("Credential store not read"), std::string::npos);
}

// The PKCS#11 page stores the module's login only after its settings were
// written: a failed write leaves the login as it was.
TEST_F(OperationStepsTest, TheModulesLoginFollowsOnlyWrittenSettings) {
  WriteStartingState();
  Pkcs11SettingsInput p11;
  p11.app_password = true;
  // An environment file larger than the store can grow to: its write fails
  // where the store's would not.
  ASSERT_TRUE(WriteEnvironmentSettings({{"X_PAD", std::string(3000, 'p')}}));
  LogLines log;
  {
    FileSizeLimit limit(ReadWholeFile(vq::platform::CredentialStorePath()).size() + 400);
    EXPECT_FALSE(ApplyPkcs11Settings(p11));
  }
  EXPECT_EQ(GetSecretPassword(kP11HsmTarget).view(), "");
  EXPECT_TRUE(ApplyPkcs11Settings(p11));
  EXPECT_EQ(GetSecretPassword(kP11HsmTarget).view(), "csp-pass");
}

// The PKCS#11 page's put-back, when the module's login is not stored, takes
// back only the switches that still hold what the Apply wrote: one another
// program set in between keeps that program's value, in the file and in the
// process, and the box names it as not put back.
TEST_F(OperationStepsTest, ThePkcs11PagesPutBackKeepsASwitchAnotherProgramSetSince) {
  WriteStartingState();
  // Entries enough that the store is larger than the environment file: a
  // size limit between the two fails the login's write and lets the put-back's.
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(SaveSecret(std::string(100, 'u'), "pad", "velkor_pad" + std::to_string(i)));
  const std::string store = vq::platform::CredentialStorePath();
  vq::platform::FolderLock store_busy;  // as another writer of the store holds it
  ASSERT_EQ(store_busy.Lock(store, true, vq::platform::kFolderLockWaitMs), 0);
  std::vector<std::string> boxes;
  SetFileWriteFailureHandler(
      [&boxes](const std::string& text, const std::string& caption) { boxes.push_back(caption + ": " + text); });
  messages_.clear();
  vq_test::ScriptedInteraction ui;
  bool applied = true;
  std::thread apply([&applied] {
    Pkcs11SettingsInput p11;
    p11.encrypted = p11.auto_reconnect = p11.special_pin = p11.large_find_list = true;
    p11.app_password = true;
    applied = ApplyPkcs11Settings(p11);
  });
  // The switches are written before the login, which waits for the store.
  std::string special;
  for (int i = 0; i < 2000 && special != "1"; ++i) {
    if (!vq::platform::ReadUserEnvironmentValue(kP11SpecialPwdVar, &special) || special != "1")
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(special, "1");
  ASSERT_TRUE(vq::platform::SetUserEnvironmentValue(kP11AutoReconnectVar, "7"));  // another program
  const size_t store_size = ReadWholeFile(store).size();
  ASSERT_LT(ReadWholeFile(EnvFile()).size() + 64, store_size);
  {
    FileSizeLimit limit(store_size);
    store_busy.Unlock();
    apply.join();
  }
  wxLog::FlushActive();
  SetFileWriteFailureHandler(nullptr);
  EXPECT_FALSE(applied);
  std::string value;
  ASSERT_TRUE(vq::platform::ReadUserEnvironmentValue(kP11AutoReconnectVar, &value));
  EXPECT_EQ(value, "7");
  EXPECT_EQ(ProcessEnvValue(kP11AutoReconnectVar).value_or(""), "7");
  for (const char* name : {kP11EncryptedVar, kP11SpecialPwdVar, kP11LargeFindListVar}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(vq::platform::ReadUserEnvironmentValue(name, &value));
    EXPECT_EQ(value, "0");
    EXPECT_EQ(ProcessEnvValue(name).value_or(""), "0");
  }
  EXPECT_EQ(GetSecretPassword(kP11HsmTarget).view(), "");
  boxes.insert(boxes.end(), messages_.begin(), messages_.end());
  ASSERT_EQ(boxes.size(), 1u) << ::testing::PrintToString(boxes);
  EXPECT_NE(boxes[0].find("could not be put back as they were"), std::string::npos) << boxes[0];
  EXPECT_NE(boxes[0].find(kP11AutoReconnectVar), std::string::npos) << boxes[0];
  EXPECT_EQ(boxes[0].find(kP11SpecialPwdVar), std::string::npos) << boxes[0];
}

// The engine's box reads the process; after a write that failed the process
// still holds the file's value, so the box shows what the file says.
TEST_F(OperationStepsTest, TheEnginesBoxShowsTheFileAfterAFailedApply) {
  ASSERT_TRUE(ApplyEngineSettings(false));
  EXPECT_FALSE(StoredSwitchOn(kEngineEncryptedVar));
  LogLines log;
  {
    FileSizeLimit limit(1);
    EXPECT_FALSE(ApplyEngineSettings(true));
  }
  std::string in_file;
  ASSERT_TRUE(ReadRegistryString(kHiveCurrentUser, kUserEnvironmentKey, kEngineEncryptedVar, &in_file));
  EXPECT_EQ(in_file, "0");
  EXPECT_FALSE(StoredSwitchOn(kEngineEncryptedVar));
}

// A settings file or provider's file that is there but cannot be read is
// never replaced by the one key changed: the save answers false. Run as a
// plain user in a namespace of its own, so the file's mode counts whoever
// runs the tests.
TEST_F(OperationStepsTest, AnUnreadableFileIsNeverReplacedByTheChangedKey) {
  const std::string seen = vq_test::InOwnUserNamespace([] {
    // The namespace's own capabilities would read any file of its user.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    if (::syscall(SYS_capset, &header, none) != 0) return std::string("capabilities kept");
    char tmpl[] = "/tmp/vq_unreadable_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return std::string("no folder");
    const std::string dir = tmpl;
    ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    ::setenv("HSM_MACHINE_CONFIG_DIR", (dir + "/machine").c_str(), 1);
    CloseSettingsStore();
    InitSettingsStore();
    std::string out;
    if (!WriteSetting("alias", "/SN1", "kept") || !WriteCspSetting("host", "10.0.0.9")) return std::string("setup");
    const struct {
      const char* name;
      std::string path;
      std::function<bool()> save;
      bool reopen;  // the settings store reads its file when opened
    } cases[] = {
        {"settings", GetSettingsFilePath(), [] { return WriteSetting("theme_option", "/general", "dark"); }, true},
        {"group", GetSettingsFilePath(), [] { return DeleteSettingGroup("SN1"); }, true},
        {"provider", GetCspIniPath(), [] { return SetCspThreadSafe("1"); }, false},
        {"provider-keys", GetCspIniPath(), [] { return WriteCspSettings({{"thread_safe", "1"}, {"sess_timeout", ""}}); },
         false},
        {"provider-host", GetCspIniPath(), [] { return SetCspHost("10.0.0.9"); }, false},
        {"provider-start", GetCspIniPath(), [] {
           EnsureSettingsFolders();
           return GetCspVsUrl() == kCloudServiceBase;
         }, false},
        {"provider-container", GetCspIniPath(), [] { return SetCspContainer("c1", "k;k", false); }, false},
    };
    std::string said;
    SetFileWriteFailureHandler([&said](const std::string& words, const std::string&) { said += words + "\n"; });
    for (const auto& c : cases) {
      const std::string before = ReadWholeFile(c.path);
      ::chmod(c.path.c_str(), 0200);
      if (c.reopen) {
        CloseSettingsStore();
        InitSettingsStore();
      }
      said.clear();
      const bool saved = c.save();
      ::chmod(c.path.c_str(), 0600);
      out += std::string(c.name) + (saved ? ":saved" : ":refused") + (ReadWholeFile(c.path) == before ? ",kept" : ",replaced");
      // The read is what failed, and is what the person is told.
      out += said == "The file " + c.path + " could not be read: Permission denied.\n" ? ",said unread" : ",said " + said;
      // Readable again, the save goes through and keeps the other entries.
      out += c.save() ? ",then saved;" : ",then refused;";
    }
    SetFileWriteFailureHandler(nullptr);
    out += ReadSetting("theme_option", "/general") == "dark" && GetCspHost() == "10.0.0.9" ? "entries kept" : "lost";
    CloseSettingsStore();
    const std::string cmd = "rm -rf '" + dir + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
    return out;
  });
  EXPECT_EQ(seen,
            "settings:refused,kept,said unread,then saved;group:refused,kept,said unread,then saved;"
            "provider:refused,kept,said unread,then saved;provider-keys:refused,kept,said unread,then saved;"
            "provider-host:refused,kept,said unread,then saved;provider-start:refused,kept,said unread,then saved;"
            "provider-container:refused,kept,said unread,then saved;entries kept");
}

// The rows come from the pages: every page of the main window's page table
// and every page or dialog of the test host has a row in the inventory
// (which says when it makes one change only).
TEST_F(OperationStepsTest, EveryPageAndDialogHasAnInventoryRow) {
  std::set<std::string> inventoried;
  for (const OperationRow& row : kOperationInventory) inventoried.insert(row.where);
  auto read = [](const std::string& rel) {
    std::ifstream in(std::string(vq_test::SourceDir()) + "/" + rel);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  std::set<std::string> pages;
  const std::string modes = read("apps/velkorcon/views/window/main_window_modes.cpp");
  const size_t table = modes.find("kPageEntries[] = {");
  ASSERT_NE(table, std::string::npos);
  const std::string body = modes.substr(table, modes.find("};", table) - table);
  const std::regex label(R"re(wxTRANSLATE\("([^"]+)"\))re");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), label); it != std::sregex_iterator(); ++it)
    pages.insert((*it)[1]);
  const std::string host = read("tests/gui/page_host/host_pages.cpp");
  const std::regex entry(R"re(\{"([A-Za-z0-9]+)",)re");
  for (auto it = std::sregex_iterator(host.begin(), host.end(), entry); it != std::sregex_iterator(); ++it)
    pages.insert((*it)[1]);
  const std::string wizard = read("apps/velkorcon/views/device/first_boot_wiz.h");
  const std::regex page_class(R"(class ([A-Za-z]+Page) : public wxWizardPageSimple)");
  for (auto it = std::sregex_iterator(wizard.begin(), wizard.end(), page_class); it != std::sregex_iterator(); ++it)
    pages.insert(std::string("FirstBoot/") + (*it)[1].str());
  ASSERT_GT(pages.size(), 10u);
  for (const std::string& page : pages) EXPECT_TRUE(inventoried.count(page)) << page << " has no inventory row";
  // And every multi-step row of the pages above is made to fail by a row of
  // a step table: here, or a test the row names, which must exist.
  std::set<std::string> stepped;
  for (const StepRow& row : Rows()) stepped.insert(row.operation);
  const std::set<std::string> tests = TestNamesInTree();
  ASSERT_TRUE(tests.count("OperationStepsTest")) << "the scan of the test sources found nothing";
  for (const OperationRow& row : kOperationInventory) {
    const std::string name = std::string(row.where) + "/" + row.operation;
    if (row.stepped_elsewhere != nullptr) {
      for (const std::string& named : NamedTests(row.stepped_elsewhere))
        EXPECT_TRUE(tests.count(named)) << name << ": \"" << named << "\" names no test of the tree";
    }
    if (row.steps < 2) continue;
    EXPECT_TRUE(stepped.count(name) || row.stepped_elsewhere != nullptr) << name << " is multi-step without step rows";
  }
}

// A row that only says its steps are not stepped is no test.
TEST_F(OperationStepsTest, AStepTestThatIsNotThereIsRefused) {
  const std::set<std::string> tests = TestNamesInTree();
  auto accepted = [&tests](const char* text) {
    const std::vector<std::string> named = NamedTests(text);
    for (const std::string& n : named)
      if (!tests.count(n)) return false;
    return true;
  };
  EXPECT_FALSE(accepted("not stepped yet"));
  EXPECT_FALSE(accepted("not stepped yet: the first request changes nothing"));
  EXPECT_FALSE(accepted("NoSuchStepsTest (users/nowhere_test.cpp)"));
  EXPECT_FALSE(accepted("UserPagesTest; test_no_such_walk.py"));
  EXPECT_FALSE(accepted(""));
  EXPECT_TRUE(accepted("PasswordChangeSteps (users/password_change_e2e_test.cpp)"));
  EXPECT_TRUE(accepted("ConsoleWritersTest (list, login); test_console_refused_store.py (GUI)"));
}

}  // namespace
}  // namespace velkorcon
