// SPDX-License-Identifier: Apache-2.0
#include "users/user_params.h"

#include <gtest/gtest.h>

#include <string>

#include "result_code.h"
#include "users/listings.h"

namespace {

// Checks three small helpers directly, with no HSM or session involved. Rows pair an input with
// its expected result, and the input is streamed into the failure message so that a broken row can
// be found. Many cases sit on an edge, such as 4294967295 against 4294967296.
TEST(HsmVersionFromInfo, DottedNumbersAfterThreeWords) {
  struct Case {
    std::string info;
    DWORD v[4];
  } cases[] = {
      {"Dori Vovuda Davoze 1.3.0.19", {1, 3, 0, 19}},
      {"Dori Vovuda Davoze 5.7.0.0-12 built", {5, 7, 0, 0}},
      {"Dori Vovuda Davoze 0.0.0.0", {0, 0, 0, 0}},
      {"Dori Vovuda Davoze 4294967295.1.2.3", {4294967295u, 1, 2, 3}},
      {"  Dori  Vovuda\tDavoze   6.10", {6, 10, 0, 0}},
      // Past 32 bits is no version number: it never wraps onto a small one.
      {"Dori Vovuda Davoze 1.4294967297.0.19", {1, 0, 0, 0}},
      {"Dori Vovuda Davoze 4294967296.0.0.0", {0, 0, 0, 0}},
      {"Dori Vovuda Davoze 1." + std::string(300, '9'), {1, 0, 0, 0}},
      {"Dori Vovuda Davoze -1.3.0.19", {0, 0, 0, 0}},
      {"Dori Vovuda Davoze +1.3.0.19", {0, 0, 0, 0}},
      {"Dori Vovuda Davoze 0x10.3", {0, 0, 0, 0}},
      {"Dori Vovuda Davoze", {0, 0, 0, 0}},
      {"", {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Starting from nines exposes a slot the parser leaves unwritten: "6.10" must come back as 6,
    // 10, 0, 0.
    DWORD v[4] = {9, 9, 9, 9};
    HsmVersionFromInfo(c.info.c_str(), v);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(v[i], c.v[i]) << c.info << " [" << i << "]";
  }
}

// The count that reaches the maximum already blocks: 7 without a policy, 3 with a policy of 3.
// Without a policy the byte is ignored, so a 0 there does not turn blocking off.
TEST(IsBlockedByAttempts, FixedMaximumOrThePolicy) {
  struct Case {
    DWORD attempts;
    bool have_policy;
    BYTE policy;
    bool blocked;
  } cases[] = {
      {6, false, 0, false}, {7, false, 0, true},  {8, false, 3, true},   // no policy: 7
      {2, true, 3, false},  {3, true, 3, true},   {100, true, 0, false},  // policy; 0 turns blocking off
      {7, true, 10, false}, {10, true, 10, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsBlockedByAttempts(c.attempts, c.have_policy, c.policy), c.blocked)
        << c.attempts << " " << c.have_policy << " " << int(c.policy);
}

TEST(ParseIpFilterAddress, DottedIpv4InNetworkOrderOnly) {
  // Nonzero, so the 0 expected for a null address must have been written by the call.
  DWORD addr = 1;
  EXPECT_THAT(ParseIpFilterAddress(nullptr, &addr), vq_test::IsCode(D_SUCCESS));
  EXPECT_EQ(addr, 0u);
  ASSERT_THAT(ParseIpFilterAddress("10.1.2.3", &addr), vq_test::IsCode(D_SUCCESS));
  // Looking at the bytes in memory order checks network order whatever the host's endianness.
  const BYTE* b = reinterpret_cast<const BYTE*>(&addr);
  EXPECT_EQ(b[0], 10);
  EXPECT_EQ(b[3], 3);
  ASSERT_THAT(ParseIpFilterAddress("255.255.255.255", &addr), vq_test::IsCode(D_SUCCESS));
  EXPECT_EQ(addr, 0xFFFFFFFFu);
  // Forms the old converter took (or turned into all ones) are refused.
  for (const char* bad : {"", "10.1.2", "10.1.2.3.4", "10.1.2.256", "0x0a.1.2.3", "10.1.2.3 ", " 10.1.2.3",
                          "1.2.3.4/24", "::1", "host"}) {
    addr = 7;
    EXPECT_THAT(ParseIpFilterAddress(bad, &addr), vq_test::IsCode(D_INVALID_PARAM)) << '"' << bad << '"';
  }
}

}  // namespace
