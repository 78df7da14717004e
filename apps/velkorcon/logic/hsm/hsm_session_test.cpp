// SPDX-License-Identifier: Apache-2.0
// The stored login's split and the texts refused before any connection.
#include "hsm/hsm_session.h"

#include <gtest/gtest.h>

#include <string>

namespace velkorcon {
namespace {

TEST(SplitStoredUser, SplitsAtTheFirstAt) {
  struct Case {
    const char* stored;
    const char* user;
    const char* address;
  } cases[] = {
      {"operator@10.0.0.5", "operator", "10.0.0.5"},
      {"op@host@more", "op", "host@more"},
      {"@10.0.0.5", "", "10.0.0.5"},
      {"operator@", "operator", ""},
      {"no-at-sign", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const StoredLogin login = SplitStoredUser(c.stored);
    EXPECT_EQ(login.user, c.user) << c.stored;
    EXPECT_EQ(login.address, c.address) << c.stored;
  }
}

// Texts over their fields are refused, never cut, and a refusal is not a
// sign of an unreachable HSM.
TEST(OpenHsmSession, RefusesTextsOverTheirFields) {
  const std::string address127(127, 'a');
  const std::string sixteen(16, 'u');
  struct Case {
    std::string address, user, password;
  } cases[] = {
      {std::string(128, 'a'), "user", "pw"},
      {address127, std::string(17, 'u'), "pw"},
      {address127, std::string(20, 'u'), "pw"},
      {address127, sixteen, std::string(17, 'p')},
      {address127, std::string("us\0er", 5), "pw"},
  };
  hsmReachable = true;
  for (const Case& c : cases) {
    HSESSIONCTX session = reinterpret_cast<HSESSIONCTX>(0x1);
    EXPECT_EQ(OpenHsmSession(c.address, c.user, c.password, &session, true, false), D_INVALID_PARAM);
    EXPECT_EQ(session, nullptr);
  }
  HSESSIONCTX session = nullptr;
  EXPECT_EQ(OpenAnonymousSession(std::string(128, 'a'), &session), D_INVALID_PARAM);
  EXPECT_TRUE(hsmReachable.load());
}

}  // namespace
}  // namespace velkorcon
