// SPDX-License-Identifier: Apache-2.0
// string_checks_test.cpp
#include "util/string_checks.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Checks the character classes, the terminator search and the bounded copies on short literals.
// Each class row runs through all three predicates, so it also shows where they differ: "deadBEEF"
// is hexadecimal and alphanumeric but not decimal. Buffers are filled with 'x' before a copy, so
// zeros found later must come from the copy.
TEST(StringChecks, CharacterClasses) {
  struct Case {
    const char* text;
    int hex, digit, alnum;
  } cases[] = {
      {"", 1, 1, 1},         {"0123456789", 1, 1, 1}, {"deadBEEF", 1, 0, 1}, {"0x12", 0, 0, 1},
      {"abcxyz", 0, 0, 1},   {"12 34", 0, 0, 0},      {"key-1", 0, 0, 0},    {"\xC3\xA9", 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsHexString(c.text), c.hex) << c.text;
    EXPECT_EQ(IsDigitString(c.text), c.digit) << c.text;
    EXPECT_EQ(IsAlphaNumString(c.text), c.alnum) << c.text;
  }
  EXPECT_EQ(IsHexString(nullptr), 0);
  EXPECT_EQ(IsDigitString(nullptr), 0);
  EXPECT_EQ(IsAlphaNumString(nullptr), 0);
}

TEST(StringChecks, IsNullTerminated) {
  const BYTE with_zero[4] = {'a', 'b', 0, 'c'};
  EXPECT_EQ(IsNullTerminated(4, with_zero), 1);
  // The zero sits at index 2, just outside the two bytes searched.
  EXPECT_EQ(IsNullTerminated(2, with_zero), 0);
  EXPECT_EQ(IsNullTerminated(0, with_zero), 0);
  EXPECT_EQ(IsNullTerminated(4, nullptr), 0);
}

TEST(StringChecks, StrSafeCpy) {
  char dest[4];
  std::memset(dest, 'x', sizeof(dest));
  EXPECT_EQ(strsafecpy(dest, "abcdef", sizeof(dest)), dest);
  EXPECT_STREQ(dest, "abc");

  char wide[8];
  std::memset(wide, 'x', sizeof(wide));
  strsafecpy(wide, "ab", sizeof(wide));
  // Compares all eight bytes, since a string comparison would stop at the first zero and miss the
  // fill.
  EXPECT_EQ(std::memcmp(wide, "ab\0\0\0\0\0\0", 8), 0);  // zero-filled

  strsafecpy(wide, nullptr, sizeof(wide));
  EXPECT_STREQ(wide, "");

  // A one-byte destination has room for the terminator alone.
  char one = 'x';
  strsafecpy(&one, "abc", 1);
  EXPECT_EQ(one, '\0');
  EXPECT_EQ(strsafecpy(nullptr, "abc", 4), nullptr);
}

TEST(StringChecks, GetStrNLen) {
  EXPECT_EQ(getstrnlen("abcdef", 3), 3u);
  EXPECT_EQ(getstrnlen("ab", 10), 2u);
  EXPECT_EQ(getstrnlen("", 10), 0u);
  EXPECT_EQ(getstrnlen(nullptr, 10), 0u);
}

}  // namespace
