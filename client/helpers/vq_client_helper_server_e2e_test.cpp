// SPDX-License-Identifier: Apache-2.0
// The server-information helpers through the library's exported functions
// against the simulated HSM.
#include "helpers/vq_client_helper_server.h"

#include <gtest/gtest.h>

#include <string>

#include "sim_session_test.h"
#include "velkor.h"

namespace {

using vq_test::IsCode;

// Runs the server-information helpers against a simulated HSM that is started once for the suite.
// Before each test SetUp runs the base fixture and then resets the simulator's information values,
// so what one test sets does not reach the next. Control changes what the simulator reports, while
// Script queues a single reply or error for a coming request.
class ServerHelpersSim : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }
  void SetUp() override {
    SimSessionTest::SetUp();
    ASSERT_TRUE(Control({{"cmd", "info"}, {"op", "reset"}}).value("ok", false));
  }
};

TEST_F(ServerHelpersSim, VersionHelpersReadTheInformationText) {
  int ret = -1;
  EXPECT_EQ(GetServerVersion(session_, ret), 6010000000u);
  EXPECT_THAT(ret, IsCode(D_SUCCESS));
  EXPECT_EQ(GetHsmVersion(session_), "6.10.0.0");
  EXPECT_EQ(IsServerVerCompatible(session_, Version2Qword("6.10.0.0"), &ret), 1);
  EXPECT_EQ(IsServerVerCompatible(session_, Version2Qword("6.10.0.1"), &ret), 0);
  EXPECT_TRUE(IsServerCompatible(session_, "5.7.0.0", ret, false));
  // The default is true, so the false answer proves that the default is ignored once the query
  // succeeds.
  EXPECT_FALSE(IsServerCompatible(session_, "7.0.0.0", ret, true));

  // Both entries are queued up front and used in order, the reply by GetServerVersion and the
  // error by IsServerCompatible.
  Script({{"kind", "reply"}, {"id", 0}, {"payload_hex", "4f746865722048534d20352e372e302e3000"}});
  Script({{"kind", "error"}, {"code", 5008}});
  EXPECT_EQ(GetServerVersion(session_, ret), 0u);  // the first text lacks the phrase
  EXPECT_THAT(ret, IsCode(D_SUCCESS));
  EXPECT_TRUE(IsServerCompatible(session_, "1.0", ret, true));  // the query failed: the default
  EXPECT_THAT(ret, IsCode(5008));
  Script({{"kind", "error"}, {"code", 5008}});
  EXPECT_EQ(GetHsmVersion(session_), "");
  char small[100];
  DWORD len = sizeof(small);
  // 100 bytes are too few, so the call is refused and len comes back as the size needed.
  EXPECT_THAT(GetServerInfo(session_, small, &len), IsCode(D_MORE_DATA));
  EXPECT_EQ(len, 1024u);

  ret = -1;
  EXPECT_EQ(GetOperationMode(session_, ret), 0u);
  EXPECT_THAT(ret, IsCode(D_SUCCESS));
  // Mode 0 is returned both here and in the successful call above; ret alone tells them apart.
  EXPECT_EQ(GetOperationMode(nullptr, ret), 0u);
  EXPECT_THAT(ret, IsCode(D_INVALID_CONTEXT));
}

TEST_F(ServerHelpersSim, TokenInformationOverAnAnonymousSession) {
  ASSERT_TRUE(Control({{"cmd", "info"}, {"op", "set_p11"},
                       {"values", {{"tampered_hsm", 3}, {"SVMK_fingerprint", "A1B2C3"}}}})
                  .value("ok", false));
  BYTE tampered = 0;
  ASSERT_THAT(GetHSMTamperState(sim().addr().c_str(), sim().port(), &tampered), IsCode(D_SUCCESS));
  // The simulator was given 3, so this shows that a non-zero state reaches the caller as 1.
  EXPECT_EQ(tampered, 1);
  char fingerprint[64] = {};
  DWORD len = sizeof(fingerprint);
  ASSERT_THAT(GetSVMKFingerprint(sim().addr().c_str(), sim().port(), fingerprint, &len), IsCode(D_SUCCESS));
  EXPECT_EQ(std::string(fingerprint, len), "A1B2C3");
  char label[64] = {};
  len = sizeof(label);
  ASSERT_THAT(GetP11HSMP11Info(session_, 6, label, &len), IsCode(D_SUCCESS));
  EXPECT_EQ(std::string(label, len), "SIM HSM");

  const std::string too_long(128, '1');
  // Such an address is refused by the length check, before a session is opened.
  EXPECT_THAT(GetHSMTamperState(too_long.c_str(), sim().port(), &tampered), IsCode(D_INVALID_PARAM));
  EXPECT_NE(GetHSMTamperState(sim().addr().c_str(), 1, &tampered), D_SUCCESS);
}

}  // namespace
