// SPDX-License-Identifier: Apache-2.0
// M-of-N partition authorization with shadows the HSM made: the state set
// with DNSAuthSetState reads back through UP_USR_PA_STATE.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "user_sim_test.h"
#include "velkor.h"
#include "vq_aap.h"

namespace {

using vq_test::IsCode;

// Runs DNSAuthSetState with shadows from DGenerateSVMK and checks the outcome from two sides: the
// state read back through the API, and the request length that the simulator recorded. The second
// test feeds arguments that must be refused and compares request counts to show that nothing was
// sent.
class NsAuthE2E : public vq_test::UserSimTest {
 protected:
  USER_PA_INFO ReadState() {
    USER_PA_INFO rec{};
    // The user id is input to the call, which fills in the rest of the record.
    std::strcpy(rec.szUserId, "sim_user");
    DWORD len = sizeof(rec);
    EXPECT_THAT(DGetUserParam(session_, UP_USR_PA_STATE, reinterpret_cast<BYTE*>(&rec), &len, 0), IsCode(D_SUCCESS));
    return rec;
  }
  // The request's length word as the HSM saw it, for the last one of a code.
  static uint32_t LastLengthWord(int code) {
    // Later matches overwrite earlier ones, so the last request wins; 0 means the code was not
    // seen.
    uint32_t len = 0;
    const nlohmann::json records = nlohmann::json::parse(sim().Records());
    for (const auto& r : records["records"])
      for (const auto& q : r["requests"])
        if (q["code"] == code) len = q["len"].get<uint32_t>();
    return len;
  }
};

TEST_F(NsAuthE2E, ShadowsOfBothVersionsSetTheState) {
  for (int version : {VQ_SC_SHADOW_V2, VQ_SC_SHADOW_V1}) {
    VQ_SC_M_OF_N_SHADOW shadows[16] = {};
    ASSERT_THAT(DGenerateSVMK(session_, version, nullptr, 2, 3, shadows, 0), IsCode(D_SUCCESS));
    // State and mask differ between the two rounds, so the second cannot pass on values left by
    // the first.
    const BYTE state = version == VQ_SC_SHADOW_V2 ? 3 : 5;
    const DWORD acl = version == VQ_SC_SHADOW_V2 ? 0x1D : 0x1;
    ASSERT_THAT(DNSAuthSetState(session_, acl, state, shadows, 2, 0), IsCode(D_SUCCESS)) << version;
    const USER_PA_INFO rec = ReadState();
    // Unary plus promotes a byte-sized value to int, so a failure prints a number and not a
    // character.
    EXPECT_EQ(+rec.dwState, state);
    EXPECT_EQ(+rec.dwACL, acl);
    // Record of 5 bytes, then 59 (version 2) or 27 (version 1) bytes a shadow.
    const int code = version == VQ_SC_SHADOW_V2 ? VQ_REQ_SET_NSAUTH_STATE : VQ_REQ_SET_NSAUTH_STATE_V1;
    // Two of the three shadows are sent: 5 + 2 * 59 = 123 and 5 + 2 * 27 = 59.
    EXPECT_EQ(LastLengthWord(code), version == VQ_SC_SHADOW_V2 ? 123u : 59u);
  }
  // Fewer shadows than the threshold: the HSM refuses.
  VQ_SC_M_OF_N_SHADOW shadows[16] = {};
  ASSERT_THAT(DGenerateSVMK(session_, VQ_SC_SHADOW_V2, nullptr, 3, 4, shadows, 0), IsCode(D_SUCCESS));
  // Two shadows of a set that needs three pass the local checks, so this request does go out.
  EXPECT_THAT(DNSAuthSetState(session_, 0, 3, shadows, 2, 0), IsCode(D_ERR_ACCESS_DENIED));
}

TEST_F(NsAuthE2E, RefusedBeforeSending) {
  VQ_SC_M_OF_N_SHADOW shadows[2] = {};
  shadows[0].nVersion = shadows[1].nVersion = VQ_SC_SHADOW_V2;
  VQ_SC_M_OF_N_SHADOW mixed[2] = {};
  mixed[0].nVersion = VQ_SC_SHADOW_V2;
  mixed[1].nVersion = VQ_SC_SHADOW_V1;
  VQ_SC_M_OF_N_SHADOW unknown[1] = {};
  unknown[0].nVersion = 3;
  // Each case breaks one rule and keeps the rest valid; mask 32 and states 0 and 6 lie just
  // outside their ranges.
  struct Case {
    const char* what;
    DWORD acl;
    BYTE state;
    VQ_SC_M_OF_N_SHADOW* shadows;
    DWORD count;
  } cases[] = {
      {"mask 32", 32, 1, shadows, 2},         {"state 0", 0, 0, shadows, 2},
      {"state 6", 31, 6, shadows, 2},         {"no shadows", 0, 1, nullptr, 2},
      {"count 0", 0, 1, shadows, 0},          {"mixed versions", 0, 1, mixed, 2},
      {"unknown version", 0, 1, unknown, 1},
  };
  const size_t v1 = Seen(VQ_REQ_SET_NSAUTH_STATE_V1), v2 = Seen(VQ_REQ_SET_NSAUTH_STATE);
  for (const Case& c : cases)
    EXPECT_THAT(DNSAuthSetState(session_, c.acl, c.state, c.shadows, c.count, 0), IsCode(D_INVALID_PARAM)) << c.what;
  EXPECT_EQ(Seen(VQ_REQ_SET_NSAUTH_STATE_V1), v1);
  EXPECT_EQ(Seen(VQ_REQ_SET_NSAUTH_STATE), v2);
  EXPECT_THAT(DNSAuthSetState(nullptr, 0, 1, shadows, 2, 0), IsCode(D_INVALID_CONTEXT));
}

}  // namespace
