// SPDX-License-Identifier: Apache-2.0
// Menu slots, filtering and the framed message.
#include "menu_framework.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Captures the frame around one line of text; the empty string after it ends PrintFrameMsg's loop.
std::string Framed(const char* line) {
  const char* lines[] = {line, ""};
  testing::internal::CaptureStdout();
  PrintFrameMsg('*', lines);
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Seven letters leave 70 of 77 inner columns, 35 a side. A lone newline becomes a padded space, so
// its row equals the edges.
TEST(PrintFrameMsg, BordersAndCentring) {
  std::string out = Framed("Warning");
  std::string full(79, '*');
  std::string edge = "*" + std::string(77, ' ') + "*";
  std::string row = "*" + std::string(35, ' ') + "Warning" + std::string(35, ' ') + "*";
  EXPECT_EQ(out, full + "\n" + edge + "\n" + row + "\n" + edge + "\n" + full + "\n");
  std::string blank = Framed("\n");
  EXPECT_NE(blank.find("\n" + edge + "\n" + edge + "\n" + edge + "\n"), std::string::npos);
}

// With 78 characters there is no margin or padding, so the closing brush moves to column 80.
TEST(PrintFrameMsg, SeventySevenFitsSeventyEightPushesTheBorder) {
  std::string l77(77, 'a');
  std::string l78(78, 'b');
  EXPECT_NE(Framed(l77.c_str()).find("\n*" + l77 + "*\n"), std::string::npos);
  EXPECT_NE(Framed(l78.c_str()).find("\n*" + l78 + "*\n"), std::string::npos);
}

TEST(ShouldShowMenuIten, MaskAndShowAlways) {
  EXPECT_TRUE(ShouldShowMenuIten(0, 0, false));
  // 0x40 shares no bit with 0x10, and show_always helps only a user holding 0x80.
  EXPECT_FALSE(ShouldShowMenuIten(0x40, 0x10, true));
  EXPECT_TRUE(ShouldShowMenuIten(0x80, 0x10, true));
  EXPECT_FALSE(ShouldShowMenuIten(0x80, 0x400, false));
  EXPECT_TRUE(ShouldShowMenuIten(0x40, 0x240, false));
  EXPECT_TRUE(ShouldShowMenuIten(0x200, 0x240, false));  // either bit of the mask is enough
  EXPECT_FALSE(ShouldShowMenuIten(0x100, 0x240, false));
}

TEST(CreateMenuOption, AColumnHoldsEighteenSlots) {
  StScrn3Cols menu;
  InitMenuArray(&menu);
  int count = 0;
  for (int i = 0; i < 20; ++i) {
    CreateMenuOption(menu.pstLeftColumn, &count, 0, 0, "x", "h", "t", kGroupOperation, nullptr, true);
  }
  // Index 17 is the last filled; calls 19 and 20 return without raising the count.
  EXPECT_EQ(count, 18);
}

// The operation depth is 0 here, so the line is printed without setting the failure flag.
TEST(PrintLibErrorLine, MessageDescriptionAndCode) {
  testing::internal::CaptureStderr();
  PrintLibErrorLine("Error opening session.", 5178);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nError opening session. Password expired. (5178)\n");
}

}  // namespace
