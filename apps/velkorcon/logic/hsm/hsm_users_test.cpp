// SPDX-License-Identifier: Apache-2.0
// The masks the user wrappers send and the users they hide.
#include "hsm/hsm_users.h"

#include <gtest/gtest.h>

namespace velkorcon {
namespace {

// Table tests that fix which bits the mask functions add, clear or keep, which user names are left
// out of listings, and that over-long arguments come back as D_INVALID_PARAM.
TEST(HsmUserMasks, NewUserGrantAndWithdraw) {
  // Apart from 0x80, which passes unchanged, the new-user rows add 0x5F: 0x120 | 0x5F is 0x17F. In
  // the 0x40F rows a grant drops bit 0x400, while a withdrawal keeps it.
  struct Case {
    uint32_t (*fn)(uint32_t);
    uint32_t in, out;
  } cases[] = {
      {NewUserMask, 0x80, 0x80},          {NewUserMask, 0x0, 0x5F},
      {NewUserMask, 0x120, 0x17F},        {NewUserMask, 0x81, 0xDF},
      {GrantReadTrustMask, 0x40F, 0x2},   {GrantReadTrustMask, 0x1234, 0x1232},
      {GrantReadTrustMask, 0x0, 0x2},     {WithdrawTrustMask, 0x40F, 0x400},
      {WithdrawTrustMask, 0x1234, 0x1230}, {WithdrawTrustMask, 0x2, 0x0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fn(c.in), c.out) << std::hex << c.in;
}

TEST(HsmUserMasks, ReservedUsersAreHiddenByExactName) {
  EXPECT_FALSE(IsListedUser("tesselpuk"));
  EXPECT_FALSE(IsListedUser("IntegracaoAD"));
  // Case and a trailing space count, so near matches stay listed.
  EXPECT_TRUE(IsListedUser("integracaoad"));
  EXPECT_TRUE(IsListedUser("IntegracaoAD "));
  EXPECT_TRUE(IsListedUser("master"));
}

TEST(HsmUserWrappers, OverLongNamesAreRefusedWithoutASession) {
  const std::string seventeen(17, 'n');
  EXPECT_EQ(CreateHsmUser("127.0.0.1", "op", "pw", seventeen, "pw", 0), D_INVALID_PARAM);
  EXPECT_EQ(CreateHsmUser("127.0.0.1", "op", "pw", "user", seventeen, 0), D_INVALID_PARAM);
  EXPECT_EQ(AddTrustedUser(seventeen), D_INVALID_PARAM);
  EXPECT_EQ(RemoveTrustedUser(seventeen), D_INVALID_PARAM);
}

}  // namespace
}  // namespace velkorcon
