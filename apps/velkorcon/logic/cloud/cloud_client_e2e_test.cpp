// SPDX-License-Identifier: Apache-2.0
// The cloud client against the fake cloud service
// (tests/support/cloud_service.py), with scripted answers to its questions.
#include <openssl/evp.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "stores/cloud_accounts.h"
#include "cloud/cloud_client.h"
#include "cloud_service_fixture.h"
#include "transfer/http_transfer.h"
#include "stores/saved_credentials.h"
#include "scripted_interaction.h"
#include "stores/settings_store.h"
#include "test_cert_builder.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

using nlohmann::json;

// A reply of the service: HTTP status `code`, JSON `body`.
json Reply(const json& body, int code = 200) { return json{{"status", code}, {"body", body}}; }
// Puts the same status in the body and on the HTTP line, since the client may look at either. A
// status below 100 is no HTTP status, so the reply then goes out as 400 while the body keeps the
// small number: 401 gives HTTP 401 and 7 would give HTTP 400 with "status":7.
json ErrorReply(int status, const std::string& detail) {
  return Reply(json{{"status", status}, {"detail", detail}}, status >= 100 ? status : 400);
}

// Runs the real client functions against a local service and compares three things: what they
// return, what the service recorded and what the person was shown. Scripted replies are used up in
// order per "METHOD path"; after them the service gives its built-in answer, such as token "tok-1"
// and id "abc" for a login. gtest builds a new fixture object for each test, so one test's service
// object is not another's.
class CloudServiceTest : public vq_test::ConsoleEnvTest {
 protected:
  void SetUp() override {
    vq_test::ConsoleEnvTest::SetUp();
    // Both directories lie below root_, where MasterKeyStoredHeldOrCreated later searches for the
    // report file.
    Save("HOME", root_);
    Save("XDG_DOCUMENTS_DIR", root_ + "/docs");
    // The settings below take their values from the service, so it is started first. A failed
    // ASSERT here makes gtest skip the test body, but TearDown still runs.
    ASSERT_TRUE(cloud_.Start()) << cloud_.error();
    // Requests go over HTTPS, so the client is given the CA file that belongs to the fake service.
    WriteSetting(kHttpCaFileKey, "/general", cloud_.ca_path());
    // One fake service plays both the account service and the key API; the request paths
    // ("/account/..." against "/hsm" and "/api/...") keep them apart in the record.
    WriteSetting(kCloudAccountHostKey, "/general", cloud_.host());
    WriteSetting(kCloudKeyApiHostKey, "/general", cloud_.host());
  }
  void TearDown() override {
    // The installed lambdas capture locals of the test body by reference, and those are gone by
    // now. Clearing both hooks keeps a later test from calling into them.
    SetCloudLoginDialogOpener(nullptr);
    SetCspCredentialPrompt(nullptr);
    cloud_.Stop();
    vq_test::ConsoleEnvTest::TearDown();
  }
  // Returns copies of the matching records in the order received. The result is a snapshot: a
  // request made afterwards does not appear in it, so tests call this again after each further
  // step.
  std::vector<json> Requests(const std::string& method, const std::string& path) const {
    std::vector<json> out;
    for (const json& r : cloud_.Requests())
      if (r["method"] == method && r["path"] == path) out.push_back(r);
    return out;
  }
  // No message shown to the person carries a secret.
  static void ExpectNoSecretShown(const vq_test::ScriptedInteraction& ui) {
    // Looks for the fixed secrets these tests and the fake service use, as substrings of both the
    // messages and the questions, so a secret inside a longer sentence is found too.
    for (const auto* list : {&ui.messages, &ui.questions})
      for (const auto& shown : *list)
        for (const char* secret : {"pw-1", "tok-1", "apikey-1", "master-1"})
          EXPECT_EQ(shown.Line().find(secret), std::string::npos) << shown.Line();
  }

  vq_test::CloudService cloud_;
};

TEST_F(CloudServiceTest, FirstLoginStoresTheAccountIdAndCreatesTheApiKey) {
  vq_test::ScriptedInteraction ui;
  // The first account saved becomes "acc1" and the current one, which is where the "_acc1" ending
  // of the credential targets below comes from.
  SaveCloudAccount("user@example.com", "pw-1");
  CloudAccount account;
  ASSERT_EQ(CloudLogin(&account), 0);
  EXPECT_TRUE(account.loggedIn);
  EXPECT_EQ(account.token, "tok-1");
  EXPECT_EQ(account.accountId, "abc");
  EXPECT_EQ(account.label, "Lab");
  EXPECT_EQ(GetCloudAccountId(), "abc");

  const auto logins = Requests("POST", "/account/login");
  ASSERT_EQ(logins.size(), 1u);
  // The body is compared as text, not as parsed JSON, so the ascending member order and the
  // compact form are checked as well.
  EXPECT_EQ(logins[0]["body"], R"({"email":"user@example.com","password":"pw-1"})");
  EXPECT_FALSE(logins[0]["headers"].contains("Authorization"));
  const auto keys = Requests("POST", "/account/api_key");
  ASSERT_EQ(keys.size(), 1u);
  // The label is built from the account id in the login reply: "abc" gives "abc_key".
  EXPECT_EQ(keys[0]["body"], R"({"label":"abc_key"})");
  EXPECT_EQ(keys[0]["headers"]["Authorization"], "Bearer tok-1");
  EXPECT_FALSE(keys[0]["headers"].contains("x-api-key"));
  // The new key is stored twice, under the account's own target and under the CryptoAPI
  // provider's, both with the e-mail as user name.
  for (const char* target : {"velkor_cloud_apikey_acc1", kCspCloudTarget}) {
    EXPECT_EQ(GetSecretUser(target), "user@example.com") << target;
    EXPECT_EQ(GetSecretPassword(target).view(), "apikey-1") << target;
  }

  // A later login with another id: the stored id stays, the key is reused.
  DeleteSecret(kCspCloudTarget);
  // Only the provider's copy of the key was deleted. The login finds the account's own copy and
  // restores the other from it, so the count of API key requests stays at 1. The account object
  // takes the new id "other", while the setting keeps "abc".
  cloud_.Script({{"POST /account/login", {Reply({{"token", "tok-2"}, {"id", "other"}, {"label", "L2"}})}}});
  ASSERT_EQ(CloudLogin(&account), 0);
  EXPECT_EQ(account.accountId, "other");
  EXPECT_EQ(GetCloudAccountId(), "abc");
  EXPECT_EQ(Requests("POST", "/account/api_key").size(), 1u);
  EXPECT_EQ(GetSecretPassword(kCspCloudTarget).view(), "apikey-1");
  EXPECT_TRUE(ui.messages.empty());
}

TEST_F(CloudServiceTest, LoginWithoutStoredCredentialsSendsNothing) {
  vq_test::ScriptedInteraction ui;
  CloudAccount account;
  // A marker value: it is still there afterwards only if the early return leaves the caller's
  // account untouched.
  account.token = "kept";
  EXPECT_EQ(CloudLogin(&account), -1);
  EXPECT_EQ(account.token, "kept");
  EXPECT_TRUE(cloud_.Requests().empty());
}

TEST_F(CloudServiceTest, LoginDeniedAsksAndRetriesThroughTheAccountDialog) {
  vq_test::ScriptedInteraction ui;
  SaveCloudAccount("user@example.com", "wrong");
  // Just one refusal is scripted, so the retry reaches the built-in answer and succeeds.
  cloud_.Script({{"POST /account/login", {ErrorReply(401, "login denied")}}});
  int opened = 0;
  // Plays the login dialog. CloudLogin takes nothing from it but the bool; the new password
  // travels through the credential store, which the retry reads again, as the body of the second
  // login shows.
  SetCloudLoginDialogOpener([&opened](CloudAccount*) {
    ++opened;
    return SaveCloudAccount("user@example.com", "pw-1");
  });
  ui.AnswerYes();
  CloudAccount account;
  EXPECT_EQ(CloudLogin(&account), 0);
  EXPECT_EQ(opened, 1);
  ASSERT_EQ(ui.questions.size(), 1u);
  EXPECT_EQ(ui.questions[0].Line(), "Access Denied: Access Denied\nDo you want to try it again?");
  // The refusal is said before the question, as any error status is.
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].Line(), "Error: VELKOR Nimbral refused the request (error 401).\n\nDetails: login denied");
  const auto logins = Requests("POST", "/account/login");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[1]["body"], R"({"email":"user@example.com","password":"pw-1"})");

  // Declined: -1, logged out, the other fields kept.
  cloud_.Script({{"POST /account/login", {ErrorReply(401, "login denied")}}});
  // No answer is queued this time, which the scripted interaction treats as No, so the dialog
  // stays closed and the opened count remains 1.
  EXPECT_EQ(CloudLogin(&account), -1);
  EXPECT_FALSE(account.loggedIn);
  // The token of the earlier login survives the failure, so loggedIn, not the presence of a token,
  // tells whether the login holds.
  EXPECT_EQ(account.token, "tok-1");
  EXPECT_EQ(opened, 1);
  ExpectNoSecretShown(ui);

  // The dialog could not store the typed login: no retry with the one
  // just denied.
  SetCloudLoginDialogOpener([&opened](CloudAccount*) {
    ++opened;
    return false;
  });
  // Empties the record so that the count of 1 below covers this attempt alone.
  cloud_.ClearRequests();
  cloud_.Script({{"POST /account/login", {ErrorReply(401, "login denied")}}});
  ui.AnswerYes();
  EXPECT_EQ(CloudLogin(&account), -1);
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(Requests("POST", "/account/login").size(), 1u);
}

TEST_F(CloudServiceTest, LoginErrorReplies) {
  SaveCloudAccount("user@example.com", "pw-1");
  // One row: the login reply, the expected result, the text of the single message box (empty for
  // no box) and the number of questions asked.
  struct Case {
    json reply;
    int result;
    std::string shown;
    size_t questions;
  };
  // The detail text is matched with its case: "account not active" leads to the question and -6,
  // "Account not active" to a plain error and -1. The last two rows arrive as HTTP 200 and still
  // fail, one for the error status in its body, the other for having a token but no id.
  const std::vector<Case> cases = {
      {ErrorReply(403, "Account not active"), -1,
       "Error: Error communicating with VELKOR Nimbral.\nEmail: user@example.com\n\nError message: Account not active", 0},
      {ErrorReply(403, "account not active"), -6, "", 1},
      {ErrorReply(407, "x"), -1, "Error: Wrong Password", 0},
      {ErrorReply(500, "down"), -1, "Error: Internal error\n\nDetails: down", 0},
      {json{{"status", 502}, {"raw", "<html>bad gateway</html>"}}, -1,
       "Error: Error logging into account, services might be offline, please try again later.", 0},
      {Reply({{"status", 400}}), -1,
       "Error: Error accessing VELKOR Nimbral, the service might be offline, please try again later.", 0},
      {Reply({{"token", "t"}}), -1,
       "Error: Error accessing VELKOR Nimbral, the service might be offline, please try again later.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    // A new interaction per row, so messages and questions are counted from zero and an unused Yes
    // does not reach the next row.
    vq_test::ScriptedInteraction ui;
    ui.AnswerYes();  // "OK" on the inactive-account question: no resend
    cloud_.Script({{"POST /account/login", {c.reply}}});
    CloudAccount account;
    // Set beforehand so that the check below proves that a failed login clears it.
    account.loggedIn = true;
    EXPECT_EQ(CloudLogin(&account), c.result);
    EXPECT_FALSE(account.loggedIn);
    EXPECT_EQ(ui.questions.size(), c.questions);
    if (c.shown.empty()) {
      EXPECT_TRUE(ui.messages.empty());
    } else {
      ASSERT_EQ(ui.messages.size(), 1u);
      EXPECT_EQ(ui.messages[0].Line(), c.shown);
    }
  }
  EXPECT_TRUE(Requests("POST", "/account/resend_link").empty());

  // The inactive-account question's other button sends the link again.
  vq_test::ScriptedInteraction ui;
  // No stands for the question's second button, which sends the link again.
  ui.AnswerNo();
  cloud_.Script({{"POST /account/login", {ErrorReply(403, "account not active")}}});
  CloudAccount account;
  EXPECT_EQ(CloudLogin(&account), -6);
  const auto resent = Requests("POST", "/account/resend_link");
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0]["body"], R"({"email":"user@example.com"})");
}

// The inactive-account question offers "OK" and "Send activation e-mail
// again"; only the second sends the link again.
TEST_F(CloudServiceTest, InactiveAccountQuestionOffersOkAndResend) {
  SaveCloudAccount("user@example.com", "pw-1");
  struct Case {
    bool yes;
    size_t resent;
  };
  for (const Case& c : {Case{true, 0}, Case{false, 1}}) {
    SCOPED_TRACE(c.yes ? "OK" : "Send activation e-mail again");
    // The service's record is not cleared between the two passes, so the test compares against the
    // count before each: 0 stays 0 for OK, then 0 becomes 1 for the resend.
    const size_t before = Requests("POST", "/account/resend_link").size();
    vq_test::ScriptedInteraction ui;
    ui.answers = {c.yes};
    cloud_.Script({{"POST /account/login", {ErrorReply(403, "account not active")}}});
    CloudAccount account;
    EXPECT_EQ(CloudLogin(&account), -6);
    ASSERT_EQ(ui.questions.size(), 1u);
    EXPECT_EQ(ui.questions[0].Line(),
              "Inactive account: Your cloud account is inactive, please access user@example.com and activate "
              "your account");
    // The interaction records both button labels as one string joined with "|", the Yes button
    // first.
    EXPECT_EQ(ui.labels, std::vector<std::string>{"OK|Send activation e-mail again"});
    EXPECT_TRUE(ui.messages.empty());
    const auto resent = Requests("POST", "/account/resend_link");
    ASSERT_EQ(resent.size(), before + c.resent);
    if (c.resent != 0) {
      EXPECT_EQ(resent.back()["body"], R"({"email":"user@example.com"})");
      // The login was refused, so there is no token to send; the e-mail in the body is what
      // identifies the account.
      EXPECT_FALSE(resent.back()["headers"].contains("Authorization"));
    }
  }
}

TEST_F(CloudServiceTest, SignUp) {
  vq_test::ScriptedInteraction ui;
  // No account object is passed, so the sign-up ends after storing the login and does not log in.
  EXPECT_EQ(CloudSignUp("Ana", "ana@example.com", "pw-1", "ACME", "5511", "11144477735"), 0);
  const auto signups = Requests("POST", "/account/sign_up");
  ASSERT_EQ(signups.size(), 1u);
  EXPECT_EQ(signups[0]["body"],
            R"({"company":"ACME","email":"ana@example.com","password":"pw-1","phone":"5511","recaptchaToken":"1",)"
            R"("tax_payer":"11144477735","username":"Ana"})");
  EXPECT_EQ(GetCloudAccountEmail(), "ana@example.com");
  EXPECT_EQ(GetSecretPassword("velkor_cloud_password_acc1").view(), "pw-1");
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].title, "New account");

  // Already exists: saved as if created (a second account here), 406.
  cloud_.Script({{"POST /account/sign_up", {ErrorReply(406, "exists")}}});
  // A 406 still stores the login. This is the second account on this console, so it becomes "acc2"
  // and the current one, and its password gets a target of its own beside that of "acc1".
  EXPECT_EQ(CloudSignUp("Bo", "bo@example.com", "pw-b", "", "", ""), 406);
  EXPECT_EQ(GetCurrentCloudAccount(), "acc2");
  EXPECT_EQ(GetSecretPassword("velkor_cloud_password_acc2").view(), "pw-b");
  EXPECT_EQ(ui.messages.back().Line(), "Account already exists: You account already exists, we will try to login.");

  // Refused and unreadable.
  cloud_.Script({{"POST /account/sign_up", {ErrorReply(500, "x"), json{{"raw", "oops"}}}}});
  // The two scripted replies are taken in order: this call gets the 500 and returns it, the next
  // gets a body that is not JSON and returns -1.
  EXPECT_EQ(CloudSignUp("C", "c@example.com", "p", "", "", ""), 500);
  EXPECT_EQ(ui.messages.back().Line(), "Error: The account c@example.com was not created.\n\nInternal error\n\nDetails: x");
  EXPECT_EQ(CloudSignUp("C", "c@example.com", "p", "", "", ""), -1);
  EXPECT_EQ(ui.messages.back().Line(), "Error: Error creating account.\n\nThe account c@example.com was not created.");
  // An empty group name means that no stored account has this e-mail, so neither failure left an
  // entry behind.
  EXPECT_EQ(FindCloudAccountGroup("email", "c@example.com"), "");
}

TEST_F(CloudServiceTest, MasterKeyStoredHeldOrCreated) {
  vq_test::ScriptedInteraction ui;
  SaveCloudAccount("user@example.com", "pw-1");
  // No login runs in this test, so the account id that one would have stored is written directly.
  WriteSetting("accountid", GetCloudAccountGroup(), "abc");

  // Held by the service: nothing stored, no POST.
  cloud_.Script({{"GET /account/get_user_info", {Reply({{"haveMasterKey", true}})}}});
  // True means that the account has a master key, not that this console holds it: here the service
  // reports one and nothing is stored locally.
  EXPECT_TRUE(EnsureCloudMasterKey("tok-1"));
  EXPECT_TRUE(Requests("POST", "/account/master_key").empty());
  EXPECT_FALSE(SecretExists("velkor_cloud_masterkey_acc1"));

  // Created: stored and its report written.
  EXPECT_TRUE(EnsureCloudMasterKey("tok-1"));
  const auto posts = Requests("POST", "/account/master_key");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["body"], "");
  EXPECT_EQ(posts[0]["headers"]["Authorization"], "Bearer tok-1");
  EXPECT_EQ(GetSecretPassword("velkor_cloud_masterkey_acc1").view(), "master-1");
  bool report = false;
  // The search covers the whole tree and compares the start of the file name only, so it depends
  // neither on the report's folder nor on the rest of its name.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_))
    report = report || entry.path().filename().string().find("velkor_cloud_master_key") == 0;
  EXPECT_TRUE(report);

  // Stored: no request at all.
  cloud_.ClearRequests();
  // A stored key ends the call before the user info is even asked for.
  EXPECT_TRUE(EnsureCloudMasterKey("tok-1"));
  EXPECT_TRUE(cloud_.Requests().empty());
  ExpectNoSecretShown(ui);
}

TEST_F(CloudServiceTest, PromptedMasterKeyIsStored) {
  vq_test::ScriptedInteraction ui;
  SaveCloudAccount("user@example.com", "pw-1");
  ui.AnswerYes();
  // The Yes above answers the question whether to enter a key; this text is then what the entry
  // returns.
  ui.texts.push_back(std::string("typed-master"));
  EXPECT_TRUE(PromptCloudMasterKey("bad key"));
  EXPECT_EQ(GetSecretPassword("velkor_cloud_masterkey_acc1").view(), "typed-master");
  // The master key is typed into a masked entry, never a visible one.
  EXPECT_EQ(ui.secret_prompts, std::vector<std::string>{"Enter master key"});
  ASSERT_EQ(ui.questions.size(), 1u);
  EXPECT_NE(ui.questions[0].text.find("Cloud Account: user@example.com\n\nError message: bad key"), std::string::npos);
  EXPECT_FALSE(PromptCloudMasterKey("again"));  // No
}

TEST_F(CloudServiceTest, BindingCreatedReusedLookedUpAndRemoved) {
  vq_test::ScriptedInteraction ui;
  std::string bs;
  // The name goes to the service, while the serial is the local key under which the binding's id
  // is remembered.
  ASSERT_TRUE(RequestHsmBindString("tok-1", "10.0.0.5_SN1", &bs, "SN1"));
  EXPECT_EQ(bs, "bs-bind-1");
  EXPECT_EQ(GetCloudBindId("SN1"), "bind-1");
  const auto posts = Requests("POST", "/hsm");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["body"], R"({"name":"10.0.0.5_SN1"})");

  bs.clear();
  // With an id stored for SN1, the bind string is fetched by GET /hsm/bind-1 and the name is not
  // used. A second POST would make another binding for the same HSM.
  ASSERT_TRUE(RequestHsmBindString("tok-1", "ignored", &bs, "SN1"));
  EXPECT_EQ(bs, "bs-bind-1");
  EXPECT_EQ(Requests("POST", "/hsm").size(), 1u);
  EXPECT_EQ(Requests("GET", "/hsm/bind-1").size(), 1u);

  // Looked up by serial on a console that forgot the id.
  WriteSetting("bindid", "SN1", "");
  // Tells the fake service which serial its binding belongs to, so the lookup finds SN1 and fails
  // for SN2.
  cloud_.Write("serial.json", R"("SN1")");
  bs.clear();
  EXPECT_TRUE(LookupHsmCloudBinding("tok-1", "SN1", &bs));
  EXPECT_EQ(bs, "bs-bind-1");
  EXPECT_EQ(GetCloudBindId("SN1"), "bind-1");
  EXPECT_FALSE(LookupHsmCloudBinding("tok-1", "SN2", &bs));

  // A refused delete keeps the id; an accepted one forgets it.
  cloud_.Script({{"DELETE /hsm/bind-1", {ErrorReply(500, "busy")}}});
  // The id has to survive a refused delete: the request path is built from it, so without it the
  // second call below could not reach the binding.
  RemoveHsmCloudBinding("tok-1", "SN1");
  EXPECT_EQ(GetCloudBindId("SN1"), "bind-1");
  EXPECT_EQ(ui.messages.back().Line(), "Error: Internal error\n\nDetails: busy");
  RemoveHsmCloudBinding("tok-1", "SN1");
  EXPECT_EQ(GetCloudBindId("SN1"), "");
  EXPECT_EQ(Requests("DELETE", "/hsm/bind-1").size(), 2u);
}

TEST_F(CloudServiceTest, TelemetryActivationAnsweredNoChangesNothing) {
  vq_test::ScriptedInteraction ui;
  bool asked = false;
  // Notes that it was called and would let the activation go on, so a prompt that came despite the
  // No would show up in `asked`.
  SetCspCredentialPrompt([&asked](const std::string&) { return asked = true; });
  CloudAccount account;
  account.token = "tok-1";
  ui.AnswerNo();
  EXPECT_FALSE(PromptActivateTelemetry(&account, "10.0.0.5", "SN1"));
  EXPECT_FALSE(account.telemetryActive);
  EXPECT_FALSE(asked);
  EXPECT_EQ(ui.questions.size(), 1u);
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_TRUE(cloud_.Requests().empty());
}

TEST_F(CloudServiceTest, CloudKeysAndKeyCheck) {
  vq_test::ScriptedInteraction ui;
  // The entry already in the list shows that the keys are appended and the caller's entries stay.
  std::vector<std::string> keys{"kept"};
  cloud_.Write("keys.json", R"(["k-a", "k-b"])");
  ASSERT_TRUE(ListCloudKeys("tok-1", &keys));
  EXPECT_EQ(keys, (std::vector<std::string>{"kept", "k-a", "k-b"}));
  EXPECT_EQ(Requests("GET", "/api/key")[0]["headers"]["Authorization"], "Bearer tok-1");

  const std::string access = "Error: Error accessing VELKOR Nimbral, the service might be offline, please try again later.";
  // Four replies that are not a list of key names: text that is not JSON, an object, an array
  // holding an object, and an error status in the body of an HTTP 200. Each gives the same message
  // and leaves the list empty.
  for (const json& bad : {json{{"raw", "not json"}}, Reply({{"id", "x"}}), Reply(json::array({json{{"name", "x"}}})),
                          Reply(json{{"status", 401}})}) {
    SCOPED_TRACE(bad.dump());
    ui.messages.clear();
    cloud_.Script({{"GET /api/key", {bad}}});
    std::vector<std::string> none;
    EXPECT_FALSE(ListCloudKeys("tok-1", &none));
    EXPECT_TRUE(none.empty());
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].Line(), access);
  }

  std::string reply;
  std::map<std::string, std::string> digests;
  // An empty certificate list is still sent, as "[]", and counts as a success.
  EXPECT_TRUE(CheckCloudKeyDigests({}, "tok-1", &reply, &digests));
  EXPECT_EQ(Requests("POST", "/api/checkmd")[0]["body"], "[]");
  const std::vector<uint8_t> der = vq_test::MakeCert({}, vq_test::TestRsaKey());
  ASSERT_TRUE(CheckCloudKeyDigests({der}, "tok-1", &reply, &digests));
  const json answer = json::parse(reply);
  ASSERT_EQ(answer.size(), 1u);
  // The digest has three forms: 32 numbers in the request, base64 in the reply and 64 lower-case
  // hex digits as the map's key. The reply has to be converted to hex before it can be looked up.
  const std::string hex = Base64ToHex(answer[0]["md"].get<std::string>());
  ASSERT_EQ(digests.count(hex), 1u);
  EXPECT_EQ(json::parse(Requests("POST", "/api/checkmd")[1]["body"].get<std::string>())[0]["md"].size(), 32u);
}

TEST_F(CloudServiceTest, CertificateUploadSkipsWhatIsNotACertificate) {
  vq_test::ScriptedInteraction ui;
  vq_test::CertSpec spec;
  const std::vector<uint8_t> der = vq_test::MakeCert(spec, vq_test::TestRsaKey());
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  {
    // Base64 takes 4 characters per started group of 3 bytes, and EVP_EncodeBlock adds a
    // terminating zero that its return value does not count. For 100 bytes the buffer is 4 * 34 +
    // 1 = 137 long and is then cut to 136.
    std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
    b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(),
                                                   static_cast<int>(der.size()))));
    for (size_t at = 0; at < b64.size(); at += 64) pem += b64.substr(at, 64) + "\n";
    pem += "-----END CERTIFICATE-----\n";
  }
  // One record in DER, one that is no certificate and one in PEM: both encodings must be uploaded
  // and the middle record passed over without failing the call.
  std::vector<HsmCertRecord> records(3);
  records[0].object_name = "first_cer";
  records[0].bytes = der;
  records[0].count = static_cast<uint32_t>(der.size());
  records[1].object_name = "junk";
  records[1].bytes = {'n', 'o', 'p', 'e'};
  records[1].count = 4;
  records[2].object_name = "second_cert";
  records[2].bytes.assign(pem.begin(), pem.end());
  records[2].count = static_cast<uint32_t>(pem.size());
  EXPECT_TRUE(ImportCertificatesToCloud(records, "tok-1"));
  const auto imports = Requests("POST", "/api/certificate/import");
  ASSERT_EQ(imports.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const json body = json::parse(imports[i]["body"].get<std::string>());
    EXPECT_EQ(body["certlabel"], i == 0 ? "first_cer" : "second_cert");
    const std::string file = body["file"];
    EXPECT_EQ(file.find('\n'), std::string::npos);
    // Hex has two digits per byte, so this length shows that the PEM record was decoded to its DER
    // bytes before the upload; encoding the PEM text itself would give a longer result.
    EXPECT_EQ(Base64ToHex(file).size(), der.size() * 2);
    // Parsing hides the member order, so the start of the raw text is checked too.
    EXPECT_EQ(imports[i]["body"].get<std::string>().find(R"({"certlabel":)"), 0u);
  }
  EXPECT_TRUE(ui.messages.empty());

  // A refused upload ends the loop.
  cloud_.ClearRequests();
  // The refusal hits the first record. Going on would send "second_cert" as well and make the
  // count 2.
  cloud_.Script({{"POST /api/certificate/import", {ErrorReply(500, "full")}}});
  EXPECT_FALSE(ImportCertificatesToCloud(records, "tok-1"));
  EXPECT_EQ(Requests("POST", "/api/certificate/import").size(), 1u);
}

TEST_F(CloudServiceTest, UserInfoTextGoesToTheCaller) {
  vq_test::ScriptedInteraction ui;
  std::string reply;
  EXPECT_TRUE(GetCloudUserInfo("tok-1", &reply));
  EXPECT_NE(reply.find("haveMasterKey"), std::string::npos);
  // An HTTP error status is a failure, said, whatever the body.
  cloud_.Script({{"GET /account/get_user_info", {ErrorReply(401, "expired")}}});
  reply.clear();
  EXPECT_FALSE(GetCloudUserInfo("tok-1", &reply));
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].Line(), "Error: VELKOR Nimbral refused the request (error 401).\n\nDetails: expired");
  // The body alone would pass as a good answer, so this proves that the HTTP status decides. It
  // carries no "detail", hence the message without a details part.
  cloud_.Script({{"GET /account/get_user_info", {Reply(json{{"haveMasterKey", true}}, 503)}}});
  reply.clear();
  EXPECT_FALSE(GetCloudUserInfo("tok-1", &reply));
  ASSERT_EQ(ui.messages.size(), 2u);
  EXPECT_EQ(ui.messages[1].Line(), "Error: VELKOR Nimbral refused the request (error 503).");
  // The third failure is a body that is not JSON; it too is reported, which brings the message
  // count to 3.
  cloud_.Script({{"GET /account/get_user_info", {json{{"raw", "<html>"}}}}});
  reply.clear();
  EXPECT_FALSE(GetCloudUserInfo("tok-1", &reply));
  EXPECT_EQ(ui.messages.size(), 3u);
}

}  // namespace
}  // namespace velkorcon
