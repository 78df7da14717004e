// SPDX-License-Identifier: Apache-2.0
#include "users/user_params.h"

#include <gtest/gtest.h>

#include "result_code.h"
#include "users/listings.h"

namespace {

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
  DWORD addr = 1;
  EXPECT_THAT(ParseIpFilterAddress(nullptr, &addr), vq_test::IsCode(D_SUCCESS));
  EXPECT_EQ(addr, 0u);
  ASSERT_THAT(ParseIpFilterAddress("10.1.2.3", &addr), vq_test::IsCode(D_SUCCESS));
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
