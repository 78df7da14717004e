// SPDX-License-Identifier: Apache-2.0
// The cloud pages' operations of more than one step, each step made to fail
// in turn against the fake cloud service and the simulated HSM: the words
// shown, the HSM's binding, the service's bindings and the console's stored
// accounts and settings afterwards.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <set>

#include "cloud/cloud_client.h"
#include "cloud_service_fixture.h"
#include "console_sim_test.h"
#include "stores/credential_store.h"
#include "file_size_limit.h"
#include "hsm/hsm_session.h"
#include "provider/csp_helpers.h"
#include "scripted_interaction.h"
#include "stores/cloud_accounts.h"
#include "stores/file_writes.h"
#include "stores/saved_credentials.h"
#include "stores/settings_store.h"
#include "transfer/http_transfer.h"

namespace velkorcon {
namespace {

using nlohmann::json;
using vq_test::FileSizeLimit;

constexpr int kBindRequest = 522;
constexpr DWORD kVsBoundAttribute = 24;
constexpr const char* kSerial = "SN-TELE";
constexpr const char* kBindString = "1|HSM 0001|acct42|00112233445566778899AABBCCDDEEFF|https://vs.example.test/api";

json CloudStepsReply(const json& body, int code = 200) { return json{{"status", code}, {"body", body}}; }
json CloudStepsErrorReply(int status, const std::string& detail) {
  return CloudStepsReply(json{{"status", status}, {"detail", detail}}, status);
}

class CloudSteps : public vq_test::ConsoleSimTest {
 protected:
  static void SetUpTestSuite() {
    // A reply held past this is a time-out, as a slow HSM's would be.
    ::setenv("HSM_RECV_TIMEOUT", "2000", 1);
    ConsoleSimTest::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ConsoleSimTest::TearDownTestSuite();
    ::unsetenv("HSM_RECV_TIMEOUT");
  }
  void SetUp() override {
    ConsoleSimTest::SetUp();
    Save("HOME", root_);
    ASSERT_TRUE(cloud_.Start()) << cloud_.error();
    ASSERT_TRUE(WriteSetting(kHttpCaFileKey, "/general", cloud_.ca_path()));
    ASSERT_TRUE(WriteSetting(kCloudAccountHostKey, "/general", cloud_.host()));
    ASSERT_TRUE(WriteSetting(kCloudKeyApiHostKey, "/general", cloud_.host()));
    StoreLogin();
    account_.token = "tok-1";
    account_.loggedIn = true;
    SetFileWriteFailureHandler([this](const std::string& text, const std::string& caption) {
      file_boxes_.push_back(caption + ": " + text);
    });
  }
  void TearDown() override {
    SetFileWriteFailureHandler(nullptr);
    ::chmod(SettingsFolder().c_str(), 0700);
    MendSettingsFile();
    UnbindHsm();
    Control({{"cmd", "tools"}, {"op", "reset"}});
    cloud_.Stop();
    ConsoleSimTest::TearDown();
  }

  static uint32_t VsBound() {
    ScopedHsmSession session;
    if (OpenAnonymousSession(sim().addr(), session.out()) != D_SUCCESS) return 99;
    HP11ATTRCTX info = nullptr;
    if (DGetHSMP11Info(session.get(), &info, 0) != D_SUCCESS) return 98;
    uint32_t bound = 97;
    DWORD length = sizeof(bound);
    DGetHSMP11InfoAttr(info, kVsBoundAttribute, &bound, &length, 0);
    DDestroyHSMP11Info(&info, 0);
    return bound;
  }

  size_t DeletesOf(const std::string& id) const {
    size_t n = 0;
    for (const json& r : cloud_.Requests()) n += r["method"] == "DELETE" && r["path"] == "/hsm/" + id;
    return n;
  }

  static std::string Words(const vq_test::ScriptedInteraction& ui) {
    std::string all;
    for (const auto& m : ui.messages) all += m.Line() + "\n";
    return all;
  }

  // Every box a person would have seen: the dialogs' own, the refused
  // store's and the failed writes'.
  std::vector<std::string> Boxes(const vq_test::ScriptedInteraction& ui) const {
    std::vector<std::string> all = messages_;
    all.insert(all.end(), file_boxes_.begin(), file_boxes_.end());
    for (const auto& m : ui.messages) all.push_back(m.Line());
    return all;
  }

  static std::string SettingsFolder() {
    const std::string store = vq::platform::CredentialStorePath();
    return store.substr(0, store.rfind('/'));
  }
  // The settings file made a folder: it can be neither read nor written,
  // while the credential store beside it can.
  static void BreakSettingsFile() {
    const std::string path = GetSettingsFilePath();
    ASSERT_EQ(::rename(path.c_str(), (path + ".aside").c_str()), 0);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  }
  static void MendSettingsFile() {
    const std::string path = GetSettingsFilePath();
    struct stat st {};
    if (::stat((path + ".aside").c_str(), &st) != 0) return;
    ::rmdir(path.c_str());
    ::rename((path + ".aside").c_str(), path.c_str());
  }

  // The stored accounts every account row starts from: old@ (acc1) and
  // other@ (acc2, current), each with its password.
  void StartAccounts() {
    for (const std::string& group : ListCloudAccountGroups()) {
      DeleteSecret(std::string(kCloudPasswordPrefix) + group);
      DeleteSettingGroup("/services/" + group);
    }
    DeleteSecret(kCloudPasswordPrefix);
    ASSERT_TRUE(SaveCloudAccount("old@example.com", "old-pw"));
    ASSERT_TRUE(SaveCloudAccount("other@example.com", "other-pw"));
    ASSERT_EQ(GetCurrentCloudAccount(), "acc2");
    messages_.clear();
    file_boxes_.clear();
    BeginStoreAttempt();
  }

  size_t RequestsTo(const std::string& path) const {
    size_t n = 0;
    for (const json& r : cloud_.Requests()) n += r["path"] == path;
    return n;
  }

  CloudAccount account_;
  std::vector<std::string> file_boxes_;
  std::optional<FileSizeLimit> size_limit_;

 public:
  vq_test::CloudService cloud_;
};

// One way a step fails.
struct Spoil {
  const char* step;
  std::function<void(CloudSteps*)> before;  // scripts the service or the HSM
  bool file_writes_fail = false;            // every file write of the console fails
};

// Activate: 1 bind string at the service (POST /hsm), 2 its id kept in
// the settings, 3 session on the HSM, 4 the bind (request 522). Each row
// runs from the settings page and from the certificates page's prompt.
TEST_F(CloudSteps, TelemetryActivationEachStepFailsInTurn) {
  struct Row {
    Spoil spoil;
    bool bound;                 // the HSM bound afterwards
    const char* bind_id;        // the setting afterwards
    bool deleted;               // the removal of the service's binding asked
    const char* words;          // shown ("" none required)
  };
  auto script_bind = [](CloudSteps*) {};
  const Row rows[] = {
      {{"none", script_bind}, true, "bind-1", false, "Success: Telemetry has been activated successfully."},
      {{"service refuses the binding",
        [](CloudSteps* t) { t->cloud_.Script({{"POST /hsm", {CloudStepsErrorReply(500, "no bindings today")}}}); }},
       false, "", false,
       "Error: Unable to activate telemetry on the HSM ADDR (serial SN-TELE): its binding could not be obtained "
       "from VELKOR Nimbral or kept in the settings. Nothing was changed on the HSM.\n\nInternal error\n\nDetails: "
       "no bindings today"},
      {{"binding id not kept", script_bind, true}, false, "", true,
       "Error: Unable to activate telemetry on the HSM ADDR (serial SN-TELE): its binding could not be obtained "
       "from VELKOR Nimbral or kept in the settings. Nothing was changed on the HSM.\n\nThe file "},
      {{"HSM error reply to the bind",
        [](CloudSteps*) { Control({{"cmd", "script"}, {"actions", {{{"kind", "error"}, {"code", 5004}, {"for_code", kBindRequest}}}}}); }},
       false, "", true,
       "Error: Unable to activate telemetry on the HSM ADDR (serial SN-TELE): "},
      {{"connection dropped before the bind",
        [](CloudSteps*) { Control({{"cmd", "script"}, {"actions", {{{"kind", "close"}, {"for_code", kBindRequest}}}}}); }},
       false, "", true,
       "Its binding in VELKOR Nimbral was removed again."},
      // The binding read again finds the HSM bound: the activation is done.
      {{"bind reply lost after the HSM bound",
        [](CloudSteps*) { Control({{"cmd", "script"}, {"actions", {{{"kind", "acted"}, {"for_code", kBindRequest}}}}}); }},
       true, "bind-1", false, "Success: Telemetry has been activated successfully."},
      {{"service keeps the binding after a failed bind",
        [](CloudSteps* t) {
          Control({{"cmd", "script"}, {"actions", {{{"kind", "error"}, {"code", 5004}, {"for_code", kBindRequest}}}}});
          t->cloud_.Script({{"POST /hsm", {CloudStepsReply({{"id", "bind-1"}, {"bs", kBindString}})}},
                            {"DELETE /hsm/bind-1", {CloudStepsErrorReply(500, "busy")}}});
        }},
       false, "bind-1", true,
       "The binding of the HSM SN-TELE stays in VELKOR Nimbral: it could not be removed.\n\nInternal error"},
  };
  for (const bool prompted : {false, true})
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.spoil.step) + (prompted ? " (certificates page's prompt)" : ""));
    UnbindHsm();
    ASSERT_TRUE(WriteSetting("bindid", kSerial, ""));
    cloud_.ClearRequests();
    cloud_.Script({{"POST /hsm", {CloudStepsReply({{"id", "bind-1"}, {"bs", kBindString}})}}});
    Control({{"cmd", "clear"}});
    row.spoil.before(this);
    account_.telemetryActive = false;
    vq_test::ScriptedInteraction ui;
    auto activate = [&] {
      if (!prompted) return ActivateTelemetry(&account_, sim().addr(), kSerial);
      ui.AnswerYes();
      SetCspCredentialPrompt([](const std::string&) { return true; });
      const bool done = PromptActivateTelemetry(&account_, sim().addr(), kSerial);
      SetCspCredentialPrompt(nullptr);
      return done;
    };
    bool ok;
    if (row.spoil.file_writes_fail) {
      FileSizeLimit limit(1);
      ok = activate();
    } else {
      ok = activate();
    }
    const std::string words = Words(ui);
    const std::vector<std::string> boxes = Boxes(ui);
    EXPECT_EQ(boxes.size(), 1u) << "one box per click: " << ::testing::PrintToString(boxes);
    EXPECT_EQ(ok, row.bound) << words;
    EXPECT_EQ(account_.telemetryActive, row.bound);
    EXPECT_EQ(VsBound(), row.bound ? 1u : 0u) << "the HSM's binding";
    EXPECT_EQ(GetCloudBindId(kSerial), row.bind_id);
    EXPECT_EQ(DeletesOf("bind-1") > 0, row.deleted) << "the removal of the service's binding";
    if (row.words[0] != '\0') {
      std::string expected = row.words;
      if (const size_t at = expected.find("ADDR"); at != std::string::npos) expected.replace(at, 4, sim().addr());
      EXPECT_NE(words.find(expected), std::string::npos) << words;
    }
    EXPECT_EQ(words.find("successfully") != std::string::npos, row.bound) << words;
  }
}

// Deactivate: 1 session on the HSM, 2 the unbind (request 522), 3 the
// binding id cleared in the settings.
TEST_F(CloudSteps, TelemetryDeactivationEachStepFailsInTurn) {
  struct Row {
    Spoil spoil;
    bool unbound;           // the HSM unbound afterwards
    const char* bind_id;    // the setting afterwards
    bool done;              // what the operation answers
    const char* words;
  };
  auto nothing = [](CloudSteps*) {};
  const Row rows[] = {
      {{"none", nothing}, true, "", true, "Success: Telemetry has been successfully disabled."},
      {{"HSM error reply to the unbind",
        [](CloudSteps*) { Control({{"cmd", "script"}, {"actions", {{{"kind", "error"}, {"code", 5004}, {"for_code", kBindRequest}}}}}); }},
       false, "bind-1", false, "Error: Telemetry was not disabled on the HSM SN-TELE: "},
      {{"connection dropped before the unbind",
        [](CloudSteps*) { Control({{"cmd", "script"}, {"actions", {{{"kind", "close"}, {"for_code", kBindRequest}}}}}); }},
       false, "bind-1", false, ""},
      // The binding read again finds the HSM unbound: the deactivation goes on.
      {{"unbind reply lost after the HSM unbound",
        [](CloudSteps*) { Control({{"cmd", "script"}, {"actions", {{{"kind", "acted"}, {"for_code", kBindRequest}}}}}); }},
       true, "", true, "Success: Telemetry has been successfully disabled."},
      {{"binding id not cleared", nothing, true}, true, "bind-1", false,
       "Error: Telemetry was disabled on the HSM SN-TELE, but its binding id stays in the settings.\n\nThe file "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spoil.step);
    ASSERT_EQ(BindHsm(kBindString), D_SUCCESS);
    ASSERT_EQ(VsBound(), 1u);
    ASSERT_TRUE(WriteSetting("bindid", kSerial, "bind-1"));
    Control({{"cmd", "clear"}});
    row.spoil.before(this);
    account_.telemetryActive = true;
    vq_test::ScriptedInteraction ui;
    bool ok;
    if (row.spoil.file_writes_fail) {
      FileSizeLimit limit(1);
      ok = DeactivateTelemetry(&account_, kSerial);
    } else {
      ok = DeactivateTelemetry(&account_, kSerial);
    }
    const std::string words = Words(ui);
    const std::vector<std::string> boxes = Boxes(ui);
    EXPECT_EQ(boxes.size(), 1u) << "one box per click: " << ::testing::PrintToString(boxes);
    EXPECT_EQ(ok, row.done) << words;
    EXPECT_EQ(VsBound(), row.unbound ? 0u : 1u) << "the HSM's binding";
    EXPECT_EQ(GetCloudBindId(kSerial), row.bind_id);
    if (row.words[0] != '\0') {
      EXPECT_NE(words.find(row.words), std::string::npos) << words;
    }
    EXPECT_EQ(words.find("successfully") != std::string::npos, row.done) << words;
    if (!row.done) {
      EXPECT_FALSE(words.empty()) << "a failure is said";
    }
  }
}

// The bind's or the unbind's reply comes after the time-out and the HSM acts
// after the console's check: nothing is undone on the guess, one box says
// what may have happened and where to look, and the binding id stays.
TEST_F(CloudSteps, TelemetryReplyAfterTheTimeOut) {
  for (const bool activate : {true, false}) {
    SCOPED_TRACE(activate ? "activate" : "deactivate");
    UnbindHsm();
    ASSERT_TRUE(WriteSetting("bindid", kSerial, ""));
    if (!activate) {
      ASSERT_EQ(BindHsm(kBindString), D_SUCCESS);
      ASSERT_TRUE(WriteSetting("bindid", kSerial, "bind-1"));
    }
    cloud_.ClearRequests();
    cloud_.Script({{"POST /hsm", {CloudStepsReply({{"id", "bind-1"}, {"bs", kBindString}})}}});
    Control({{"cmd", "clear"}});
    Control({{"cmd", "script"}, {"actions", {{{"kind", "pass"}, {"for_code", kBindRequest}, {"hold", "late"}}}}});
    account_.telemetryActive = !activate;
    vq_test::ScriptedInteraction ui;
    const bool ok = activate ? ActivateTelemetry(&account_, sim().addr(), kSerial) : DeactivateTelemetry(&account_, kSerial);
    Control({{"cmd", "release"}, {"name", "late"}});
    const uint32_t wanted = activate ? 1u : 0u;
    for (int i = 0; i < 200 && VsBound() != wanted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<std::string> boxes = Boxes(ui);
    ASSERT_EQ(boxes.size(), 1u) << ::testing::PrintToString(boxes);
    EXPECT_FALSE(ok);
    EXPECT_EQ(VsBound(), wanted) << "the HSM acted late";
    EXPECT_EQ(GetCloudBindId(kSerial), "bind-1") << "the binding id stays";
    EXPECT_EQ(DeletesOf("bind-1"), 0u) << "the service's binding is not removed on a guess";
    EXPECT_NE(boxes[0].find(activate ? "it may have been bound" : "telemetry may have been disabled"),
              std::string::npos)
        << boxes[0];
    EXPECT_NE(boxes[0].find("Open this page again"), std::string::npos) << boxes[0];
    EXPECT_EQ(boxes[0].find("successfully"), std::string::npos) << boxes[0];
  }
}

// The cloud page's Login: 1 the account stored by the dialog (settings and
// store), 2 the login at the service. A failed login leaves the stored
// accounts as they were.
TEST_F(CloudSteps, CloudLoginEachStepFailsInTurn) {
  struct Row {
    const char* step;
    std::function<void(CloudSteps*)> before;
    std::function<bool()> typed;  // what the dialog stores
    bool logged_in;
    const char* words;
  };
  auto new_account = [] { return SaveCloudAccount("new@example.com", "pw-new"); };
  auto old_account_new_password = [] { return SaveCloudAccount("old@example.com", "typo-pw"); };
  // The dialog's store fails: the login is not tried with the account
  // stored before.
  auto new_account_not_stored = [] {
    FileSizeLimit limit(1);
    return SaveCloudAccount("new@example.com", "pw-new");
  };
  auto nothing = [](CloudSteps*) {};
  // The API key the login makes is kept twice, for the account and for the
  // provider: one of the two writes fails alone. The credential store is
  // one file; a file-size limit taken after the dialog's store lets it grow
  // by the first entry and not by the second.
  const std::string api_target = std::string(kCloudApiKeyPrefix) + "acc2";
  auto store_size = [] {
    struct stat st {};
    return ::stat(vq::platform::CredentialStorePath().c_str(), &st) == 0 ? static_cast<rlim_t>(st.st_size) : 0;
  };
  auto no_api_keys = [](CloudSteps*) {
    for (const char* group : {"acc1", "acc2"}) DeleteSecret(std::string(kCloudApiKeyPrefix) + group);
    DeleteSecret(kCspCloudTarget);
  };
  auto account_key_not_kept = [&] {
    // The provider's entry is there, longer than the key: its rewrite
    // shrinks the file, while the account's new entry cannot grow it.
    if (!new_account() || !SaveSecret("new@example.com", std::string(2000, 'k'), kCspCloudTarget)) return false;
    size_limit_.emplace(store_size());
    return true;
  };
  auto provider_key_not_kept = [&] {
    if (!new_account()) return false;
    const rlim_t before = store_size();
    // The account's entry, of the key's size, measured and taken away.
    if (!SaveSecret("new@example.com", "apikey-1", api_target)) return false;
    const rlim_t with_account_key = store_size();
    if (!DeleteSecret(api_target) || store_size() != before) return false;
    size_limit_.emplace(with_account_key);
    return true;
  };
  const Row rows[] = {
      {"none", nothing, new_account, true, "Login successful: Account logged in successfully."},
      {"the account's copy of the API key not kept", no_api_keys, account_key_not_kept, false, ""},
      {"the provider's copy of the API key not kept", no_api_keys, provider_key_not_kept, false, ""},
      {"service refuses a new account",
       [](CloudSteps* t) { t->cloud_.Script({{"POST /account/login", {CloudStepsErrorReply(403, "forbidden")}}}); }, new_account,
       false, ""},
      {"service answers no JSON",
       [](CloudSteps* t) { t->cloud_.Script({{"POST /account/login", {json{{"status", 502}, {"raw", "<html>"}}}}}); },
       new_account, false, "Error: Error logging into account"},
      {"service refuses a changed password",
       [](CloudSteps* t) { t->cloud_.Script({{"POST /account/login", {CloudStepsErrorReply(403, "forbidden")}}}); },
       old_account_new_password, false, ""},
      {"login reply lost",
       [](CloudSteps* t) { t->cloud_.Script({{"POST /account/login", {json{{"close", true}}}}}); }, new_account,
       false, "Error: Error accessing VELKOR Nimbral"},
      // The login went through, the API key was not made: no key is
      // stored, and no success is said after the step's error.
      {"the API-key step fails",
       [](CloudSteps* t) {
         // No key kept from an earlier row: the login must make one.
         for (const char* group : {"acc1", "acc2"}) DeleteSecret(std::string(kCloudApiKeyPrefix) + group);
         t->cloud_.Script({{"POST /account/api_key", {CloudStepsErrorReply(500, "down")}}});
       },
       new_account, false, "Internal error"},
      {"the dialog could not store the login", nothing, new_account_not_stored, false,
       "The login of the cloud account new@example.com was not stored in this computer."},
      // Last: the service stays down.
      {"service down", [](CloudSteps* t) { t->cloud_.Stop(); }, new_account, false,
       "Error: Error accessing VELKOR Nimbral"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.step);
    for (const std::string& group : ListCloudAccountGroups()) {
      DeleteSecret(std::string(kCloudPasswordPrefix) + group);
      DeleteSettingGroup("/services/" + group);
    }
    SaveCloudAccount("old@example.com", "old-pw");
    ASSERT_EQ(GetCurrentCloudAccount(), "acc1");
    row.before(this);
    cloud_.ClearRequests();
    CloudAccount account;
    vq_test::ScriptedInteraction ui;
    const int result = LogInCloudAccount(&account, row.typed);
    size_limit_.reset();
    const std::string words = Words(ui);
    EXPECT_EQ(result == 0, row.logged_in) << words;
    EXPECT_EQ(account.loggedIn, row.logged_in);
    if (row.words[0] != '\0') {
      EXPECT_NE(words.find(row.words), std::string::npos) << words;
    }
    EXPECT_EQ(words.find("logged in successfully") != std::string::npos, row.logged_in) << words;
    if (row.logged_in) continue;
    // Stored as before the dialog: the old account, current, with its password.
    EXPECT_EQ(ListCloudAccountGroups(), std::vector<std::string>{"acc1"});
    EXPECT_EQ(GetCurrentCloudAccount(), "acc1");
    EXPECT_EQ(GetSecretPassword(std::string(kCloudPasswordPrefix) + "acc1").view(), "old-pw");
    EXPECT_FALSE(SecretExists(std::string(kCloudPasswordPrefix) + "acc2"));
    if (std::string(row.step) == "the API-key step fails") {
      EXPECT_EQ(RequestsTo("/account/api_key"), 1u);
      for (const std::string& group : {std::string("acc1"), std::string("acc2")})
        EXPECT_FALSE(SecretExists(std::string(kCloudApiKeyPrefix) + group)) << group;
    }
    // The key was made and kept once: the other write failed alone.
    if (std::string(row.step) == "the account's copy of the API key not kept") {
      EXPECT_EQ(RequestsTo("/account/api_key"), 1u);
      EXPECT_EQ(GetSecretPassword(kCspCloudTarget).view(), "apikey-1");
    }
    if (std::string(row.step) == "the provider's copy of the API key not kept") {
      EXPECT_EQ(RequestsTo("/account/api_key"), 1u);
      EXPECT_FALSE(SecretExists(kCspCloudTarget));
    }
    if (std::string(row.step) == "the dialog could not store the login") {
      EXPECT_EQ(RequestsTo("/account/login"), 0u) << "no login with the account stored before";
    }
  }
}

// The login dialog's OK (and the sign-up's store): 1 the password under
// the account's own target, 2 a new account's entry in the list, 3 the
// current account; 2 and 3 go to the settings file. A step that fails
// takes back the ones before it, and one box says that the login was not
// stored, why, and what stays.
TEST_F(CloudSteps, AccountStoreEachStepFailsInTurn) {
  enum Fault { kNone, kStoreRefused, kNoFileWritten, kSettingsFileBroken };
  struct Row {
    const char* step;
    Fault fault;
    const char* email;
    bool stored;
    std::vector<std::string> groups;  // afterwards
    const char* current;
    const char* password;             // of the typed e-mail's target afterwards ("" none)
    std::vector<const char*> words;   // all in the one box
  };
  const std::vector<std::string> before = {"acc1", "acc2"};
  const std::vector<std::string> added = {"acc1", "acc2", "acc3"};
  const Row rows[] = {
      {"none, a new account", kNone, "new@example.com", true, added, "acc3", "typed-pw", {}},
      {"none, a stored account", kNone, "old@example.com", true, before, "acc1", "typed-pw", {}},
      {"store refused, a new account", kStoreRefused, "new@example.com", false, before, "acc2", "",
       {"The login of the cloud account new@example.com was not stored in this computer.", "refusing to use it",
        "Nothing else was changed."}},
      {"no file can be written, a new account", kNoFileWritten, "new@example.com", false, before, "acc2", "",
       {"The login of the cloud account new@example.com was not stored in this computer.",
        "\"velkor_cloud_password_acc3\"", "Nothing else was changed."}},
      {"settings not written, a new account", kSettingsFileBroken, "new@example.com", false, before, "acc2", "",
       {"The login of the cloud account new@example.com was not stored in this computer.", "velkorcon.ini",
        "Nothing else was changed."}},
      {"settings not written, a stored account's new password", kSettingsFileBroken, "old@example.com", false, before,
       "acc2", "old-pw",
       {"The login of the cloud account old@example.com was not stored in this computer.", "velkorcon.ini",
        "Nothing else was changed."}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.step);
    StartAccounts();
    if (row.fault == kStoreRefused) {
      ASSERT_EQ(::chmod(SettingsFolder().c_str(), 0755), 0);
    }
    if (row.fault == kSettingsFileBroken) BreakSettingsFile();
    vq_test::ScriptedInteraction ui;
    bool stored;
    if (row.fault == kNoFileWritten) {
      FileSizeLimit limit(1);
      stored = SaveCloudAccount(row.email, "typed-pw");
    } else {
      stored = SaveCloudAccount(row.email, "typed-pw");
    }
    ::chmod(SettingsFolder().c_str(), 0700);
    MendSettingsFile();
    const std::vector<std::string> boxes = Boxes(ui);
    EXPECT_EQ(stored, row.stored);
    InitSettingsStore();  // the file as it is, not this process's copy
    EXPECT_EQ(ListCloudAccountGroups(), row.groups);
    EXPECT_EQ(GetCurrentCloudAccount(), row.current);
    const std::string group = FindCloudAccountGroup("email", row.email);
    const std::string name = group.empty() ? "acc3" : group.substr(group.rfind('/') + 1);
    EXPECT_EQ(GetSecretPassword(std::string(kCloudPasswordPrefix) + name).view(), row.password);
    EXPECT_EQ(GetSecretPassword(std::string(kCloudPasswordPrefix) + "acc2").view(), "other-pw");
    if (std::string(row.email) != "old@example.com") {
      EXPECT_EQ(GetSecretPassword(std::string(kCloudPasswordPrefix) + "acc1").view(), "old-pw");
    }
    EXPECT_FALSE(SecretExists(kCloudPasswordPrefix)) << "a password stored without its account";
    if (row.stored) {
      EXPECT_TRUE(boxes.empty()) << ::testing::PrintToString(boxes);
      continue;
    }
    EXPECT_EQ(boxes.size(), 1u) << ::testing::PrintToString(boxes);
    if (boxes.empty()) continue;
    for (const char* words : row.words) EXPECT_NE(boxes[0].find(words), std::string::npos) << boxes[0];
  }
}

// Sign-up, as the dialog's Create: 1 the account made at the service, 2
// its login stored (as AccountStoreEachStepFailsInTurn), 3 the login, tried
// only with the login stored. The service's account cannot be taken back:
// once made it is said, with whether its login is stored here, and a
// stored login stays for the login once the account is confirmed. An HTTP
// error status is a refusal whatever its body says; a lost answer may have
// made the account. One box says it all.
TEST_F(CloudSteps, CloudSignUpEachStepFailsInTurn) {
  struct Row {
    const char* step;
    std::function<void(CloudSteps*)> before;
    bool files_fail;      // no file can be written during the sign-up
    int created;          // CloudSignUp's answer
    bool stored;          // the account's login stored afterwards
    int login;            // CloudLogin's answer (1: not tried)
    std::vector<const char*> words;  // all in the one box
  };
  const char* made_and_stored =
      "New account created, please confirm your account in your email before you proceed\n\n"
      "The account ana@example.com exists in VELKOR Nimbral; its login is stored in this computer.";
  const char* login_failed =
      "The account ana@example.com exists in VELKOR Nimbral; its login is stored in this computer.\n\n"
      "The login with it failed:\n";
  const Row rows[] = {
      {"none", [](CloudSteps*) {}, false, 0, true, 0,
       {"New account: ", made_and_stored, "\n\nAccount logged in successfully."}},
      {"service refuses the account",
       [](CloudSteps* t) { t->cloud_.Script({{"POST /account/sign_up", {CloudStepsErrorReply(400, "bad tax payer")}}}); }, false,
       400, false, 1,
       {"Error: The account ana@example.com was not created.\n\nVELKOR Nimbral refused the request (error 400)."
        "\n\nDetails: bad tax payer"}},
      {"service fails with HTTP 500, a body without status",
       [](CloudSteps* t) { t->cloud_.Script({{"POST /account/sign_up", {CloudStepsReply(json{{"detail", "down"}}, 500)}}}); },
       false, 500, false, 1,
       {"Error: The account ana@example.com was not created.\n\nInternal error\n\nDetails: down"}},
      {"service answers HTTP 404 with an empty object",
       [](CloudSteps* t) { t->cloud_.Script({{"POST /account/sign_up", {CloudStepsReply(json::object(), 404)}}}); }, false,
       404, false, 1,
       {"Error: The account ana@example.com was not created.\n\nVELKOR Nimbral refused the request (error 404)."}},
      {"sign-up reply lost",
       [](CloudSteps* t) { t->cloud_.Script({{"POST /account/sign_up", {json{{"close", true}}}}}); }, false, -1,
       false, 1,
       {"Error: The answer of VELKOR Nimbral to the creation of the account ana@example.com was lost: the account "
        "may have been created. To find out, log in with its e-mail and password",
        "Nothing was stored in this computer."}},
      {"account made, login refused until confirmed",
       [](CloudSteps* t) { t->cloud_.Script({{"POST /account/login", {CloudStepsErrorReply(403, "account not active")}}}); },
       false, 0, true, -6, {made_and_stored, "The login with it failed."}},
      {"account made, login fails at the service",
       [](CloudSteps* t) { t->cloud_.Script({{"POST /account/login", {CloudStepsErrorReply(500, "down")}}}); }, false, 0, true,
       -1, {"Error: New account created", login_failed, "failed:\nInternal error\n\nDetails: down"}},
      {"account made, login fails with HTTP 500, a body without status",
       [](CloudSteps* t) { t->cloud_.Script({{"POST /account/login", {CloudStepsReply(json{{"detail", "down"}}, 500)}}}); },
       false, 0, true, -1, {"Error: New account created", login_failed, "failed:\nInternal error\n\nDetails: down"}},
      {"account made, login reply lost",
       [](CloudSteps* t) { t->cloud_.Script({{"POST /account/login", {json{{"close", true}}}}}); }, false, 0, true, -1,
       {"Error: New account created", login_failed, "failed:\nError accessing VELKOR Nimbral"}},
      {"account made, its login not stored", [](CloudSteps*) {}, true, 0, false, 1,
       {"Error: New account created, please confirm your account in your email before you proceed\n\nThe account "
        "ana@example.com exists in VELKOR Nimbral, but its login is not stored in this computer",
        "The login of the cloud account ana@example.com was not stored in this computer.",
        "\"velkor_cloud_password_acc1\""}},
      // Last: the service stays down.
      {"service down", [](CloudSteps* t) { t->cloud_.Stop(); }, false, -1, false, 1,
       {"Error: Could not create account, try again later.\n\nVELKOR Nimbral could not be reached: the account "
        "ana@example.com was not created."}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.step);
    for (const std::string& group : ListCloudAccountGroups()) {
      DeleteSecret(std::string(kCloudPasswordPrefix) + group);
      DeleteSecret(std::string(kCloudApiKeyPrefix) + group);
      DeleteSettingGroup("/services/" + group);
    }
    DeleteSecret(kCspCloudTarget);
    ASSERT_TRUE(WriteSetting("currentacc", "/services", ""));
    messages_.clear();
    file_boxes_.clear();
    cloud_.ClearRequests();
    row.before(this);
    vq_test::ScriptedInteraction ui;
    bool stored = !row.stored;
    int login = 99;
    int created;
    CloudAccount account;
    if (row.files_fail) {
      FileSizeLimit limit(1);
      created = CloudSignUp("ana", "ana@example.com", "pw-1", "Co", "5511", "12345678909", &stored, &account, &login);
    } else {
      created = CloudSignUp("ana", "ana@example.com", "pw-1", "Co", "5511", "12345678909", &stored, &account, &login);
    }
    EXPECT_EQ(created, row.created);
    EXPECT_EQ(stored, row.stored);
    EXPECT_EQ(login, row.login);
    EXPECT_EQ(account.loggedIn, row.login == 0);
    EXPECT_EQ(RequestsTo("/account/login"), row.login == 1 ? 0u : 1u);
    const std::vector<std::string> boxes = Boxes(ui);
    const std::string words = ::testing::PrintToString(boxes);
    EXPECT_EQ(SecretExists(std::string(kCloudPasswordPrefix) + "acc1"), row.stored);
    EXPECT_EQ(GetCurrentCloudAccount(), row.stored ? "acc1" : "");
    EXPECT_EQ(ListCloudAccountGroups().size(), row.stored ? 1u : 0u);
    EXPECT_FALSE(SecretExists(kCloudPasswordPrefix)) << "a password stored without its account";
    // An API key only after a login that worked.
    EXPECT_EQ(SecretExists(std::string(kCloudApiKeyPrefix) + "acc1"), row.login == 0);
    EXPECT_EQ(SecretExists(kCspCloudTarget), row.login == 0);
    EXPECT_EQ(boxes.size(), 1u) << words;
    if (boxes.size() != 1) continue;
    for (const char* w : row.words) EXPECT_NE(boxes[0].find(w), std::string::npos) << w << " in " << words;
    if (row.created != 0) {
      EXPECT_EQ(words.find("New account created"), std::string::npos) << words;
    }
  }
}

}  // namespace
}  // namespace velkorcon
