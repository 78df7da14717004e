// SPDX-License-Identifier: Apache-2.0
// The strict reader of typed key material and the list whose "Exit" is a
// cancel, over piped input.
#include "screens/payment_screen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "console_io.h"
#include "console_input.h"

namespace {

using vq_test::PipedInput;

TEST(AskHexExact, OnlyTheExactLengthOfHexadecimalIsTaken) {
  const struct {
    const char* typed;
    int result;
  } rows[] = {{"0a1B2c\n", 0}, {"0a1B\n", 1}, {"0a1B2c3d\n", 1}, {"0a1B2g\n", 1}, {"\n", 1}, {"", 1}};
  for (const auto& row : rows) {
    PipedInput in(row.typed);
    BYTE out[3] = {9, 9, 9};
    testing::internal::CaptureStdout();
    EXPECT_EQ(AskHexExact("KCV: ", out, sizeof(out)), row.result) << row.typed;
    testing::internal::GetCapturedStdout();
    if (row.result == 0) {
      EXPECT_EQ(out[0], 0x0a);
      EXPECT_EQ(out[1], 0x1b);
      EXPECT_EQ(out[2], 0x2c);
    } else {
      EXPECT_EQ(out[0] | out[1] | out[2], 0) << "a refused answer leaves nothing behind: " << row.typed;
    }
  }
}

TEST(ChooseOrExit, ExitAndInvalidAnswersCancelWithFive) {
  const OptionList<int> list = {{"KCV", 0}, {"CMAC", 1}};
  const struct {
    const char* typed;
    bool chosen;
    int value;
  } rows[] = {{"2\n", true, 1}, {"0\n", false, 0}, {"3\n", false, 0}, {"\n", false, 0}};
  for (const auto& row : rows) {
    PipedInput in(row.typed);
    int value = -1;
    int code = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool chosen = ChooseOrExit("Check value format", list, &value, &code);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(chosen, row.chosen) << row.typed;
    EXPECT_NE(out.find(" 0 - Exit"), std::string::npos);
    if (row.chosen) {
      EXPECT_EQ(value, row.value);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(code, 5) << row.typed;
      EXPECT_EQ(err, "\nOperation cancelled!\n") << "said once: " << row.typed;
    }
  }
}

}  // namespace
