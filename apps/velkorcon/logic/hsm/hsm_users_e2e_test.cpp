// SPDX-License-Identifier: Apache-2.0
// The user wrappers against the simulator's user table.
#include "hsm/hsm_users.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "console_sim_test.h"
#include "hsm/hsm_session.h"
#include "hsm/hsm_work.h"
#include "stores/saved_credentials.h"

namespace velkorcon {
namespace {

// Runs the user calls against a simulated HSM and checks both the returned code and what the
// simulator's own user table holds afterwards. Tests whose calls open a session from the stored
// login run StoreLogin first, while CreateHsmUser is handed its address and login directly.
// AddUser and Control put users and trusts in place without going through the calls under test.
class HsmUsersSim : public vq_test::ConsoleSimTest {
 protected:
  // Reads a user's mask from the simulator's state. An absent user gives 0xFFFFFFFF and an entry
  // without a mask gives 0, so "not created" and "created with no rights" stay apart.
  static uint32_t AclOf(const std::string& user) {
    const auto users = Control({{"cmd", "user_admin"}, {"op", "state"}})["users"];
    return users.contains(user) ? users[user].value("acl", 0u) : 0xFFFFFFFFu;
  }
};

TEST_F(HsmUsersSim, CreatedUsersCarryTheMaskSent) {
  const struct {
    const char* name;
    // 0x80 goes out unchanged; the others have 0x5F added, not or-ed in: 0x0 becomes 0x5F and
    // 0x120 becomes 0x17F.
    uint32_t mask, sent;
  } cases[] = {{"trustonly", 0x80, 0x80}, {"plain", 0x0, 0x5F}, {"dialog", 0x120, 0x17F}};
  for (const auto& c : cases) {
    ASSERT_EQ(CreateHsmUser(sim().addr(), kUser, kPassword, c.name, "New-Pass-01", c.mask), D_SUCCESS) << c.name;
    EXPECT_EQ(AclOf(c.name), c.sent) << c.name;
  }
  // A wrong login password ends with 5002, and the table must then show that the user was never
  // made.
  EXPECT_EQ(CreateHsmUser(sim().addr(), kUser, "wrong", "other", "New-Pass-01", 0), 5002);
  EXPECT_EQ(AclOf("other"), 0xFFFFFFFFu);
}

TEST_F(HsmUsersSim, ListHidesTheConsolesOwnUsersAndAppends) {
  StoreLogin();
  // The lower-case "integracaoad" is there because reserved names are matched with case: it must
  // be listed while "IntegracaoAD" is hidden.
  for (const char* name : {"tesselpuk", "IntegracaoAD", "integracaoad", "master"}) AddUser(name, "Pass-0001");
  std::vector<std::string> list = {"kept"};
  ASSERT_EQ(ListHsmUsers(&list), D_SUCCESS);
  EXPECT_EQ(list.front(), "kept");
  EXPECT_EQ(std::count(list.begin(), list.end(), "tesselpuk"), 0);
  EXPECT_EQ(std::count(list.begin(), list.end(), "IntegracaoAD"), 0);
  EXPECT_EQ(std::count(list.begin(), list.end(), "integracaoad"), 1);
  EXPECT_EQ(std::count(list.begin(), list.end(), "master"), 1);
  EXPECT_EQ(std::count(list.begin(), list.end(), kUser), 1);
}

TEST_F(HsmUsersSim, TrustListKeepsReadTrustsOnly) {
  StoreLogin();
  AddUser("reader", "Pass-0001");
  AddUser("creator", "Pass-0001");
  ASSERT_TRUE(SaveHsmSecret(kUser, kPassword, "SIM0000001"));
  // 0x2 is kTrustRead and 0x4 is kTrustCreate, so only "reader" may appear in the list.
  for (const auto& [trustee, perm] : {std::pair{"reader", 0x2}, std::pair{"creator", 0x4}}) {
    ASSERT_TRUE(Control({{"cmd", "user_admin"}, {"op", "trust"}, {"truster", kUser}, {"trustee", trustee},
                         {"perm", perm}})
                    .value("ok", false));
  }
  std::vector<std::string> list = {"kept"};
  ASSERT_EQ(ListTrustedUsers(&list), D_SUCCESS);
  EXPECT_EQ(list, (std::vector<std::string>{"kept", "reader"}));
}

TEST_F(HsmUsersSim, TrustGrantedAndWithdrawnInTheMask) {
  StoreLogin();
  AddUser("peer", "Pass-0001");
  const struct {
    int (*fn)(const std::string&);
    // A grant replaces the low four trust bits with 0x2 and also drops 0x400: 0x40F ends as 0x2,
    // while 0x1234, without that bit, ends as 0x1232. A withdrawal clears the trust bits only, so
    // 0x40F keeps 0x400.
    uint32_t before, after;
  } cases[] = {{AddTrustedUser, 0x40F, 0x2}, {AddTrustedUser, 0x1234, 0x1232}, {RemoveTrustedUser, 0x40F, 0x400}};
  for (const auto& c : cases) {
    // Set the starting mask through the grant's own request path.
    USER_INFO info{};
    std::strcpy(info.szUserId, "peer");
    info.dwAuthMask = c.before;
    ScopedHsmSession session;
    ASSERT_EQ(OpenStoredSession(false, session.out()), D_SUCCESS);
    ASSERT_EQ(DSetUserParam(session.get(), UP_AUTH_MASK, reinterpret_cast<BYTE*>(&info), sizeof(info), 0), D_SUCCESS);
    CloseHsmSession(session.out());
    // Proves that the starting mask arrived unaltered, so the value read after the call is that
    // call's own result.
    ASSERT_EQ(AclOf("peer"), c.before);
    EXPECT_EQ(c.fn("peer"), D_SUCCESS);
    EXPECT_EQ(AclOf("peer"), c.after) << std::hex << c.before;
  }
}

TEST_F(HsmUsersSim, PasswordPolicyAndPasswordChange) {
  StoreLogin();
  PWD_SEC_POLICY policy{};
  // The 0xEE filler makes an untouched structure visible; with zeros, an unwritten minimum length
  // could pass for a real one.
  std::memset(&policy, 0xEE, sizeof(policy));
  ASSERT_EQ(GetHsmPasswordPolicy(sim().addr(), "SN-ANY", &policy), D_SUCCESS);
  EXPECT_NE(policy.bMinLength, 0xEE);

  ASSERT_EQ(ChangeCurrentUserPassword("Changed-Pass-02"), D_SUCCESS);
  HSESSIONCTX session = nullptr;
  // Logs in with the new password given explicitly, because the stored login still holds the old
  // one.
  EXPECT_EQ(OpenHsmSession(sim().addr(), kUser, "Changed-Pass-02", &session, true, false), D_SUCCESS);
  CloseHsmSession(&session);
  // The stored login is the caller's to update.
  EXPECT_EQ(ChangeCurrentUserPassword("x"), 5002);
}

// A quit asked while a change of the users page is with the HSM is told, once
// the change ends, what the HSM answered: made, or refused with its code;
// never the success words for a refusal.
std::vector<std::string>& UsersQuitsSeen() {
  static std::vector<std::string> seen;
  return seen;
}
void RecordUsersQuit(const std::string& outcome) { UsersQuitsSeen().push_back(outcome); }
// The person closes the window while the request is under way.
void QuitDuringTheRequest(const std::function<void()>& work) {
  // The quit is asked before the work runs, so it is already pending when the HSM answers. Work
  // run with no changing operation registered goes through without asking for one.
  if (ChangingOperationUnderWay().has_value()) QuitWhenOperationsEnd();
  work();
}

TEST_F(HsmUsersSim, AQuitDuringAChangeIsToldWhatTheHsmAnswered) {
  StoreLogin();
  AddUser("peer", "Pass-0001");
  const std::string made = "The HSM " + sim().addr() + " made the user \"fresh\".";
  const std::string creation = "The creation of the user \"peer\" on the HSM " + sim().addr() + " was refused by the HSM: ";
  const struct {
    const char* name;
    std::function<int()> change;
    bool refused;
    std::string said;  // how the words begin
  } cases[] = {
      {"a new user", [&] { return CreateHsmUser(sim().addr(), kUser, kPassword, "fresh", "New-Pass-01", 0); }, false,
       made},
      {"a user who is there already",
       [&] { return CreateHsmUser(sim().addr(), kUser, kPassword, "peer", "New-Pass-01", 0); }, true, creation},
  };
  SetOperationQuit(RecordUsersQuit);
  SetHsmWorkRunner(QuitDuringTheRequest);
  for (const auto& c : cases) {
    // Emptied for each case, so that the size check below counts this change's outcome alone.
    UsersQuitsSeen().clear();
    const int rv = c.change();
    EXPECT_EQ(rv != D_SUCCESS, c.refused) << c.name << ": " << rv;
    ASSERT_EQ(UsersQuitsSeen().size(), 1u) << c.name;
    // rfind with position 0 tests for a prefix; the rest of a refusal's words varies with the
    // code, which is looked for separately below.
    EXPECT_EQ(UsersQuitsSeen()[0].rfind(c.said, 0), 0u) << c.name << ": " << UsersQuitsSeen()[0];
    if (c.refused) {
      EXPECT_NE(UsersQuitsSeen()[0].find(std::to_string(rv)), std::string::npos) << UsersQuitsSeen()[0];
    }
  }
  // The runner and the quit handler are set outside the fixture, so they are taken out again
  // before other tests run.
  SetHsmWorkRunner(nullptr);
  SetOperationQuit(nullptr);
}

TEST_F(HsmUsersSim, NoSessionNoRequest) {
  // No login is stored here, so the listing must fail before it connects; the count taken now
  // shows whether a connection was opened all the same.
  const size_t before = Connections();
  std::vector<std::string> list;
  EXPECT_NE(ListHsmUsers(&list), D_SUCCESS);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(Seen(24), 0u);
  EXPECT_LE(Connections(), before);
}

}  // namespace
}  // namespace velkorcon
