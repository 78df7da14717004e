// SPDX-License-Identifier: Apache-2.0
#include "session/slot_token.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SlotTokenVersions, FirmwareTextsFirstTwoNumbersEachAByte) {
  struct Case {
    std::string text;
    int major, minor;
  } cases[] = {
      {"5.7.0.0-12", 5, 7}, {"0.0", 0, 0},     {"255.255", 255, 255}, {"6.10", 6, 10},
      {"007.08", 7, 8},     {"256.1", 0, 0},   {"5.256", 0, 0},       {"5.300", 0, 0},
      {"-1.2", 0, 0},       {"+1.2", 0, 0},    {" 5.7", 0, 0},        {"5. 7", 0, 0},
      {"5", 0, 0},          {"5.", 0, 0},      {".7", 0, 0},          {"a.7", 0, 0},
      {"0x5.7", 0, 0},      {"4294967297.1", 0, 0}, {std::string(300, '9') + ".1", 0, 0},
  };
  for (const Case& c : cases) {
    const CK_VERSION v = vp11::FirmwareVersionFromText(c.text);
    // EXPECT lets the remaining rows run after a mismatch, and the streamed text names the row.
    EXPECT_EQ(v.major, c.major) << c.text;
    EXPECT_EQ(v.minor, c.minor) << c.text;
  }
}

// Unlike firmware, a bad major here zeroes only itself: "HW-x1A" still keeps minor 'A'. Only a
// text under three characters, such as "12", loses both.
TEST(SlotTokenVersions, HardwareTextsTwoDigitsThenTheMinorByte) {
  struct Case {
    std::string text;
    // minor holds a character code, so 'A' means 65.
    int major, minor;
  } cases[] = {
      {"HW-05A", 5, 'A'}, {"HW-00A", 0, 'A'}, {"HW-99Z", 99, 'Z'}, {"HW- 5A", 0, 'A'},
      {"HW--1A", 0, 'A'}, {"HW-+1A", 0, 'A'}, {"HW-x1A", 0, 'A'},  {"12", 0, 0},
  };
  for (const Case& c : cases) {
    const CK_VERSION v = vp11::HardwareVersionFromText(c.text);
    EXPECT_EQ(v.major, c.major) << c.text;
    EXPECT_EQ(v.minor, c.minor) << c.text;
  }
}

}  // namespace
