// SPDX-License-Identifier: Apache-2.0
// Directory integration and the per-HSM login check against the simulator.
#include "users/ad_integration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "stores/credential_store.h"
#include "hsm/console_helpers.h"
#include "users/user_pages.h"
#include "console_sim_test.h"
#include "stores/csp_config.h"
#include "hex_text.h"
#include "scripted_interaction.h"
#include "stores/settings_store.h"

namespace velkorcon {
namespace {

// The table is pairs of a character and its replacement, applied to the first three characters of
// a name. In hsmad the h becomes 7, the s becomes $, the m has no pair and stays, and the
// remaining ad is copied as it is.
constexpr const char* kTable = "h7s$a4";   // h->7, s->$, a->4
constexpr const char* kAdUser = "hsmad";   // its derived password: "7$mad"
constexpr const char* kAdPassword = "7$mad";

// Each test starts with the reserved user present in the simulator under its default password,
// because the mapping is read with that login. The serial read here also gives the name of the
// store entry that the tests check.
class AdIntegrationSim : public vq_test::ConsoleSimTest {
 protected:
  void SetUp() override {
    ConsoleSimTest::SetUp();
    WriteSetting("lastip", "/general", sim().addr());
    AddUser(kAdReservedUser, kAdReservedPasswordDefault);
    serial_ = GetLastHsmSerial();
    // With an empty serial the target would be the bare kHsmUserTarget, which is the entry of the
    // console's own login, and the tests would delete and check the wrong one.
    ASSERT_FALSE(serial_.empty());
    target_ = kHsmUserTarget + serial_;
  }
  // Stores the text on the HSM as an object named addb, owned by the reserved user. The assertion
  // inside ends only this helper, so a failed put marks the test as failed but the caller runs on.
  static void PutMapping(const std::string& text) {
    const auto put = Control({{"cmd", "keys"}, {"op", "put"}, {"owner", kAdReservedUser}, {"name", "addb"},
                              {"alg", 12}, {"attrs", 0}, {"data_hex", vq_test::Hex(text)}});
    ASSERT_TRUE(put.value("ok", false)) << put.dump();
  }
  std::string serial_;
  std::string target_;
};

TEST_F(AdIntegrationSim, MappingIsReadAsTheReservedUserAndAMissingFileIsEmpty) {
  // The stale entry shows that a missing file empties the caller's mapping and still counts as a
  // successful read.
  AdMapping mapping = {{"stale", "x", "y"}};
  EXPECT_TRUE(ReadAdMapping(&mapping));
  EXPECT_TRUE(mapping.empty());
  PutMapping("hsmad alice x\n");
  ASSERT_TRUE(ReadAdMapping(&mapping));
  // One line gives two entries, because its final line end adds an empty one.
  ASSERT_EQ(mapping.size(), 2u);
  EXPECT_EQ(mapping[0].account, "alice");
  // A reserved password moved in the settings is the one used.
  WriteSetting(kAdReservedPasswordKey, "/general", "other-pass");
  // Only the setting has moved; the HSM still holds the default password for the reserved user, so
  // the login is refused. That proves the setting is what gets sent.
  EXPECT_FALSE(ReadAdMapping(&mapping));
  EXPECT_FALSE(ProbeAdUser());
  WriteSetting(kAdReservedPasswordKey, "/general", "");
  EXPECT_TRUE(ProbeAdUser());
}

// The rows fix the order of the attempts. A stored login is tried first and decides the result
// alone, even when it is refused. Without one, a directory HSM with a table gets the mapped user
// silently; otherwise the user is asked, and the dialog runs only after a Yes.
TEST_F(AdIntegrationSim, EnsureHsmUserCredentialCases) {
  // The mapping is looked up by the account that runs the test, so its second word has to be this
  // name and cannot be a fixed one.
  const std::string account = LoggedOnAccountName();
  ASSERT_FALSE(account.empty());
  PutMapping(std::string(kAdUser) + " " + account + " x\n");
  AddUser(kAdUser, kAdPassword);
  const std::string local_question =
      "Missing/Wrong secret: To use this option you need a user created in the device and configured in this "
      "machine. You currently don't have one, do you want to set it now?";
  const std::string ad_question =
      "Missing/Wrong secret: You are trying to connect to a HSM that is configured to use Active Directory.\nYour "
      "machine is not in the HSM AD group.\n\nDo you want to connect with a local user?";
  // The last row expects no entry afterwards although one was saved: a login that the HSM refuses
  // is removed from the store.
  const struct {
    const char* name;
    const char* stored_password;  // nullptr: nothing stored
    bool ad;
    const char* table;
    std::vector<bool> answers;
    bool dialog_ok;
    bool result;
    std::string question;  // empty: none asked
    int dialogs_run;
    const char* stored_user_after;  // nullptr: nothing stored afterwards
  } cases[] = {
      {"none, local, No", nullptr, false, "", {false}, true, false, local_question, 0, nullptr},
      {"none, local, Yes, dialog OK", nullptr, false, "", {true}, true, true, local_question, 1, nullptr},
      {"none, local, Yes, dialog cancelled", nullptr, false, "", {true}, false, false, local_question, 1, nullptr},
      {"none, directory user with table", nullptr, true, kTable, {}, true, true, "", 0, kAdUser},
      {"none, directory without table, No", nullptr, true, "", {false}, true, false, ad_question, 0, nullptr},
      {"none, directory without table, Yes", nullptr, true, "", {true}, true, true, ad_question, 1, nullptr},
      {"stored and working", kPassword, false, "", {}, true, true, "", 0, kUser},
      {"stored and working, directory", kPassword, true, "", {}, true, true, "", 0, kUser},
      {"stored but refused", "wrong-pass", false, "", {}, true, false, "", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share one simulator and store. A login left by an earlier row, such as the directory
    // user's, would turn a "none" row into a "stored" one.
    DeleteSecret(target_);
    // Written in every row, also when empty, so that the table of the directory row does not carry
    // over to the next.
    WriteSetting(kAdPasswordTableKey, "/general", c.table);
    if (c.stored_password != nullptr) {
      ASSERT_TRUE(SaveHsmSecret(kUser, c.stored_password, serial_));
    }
    vq_test::ScriptedInteraction ui;
    ui.answers.assign(c.answers.begin(), c.answers.end());
    int dialogs = 0;
    // The callback stands in for the login dialog: it counts its runs and gives the row's answer
    // but stores nothing. That is why the row with dialog OK expects true and still no stored
    // login.
    EXPECT_EQ(EnsureHsmUserCredential(serial_, c.ad, [&] { ++dialogs; return c.dialog_ok; }), c.result);
    EXPECT_EQ(dialogs, c.dialogs_run);
    if (c.question.empty()) {
      EXPECT_TRUE(ui.questions.empty());
    } else {
      ASSERT_EQ(ui.questions.size(), 1u);
      EXPECT_EQ(ui.questions[0].Line(), c.question);
    }
    EXPECT_EQ(SecretExists(target_), c.stored_user_after != nullptr);
    if (c.stored_user_after != nullptr) {
      EXPECT_EQ(GetSecretUser(target_), c.stored_user_after);
    }
  }
}

// An HSM whose serial could not be read (down, or its answer lost): its
// stored login is not missing, so nothing is asked and nothing changes.
TEST_F(AdIntegrationSim, AnUnreadSerialIsSaidAndNoLoginIsAskedFor) {
  // A working login is stored first, so that the last check can show that it survives the call.
  ASSERT_TRUE(SaveHsmSecret(kUser, kPassword, serial_));
  // An empty serial has to stop the call before the directory and local paths part, so both values
  // expect the same single message.
  for (bool ad : {false, true}) {
    vq_test::ScriptedInteraction ui;
    int dialogs = 0;
    EXPECT_FALSE(EnsureHsmUserCredential("", ad, [&] { ++dialogs; return true; }));
    EXPECT_EQ(dialogs, 0);
    EXPECT_TRUE(ui.questions.empty());
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_NE(ui.messages[0].Line().find("could not be read: its stored login cannot be looked up."),
              std::string::npos)
        << ui.messages[0].Line();
    EXPECT_TRUE(SecretExists(target_));
  }
}

TEST_F(AdIntegrationSim, DirectorySwitchStoresTheMappedUserWithItsDerivedPassword) {
  const std::string account = LoggedOnAccountName();
  PutMapping(std::string(kAdUser) + " " + account + " x\n");
  AddUser(kAdUser, kAdPassword);
  {
    // Without a table nothing is tried and nothing stored.
    vq_test::ScriptedInteraction ui;
    EXPECT_FALSE(SetupAdUserCredential(serial_));
    EXPECT_TRUE(ui.messages.empty());
    EXPECT_FALSE(SecretExists(target_));
  }
  WriteSetting(kAdPasswordTableKey, "/general", kTable);
  vq_test::ScriptedInteraction ui;
  ASSERT_TRUE(SetupAdUserCredential(serial_));
  ASSERT_EQ(ui.messages.size(), 1u);
  // The message names the account, while the store and the provider settings checked below hold
  // the HSM user it maps to.
  EXPECT_EQ(ui.messages[0].Line(), "Credentials settings: HSM user \"" + account + "\" set sucessfully.");
  EXPECT_EQ(GetSecretUser(target_), kAdUser);
  EXPECT_EQ(GetSecretPassword(target_).view(), kAdPassword);
  EXPECT_EQ(GetCspUser(), kAdUser);
  // A derived password the HSM refuses stores nothing new.
  DeleteSecret(target_);
  // With this table hsmad gives 8smad, but the user was added with 7$mad, so the HSM refuses the
  // derived login.
  WriteSetting(kAdPasswordTableKey, "/general", "h8");
  EXPECT_FALSE(SetupAdUserCredential(serial_));
  EXPECT_FALSE(SecretExists(target_));
}

// A directory user whose name (and so its derived password) is past the
// HSM's 16 bytes is refused with the limit before its login is sent, and
// nothing is stored: the box says why, not the library's invalid parameter.
TEST_F(AdIntegrationSim, ADirectoryUserPastTheHsmsLimitIsRefusedBeforeItsLogin) {
  const std::string account = LoggedOnAccountName();
  const std::string long_user = "hsm" + std::string(14, 'd');  // 17 bytes
  // The long user is never added to the simulator, so a login sent for it would fail too; the
  // exact message is what shows that the limit stopped it first.
  PutMapping(long_user + " " + account + " x\n");
  WriteSetting(kAdPasswordTableKey, "/general", kTable);
  vq_test::ScriptedInteraction ui;
  EXPECT_FALSE(SetupAdUserCredential(serial_));
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].Line(),
            "Error: The user name is too long: the HSM takes at most 16 bytes (an accented letter takes 2, some "
            "symbols 3 or 4).");
  EXPECT_FALSE(SecretExists(target_));
  EXPECT_EQ(GetCspUser(), "");
}

// With a refused store the login is tried but never announced as set: the
// per-HSM login dialog stays open, the change of user and the directory
// switch answer false, and no success text is shown.
TEST_F(AdIntegrationSim, ARefusedStoreAnnouncesNoLoginAsSet) {
  const std::string account = LoggedOnAccountName();
  PutMapping(std::string(kAdUser) + " " + account + " x\n");
  AddUser(kAdUser, kAdPassword);
  WriteSetting(kAdPasswordTableKey, "/general", kTable);
  // An unrelated secret is saved while the modes are still good, so that the store file and its
  // folder exist for chmod to change.
  ASSERT_TRUE(SaveSecret("other", "other-pw", "velkor_other"));
  const std::string store = vq::platform::CredentialStorePath();
  const std::string folder = store.substr(0, store.rfind('/'));
  // Each round loosens one of the two modes and leaves the other strict, so either one alone has
  // to make the store refuse.
  for (const bool folder_open : {true, false}) {
    SCOPED_TRACE(folder_open ? "folder 0755" : "file 0644");
    ASSERT_EQ(::chmod(folder_open ? folder.c_str() : store.c_str(), folder_open ? 0755 : 0644), 0);
    vq_test::ScriptedInteraction ui;
    BeginStoreAttempt();
    // The login itself is good, as the user exists with this password; only the store can make the
    // three calls fail.
    EXPECT_EQ(SubmitSecretConfig(kAdUser, kAdPassword, serial_), DialogOutcome::kStayOpen);
    BeginStoreAttempt();
    EXPECT_FALSE(ChangeToUser(kAdUser, kAdPassword, serial_));
    BeginStoreAttempt();
    EXPECT_FALSE(SetupAdUserCredential(serial_));
    for (const auto& shown : ui.messages) {
      EXPECT_EQ(shown.Line().find("set sucessfully"), std::string::npos) << shown.Line();
      EXPECT_EQ(shown.Line().find("Changed user to"), std::string::npos) << shown.Line();
    }
    // The modes go back before the lookup. While the store is refused, a missing entry could just
    // mean that it was not read; now it means that nothing was written. The next round also needs
    // both modes strict again.
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(store.c_str(), 0600), 0);
    EXPECT_FALSE(SecretExists(target_));
  }
}

}  // namespace
}  // namespace velkorcon
