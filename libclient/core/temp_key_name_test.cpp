// SPDX-License-Identifier: Apache-2.0
#include "temp_key_name.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace {

// Not a SESSION_CTX: the log session stays null so no session lookup
// runs on it.
struct FakeSession {
  uint8_t bKeyCount = 0;
};

int NameFor(char* name, FakeSession* session) {
  return GetTempKeyName(name, session->bKeyCount, reinterpret_cast<uintptr_t>(session), nullptr);
}

TEST(TempKeyName, CounterWrapsAndNamesAreUniqueLowerHex) {
  FakeSession session;
  const std::regex hex32("^[0-9a-f]{32}$");
  std::set<std::string> names;
  for (int call = 1; call <= 256; ++call) {
    char name[kTempKeyNameSize];
    EXPECT_EQ(NameFor(name, &session), 1);
    ASSERT_TRUE(std::regex_match(std::string(name), hex32)) << name;
    names.insert(name);
    // Call 256 goes one past the wrap: it enters with 255, hashes 0 and leaves 1, where calls 1 to
    // 255 leave their own number.
    int expected_count = call <= 255 ? call : 1;
    ASSERT_EQ(session.bKeyCount, expected_count) << "call " << call;
  }
  // Calls 1 and 256 hash the same session and the same counter value 0, so the clock alone tells
  // their names apart.
  EXPECT_EQ(names.size(), 256u);
}

// Both counters start at 0, leaving the address and the clock to make the difference.
TEST(TempKeyName, DifferentSessionsGiveDifferentNames) {
  FakeSession a;
  FakeSession b;
  char name_a[kTempKeyNameSize];
  char name_b[kTempKeyNameSize];
  NameFor(name_a, &a);
  NameFor(name_b, &b);
  EXPECT_STRNE(name_a, name_b);
}

}  // namespace
