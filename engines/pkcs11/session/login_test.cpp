// SPDX-License-Identifier: Apache-2.0
#include "session/login.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vp11 {
namespace {

bool Parse(const std::string& pin, SpecialPin* out) { return ParsePwd(pin.data(), pin.size(), out); }

TEST(SpecialPin, SplitsAtFirstColonAndLastAt) {
  SpecialPin p;
  // With two colons and two at signs, only the first ':' and the last '@' divide, so the ones
  // between them stay in the password.
  ASSERT_TRUE(Parse("op:pa:s@w@127.0.0.9", &p));
  EXPECT_EQ(p.user, "op");
  EXPECT_EQ(p.password, "pa:s@w");
  EXPECT_EQ(p.address, "127.0.0.9");
}

TEST(SpecialPin, RefusesMalformedOrOversizedParts) {
  SpecialPin p;
  // Each entry breaks one rule: no ':', an empty part, a part one character over its limit (17 or
  // 128), or no '@'.
  const std::string refused[] = {
      "op@host", "oppw@host", "op:@host", "op:pw@", ":pw@host", "a:b@",
      std::string(17, 'u') + ":pw@host", "op:" + std::string(17, 'p') + "@host",
      "op:pw@" + std::string(128, 'h'),  // the address field needs its terminator
      "a:b",
  };
  for (const std::string& pin : refused) EXPECT_FALSE(Parse(pin, &p)) << pin;
  // All three parts at their limits still pass: 16 + 1 + 16 + 1 + 127 = 161 characters.
  EXPECT_TRUE(Parse(std::string(16, 'u') + ":" + std::string(16, 'p') + "@" + std::string(127, 'h'), &p));
  // The nonzero length shows that null is refused on its own account.
  EXPECT_FALSE(ParsePwd(nullptr, 10, &p));
}

TEST(UserTypes, CheckAndDescription) {
  EXPECT_EQ(CheckUserType(CKU_SO), CKR_OK);
  EXPECT_EQ(CheckUserType(CKU_CONTEXT_SPECIFIC), CKR_OK);
  // One past CKU_CONTEXT_SPECIFIC (2), the highest type the standard defines.
  EXPECT_EQ(CheckUserType(3), CKR_USER_TYPE_INVALID);
  EXPECT_STREQ(GetUserTypeDescription(CKU_USER), "CKU_USER");
  EXPECT_STREQ(GetUserTypeDescription(7), "Not recognized!");
}

}  // namespace
}  // namespace vp11
