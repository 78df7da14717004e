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

// Feeds typed lines through a pipe into the two input helpers of payment_screen.h and checks the
// result code, the value left behind and the exact text on stderr. Both tests walk a table of
// rows, with a new PipedInput and new captures for each row. This first one asks for 3 bytes, so
// an answer is taken only when it has 2 * 3 = 6 hexadecimal characters.
TEST(AskHexExact, OnlyTheExactLengthOfHexadecimalIsTaken) {
  // An empty answer or the end of input is the caller's (nothing said); any
  // other answer that is not six hexadecimal characters is refused in words
  // naming the length asked.
  const std::string kLength = "\nInvalid length. Type exactly 6 hexadecimal characters.\n";
  // Length is checked before the characters, so this text is expected only for answers that
  // already have six characters, such as "0a1B2g" with its last one wrong.
  const std::string kNotHex = "\nInvalid hexadecimal value. Type exactly 6 hexadecimal characters.\n";
  const struct {
    const char* typed;
    // 0 for a value taken, 2 for a refusal, 1 for an empty line or the end of input.
    int result;
    std::string err;
  } rows[] = {{"0a1B2c\n", 0, ""},       {"0a1B\n", 2, kLength}, {"0a1B2c3d\n", 2, kLength},
              {"0a1B2g\n", 2, kNotHex},   {"ZZZZZZ\n", 2, kNotHex}, {"D2B91Z\n", 2, kNotHex},
              {"\n", 1, ""},              {"", 1, ""}};
  for (const auto& row : rows) {
    PipedInput in(row.typed);
    // Filled with 9s so that the zero check below proves the reader cleared the buffer, not that
    // it was zero from the start.
    BYTE out[3] = {9, 9, 9};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(AskHexExact("KCV: ", out, sizeof(out)), row.result) << row.typed;
    // The prompt text is dropped, but the call is still needed: it ends the capture, and
    // GoogleTest allows only one stdout capture at a time.
    testing::internal::GetCapturedStdout();
    // The whole text is compared, so a cancel reported by AskHexExact itself would fail the two
    // rows that expect an empty string.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.err) << row.typed;
    if (row.result == 0) {
      EXPECT_EQ(out[0], 0x0a);
      // '1' gives 1 and 'B' gives 11, so 1 << 4 | 11 is 0x1b; the mixed case of the typed text
      // makes no difference.
      EXPECT_EQ(out[1], 0x1b);
      EXPECT_EQ(out[2], 0x2c);
    } else {
      // The OR is 0 only when all three bytes are 0.
      EXPECT_EQ(out[0] | out[1] | out[2], 0) << "a refused answer leaves nothing behind: " << row.typed;
    }
  }
}

// Checks that a choice from the list sets the value, and that Exit, an empty answer and a number
// out of range all give false with code 5, each with its own single message.
TEST(ChooseOrExit, ExitAndEmptyAnswersCancelAndInvalidOnesAreRefused) {
  // Typed numbers start at 1 because 0 is Exit: "2" selects index 1, the CMAC entry, whose value
  // is 1. With two entries, "3" is the first number out of range.
  const OptionList<int> list = {{"KCV", 0}, {"CMAC", 1}};
  const struct {
    const char* typed;
    bool chosen;
    int value;
    const char* err;
  } rows[] = {{"2\n", true, 1, ""},
              {"0\n", false, 0, "\nOperation cancelled!\n"},
              {"3\n", false, 0, "\nInvalid option. Choose a number from 0 to 2.\n"},
              {"\n", false, 0, "\nOperation cancelled!\n"}};
  for (const auto& row : rows) {
    PipedInput in(row.typed);
    // -1 is not a value in the list, so a match with row.value shows that ChooseOrExit wrote it.
    // Likewise code starts at 0 so that the 5 must come from the call.
    int value = -1;
    int code = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool chosen = ChooseOrExit("Check value format", list, &value, &code);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(chosen, row.chosen) << row.typed;
    // The Exit entry must be shown on every row, whether or not something is chosen.
    EXPECT_NE(out.find(" 0 - Exit"), std::string::npos);
    if (row.chosen) {
      EXPECT_EQ(value, row.value);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(code, 5) << row.typed;
      // Equality catches a doubled message: for "3" the list has already reported the error, and
      // ChooseOrExit adds the cancel text only when the index is 0.
      EXPECT_EQ(err, row.err) << "said once: " << row.typed;
    }
  }
}

}  // namespace
