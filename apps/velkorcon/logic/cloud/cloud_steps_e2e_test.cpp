// SPDX-License-Identifier: Apache-2.0
// The cloud pages' operations of more than one step, each step made to fail
// in turn against the fake cloud service and the simulated HSM: the words
// shown, the HSM's binding, the service's bindings and the console's stored
// accounts and settings afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "cloud/cloud_client.h"
#include "cloud_service_fixture.h"
#include "console_sim_test.h"
#include "file_size_limit.h"
#include "hsm/hsm_session.h"
#include "provider/csp_helpers.h"
#include "scripted_interaction.h"
#include "stores/cloud_accounts.h"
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

json Reply(const json& body, int code = 200) { return json{{"status", code}, {"body", body}}; }
json ErrorReply(int status, const std::string& detail) {
  return Reply(json{{"status", status}, {"detail", detail}}, status);
}

class CloudSteps : public vq_test::ConsoleSimTest {
 protected:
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
  }
  void TearDown() override {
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

  CloudAccount account_;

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
// the settings, 3 session on the HSM, 4 the bind (request 522).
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
        [](CloudSteps* t) { t->cloud_.Script({{"POST /hsm", {ErrorReply(500, "no bindings today")}}}); }},
       false, "", false, "Error: Unable to activate telemetry."},
      {{"binding id not kept", script_bind, true}, false, "", true, "Error: Unable to activate telemetry."},
      {{"HSM error reply to the bind",
        [](CloudSteps*) { Control({{"cmd", "script"}, {"actions", {{{"kind", "error"}, {"code", 5004}, {"for_code", kBindRequest}}}}}); }},
       false, "", true, ""},
      {{"connection dropped before the bind",
        [](CloudSteps*) { Control({{"cmd", "script"}, {"actions", {{{"kind", "close"}, {"for_code", kBindRequest}}}}}); }},
       false, "", true, ""},
      {{"bind reply lost after the HSM bound",
        [](CloudSteps*) { Control({{"cmd", "script"}, {"actions", {{{"kind", "acted"}, {"for_code", kBindRequest}}}}}); }},
       false, "", true, ""},
      {{"service keeps the binding after a failed bind",
        [](CloudSteps* t) {
          Control({{"cmd", "script"}, {"actions", {{{"kind", "error"}, {"code", 5004}, {"for_code", kBindRequest}}}}});
          t->cloud_.Script({{"POST /hsm", {Reply({{"id", "bind-1"}, {"bs", kBindString}})}},
                            {"DELETE /hsm/bind-1", {ErrorReply(500, "busy")}}});
        }},
       false, "bind-1", true,
       "Error: The binding of the HSM SN-TELE stays in VELKOR Nimbral: it could not be removed."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spoil.step);
    UnbindHsm();
    ASSERT_TRUE(WriteSetting("bindid", kSerial, ""));
    cloud_.ClearRequests();
    cloud_.Script({{"POST /hsm", {Reply({{"id", "bind-1"}, {"bs", kBindString}})}}});
    Control({{"cmd", "clear"}});
    row.spoil.before(this);
    account_.telemetryActive = false;
    vq_test::ScriptedInteraction ui;
    bool ok;
    if (row.spoil.file_writes_fail) {
      FileSizeLimit limit(1);
      ok = ActivateTelemetry(&account_, sim().addr(), kSerial);
    } else {
      ok = ActivateTelemetry(&account_, sim().addr(), kSerial);
    }
    const std::string words = Words(ui);
    EXPECT_EQ(ok, row.bound) << words;
    EXPECT_EQ(account_.telemetryActive, row.bound);
    EXPECT_EQ(VsBound(), row.bound ? 1u : 0u) << "the HSM's binding";
    EXPECT_EQ(GetCloudBindId(kSerial), row.bind_id);
    EXPECT_EQ(DeletesOf("bind-1") > 0, row.deleted) << "the removal of the service's binding";
    if (row.words[0] != '\0') {
      EXPECT_NE(words.find(row.words), std::string::npos) << words;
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
       false, "bind-1", false, ""},
      {{"connection dropped before the unbind",
        [](CloudSteps*) { Control({{"cmd", "script"}, {"actions", {{{"kind", "close"}, {"for_code", kBindRequest}}}}}); }},
       false, "bind-1", false, ""},
      {{"unbind reply lost after the HSM unbound",
        [](CloudSteps*) { Control({{"cmd", "script"}, {"actions", {{{"kind", "acted"}, {"for_code", kBindRequest}}}}}); }},
       true, "bind-1", false, ""},
      {{"binding id not cleared", nothing, true}, true, "bind-1", false,
       "Error: Telemetry was disabled on the HSM SN-TELE, but its binding id stays in the settings."},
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

// The cloud page's Login: 1 the account stored by the dialog (settings and
// store), 2 the login at the service. A failed login leaves the stored
// accounts as they were.
TEST_F(CloudSteps, CloudLoginEachStepFailsInTurn) {
  struct Row {
    const char* step;
    std::function<void(CloudSteps*)> before;
    std::function<void()> typed;  // what the dialog stores
    bool logged_in;
    const char* words;
  };
  auto new_account = [] { SaveCloudAccount("new@example.com", "pw-new"); };
  auto old_account_new_password = [] { SaveCloudAccount("old@example.com", "typo-pw"); };
  auto nothing = [](CloudSteps*) {};
  const Row rows[] = {
      {"none", nothing, new_account, true, "Login successful: Account logged in successfully."},
      {"service refuses a new account",
       [](CloudSteps* t) { t->cloud_.Script({{"POST /account/login", {ErrorReply(403, "forbidden")}}}); }, new_account,
       false, ""},
      {"service answers no JSON",
       [](CloudSteps* t) { t->cloud_.Script({{"POST /account/login", {json{{"status", 502}, {"raw", "<html>"}}}}}); },
       new_account, false, "Error: Error logging into account"},
      {"service refuses a changed password",
       [](CloudSteps* t) { t->cloud_.Script({{"POST /account/login", {ErrorReply(403, "forbidden")}}}); },
       old_account_new_password, false, ""},
      {"service down", [](CloudSteps* t) { t->cloud_.Stop(); }, new_account, false, ""},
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
    CloudAccount account;
    vq_test::ScriptedInteraction ui;
    const int result = LogInCloudAccount(&account, row.typed);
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
  }
}

// Sign-up: 1 the account made at the service, 2 the account stored, 3 the
// login. The service's account cannot be taken back: once made it is said,
// and its login stays stored for the login once the account is confirmed.
TEST_F(CloudSteps, CloudSignUpEachStepFailsInTurn) {
  struct Row {
    const char* step;
    std::function<void(CloudSteps*)> before;
    int created;          // CloudSignUp's answer
    bool stored;          // the account's login stored afterwards
    int login;            // CloudLogin's answer
    const char* words;
  };
  const Row rows[] = {
      {"none", [](CloudSteps*) {}, 0, true, 0,
       "New account: New account created, please confirm your account in your email before you proceed"},
      {"service refuses the account",
       [](CloudSteps* t) { t->cloud_.Script({{"POST /account/sign_up", {ErrorReply(400, "bad tax payer")}}}); }, 400,
       false, -1, ""},
      {"account made, login refused until confirmed",
       [](CloudSteps* t) { t->cloud_.Script({{"POST /account/login", {ErrorReply(403, "account not active")}}}); }, 0,
       true, -6, "New account created"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.step);
    for (const std::string& group : ListCloudAccountGroups()) {
      DeleteSecret(std::string(kCloudPasswordPrefix) + group);
      DeleteSettingGroup("/services/" + group);
    }
    row.before(this);
    vq_test::ScriptedInteraction ui;
    EXPECT_EQ(CloudSignUp("ana", "ana@example.com", "pw-1", "Co", "5511", "12345678909"), row.created);
    CloudAccount account;
    if (row.created == 0) {
      EXPECT_EQ(CloudLogin(&account), row.login);
    }
    const std::string words = Words(ui);
    EXPECT_EQ(SecretExists(std::string(kCloudPasswordPrefix) + GetCurrentCloudAccount()), row.stored);
    if (row.words[0] != '\0') {
      EXPECT_NE(words.find(row.words), std::string::npos) << words;
    }
    if (row.created != 0) {
      EXPECT_EQ(words.find("created"), std::string::npos) << words;
    }
  }
}

}  // namespace
}  // namespace velkorcon
