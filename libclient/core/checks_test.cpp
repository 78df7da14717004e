// SPDX-License-Identifier: Apache-2.0
#include "checks.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the argument helpers at the edges of what they accept: null, empty, exactly full and one
// character too long for texts, null and non-null for handles, and known and unknown TLS versions.
// The tests share no state, so they can run in any order.
TEST(Checks, CheckStringTable) {
  struct Case {
    const char* id;
    size_t size;
    bool accept_null;
    bool expected;
  };
  const std::string ten(10, 'k');
  const std::string eleven(11, 'k');
  const Case cases[] = {
      {nullptr, 10, true, true},       {nullptr, 10, false, false}, {"", 10, true, false},
      {"", 10, false, false},          {"a", 10, false, true},      {ten.c_str(), 10, false, true},
      {eleven.c_str(), 10, false, false}, {"a", 0, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckString(c.id, c.size, c.accept_null), c.expected)
        << (c.id ? c.id : "null") << " size=" << c.size << " accept_null=" << c.accept_null;
  }
}

TEST(Checks, KeyIdsAndFullyQualifiedNames) {
  EXPECT_EQ(CheckKeyId("key", 32, false), D_SUCCESS);
  // accept_null covers only a null pointer; an empty name is refused even when it is true.
  EXPECT_EQ(CheckKeyId("", 32, true), D_INVALID_KEY_ID);
  EXPECT_EQ(CheckKeyId(nullptr, 32, false), D_INVALID_KEY_ID);

  // 16 + 1 + 32 characters make exactly the limit of 49, so adding one "x" below is enough to
  // fail.
  const std::string fqn49 = std::string(16, 'u') + "/" + std::string(32, 'k');
  ASSERT_EQ(fqn49.size(), 49u);
  int ret = -1;
  EXPECT_TRUE(CheckFQNKeyId(fqn49.c_str(), ret, false));
  EXPECT_EQ(ret, D_SUCCESS);
  EXPECT_FALSE(CheckFQNKeyId((fqn49 + "x").c_str(), ret, false));
  EXPECT_EQ(ret, D_INVALID_KEY_ID);
  EXPECT_TRUE(CheckFQNKeyId(nullptr, ret, true));
  EXPECT_EQ(ret, D_SUCCESS);
}

TEST(Checks, SessionAndKeyHandles) {
  int dummy = 0;
  // The address of a local variable serves as a handle because the checks only compare it with
  // null.
  EXPECT_EQ(CheckSession(&dummy), D_SUCCESS);
  EXPECT_EQ(CheckSession(nullptr), D_INVALID_CONTEXT);
  int ret = 0;
  EXPECT_TRUE(CheckKeyHandle(&dummy, ret));
  EXPECT_EQ(ret, 0);
  EXPECT_FALSE(CheckKeyHandle(nullptr, ret));
  EXPECT_EQ(ret, D_INVALID_KEY);
}

TEST(Checks, TlsVersionToSessionType) {
  struct Case {
    int version;
    int type;
  };
  // Includes 0x305, just past the last mapped version, and -1 to show that unlisted numbers fall
  // to 8.
  const Case cases[] = {{2, 2},     {0x300, 3}, {0x301, 4}, {0x302, 5}, {0x303, 6},
                        {0x304, 7}, {0, 8},     {1, 8},     {0x305, 8}, {-1, 8}};
  for (const Case& c : cases) EXPECT_EQ(SSLSessionType2HSMType(c.version), c.type) << c.version;
}

}  // namespace
