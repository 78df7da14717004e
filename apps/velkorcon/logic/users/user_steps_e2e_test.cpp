// SPDX-License-Identifier: Apache-2.0
// The user dialogs' operations against the simulated HSM, every request they
// send made to fail in turn (counted in a measuring run): the HSM answers an
// error, drops the connection before the request, or loses the reply after
// it acted. Each row checks the words shown and the HSM's users, trusts and
// the stored logins: as they were, or whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "console_sim_test.h"
#include "hsm/console_helpers.h"
#include "hsm/hsm_session.h"
#include "scripted_interaction.h"
#include "stores/saved_credentials.h"
#include "users/ad_integration.h"
#include "users/user_pages.h"

namespace velkorcon {
namespace {

using nlohmann::json;

using vq_test::Way;
using vq_test::WayName;

class UserStepsSim : public vq_test::ConsoleSimTest {
 protected:
  void SetUp() override {
    ConsoleSimTest::SetUp();
    StoreLogin();
    serial_ = GetLastHsmSerial();
    ASSERT_FALSE(serial_.empty());
    ASSERT_TRUE(SaveHsmSecret(kUser, kPassword, serial_));
  }

  // The codes of the requests `run` sends, in order.
  static std::vector<int> Measure(const std::function<void()>& run) {
    Control({{"cmd", "clear"}});
    {
      vq_test::ScriptedInteraction ui;
      run();
    }
    std::vector<int> codes;
    const json records = json::parse(sim().Records());
    for (const auto& r : records["records"])
      for (const auto& q : r["requests"]) codes.push_back(q["code"].get<int>());
    return codes;
  }

  // Request k (from 0) fails the given way; the ones before pass.
  static void FailRequest(size_t k, Way way) {
    Control({{"cmd", "clear"}});
    Control({{"cmd", "script"}, {"actions", vq_test::FailAtRequest(k, way)}});
  }

  // The probe (1) and the address report after a login (544) are best
  // effort: an error answer to them is passed over by the library, so it
  // is no failing step; a dropped connection or a lost reply there is.
  static bool Skipped(int code, Way way) { return way == Way::kError && (code == 1 || code == 544); }

  static bool LogsIn(const std::string& user, const std::string& password) {
    ScopedHsmSession session;
    return OpenHsmSession(sim().addr(), user, password, session.out(), true, false) == D_SUCCESS;
  }

  static uint32_t Acl(const std::string& user) {
    const json state = Control({{"cmd", "user_admin"}, {"op", "state"}});
    for (const auto& [name, entry] : state["users"].items())
      if (name == user) return entry.value("acl", 0u);
    return 0;
  }

  static std::string Words(const vq_test::ScriptedInteraction& ui) {
    std::string all;
    for (const auto& m : ui.messages) all += m.Line() + "\n";
    return all;
  }

  std::string serial_;
};

// AddUser's OK: the HSM's serial read (anonymous session), the session with
// the per-HSM login, the user created.
TEST_F(UserStepsSim, AddUserEachRequestFailsInTurn) {
  auto run = [] { return SubmitNewUser("newbie", "Newbie-Pass-01", "Newbie-Pass-01"); };
  const std::vector<int> codes = Measure(run);
  ASSERT_TRUE(LogsIn("newbie", "Newbie-Pass-01")) << "the measuring run creates the user";
  ASSERT_GE(codes.size(), 2u);
  for (size_t k = 0; k < codes.size(); ++k) {
    // Only the creation itself, answered or not, makes the user.
    const bool creation = k + 1 == codes.size();
    for (const Way way : {Way::kError, Way::kDropped, Way::kActed, Way::kLate}) {
      if (Skipped(codes[k], way) || (way == Way::kLate && !creation)) continue;
      SCOPED_TRACE("request " + std::to_string(k) + " (code " + std::to_string(codes[k]) + ") / " + WayName(way));
      Control({{"cmd", "user_admin"}, {"op", "reset"}});
      ASSERT_TRUE(Control({{"cmd", "auth"}, {"op", "reset"}}).value("ok", false));
      AddUser(kUser, kPassword);
      FailRequest(k, way);
      vq_test::ScriptedInteraction ui;
      DialogOutcome outcome = DialogOutcome::kStayOpen;
      if (way == Way::kLate) {
        const vq_test::LateReplies late;
        ASSERT_TRUE(late.started());
        outcome = run();
      } else {
        outcome = run();
      }
      // The HSM's late work is done before its users are looked at.
      if (way == Way::kLate) FinishLateWork();
      Control({{"cmd", "clear"}});
      const std::string words = Words(ui);
      const bool created = LogsIn("newbie", "Newbie-Pass-01");
      // Made, it is whole.
      const bool late = way == Way::kLate;
      EXPECT_EQ(created, creation && (way == Way::kActed || late)) << words;
      // A user made without its answer is found by a login and said made,
      // with the lost answer; a late one was not there yet when looked
      // for, and is said to be maybe made; anything else is a failure.
      EXPECT_EQ(outcome == DialogOutcome::kAccepted, created && !late) << words;
      EXPECT_EQ(words.find("New user newbie created"), std::string::npos) << words;
      EXPECT_FALSE(words.empty()) << "the failure is said";
      // Without the HSM's serial (its information, request 57) no stored
      // login is chosen: the words name the user, the HSM and why.
      if (codes[k] == 57) {
        EXPECT_NE(words.find("The user newbie was not created on the HSM " + sim().addr() +
                             ": the HSM's serial number, which chooses the stored login, could not be read: "),
                  std::string::npos)
            << words;
        EXPECT_NE(words.find(" (error "), std::string::npos) << words;
        EXPECT_NE(words.find("Nothing was changed on the HSM."), std::string::npos) << words;
      }
      // The stored login that opened the session is kept.
      EXPECT_EQ(GetSecretPassword(kHsmUserTarget + serial_).view(), kPassword);
      if (codes[k] == 57) continue;
      // One box, naming the new user and the HSM, with the cause in words
      // and its code, never the code alone.
      EXPECT_EQ(ui.messages.size(), 1u) << words;
      EXPECT_NE(words.find("newbie"), std::string::npos) << words;
      EXPECT_NE(words.find(sim().addr()), std::string::npos) << words;
      EXPECT_NE(words.find(" (error "), std::string::npos) << words;
      EXPECT_EQ(words.find("Error Code:"), std::string::npos) << words;
      // The HSM answered every check here in time: a "may have" only
      // when it was still at work.
      EXPECT_EQ(words.find("The user may have been created on that HSM") != std::string::npos, late) << words;
      EXPECT_EQ(words.find("may have") != std::string::npos, late) << words;
      EXPECT_EQ(words.find("the user was created on that HSM. Nothing else was done.") != std::string::npos,
                created && !late)
          << words;
      EXPECT_EQ(words.find("Nothing was changed on the HSM.") != std::string::npos, !created) << words;
      if (creation && way == Way::kError) {
        EXPECT_NE(words.find("refused to create the user newbie"), std::string::npos) << words;
      }
      // A failed login (its request, 17) names the login's user.
      if (codes[k] == 17) {
        EXPECT_NE(words.find("the login as " + std::string(kUser)), std::string::npos) << words;
      }
    }
  }
}

// SharePartition's add: per name the session, the name's mask read, the
// mask written. A failing name stops the run; the names before it stay
// moved, and the list and the one box show what the HSM holds. A refused
// read writes nothing; a lost write is read again.
TEST_F(UserStepsSim, SharingEachRequestFailsInTurn) {
  const std::vector<std::string> names = {"ann", "bob"};
  constexpr uint32_t kStartAcl = 0x7F0;
  auto reset = [&] {
    Control({{"cmd", "user_admin"}, {"op", "reset"}});
    for (const std::string& name : names) {
      ASSERT_TRUE(Control({{"cmd", "auth"}, {"op", "add_user"}, {"name", name}, {"password", "Pass-0001-x"},
                           {"acl", kStartAcl}})
                      .value("ok", false));
    }
  };
  std::vector<std::string> from, to;
  auto run = [&] {
    from = names;
    to.clear();
    return ShareSelected(names, true, false, &from, &to);
  };
  reset();
  const std::vector<int> codes = Measure([&] { run(); });
  ASSERT_EQ(to, names) << "the measuring run shares both";
  const uint32_t granted = Acl("ann");
  ASSERT_NE(granted, kStartAcl);
  for (size_t k = 0; k < codes.size(); ++k) {
    for (const Way way : {Way::kError, Way::kDropped, Way::kActed, Way::kLate}) {
      // Late: each mask write (23), the HSM writing it after the client
      // gave up and read the mask again.
      if (Skipped(codes[k], way) || (way == Way::kLate && codes[k] != 23)) continue;
      SCOPED_TRACE("request " + std::to_string(k) + " (code " + std::to_string(codes[k]) + ") / " + WayName(way));
      reset();
      FailRequest(k, way);
      vq_test::ScriptedInteraction ui;
      int rv = D_SUCCESS;
      if (way == Way::kLate) {
        const vq_test::LateReplies late;
        ASSERT_TRUE(late.started());
        rv = run();
      } else {
        rv = run();
      }
      if (way == Way::kLate) FinishLateWork();
      Control({{"cmd", "clear"}});
      const std::string words = Words(ui);
      // A write the HSM made whose answer was lost is found made: the run
      // goes on, and ends whole with nothing to say.
      if (way != Way::kLate && Acl(names[0]) == granted && Acl(names[1]) == granted) {
        EXPECT_TRUE(way == Way::kActed && codes[k] == 23) << words;
        EXPECT_EQ(rv, D_SUCCESS);
        EXPECT_TRUE(words.empty()) << words;
        EXPECT_EQ(to, names);
        continue;
      }
      EXPECT_NE(rv, D_SUCCESS);
      EXPECT_EQ(ui.messages.size(), 1u) << words;
      EXPECT_NE(words.find(sim().addr()), std::string::npos) << words;
      EXPECT_EQ(words.find("Error Code:"), std::string::npos) << words;
      bool failed_seen = false;
      for (const std::string& name : names) {
        const uint32_t acl = Acl(name);
        const bool listed = std::find(to.begin(), to.end(), name) != to.end();
        EXPECT_TRUE(acl == kStartAcl || acl == granted) << name << ": " << acl << " is neither before nor after";
        // The list shows the HSM, a write whose answer was lost included:
        // the mask read again tells (a late write aside: the HSM made it
        // after that read).
        const bool late_here = way == Way::kLate && !failed_seen && !listed;
        EXPECT_EQ(listed, acl == granted && !late_here) << name;
        // The box says, for every name, what the HSM holds now.
        const std::string done = "\n" + name + ": given read access.";
        const std::string maybe = "\n" + name + ": may have been given read access; the HSM's answer was lost: ";
        const std::string not_done = "\n" + name + ": not changed: ";
        const std::string not_tried = "\n" + name + ": not changed (not tried after the failure).";
        if (listed) {
          EXPECT_NE(words.find(done), std::string::npos) << name << "\n" << words;
        } else if (failed_seen) {
          EXPECT_NE(words.find(not_tried), std::string::npos) << name << "\n" << words;
          EXPECT_EQ(acl, kStartAcl) << name;
        } else if (way == Way::kLate) {
          // The mask read right after the time-out still showed it as it
          // was; the HSM wrote it later: the box says it may have been
          // given, never that it was not changed, and the list does not
          // show it.
          failed_seen = true;
          EXPECT_EQ(acl, granted) << name;
          EXPECT_EQ(words.find(not_done), std::string::npos) << words;
          const size_t at = words.find(maybe);
          ASSERT_NE(at, std::string::npos) << name << "\n" << words;
          EXPECT_NE(words.find("(error -21)", at), std::string::npos) << words;
        } else {
          failed_seen = true;
          // The HSM answered the read after a lost write: never a "may
          // have"; the name is as it was, and the box says why with the code.
          EXPECT_EQ(words.find(maybe), std::string::npos) << words;
          const size_t at = words.find(not_done);
          ASSERT_NE(at, std::string::npos) << name << "\n" << words;
          EXPECT_NE(words.find(" (error ", at), std::string::npos) << words;
          EXPECT_EQ(acl, kStartAcl) << name;
        }
      }
      EXPECT_TRUE(failed_seen) << words;
    }
  }
}

// The change of user's list: the session with the console's login, the
// users listed. Each failure is said naming the HSM, with the cause in
// words and its code, and offers no list.
TEST_F(UserStepsSim, ChangeOfUserListEachRequestFailsInTurn) {
  std::vector<std::string> users;
  auto run = [&] {
    users.clear();
    return ListUsersForChange(false, false, &users);
  };
  const std::vector<int> codes = Measure([&] { run(); });
  ASSERT_NE(std::find(users.begin(), users.end(), std::string(kUser)), users.end()) << "the measuring run lists";
  for (size_t k = 0; k < codes.size(); ++k) {
    for (const Way way : {Way::kError, Way::kDropped, Way::kActed}) {
      if (Skipped(codes[k], way)) continue;
      SCOPED_TRACE("request " + std::to_string(k) + " (code " + std::to_string(codes[k]) + ") / " + WayName(way));
      FailRequest(k, way);
      vq_test::ScriptedInteraction ui;
      const int rv = run();
      Control({{"cmd", "clear"}});
      const std::string words = Words(ui);
      EXPECT_NE(rv, D_SUCCESS);
      EXPECT_TRUE(users.empty()) << words;
      ASSERT_EQ(ui.messages.size(), 1u) << words;
      EXPECT_EQ(words.rfind("Change User: The users of the HSM " + sim().addr() + " could not be listed: ", 0), 0u)
          << words;
      EXPECT_NE(words.find(" (error "), std::string::npos) << words;
    }
  }
}

// The per-HSM login's check: only the HSM's refusal deletes it; an HSM that
// could not be reached keeps it, and says so.
TEST_F(UserStepsSim, CredentialCheckKeepsTheLoginWhenTheHsmIsNotReached) {
  const std::string target = kHsmUserTarget + serial_;
  struct Row {
    const char* name;
    std::function<void()> spoil;
    const char* stored_password;
    bool result;
    bool kept;
  } rows[] = {
      {"none", [] {}, kPassword, true, true},
      {"connection dropped at the login", [] { Control({{"cmd", "connect_fault"}, {"actions", {{{"kind", "close"}}}}}); },
       kPassword, false, true},
      {"HSM gone", [] { Control({{"cmd", "listen"}, {"enabled", false}}); }, kPassword, false, true},
      {"login refused", [] {}, "Wrong-Pass-01", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(SaveHsmSecret(kUser, row.stored_password, serial_));
    Control({{"cmd", "clear"}});
    row.spoil();
    vq_test::ScriptedInteraction ui;
    EXPECT_EQ(EnsureHsmUserCredential(serial_, false, [] { return false; }), row.result);
    Control({{"cmd", "listen"}, {"enabled", true}});
    EXPECT_EQ(SecretExists(target), row.kept);
    if (row.kept) {
      EXPECT_EQ(GetSecretPassword(target).view(), row.stored_password);
    }
    if (!row.result && row.kept) {
      EXPECT_FALSE(Words(ui).empty()) << "why the login failed is said";
    }
  }
}

}  // namespace
}  // namespace velkorcon
