// SPDX-License-Identifier: Apache-2.0
// A password change from the current-user page and from the first-boot
// wizard acts on the HSM the page shows, with that HSM's own stored login,
// while the console's own login names another HSM; each step fails in turn
// (the HSM refuses the session, refuses the change, the connection drops
// before the change, the reply is lost after the HSM acted, the reply comes
// after the time-out and the HSM acts after the console's check, another
// console stores another password meanwhile, or the store's write fails
// after the HSM took the new password) and the words, the HSMs' passwords
// and the stored logins say what happened.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "console_sim_test.h"
#include "stores/credential_store.h"
#include "device/first_boot.h"
#include "file_size_limit.h"
#include "hsm/hsm_session.h"
#include "hsm/hsm_users.h"
#include "scripted_interaction.h"
#include "stores/csp_config.h"
#include "stores/saved_credentials.h"
#include "users/user_pages.h"

namespace velkorcon {
namespace {

constexpr const char* kSerial = "SN-SETUP";
constexpr const char* kNewPassword = "New-Pass-0042";
constexpr int kPasswordRequest = 18;
constexpr int kLoginRequest = 17;
constexpr int kPolicyRequest = 513;

using vq_test::FileSizeLimit;

class PasswordChangeSteps : public vq_test::ConsoleSimTest {
 protected:
  static void SetUpTestSuite() {
    // A reply held past this is a time-out, as a slow HSM's would be.
    ::setenv("HSM_RECV_TIMEOUT", "2000", 1);
    ConsoleSimTest::SetUpTestSuite();
    other_ = std::make_unique<vq_test::HsmSim>(
        vq_test::HsmSimOptions{.port = 4433, .extra_args = {"--log-level", "WARNING"}});
    ASSERT_TRUE(other_->Start()) << other_->error();
  }
  static void TearDownTestSuite() {
    other_.reset();
    ConsoleSimTest::TearDownTestSuite();
    ::unsetenv("HSM_RECV_TIMEOUT");
  }

  void SetUp() override {
    ConsoleSimTest::SetUp();
    ASSERT_TRUE(OtherControl({{"cmd", "auth"}, {"op", "reset"}}).value("ok", false));
    ASSERT_TRUE(
        OtherControl({{"cmd", "auth"}, {"op", "add_user"}, {"name", kUser}, {"password", kPassword}}).value("ok", false));
    // The console's own login names the other HSM, with a user of the same
    // name and password as the device's own.
    ASSERT_TRUE(SaveSecret(std::string(kUser) + "@" + other_->addr(), kPassword, kHsmUserTarget));
  }

  static nlohmann::json OtherControl(const nlohmann::json& command) {
    return nlohmann::json::parse(other_->Control(command.dump()));
  }

  static bool LogsIn(const std::string& address, const std::string& user, const std::string& password) {
    ScopedHsmSession session;
    return OpenHsmSession(address, user, password, session.out(), true, false) == D_SUCCESS;
  }

  static std::string Password(const std::string& target) { return std::string(GetSecretPassword(target).view()); }

  static int OtherConnections() { return OtherControl({{"cmd", "records"}}).value("connections", -1); }

  inline static std::unique_ptr<vq_test::HsmSim> other_;
};

// One operation of the table: the page's user and how it is started.
struct Operation {
  const char* name;
  const char* user;
  const char* password;
  std::function<void()> run;
  std::string success;
};

std::vector<Operation> Operations(const std::string& address) {
  return {
      {"current-user page", "page-user", "Page-Pass-001",
       [address] { SubmitPasswordChange(kNewPassword, kNewPassword, kSerial, address); },
       "Password change: Password from user page-user changed on the HSM " + address + "."},
      {"first-boot wizard", "master", "58206914",
       [address] { ChangeMasterPassword(address, kSerial, kNewPassword, kNewPassword); },
       "Message: Changed master user password successfully on the HSM " + address + " (serial " + kSerial + ")"},
  };
}

enum class Step {
  kNone,
  kSessionRefused,
  kChangeRefused,
  kDroppedBeforeChange,
  kReplyLost,
  kReplyLostNoLogin,
  kStoreWriteFails,
  kReplyLate,         // the reply comes after the time-out; the HSM acts after the console's check
  kChangedMeanwhile,  // another console stores another password while the change is on its way
};

TEST_F(PasswordChangeSteps, EachStepFailsInTurnAndOnlyThePagesHsmChanges) {
  for (const Step step : {Step::kNone, Step::kSessionRefused, Step::kChangeRefused, Step::kDroppedBeforeChange,
                          Step::kReplyLost, Step::kReplyLostNoLogin, Step::kStoreWriteFails, Step::kReplyLate,
                          Step::kChangedMeanwhile}) {
    for (const Operation& op : Operations(sim().addr())) {
      SCOPED_TRACE(std::string(op.name) + " / step " + std::to_string(static_cast<int>(step)));
      AddUser(op.user, op.password);
      ASSERT_TRUE(SaveHsmSecret(op.user, op.password, kSerial));
      // The console's own login again: SaveHsmSecret pointed the provider at it.
      ASSERT_TRUE(SaveSecret(std::string(kUser) + "@" + other_->addr(), kPassword, kHsmUserTarget));
      const std::string per_hsm = std::string(kHsmUserTarget) + kSerial;
      const std::string console_before = Password(kHsmUserTarget);
      Control({{"cmd", "clear"}});
      if (step == Step::kSessionRefused)
        Control({{"cmd", "connect_fault"}, {"actions", {{{"kind", "close"}}}}});
      if (step == Step::kChangeRefused)
        Control({{"cmd", "script"}, {"actions", {{{"kind", "error"}, {"code", 5004}, {"for_code", kPasswordRequest}}}}});
      if (step == Step::kDroppedBeforeChange)
        Control({{"cmd", "script"}, {"actions", {{{"kind", "close"}, {"for_code", kPasswordRequest}}}}});
      if (step == Step::kReplyLost)
        Control({{"cmd", "script"}, {"actions", {{{"kind", "acted"}, {"for_code", kPasswordRequest}}}}});
      if (step == Step::kReplyLostNoLogin) {
        // The HSM acts, the reply is lost, and no login afterwards can tell:
        // the refusals are queued once the change is held, so that they meet
        // the logins that follow it, not the one before it.
        Control({{"cmd", "script"},
                 {"actions", {{{"kind", "acted"}, {"for_code", kPasswordRequest}, {"hold", "change"}}}}});
      }
      if (step == Step::kReplyLate || step == Step::kChangedMeanwhile)
        Control({{"cmd", "script"}, {"actions", {{{"kind", "pass"}, {"for_code", kPasswordRequest}, {"hold", "change"}}}}});
      constexpr const char* kOtherConsolesPassword = "Pass-BBBB-22";
      vq_test::ScriptedInteraction ui;
      if (step == Step::kReplyLate) {
        // The console gives up, checks, and shows its box while the HSM
        // still holds the change; the HSM carries it out afterwards.
        op.run();
        Control({{"cmd", "release"}, {"name", "change"}});
        for (int i = 0; i < 200 && !LogsIn(sim().addr(), op.user, kNewPassword); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
      } else if (step == Step::kChangedMeanwhile) {
        std::thread page(op.run);
        const bool held = Control({{"cmd", "held"}, {"name", "change"}, {"timeout_ms", 10000}}).value("held", false);
        EXPECT_TRUE(SaveSecret(op.user, kOtherConsolesPassword, per_hsm));
        Control({{"cmd", "release"}, {"name", "change"}});
        page.join();
        ASSERT_TRUE(held);
      } else if (step == Step::kStoreWriteFails) {
        FileSizeLimit limit(16);
        op.run();
      } else if (step == Step::kReplyLostNoLogin) {
        std::thread page(op.run);
        const bool held = Control({{"cmd", "held"}, {"name", "change"}, {"timeout_ms", 10000}}).value("held", false);
        const nlohmann::json refused = {{"kind", "error"}, {"code", 5001}, {"for_code", kLoginRequest}};
        Control({{"cmd", "script"}, {"actions", {refused, refused}}});
        Control({{"cmd", "release"}, {"name", "change"}});
        page.join();
        ASSERT_TRUE(held);
      } else {
        op.run();
      }
      const bool changed = step == Step::kNone || step == Step::kStoreWriteFails || step == Step::kReplyLost ||
                           step == Step::kReplyLostNoLogin || step == Step::kReplyLate ||
                           step == Step::kChangedMeanwhile;
      // A change the HSM confirmed by a login after its reply was lost is a
      // change like any other.
      const bool followed = step == Step::kNone || step == Step::kReplyLost;
      // The device being set up, and only it.
      EXPECT_EQ(LogsIn(sim().addr(), op.user, kNewPassword), changed);
      EXPECT_EQ(LogsIn(sim().addr(), op.user, op.password), !changed);
      EXPECT_TRUE(LogsIn(other_->addr(), kUser, kPassword)) << "the other HSM's user keeps its password";
      EXPECT_EQ(Password(kHsmUserTarget), console_before) << "the console's login of the other HSM is not touched";
      // The per-HSM login follows only a change the HSM accepted and the
      // store kept.
      EXPECT_EQ(Password(per_hsm), step == Step::kChangedMeanwhile ? kOtherConsolesPassword
                                   : followed                       ? kNewPassword
                                                                    : op.password);
      std::vector<std::string> shown;
      for (const auto& m : ui.messages) shown.push_back(m.Line());
      const std::string all = ::testing::PrintToString(shown);
      const bool success_said = all.find(op.success) != std::string::npos;
      EXPECT_EQ(success_said, followed) << all;
      if (step == Step::kReplyLostNoLogin) {
        EXPECT_NE(all.find("The reply of the HSM " + sim().addr() + " to the password change of user " + op.user +
                           " was lost"),
                  std::string::npos)
            << all;
        EXPECT_NE(all.find("may have been changed"), std::string::npos) << all;
        EXPECT_EQ(shown.size(), 1u) << "one box, with its cause inside: " << all;
      }
      if (step == Step::kReplyLate) {
        // One box: the change may have been made (a check right after a
        // time-out proves nothing), which stored logins keep the old
        // password, and how to set them.
        ASSERT_EQ(shown.size(), 1u) << all;
        EXPECT_NE(all.find("The reply of the HSM " + sim().addr() + " to the password change of user " + op.user +
                           " was lost"),
                  std::string::npos)
            << all;
        EXPECT_NE(all.find("may have been changed"), std::string::npos) << all;
        EXPECT_NE(all.find("keep the old password: " + per_hsm), std::string::npos) << all;
        EXPECT_NE(all.find("Change HSM user"), std::string::npos) << all;
      }
      if (step == Step::kChangedMeanwhile) {
        ASSERT_EQ(shown.size(), 1u) << all;
        EXPECT_NE(all.find("was changed on the HSM " + sim().addr()), std::string::npos) << all;
        EXPECT_NE(all.find("were not updated: " + per_hsm), std::string::npos) << all;
      }
      if (step == Step::kStoreWriteFails) {
        // What now exists: the HSM has the new password, the stored login the old one.
        EXPECT_NE(all.find("was changed on the HSM " + sim().addr()), std::string::npos) << all;
        EXPECT_NE(all.find(per_hsm), std::string::npos) << all;
      }
      // Put the user back for the next row.
      AddUser(op.user, op.password);
    }
  }
}

// A stored login the change cannot read, because the store is a FIFO or of
// another owner, is not "no stored login": the one box says the store could
// not be read, why, and that nothing was sent; the store says nothing apart.
TEST_F(PasswordChangeSteps, AStoreThatCannotBeReadIsTheChangesOneBox) {
  const std::string store = vq::platform::CredentialStorePath();
  const struct passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  const std::string mine = std::string(me->pw_name) + " (uid " + std::to_string(::geteuid()) + ")";
  const struct {
    const char* name;
    std::function<void()> spoil;
    std::string cause;
  } rows[] = {
      {"FIFO",
       [&] {
         ASSERT_EQ(::unlink(store.c_str()), 0);
         ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0);
       },
       "Credential store " + store + " is not a plain file."},
      {"another owner", [&] { ASSERT_EQ(::chown(store.c_str(), 54321, static_cast<gid_t>(-1)), 0); },
       "Credential store " + store + " is owned by uid 54321 with mode 0600; it must be owned by " + mine +
           " with mode 0600; refusing to use it."},
  };
  const std::string captions[] = {"Password change: ", "Error: "};
  for (const auto& row : rows) {
    const std::vector<Operation> operations = Operations(sim().addr());
    for (size_t i = 0; i < operations.size(); ++i) {
      const Operation& op = operations[i];
      SCOPED_TRACE(std::string(row.name) + " / " + op.name);
      AddUser(op.user, op.password);
      ASSERT_TRUE(SaveHsmSecret(op.user, op.password, kSerial));
      const std::string saved = vq_test::ReadWholeFile(store);
      row.spoil();
      Control({{"cmd", "clear"}});
      OtherControl({{"cmd", "clear"}});
      messages_.clear();
      BeginStoreAttempt();
      {
        vq_test::ScriptedInteraction ui;
        op.run();
        std::vector<std::string> shown;
        for (const auto& m : ui.messages) shown.push_back(m.Line());
        EXPECT_EQ(shown, std::vector<std::string>{captions[i] + "The credential store could not be read.\n" +
                                                  row.cause + "\nThe login for the HSM " + sim().addr() +
                                                  " (serial SN-SETUP) could not be read from it: nothing was sent "
                                                  "to the HSM, and the password was not changed."});
      }
      EXPECT_TRUE(messages_.empty()) << messages_.front();
      EXPECT_EQ(Seen(kLoginRequest), 0u);
      EXPECT_EQ(Seen(kPasswordRequest), 0u);
      EXPECT_EQ(OtherConnections(), 0);
      ::unlink(store.c_str());
      vq_test::WriteWholeFile(store, saved);
      ASSERT_EQ(::chmod(store.c_str(), 0600), 0);
      EXPECT_TRUE(LogsIn(sim().addr(), op.user, op.password)) << "the HSM's password as it was";
      EXPECT_EQ(Password(std::string(kHsmUserTarget) + kSerial), op.password) << "the stored login as it was";
    }
  }
}

// The wizard changes "master" only: a stored login of another user for the
// device is refused before anything is sent, and the words say whose login
// the device has.
// A new password of up to 16 bytes, whatever characters make them, goes to
// the HSM (one of ASCII is changed there and logs in); one of 17 is refused
// with the limit before anything is sent. Row: the password, what happens.
TEST_F(PasswordChangeSteps, SixteenBytesAreSentAndSeventeenRefusedUnsent) {
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", smile = "\xF0\x9F\x98\x80";
  auto times = [](const std::string& part, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += part;
    return out;
  };
  enum class Outcome { kChanged, kSent, kRefused };
  const struct Row {
    const char* name;
    std::string password;
    Outcome outcome;
  } rows[] = {
      {"16 ASCII", "Abcdefgh-1234567", Outcome::kChanged},
      {"17 ASCII", "Abcdefgh-12345678", Outcome::kRefused},
      {"8 two-byte letters", times(e_acute, 8), Outcome::kSent},
      {"8 two-byte letters and one byte", times(e_acute, 8) + "a", Outcome::kRefused},
      {"4 three-byte symbols and 4 bytes", times(euro, 4) + "abcd", Outcome::kSent},
      {"4 three-byte symbols and 5 bytes", times(euro, 4) + "abcde", Outcome::kRefused},
      {"2 four-byte symbols and 8 bytes", times(smile, 2) + "abcdefgh", Outcome::kSent},
      {"3 four-byte symbols and 5 bytes", times(smile, 3) + "abcde", Outcome::kRefused},
  };
  const std::string limit = "The password is too long: the HSM takes at most 16 bytes (an accented letter takes 2, "
                            "some symbols 3 or 4).";
  struct Place {
    const char* name;
    const char* user;
    const char* password;
    std::function<void(const std::string&)> run;
    std::string caption;  // of the success and of the limit's refusal
    std::string refusal_caption;
  };
  const Place places[] = {
      {"current-user page", "page-user", "Page-Pass-001",
       [this](const std::string& p) { SubmitPasswordChange(p, p, kSerial, sim().addr()); }, "Password change: ",
       "Password change: "},
      {"first-boot wizard", "master", "58206914",
       [this](const std::string& p) { ChangeMasterPassword(sim().addr(), kSerial, p, p); }, "Message: ", "Error: "},
  };
  for (const Row& row : rows) {
    for (const Place& place : places) {
      SCOPED_TRACE(std::string(row.name) + " / " + place.name);
      AddUser(place.user, place.password);
      ASSERT_TRUE(SaveHsmSecret(place.user, place.password, kSerial));
      Control({{"cmd", "clear"}});
      vq_test::ScriptedInteraction ui;
      place.run(row.password);
      ASSERT_EQ(ui.messages.size(), 1u);
      const std::string said = ui.messages[0].Line();
      if (row.outcome == Outcome::kRefused) {
        EXPECT_EQ(said, place.refusal_caption + limit);
        EXPECT_EQ(Seen(kPasswordRequest), 0u);
        EXPECT_TRUE(LogsIn(sim().addr(), place.user, place.password));
        continue;
      }
      EXPECT_EQ(Seen(kPasswordRequest), 1u);
      EXPECT_EQ(said.find(limit), std::string::npos) << said;
      if (row.outcome == Outcome::kChanged) {
        EXPECT_EQ(said.rfind(place.caption, 0), 0u) << said;
        EXPECT_TRUE(LogsIn(sim().addr(), place.user, row.password));
      }
    }
  }
}

TEST_F(PasswordChangeSteps, TheWizardRefusesALoginOfAnotherUser) {
  AddUser("someone", "Some-Pass-001");
  ASSERT_TRUE(SaveHsmSecret("someone", "Some-Pass-001", kSerial));
  Control({{"cmd", "clear"}});
  vq_test::ScriptedInteraction ui;
  ChangeMasterPassword(sim().addr(), kSerial, kNewPassword, kNewPassword);
  EXPECT_EQ(Seen(kPasswordRequest), 0u);
  EXPECT_TRUE(LogsIn(sim().addr(), "someone", "Some-Pass-001"));
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].Line(), "Error: The stored login for the HSM " + sim().addr() +
                                       " (serial SN-SETUP) is of user someone, not master: nothing was changed.");
}

// The password policy that the dialog holds a new password to is the one of
// the HSM the page acts on, read with that HSM's login; without a stored
// login for it, no HSM is asked and the words name the HSM that has none.
TEST_F(PasswordChangeSteps, ThePolicyAndTheChangeGoToThePagesHsmOnly) {
  ASSERT_TRUE(Control({{"cmd", "admin"}, {"op", "set_policy"}, {"policy", {3, 90, 5, 11, 1, 1, 1}}}).value("ok", false));
  ASSERT_TRUE(OtherControl({{"cmd", "admin"}, {"op", "set_policy"}, {"policy", {3, 90, 5, 20, 1, 1, 1}}}).value("ok", false));
  AddUser("page-user", "Page-Pass-001");
  const struct {
    const char* name;
    bool stored;
    int min_length;
    size_t policy_reads;
  } cases[] = {{"per-HSM login stored", true, 11, 1}, {"no per-HSM login", false, kDefaultMinPasswordLength, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteSecret(std::string(kHsmUserTarget) + kSerial);
    if (c.stored) {
      ASSERT_TRUE(SaveHsmSecret("page-user", "Page-Pass-001", kSerial));
    }
    ASSERT_TRUE(SaveSecret(std::string(kUser) + "@" + other_->addr(), kPassword, kHsmUserTarget));
    Control({{"cmd", "clear"}});
    OtherControl({{"cmd", "clear"}});
    EXPECT_EQ(MinimumPasswordLength(sim().addr(), kSerial), c.min_length);
    EXPECT_EQ(Seen(kPolicyRequest), c.policy_reads);
    EXPECT_EQ(OtherConnections(), 0) << "the console's own login's HSM is never asked";
    if (c.stored) continue;
    vq_test::ScriptedInteraction ui;
    EXPECT_EQ(SubmitPasswordChange(kNewPassword, kNewPassword, kSerial, sim().addr()), DialogOutcome::kCancelled);
    EXPECT_EQ(OtherConnections(), 0);
    EXPECT_EQ(Seen(kLoginRequest), 0u);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].Line(), "Password change: There is no stored login for the HSM " +
                                         sim().addr() +
                                         " (serial SN-SETUP): nothing was changed. Set the HSM user's credentials "
                                         "for that HSM first.");
    EXPECT_TRUE(LogsIn(sim().addr(), "page-user", "Page-Pass-001"));
  }
  Control({{"cmd", "admin"}, {"op", "reset"}});
  OtherControl({{"cmd", "admin"}, {"op", "reset"}});
}

}  // namespace
}  // namespace velkorcon
