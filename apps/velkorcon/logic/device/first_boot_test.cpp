// SPDX-License-Identifier: Apache-2.0
// The first-boot wizard's decisions and steps over scripted management
// replies and a scripted person.
#include "device/first_boot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <string>

#include "stores/cloud_accounts.h"
#include "mi_scripted_transport.h"
#include "device/remote_auth.h"
#include "hsm/reports.h"
#include "stores/file_writes.h"
#include "stores/saved_credentials.h"
#include "scripted_interaction.h"
#include "stores/settings_store.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

using vq_test::ScriptedInteraction;
using vq_test::ScriptedMiTransport;
using P = FirstBootPage;

// The firmware string matters in mode 0 alone, where it decides whether the update page goes in
// between the password and change-master pages. Modes 1 and 2 share the custodian chain whatever
// the version: mode 2 with "3.9.1" gets no update page.
TEST(FirstBootChainTest, ModeAndFirmwareChooseThePages) {
  const std::vector<P> nrm = {P::kIntroduction, P::kInitPassword, P::kChangeMaster, P::kCloud};
  const std::vector<P> nrm_old = {P::kIntroduction, P::kInitPassword, P::kFirmwareUpdate, P::kChangeMaster,
                                  P::kCloud};
  const std::vector<P> custodians = {P::kProcedureWarning, P::kFirstCustodian,   P::kShowFirstShadow,
                                     P::kTypeFirstShadow,  P::kSecondCustodian,  P::kShowSecondShadow,
                                     P::kTypeSecondShadow, P::kCongratulations};
  struct Case {
    int mode;
    const char* firmware;
    std::vector<P> chain;
  };
  // The major number is compared as a number: "10.1" gives 10, which is above 3, so the update
  // page is left out, while a comparison of text would sort "10.1" before "3". An empty version
  // counts as old and keeps the page. The modes just outside the range, -1 and 3, give an empty
  // chain.
  const Case cases[] = {
      {0, "3.9.1", nrm_old}, {0, "4.0.0", nrm},      {0, "10.1", nrm},    {0, "", nrm_old},
      {1, "4.0.0", custodians}, {2, "3.9.1", custodians}, {-1, "4.0.0", {}}, {3, "4.0.0", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(FirstBootChain(c.mode, c.firmware), c.chain) << c.mode << " " << c.firmware;
}

TEST(FirstBootPasswordRule, EightCharactersTypedTwiceWithTheSameCase) {
  struct Case {
    const char* first;
    const char* second;
    bool ok;
  };
  // The last row isolates the character count: seven two-byte characters make 14 bytes and are
  // typed twice the same, so only counting characters refuses them. The row of four such
  // characters would fail in any case, because its second entry differs.
  const Case cases[] = {
      {"abcdefg", "abcdefg", false},   {"abcdefgh", "abcdefgh", true}, {"abcdefgh", "abcdefg", false},
      {"abcdefgh", "ABCDEFGH", false}, {"", "", false},               {"\xc3\xa1\xc3\xa1\xc3\xa1\xc3\xa1", "x", false},
      // Eight characters, sixteen bytes: counted in characters.
      {"\xc3\xa1\xc3\xa1\xc3\xa1\xc3\xa1\xc3\xa1\xc3\xa1\xc3\xa1\xc3\xa1",
       "\xc3\xa1\xc3\xa1\xc3\xa1\xc3\xa1\xc3\xa1\xc3\xa1\xc3\xa1\xc3\xa1", true},
      {"\xc3\xa1\xc3\xa1\xc3\xa1\xc3\xa1\xc3\xa1\xc3\xa1\xc3\xa1", "\xc3\xa1\xc3\xa1\xc3\xa1\xc3\xa1\xc3\xa1\xc3\xa1\xc3\xa1",
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(PasswordEntriesAcceptable(c.first, c.second), c.ok) << c.first;
}

class FirstBootStepsTest : public vq_test::ConsoleEnvTest {
 protected:
  // The base class prepares its environment first, then the record gets the address and serial
  // that later show up in the expected message texts and in the report's path.
  void SetUp() override {
    ConsoleEnvTest::SetUp();
    record.address = "127.0.0.7";
    record.serial = "SN42";
    record.sock = 100;  // connected: the scripted transport answers
  }
  // GoogleTest builds a new fixture for each test, so the record starts fresh there. Within one
  // test the blocks share it, which is why some of them reset its flags before the next call.
  MIClient record;
};

// The two shadows differ from each other, and this one mixes upper and lower case, so a lowercased
// copy is a different text. The second has no capitals and could not serve for the letter-case
// row.
const char* kShadowA = "A1b2C3d4E5f6A1b2C3d4E5f6A1b2C3d4E5f6A1b2C3d4E5f6";
const char* kShadowB = "9z8y7x6w5v4u9z8y7x6w5v4u9z8y7x6w5v4u9z8y7x6w5v4u";

TEST_F(FirstBootStepsTest, TypedShadowsAreComparedExactlyAndStepFourAuthenticatesWithBoth) {
  const std::string incorrect =
      "Error: Incorrect shadow, please enter again. You can still go back to the previous back to copy it";
  std::vector<vq::SecureString> shadows;
  shadows.emplace_back(kShadowA);
  shadows.emplace_back(kShadowB);
  std::string lower = kShadowA;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    int step;
    std::string first, second;
    bool pass;
  };
  // Step 2 is held against the first shadow in the list and step 4 against the second. So step 4
  // refuses the first shadow even when both entries agree, and also when only one entry is right.
  // The row with a trailing space shows that entries are not trimmed before the comparison.
  const Case refused[] = {
      {2, lower, lower, false},       {2, kShadowA, "wrong", false}, {2, kShadowA + std::string(" "), kShadowA, false},
      {4, kShadowA, kShadowA, false}, {4, kShadowB, kShadowA, false},
  };
  for (const Case& c : refused) {
    ScriptedInteraction ui;
    ScriptedMiTransport transport;
    EXPECT_FALSE(CheckCustodianEntries(c.step, &record, shadows, c.first, c.second)) << c.first;
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].Line(), incorrect);
    // A wrong entry must stop before the device is asked: no reply is scripted here, and an
    // authentication attempt would show up as a write.
    EXPECT_TRUE(transport.writes.empty());
  }
  {
    ScriptedInteraction ui;
    ScriptedMiTransport transport;
    // Step 2 only confirms that the first shadow was copied correctly. The device needs both
    // shadows at once, so nothing is sent until step 4 passes.
    EXPECT_TRUE(CheckCustodianEntries(2, &record, shadows, kShadowA, kShadowA));
    EXPECT_TRUE(ui.messages.empty());
    EXPECT_TRUE(transport.writes.empty());
  }
  {  // step 4, accepted
    ScriptedInteraction ui;
    ScriptedMiTransport transport;
    transport.Reply("00000000");
    EXPECT_TRUE(CheckCustodianEntries(4, &record, shadows, kShadowB, kShadowB));
    ASSERT_EQ(transport.writes.size(), 1u);
    // The person typed only the second shadow in this step, yet the command carries both. The
    // first comes from the fetched list, and the order in the command is first custodian, then
    // second.
    EXPECT_EQ(transport.writes[0], std::string("MI_MINI_AUTH ") + kShadowA + " " + kShadowB + "\n");
    EXPECT_TRUE(record.authenticated);
  }
  {  // step 4, refused: the page stays with the device's refusal
    // The accepted block before this one left the shared record authenticated. Clearing the flag
    // makes the last check of this block speak for the refused call and not for the earlier
    // success.
    record.authenticated = false;
    ScriptedInteraction ui;
    ScriptedMiTransport transport;
    transport.Reply("00000001");
    EXPECT_FALSE(CheckCustodianEntries(4, &record, shadows, kShadowB, kShadowB));
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].Line(), "Error: Something went wrong, password not accepted.\nPlease try again");
    EXPECT_FALSE(record.authenticated);
  }
}

TEST_F(FirstBootStepsTest, AnUnansweredShadowCannotBeConfirmed) {
  ScriptedInteraction ui;
  ScriptedMiTransport transport;
  transport.Fail(MiReadError::kPeerClosed);
  std::vector<vq::SecureString> shadows;
  // The failed read still appends an entry, so the list position keeps matching the custodian:
  // index 0 stays the first custodian's even without an answer.
  FetchCustodianShadow(&record, &shadows);
  ASSERT_EQ(shadows.size(), 1u);
  EXPECT_TRUE(shadows[0].empty());
  // Two empty entries equal the empty shadow, so an exact comparison alone would let the page
  // pass. The missing shadow has to be caught apart from that, and the message names the
  // connection instead of a typing mistake.
  EXPECT_FALSE(CheckCustodianEntries(2, &record, shadows, "", ""));
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].Line(), "Error: Could not connect to HSM.");
}

TEST_F(FirstBootStepsTest, InitializationPasswordSteps) {
  record.portable = true;
  record.service_running = false;
  {  // entries differ: nothing sent
    ScriptedInteraction ui;
    ScriptedMiTransport transport;
    EXPECT_FALSE(SubmitInitializationPassword(&record, "abcdefgh", "abcdefgX", true));
    EXPECT_EQ(ui.messages.at(0).Line(), "Error: Passwords do not match");
    EXPECT_TRUE(transport.writes.empty());
  }
  {  // refused
    ScriptedInteraction ui;
    ScriptedMiTransport transport;
    transport.Reply("00000001");
    EXPECT_FALSE(SubmitInitializationPassword(&record, "abcdefgh", "abcdefgh", true));
    EXPECT_EQ(ui.messages.at(0).Line(), "Error: Something went wrong, password not accepted.\nPlease try again");
    // One write means that the refused authentication ended the step: the service start is not
    // sent after it.
    EXPECT_EQ(transport.writes.size(), 1u);
    EXPECT_FALSE(record.authenticated);
  }
  {  // accepted without the report: the service is started
    ScriptedInteraction ui;
    ScriptedMiTransport transport;
    // Replies are used in the order they are queued: the first answers the authentication, the
    // second the service start.
    transport.Reply("00000000");
    transport.Reply("00000000");
    EXPECT_TRUE(SubmitInitializationPassword(&record, "abcdefgh", "abcdefgh", false));
    ASSERT_EQ(transport.writes.size(), 2u);
    EXPECT_EQ(transport.writes[0], "MI_MINI_AUTH abcdefgh\n");
    EXPECT_EQ(transport.writes[1], "MI_SVC_START\n");
    EXPECT_TRUE(record.authenticated);
  }
  // The service does not start: refused, the device closes, or it stays
  // silent past the read time-out. The page stays with one box naming the
  // device and what to do; Next tries again.
  const struct {
    // Each row supplies only the second exchange. The authentication before it is accepted in all
    // three, so the failure can come only from the start command.
    const char* name;
    std::function<void(ScriptedMiTransport*)> script;
  } service_fails[] = {
      {"refused", [](ScriptedMiTransport* t) { t->Reply("00000001"); }},
      {"closed", [](ScriptedMiTransport* t) { t->Fail(MiReadError::kPeerClosed); }},
      {"silent", [](ScriptedMiTransport* t) { t->Fail(MiReadError::kTimedOut); }},
  };
  for (const auto& row : service_fails) {
    SCOPED_TRACE(row.name);
    // Earlier calls work on the same record, so each row puts the service back to stopped.
    // Otherwise the result could depend on the row before it.
    record.service_running = false;
    ScriptedInteraction ui;
    ScriptedMiTransport transport;
    transport.Reply("00000000");
    row.script(&transport);
    EXPECT_FALSE(SubmitInitializationPassword(&record, "abcdefgh", "abcdefgh", false));
    // The lower bound leaves open whether anything more is sent after a failed start. What is
    // fixed is that the second command is the start.
    ASSERT_GE(transport.writes.size(), 2u);
    EXPECT_EQ(transport.writes[1], "MI_SVC_START\n");
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_NE(ui.messages[0].Line().find("took the initialization password, but its service did not start"),
              std::string::npos)
        << ui.messages[0].Line();
    EXPECT_NE(ui.messages[0].Line().find("Click Next to try to start it again."), std::string::npos);
  }
}

// The device took the password but its service did not start; the page's
// later Next clicks: another password (refused here with its cause, nothing
// sent), the first one again (only the start, failing once more, then
// going through). One box a click; the report is written and said once, in
// the first click's box.
TEST_F(FirstBootStepsTest, InitializationPasswordRetriesKeepTheFirstPassword) {
  record.portable = true;
  record.service_running = false;
  const std::string report = InitPasswordReportPath(record.serial);
  // A report left from an earlier run would make the existence check after the first click pass
  // without anything having been written.
  std::filesystem::remove(report);
  const std::string not_started = "Error: The HSM 127.0.0.7 (serial SN42) took the initialization password, but its "
                                  "service did not start: the HSM refused it or did not answer. Click Next to try "
                                  "to start it again.";
  const struct {
    const char* password;
    std::vector<const char*> replies;  // authentication, start
    std::vector<std::string> writes;
    bool accepted;
    std::string words;
    bool report_now;  // the report file is there after the click (removed after each)
  } clicks[] = {
      {"Pass-123", {"00000000", "00000001"}, {"MI_MINI_AUTH Pass-123\n", "MI_SVC_START\n"}, false,
       not_started + "\n\nA file with the initialization password has been saved to: " + report, true},
      {"Other-456", {}, {}, false,
       "Error: The HSM 127.0.0.7 (serial SN42) already took the initialization password typed before and keeps it: "
       "the password typed now was not sent. Type the first password again and click Next to start its service.",
       false},
      {"Pass-123", {"00000000", "00000001"}, {"MI_MINI_AUTH Pass-123\n", "MI_SVC_START\n"}, false, not_started,
       false},
      {"Pass-123", {"00000000", "00000000"}, {"MI_MINI_AUTH Pass-123\n", "MI_SVC_START\n"}, true, "", false},
  };
  // This state lives across the loop, as it does across the page's clicks, while the interaction
  // and the transport are new for each click. Message and write counts therefore belong to one
  // click, and only the remembered password and report flag carry over.
  InitPasswordTaken taken;
  for (const auto& click : clicks) {
    SCOPED_TRACE(std::string(click.password) + " " + click.words);
    record.service_running = false;
    ScriptedInteraction ui;
    ScriptedMiTransport transport;
    for (const char* reply : click.replies) transport.Reply(reply);
    // The report is asked for at every click. The third and fourth rows still expect no file,
    // because the first click has already recorded it as written.
    EXPECT_EQ(SubmitInitializationPassword(&record, click.password, click.password, true, &taken), click.accepted);
    EXPECT_EQ(transport.writes, click.writes);
    std::string words;
    // Joining all the boxes into one text checks their number as well as their words: a second box
    // would add a line and break the comparison, and an empty expectation means that no box was
    // shown.
    for (const auto& m : ui.messages) words += m.Line() + "\n";
    EXPECT_EQ(words, click.words.empty() ? "" : click.words + "\n");
    EXPECT_EQ(std::filesystem::exists(report), click.report_now);
    if (click.report_now) {
      std::stringstream text;
      text << std::ifstream(report).rdbuf();
      EXPECT_NE(text.str().find("Pass-123"), std::string::npos);
    }
    // Deleting the file after each click makes a second writing visible, since a later click that
    // wrote it again would leave a file where none is expected.
    std::filesystem::remove(report);
    // The check also holds after the click with "Other-456": the refused entry must not replace
    // the password the device keeps, or the next click with the first one would be turned away.
    EXPECT_EQ(taken.password.view(), "Pass-123");
  }
}

// The report box and its file across the page's Next clicks: one box a
// click, the report's failure (its file and cause) inside it; a later click
// that asks for the report writes it while it is not yet on disk.
TEST_F(FirstBootStepsTest, TheReportOptionIsHonouredAtEveryClickUntilWritten) {
  record.portable = true;
  const std::string report = InitPasswordReportPath(record.serial);
  // A folder standing at the report's path makes the write fail with EISDIR, so the expected text
  // is built from the same path and that error number.
  const std::string blocked = FileWriteFailureText(report, EISDIR);
  const std::string not_started = "Error: The HSM 127.0.0.7 (serial SN42) took the initialization password, but its "
                                  "service did not start: the HSM refused it or did not answer. Click Next to try "
                                  "to start it again.";
  const std::string saved = "A file with the initialization password has been saved to: " + report;
  const std::string unsaved = "The initialization password was set, but its file could not be saved. Keep the "
                              "password in a safe place now.\n\n" + blocked;
  struct Click {
    bool ask;            // the report box ticked
    bool folder_in_way;  // a folder where the report goes
    bool starts;         // the service starts
    std::string words;
    bool report_after;
  };
  // The first case shows that a failed report does not hold the page back once the service runs.
  // In the second, the failed write leaves the report owed, so the next click writes it. In the
  // last, the second click asks again but gets no box, as the report is already on disk.
  const struct {
    const char* name;
    std::vector<Click> clicks;
  } cases[] = {
      {"report refused, service started", {{true, true, true, "Initialization password file: " + unsaved, false}}},
      {"report refused, service not started",
       {{true, true, false, not_started + "\n\n" + unsaved, false},
        {true, false, true, "Initialization password file: " + saved, true}}},
      {"unticked first, ticked at the retry",
       {{false, false, false, not_started, false}, {true, false, true, "Initialization password file: " + saved, true}}},
      {"written once", {{true, false, false, not_started + "\n\n" + saved, true}, {true, false, true, "", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(report);
    InitPasswordTaken taken;
    for (const Click& click : c.clicks) {
      record.service_running = false;
      // Only a folder is cleared away here. A regular file from the previous click has to stay,
      // because the "written once" case expects it to be there still after its second click.
      if (click.folder_in_way) std::filesystem::create_directories(report);
      else if (std::filesystem::is_directory(report)) std::filesystem::remove_all(report);
      ScriptedInteraction ui;
      ScriptedMiTransport transport;
      transport.Reply("00000000");
      transport.Reply(click.starts ? "00000000" : "00000001");
      // The answer follows the service alone: whether the report could be written changes the
      // words but not whether the page moves on.
      EXPECT_EQ(SubmitInitializationPassword(&record, "Pass-123", "Pass-123", click.ask, &taken), click.starts);
      std::string words;
      for (const auto& m : ui.messages) words += m.Line() + "\n";
      EXPECT_EQ(words, click.words.empty() ? "" : click.words + "\n");
      // Plain existence would not do here, since the folder put in the way also exists at that
      // path.
      EXPECT_EQ(std::filesystem::is_regular_file(report), click.report_after);
      if (click.report_after) {
        std::stringstream text;
        text << std::ifstream(report).rdbuf();
        EXPECT_NE(text.str().find("Pass-123"), std::string::npos);
      }
    }
    std::filesystem::remove_all(report);
  }
}

TEST_F(FirstBootStepsTest, ChangeMasterRefusesShortOrDifferentEntriesAndStoresTheFactoryLogin) {
  // A short password is refused for its length, matching or not; eight
  // characters (not bytes) are enough to reach the match check.
  const struct {
    // The last row splits its literals before "bcde" because a hex escape takes in every hex digit
    // that follows, and b, c, d and e are such digits. Its four two-byte characters plus four
    // letters make eight characters, enough to reach the match check. The row with four two-byte
    // characters has eight bytes but only four characters, so it fails on length.
    const char* first;
    const char* second;
    const char* said;
  } refused[] = {
      {"", "", "Error: The password needs at least 8 characters."},
      {"Novo-p7", "Novo-p7", "Error: The password needs at least 8 characters."},
      {"abcdefg", "abcdefX", "Error: The password needs at least 8 characters."},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "Error: The password needs at least 8 characters."},
      {"abcdefgh", "abcdefgH", "Error: Passwords do not match"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" "bcde", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" "bcdf", "Error: Passwords do not match"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.first);
    ScriptedInteraction ui;
    ChangeMasterPassword("10.0.0.42", "SN42", row.first, row.second);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].Line(), row.said);
  }
  StoreFactoryMasterCredential("SN42");
  EXPECT_EQ(GetSecretUser("velkor_hsmuser" + std::string("SN42")), "master");
  EXPECT_EQ(GetSecretPassword("velkor_hsmuserSN42").view(), "58206914");
  WriteSetting("factory_master_password", "/mi", "11112222");
  // A second call replaces the login stored under the same name, so a factory password changed in
  // the settings takes effect the next time the page is shown. The introduction follows the same
  // setting, which keeps the password it names equal to the stored one.
  StoreFactoryMasterCredential("SN42");
  EXPECT_EQ(GetSecretPassword("velkor_hsmuserSN42").view(), "11112222");
  EXPECT_NE(ChangeMasterIntroduction().find("11112222"), std::string::npos);
}

TEST_F(FirstBootStepsTest, ACancelledWizardFailsTheLoginWithItsMessage) {
  ScriptedInteraction ui;
  ScriptedMiTransport transport;
  transport.Reply("00000000");  // MI_HELLO
  transport.Reply("00000001");  // MI_FIRST_BOOT: pending
  record.portable = true;
  RemoteAuthHooks hooks;
  // Returning false stands for a wizard the person closed. The login then has to end with -1 and a
  // single message, although the device answered both commands.
  hooks.run_first_boot = [](void*, MIClient*) { return false; };
  SetRemoteAuthHooks(hooks);
  RemoteAuthContext context(nullptr, &record);
  EXPECT_EQ(RemoteAuthenticate(&context), -1);
  // The hooks stay set after the call, so they are put back to their defaults here; otherwise a
  // later test would run this cancelled wizard.
  SetRemoteAuthHooks({});
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].Line(), "Error: Could not authenticate");
  EXPECT_TRUE(GetSecretUser("velkor_hsmuser").empty());
}

// The hooks are plain function pointers, which accept only lambdas without captures, so the script
// and its records live in globals. They keep their values between blocks, and each block sets the
// ones it depends on.
int g_login_code = 0;
std::string g_saved;
bool g_save_works = true;
int g_logins = 0;

TEST_F(FirstBootStepsTest, CloudLoginRefusesEmptyFieldsAndOffersToForgetAFailedAccount) {
  CloudLoginHooks hooks;
  hooks.save_account = [](const std::string& email, std::string_view) {
    g_saved = email;
    return g_save_works;
  };
  hooks.login = [](CloudAccount* account) {
    ++g_logins;
    // The token is set even when the scripted code is a failure. That gives the later checks for
    // an empty token their meaning: the page step itself must drop the token when the login does
    // not succeed.
    account->token = "tok";
    return g_login_code;
  };
  SetCloudLoginHooks(&hooks);
  CloudAccount account;
  {
    ScriptedInteraction ui;
    g_saved.clear();
    EXPECT_EQ(CloudPageLogin(&account, "a@b.c", ""), 1);
    EXPECT_EQ(ui.messages.at(0).Line(), "Empty fields: Filling all fields is mandatory.");
    // The empty password is refused before anything is stored; a saved e-mail here would mean that
    // the check came too late.
    EXPECT_TRUE(g_saved.empty());
  }
  {
    ScriptedInteraction ui;
    g_login_code = 0;
    EXPECT_EQ(CloudPageLogin(&account, "a@b.c", "pw"), 0);
    EXPECT_EQ(ui.messages.at(0).Line(), "Login successful: Account logged in successfully.");
    EXPECT_EQ(account.token, "tok");
  }
  {
    // The login could not be stored (its box is the store's): no login
    // with the account stored before, no question.
    ScriptedInteraction ui;
    g_login_code = 0;
    g_save_works = false;
    g_logins = 0;
    EXPECT_EQ(CloudPageLogin(&account, "a@b.c", "pw"), -1);
    g_save_works = true;
    EXPECT_EQ(g_logins, 0);
    EXPECT_TRUE(ui.messages.empty());
    EXPECT_TRUE(ui.questions.empty());
    // The successful block before left "tok" in the account, and the login hook does not run here,
    // so an empty token shows that the failed save cleared the old one.
    EXPECT_TRUE(account.token.empty());
  }
  {
    ScriptedInteraction ui;
    g_login_code = -6;
    EXPECT_EQ(CloudPageLogin(&account, "a@b.c", "pw"), -6);
    EXPECT_TRUE(ui.messages.empty());
    // Code -6, an account that is not active, is returned without the offer to remove the entry;
    // that question belongs to the other failure, -1.
    EXPECT_TRUE(ui.questions.empty());
    EXPECT_TRUE(account.token.empty());
  }
  {
    // The scripted save hook only notes the e-mail, so the account has to be added by hand for the
    // removal question to have something to act on. Answering no keeps it and answering yes
    // removes it; the code is -1 both times.
    AddCloudAccount("a@b.c");
    ScriptedInteraction ui;
    ui.AnswerNo();
    g_login_code = -1;
    EXPECT_EQ(CloudPageLogin(&account, "a@b.c", "pw"), -1);
    EXPECT_FALSE(GetCurrentCloudAccount().empty());
    ui.AnswerYes();
    EXPECT_EQ(CloudPageLogin(&account, "a@b.c", "pw"), -1);
    EXPECT_EQ(ui.questions.at(1).Line(), "Error: Error logging into account. Do you want to remove this entry?");
    EXPECT_TRUE(GetCurrentCloudAccount().empty());
  }
  {
    // The account password's limit counts characters, as the login dialog
    // does: the longest fits whatever its bytes, one more is refused whole
    // and nothing is stored.
    const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", face = "\xF0\x9F\x98\x80";
    auto times = [](const std::string& piece, size_t n) {
      std::string out;
      for (size_t i = 0; i < n; ++i) out += piece;
      return out;
    };
    g_login_code = 0;
    // The sizes cross bytes with characters: 32 four-byte characters are 128 bytes and are
    // accepted, while 33 letters "a" are only 33 bytes and are refused.
    for (const std::string& piece : {std::string("a"), e_acute, euro, face}) {
      for (const size_t chars : {size_t{1}, size_t{32}, size_t{33}, size_t{300}}) {
        SCOPED_TRACE(testing::Message() << piece.size() << "-byte characters x " << chars);
        ScriptedInteraction ui;
        g_saved.clear();
        const int code = CloudPageLogin(&account, "a@b.c", times(piece, chars));
        if (chars <= 32) {
          EXPECT_EQ(code, 0);
          EXPECT_EQ(g_saved, "a@b.c");
        } else {
          // An overlong password shares code 1 with empty fields, so a caller can read 1 as
          // "refused before storing".
          EXPECT_EQ(code, 1);
          EXPECT_TRUE(g_saved.empty());
          ASSERT_EQ(ui.messages.size(), 1u);
          EXPECT_EQ(ui.messages[0].Line(), "Enter password: Answer too long! At most 32 characters may be typed.");
        }
      }
    }
  }
  // Null brings back the cloud client's own functions, so tests that run later do not reach this
  // test's lambdas.
  SetCloudLoginHooks(nullptr);
  EXPECT_TRUE(CloudSignUpAddress().empty());
  WriteSetting("cloud_join_host", "/general", "cloud.example.test");
  EXPECT_EQ(CloudSignUpAddress(), "https://cloud.example.test/#/join");
}

}  // namespace
}  // namespace velkorcon
