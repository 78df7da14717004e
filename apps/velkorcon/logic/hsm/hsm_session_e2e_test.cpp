// SPDX-License-Identifier: Apache-2.0
// Sessions, identity and the connection test against the simulated HSM.
#include "hsm/hsm_session.h"

#include <gtest/gtest.h>

#include "console_sim_test.h"
#include "device/mi_client.h"
#include "stores/csp_config.h"
#include "stores/saved_credentials.h"
#include "scripted_interaction.h"

namespace velkorcon {
namespace {

// Runs the session, identity and connection-test functions end to end against a simulated HSM. A
// test first puts a login in the credential store, then lets the function under test open its own
// connection, and uses the control channel to set what the simulator answers or to ask what it
// saw. The reachable flag is shared by the whole process, so tests put it in the opposite state
// before they check it.
class HsmSessionSim : public vq_test::ConsoleSimTest {
 protected:
  // The helper returns nothing because ASSERT_TRUE needs a void function; a failure leaves this
  // helper, not the test that called it.
  void SetP11(const nlohmann::json& values) {
    ASSERT_TRUE(Control({{"cmd", "info"}, {"op", "set_p11"}, {"values", values}}).value("ok", false));
  }
};

TEST_F(HsmSessionSim, StoredLoginOpensForThatUserAtThatAddress) {
  StoreLogin();
  ScopedHsmSession session;
  ASSERT_EQ(OpenStoredSession(false, session.out()), D_SUCCESS);
  EXPECT_NE(session.get(), nullptr);
  // The simulator's own log proves which user arrived; a valid handle alone would not. The check
  // for an empty log must come before back().
  const auto logins = Control({{"cmd", "auth"}, {"op", "log"}})["logins"];
  ASSERT_FALSE(logins.empty());
  EXPECT_EQ(logins.back()["user"], kUser);
}

TEST_F(HsmSessionSim, CspCredentialOpensAtTheCspHost) {
  // OpenStoredSession(true) takes user and password from the CSP credential but the address from
  // the CSP configuration, so this one call has to have set both.
  ASSERT_EQ(ConfigureCspForHsm(sim().addr(), kUser, kPassword), 0);
  ScopedHsmSession session;
  EXPECT_EQ(OpenStoredSession(true, session.out()), D_SUCCESS);
}

TEST_F(HsmSessionSim, MissingOrWrongLoginFailsAndMarksTheHsmUnreachable) {
  ScopedHsmSession none;
  hsmReachable = true;
  // On this path the flag is cleared after a failed library open, so the test also shows that a
  // missing credential goes on to an open, unlike a store that cannot be read, which returns -1
  // earlier.
  EXPECT_NE(OpenStoredSession(false, none.out()), D_SUCCESS);  // no credential: no address
  EXPECT_FALSE(hsmReachable.load());

  StoreLogin(kUser, "wrong-password");
  ScopedHsmSession wrong;
  hsmReachable = true;
  EXPECT_EQ(OpenStoredSession(false, wrong.out()), 5002);
  EXPECT_EQ(wrong.get(), nullptr);
  EXPECT_FALSE(hsmReachable.load());
}

TEST_F(HsmSessionSim, OverLongTextsMakeNoConnection) {
  const size_t before = Connections();
  HSESSIONCTX session = nullptr;
  EXPECT_EQ(OpenHsmSession(sim().addr(), std::string(20, 'u'), kPassword, &session, true, false), D_INVALID_PARAM);
  EXPECT_EQ(OpenHsmSession(std::string(130, '1'), kUser, kPassword, &session, true, false), D_INVALID_PARAM);
  // Seventeen bytes is the first length past the 16-byte user field; this case reaches the check
  // through the stored login's split.
  StoreLogin(std::string(17, 'u'), kPassword);
  EXPECT_EQ(OpenStoredSession(false, &session), D_INVALID_PARAM);
  EXPECT_EQ(Connections(), before);
}

TEST_F(HsmSessionSim, IdentityReadIntoTheRecord) {
  StoreLogin();
  struct Case {
    nlohmann::json values;
    const char* model;
    const char* alias;
    bool portable;
  } cases[] = {
      {{{"model", "RQE"}, {"serialNumber", "SN-77"}, {"firmwareVersion", "5.0.1 beta"}, {"alias", "lab"}},
       "(RQE)", "lab", true},
      {{{"model", "RQE2"}, {"serialNumber", "SN-78"}, {"firmwareVersion", "6.1"}, {"alias", nullptr}},
       "(RQE2)", "", false},
      {{{"model", nullptr}, {"serialNumber", "SN-79"}, {"firmwareVersion", "6.2"}, {"alias", "x"}}, "()", "x", false},
  };
  for (const Case& c : cases) {
    SetP11(c.values);
    MIClient record;
    // The stale alias must be replaced even when the HSM reports none, as in the second case,
    // while the mode must survive.
    record.alias = "old alias";
    record.mode = 2;
    ASSERT_EQ(ReadHsmIdentity(&record, false), D_SUCCESS);
    EXPECT_EQ(record.model, c.model);
    EXPECT_EQ(record.serial, c.values["serialNumber"].get<std::string>());
    EXPECT_EQ(record.firmware, c.values["firmwareVersion"].get<std::string>());
    EXPECT_EQ(record.alias, c.alias);
    EXPECT_EQ(record.portable, c.portable);
    EXPECT_TRUE(record.service_running);
    EXPECT_EQ(record.address, sim().addr());
    EXPECT_EQ(record.mode, 2);  // nothing else is touched
  }
  // The portable flag is never cleared here.
  MIClient record;
  record.portable = true;
  // An address already set stays; the records in the loop had none set and took the simulator's.
  record.address = "kept";
  ASSERT_EQ(ReadHsmIdentity(&record, false), D_SUCCESS);
  EXPECT_TRUE(record.portable);
  EXPECT_EQ(record.address, "kept");
}

TEST_F(HsmSessionSim, RefusedConnectionLeavesTheIdentity) {
  StoreLogin();
  ASSERT_TRUE(sim().Listen(false));
  MIClient record;
  record.serial = "S1";
  record.model = "(RQA)";
  record.firmware = "5.1";
  record.alias = "a";
  hsmReachable = true;
  const int rv = ReadHsmIdentity(&record, false);
  // Listening is restored before the checks, so the simulator accepts connections again whatever
  // they find.
  ASSERT_TRUE(sim().Listen(true));
  EXPECT_LT(rv, 0);
  EXPECT_EQ(record.serial, "S1");
  EXPECT_EQ(record.model, "(RQA)");
  EXPECT_EQ(record.firmware, "5.1");
  // The alias is the one identity text that a failed read clears; serial, model and firmware keep
  // their last values.
  EXPECT_EQ(record.alias, "");
  EXPECT_FALSE(record.service_running);
  EXPECT_FALSE(hsmReachable.load());
}

TEST_F(HsmSessionSim, ConnectionTestInAChildProcess) {
  vq_test::ScriptedInteraction ui;
  SetHsmCallTestProgram(VELKORCON_CALL_TEST_STUB);

  hsmReachable = false;
  StoreLogin();
  EXPECT_EQ(RunHsmCallTest(), kHsmCallTestPassed);
  EXPECT_TRUE(hsmReachable.load());
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text, "Connection OK!");
  EXPECT_EQ(ui.messages[0].title, "OK");

  // Without the login the child's own test fails, and its exit status 255 is read back as -1.
  ASSERT_TRUE(DeleteSecret(kHsmUserTarget));
  EXPECT_EQ(RunHsmCallTest(), -1);
  EXPECT_FALSE(hsmReachable.load());
  ASSERT_EQ(ui.messages.size(), 2u);
  EXPECT_EQ(ui.messages[1].title, "Error");
  // Searching backwards from position 0 can match only at the start, so the text after the first
  // line is free to vary.
  EXPECT_EQ(ui.messages[1].text.rfind("Error Code: -1\n", 0), 0u) << ui.messages[1].text;

  SetHsmCallTestProgram("/nonexistent/velkorcon");
  EXPECT_EQ(RunHsmCallTest(), -1);
  // The program path is shared by the process: the empty text restores the running program for
  // later tests.
  SetHsmCallTestProgram("");
}

}  // namespace
}  // namespace velkorcon
