// SPDX-License-Identifier: Apache-2.0
// The prompt toolkit over piped input: what each reader returns and prints.
#include "util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "console_io.h"
#include "console_input.h"
#include "menu_framework.h"

namespace {

using vq_test::PipedInput;
using vq_test::CaptureConsole;
using vq_test::ConsoleOutput;

// Every row gets a PipedInput of its own, so one refused line cannot feed the next. The value
// starts at -5, outside 2 to 16, so any write made on a refusal would show.
TEST(GetIntAnswer, OutOfRangeAndNonNumericAreRefusedWithTheRangeMessage) {
  const std::string message = "\nInvalid number value. Enter a number from 2 to 16.\n";
  // Past 31 characters an answer is too long for any number: its refusal
  // still names the prompt's range, never the reader's length.
  const std::string overlong = std::string(300, '9') + "\n";
  // 31 zeros and a "3" make 32 characters whose value, 3, lies inside 2 to 16, so nothing but the
  // length can cause this refusal.
  const std::string just_over = std::string(31, '0') + "3\n";
  for (const std::string& answer : {std::string("17\n"), std::string("x\n"), overlong, just_over}) {
    PipedInput in(answer);
    int value = -5;
    int r = 0;
    ConsoleOutput o = CaptureConsole([&] { r = GetIntAnswer("Size", &value, 2, 16, true); });
    EXPECT_EQ(r, 2) << answer;
    EXPECT_EQ(value, -5) << "written only when answered";
    // With show_range set, the reader itself adds the bounds and the colon to the bare label
    // "Size".
    EXPECT_EQ(o.out, "Size [2-16]: ");
    EXPECT_EQ(o.err, message);
  }
  // The upper bound belongs to the range: 16 is accepted where 17 was refused above.
  PipedInput in("16\n");
  int value = 0;
  CaptureConsole([&] { EXPECT_EQ(GetIntAnswer("Size", &value, 2, 16, false), 0); });
  EXPECT_EQ(value, 16);
}

// 30 zeros and a "7" are 31 characters, the longest answer taken as a number. The 300 nines after
// it must be consumed as one refused line; if their tail stayed in the input, the third call would
// read more nines instead of the 5.
TEST(GetIntAnswer, ThirtyOneCharactersAreReadAndAnOverlongLineIsNotCutIntoTheNext) {
  PipedInput in(std::string(30, '0') + "7\n" + std::string(300, '9') + "\n5\n");
  int value = 0;
  CaptureConsole([&] { EXPECT_EQ(GetIntAnswer("n: ", &value, 0, 9, false), 0); });
  EXPECT_EQ(value, 7);
  CaptureConsole([&] { EXPECT_EQ(GetIntAnswer("n: ", &value, 0, 9, false), 2); });
  // The refusal leaves the 7 of the first call in place.
  EXPECT_EQ(value, 7);
  CaptureConsole([&] { EXPECT_EQ(GetIntAnswer("n: ", &value, 0, 9, false), 0); });
  EXPECT_EQ(value, 5);
}

// An empty line and an input with no bytes at all both give 1, which is what separates a cancel
// from a refusal (2).
TEST(GetIntAnswer, EmptyLineAndEndOfInputCancel) {
  for (const char* answer : {"\n", ""}) {
    PipedInput in(answer);
    int value = 0;
    CaptureConsole([&] { EXPECT_EQ(GetIntAnswer("n: ", &value, 0, 9, false), 1); });
  }
}

// The default is 0, so the 1 can come only from the second line: "yes" is more than one letter and
// is asked again, while a capital "S" counts as a yes.
TEST(YesNo, AnAnswerOtherThanOneLetterRepeatsTheQuestion) {
  PipedInput in("yes\nS\n");
  int r = -1;
  ConsoleOutput o = CaptureConsole([&] { r = YesNo("Go? ", 0); });
  EXPECT_EQ(r, 1);
  EXPECT_EQ(o.out, "Go? Please, answer 'y' for yes or 'n' for no: \nGo? ");
}

// The default is 1 in the first two blocks to tell the cases apart: an empty line takes it, but
// the end of input gives 0 all the same, so a script that runs dry does not confirm anything by
// default.
TEST(YesNo, EmptyGivesTheDefaultAndEndOfInputGivesNo) {
  {
    PipedInput in("\n");
    CaptureConsole([&] { EXPECT_EQ(YesNo("Go? ", 1), 1); });
  }
  {
    PipedInput in("");
    CaptureConsole([&] { EXPECT_EQ(YesNo("Go? ", 1), 0); });
    EXPECT_TRUE(ConsoleInputEnded());
  }
  {
    // The postfixed form builds the choice text itself and puts brackets round the default letter,
    // here n for a default of 0.
    PipedInput in("\n");
    ConsoleOutput o = CaptureConsole([&] { EXPECT_EQ(YesNoPostfixed("Go", 0), 0); });
    EXPECT_EQ(o.out, "Go (y/[n]): ");
  }
}

// In the last row, "x" is refused and the input then ends, so the second asking returns the
// default 1. "PT" counts as one wrong answer, not as a P followed by a T, which is why that row
// shows the question three times and not once.
TEST(Only2Options, EitherLetterIsTakenAfterAnyNumberOfWrongAnswers) {
  // A wrong answer asks the same question again, naming its two letters; a
  // yes/no answer is no answer to it.
  struct Case {
    const char* input;
    int want;
    int asked;  // times the question was shown
  } cases[] = {{"p\n", 0, 1},        {"T\n", 1, 1},          {"\n", 1, 1},
               {"x\nP\n", 0, 2},     {"x\nt\n", 1, 2},       {"x\ny\nn\np\n", 0, 4},
               {"PT\nyes\nP\n", 0, 3}, {"x\n", 1, 2}};
  const std::string question = "Environment (P/[T]): ";
  for (const Case& c : cases) {
    PipedInput in(c.input);
    int r = -1;
    // 'T' is the first letter and gives 1, 'P' the second and gives 0. The default of 1 therefore
    // stands for T, matching the brackets in the question.
    ConsoleOutput o = CaptureConsole([&] { r = Only2Options(question.c_str(), 'T', 'P', 1); });
    EXPECT_EQ(r, c.want) << c.input;
    int asked = 0;
    // Counts how often the question was printed; searching again from at + 1 moves past the match
    // just found, without which the loop would not end.
    for (size_t at = o.out.find(question); at != std::string::npos; at = o.out.find(question, at + 1)) ++asked;
    EXPECT_EQ(asked, c.asked) << c.input << o.out;
    // The hint is printed once for each repeat, so there is one fewer than the number of times the
    // question was shown.
    const size_t hints = static_cast<size_t>(c.asked - 1);
    size_t said = 0;
    for (size_t at = o.out.find("Please, answer 'T' or 'P':\n"); at != std::string::npos;
         at = o.out.find("Please, answer 'T' or 'P':\n", at + 1))
      ++said;
    EXPECT_EQ(said, hints) << c.input << o.out;
    EXPECT_EQ(o.out.find("'y' for yes"), std::string::npos) << c.input;
  }
}

// Both "0" and a refusal return false, and the index is what tells them apart: the zero entry sets
// it to 0, while a refusal or a cancel leaves the caller's -1. A real choice is turned from the
// 1-based number on screen into a 0-based index, so "3" gives 2. 4294967297 is 2^32 + 1 and would
// pass for entry 1 if it were cut to 32 bits.
TEST(GetListChoiceIndex, ThreeEntriesWithTheZeroEntry) {
  const OptionList<int> list = {{"one", 10}, {"two", 20}, {"three", 30}};
  struct Case {
    const char* input;
    bool ok;
    int index;
    const char* err;  // a refusal is said with the list's range, never as a cancel
  } cases[] = {{"0\n", false, 0, ""},
               {"3\n", true, 2, ""},
               {"4\n", false, -1, "\nInvalid option. Choose a number from 0 to 3.\n"},
               {"-1\n", false, -1, "\nInvalid option. Choose a number from 0 to 3.\n"},
               {"2a\n", false, -1, "\nInvalid option. Choose a number from 0 to 3.\n"},
               {"4294967297\n", false, -1, "\nInvalid option. Choose a number from 0 to 3.\n"},
               {"\n", false, -1, "\nOperation cancelled!\n"},
               {"", false, -1, "\nOperation cancelled!\n"}};
  for (const Case& c : cases) {
    PipedInput in(c.input);
    int index = -1;
    bool ok = true;
    ConsoleOutput o = CaptureConsole([&] { ok = GetListChoiceIndex("Pick", list, &index, true, "Exit"); });
    EXPECT_EQ(ok, c.ok) << c.input;
    EXPECT_EQ(index, c.index) << c.input;
    EXPECT_EQ(o.err, c.err) << c.input;
    // rfind with position 0 can match only at the start, so this checks that the output begins
    // with the whole list and leaves whatever follows "Option: " open.
    EXPECT_EQ(o.out.rfind("Pick:\n 1 - one\n 2 - two\n 3 - three\n\n 0 - Exit\nOption: ", 0), 0u) << o.out;
  }
  PipedInput in("2\n");
  int value = 0;
  // A null title is allowed, and the zero entry is off. "2" becomes index 1, and GetListOption
  // hands back the second half of that pair, 20, rather than the index.
  CaptureConsole([&] { EXPECT_TRUE(GetListOption<int>(nullptr, list, &value, false, nullptr)); });
  EXPECT_EQ(value, 20);
}

// This reader gives 5 for an empty line and for the end of input as well as for bad numbers, so
// its caller cannot tell a cancel from a refusal by the result. "1a" and "1 2" are refused whole,
// not read as 1.
TEST(GetUserOption, OnlyDigitsWithinTheBounds) {
  struct Case {
    const char* input;
    int want;
  } cases[] = {{"1a\n", 5}, {"1 2\n", 5}, {"\n", 5}, {"9\n", 5}, {"3\n", 0}, {"", 5}};
  for (const Case& c : cases) {
    PipedInput in(c.input);
    int value = 0;
    EXPECT_EQ(GetUserOption(1, 3, &value), c.want) << c.input;
  }
}

TEST(GetStringAnswerLimited, SixteenBytesFitSeventeenDoNot) {
  // 16 bytes of answer and the terminating NUL; the limit passed below is the 16 without it.
  char out[17];
  {
    PipedInput in("abcdefghijklmnop\n");
    ConsoleOutput o = CaptureConsole([&] { EXPECT_EQ(GetStringAnswerLimited("Name", out, 16, 1, true), 0); });
    EXPECT_STREQ(out, "abcdefghijklmnop");
    EXPECT_EQ(o.out, "Name [1-16 bytes]: ");
  }
  // Refused whole, said with the limit in bytes (eight "é" are 16 bytes,
  // nine are 18), and counted as a failed operation.
  const std::string said =
      "\nInvalid string length. At most 16 bytes (an accented letter takes 2, some symbols 3 or 4).\n";
  std::string nine_e;
  for (int i = 0; i < 9; ++i) nine_e += "\xC3\xA9";
  // The three lines pass the limit in different ways: 17 plain letters, nine letters that take 18
  // bytes, and 5000 bytes, which is more than the line reader's own 4095. All must give the same
  // words with the field's limit of 16, not the limit of the line reader.
  for (const std::string& line : {std::string("abcdefghijklmnopq"), nine_e, std::string(5000, 'u')}) {
    PipedInput in(line + "\n");
    ConsoleOutput o = CaptureConsole([&] { EXPECT_EQ(GetStringAnswerLimited("Name", out, 16, 1, false), 2); });
    EXPECT_EQ(o.err, said) << line.size();
  }
  {
    // Dropping the first two bytes removes one whole letter and leaves eight, which fill the 16
    // bytes exactly.
    PipedInput in(nine_e.substr(2) + "\n");
    CaptureConsole([&] { EXPECT_EQ(GetStringAnswerLimited("Name", out, 16, 1, false), 0); });
    EXPECT_EQ(std::string(out), nine_e.substr(2));
  }
}

// The buffer takes five bytes and the NUL. The second line also shows that the carriage return is
// dropped before the length is checked: counted in, "hello" would be six bytes and would be
// refused.
TEST(GetStringAnswer, AnAnswerLongerThanTheBufferIsRefusedWhole) {
  PipedInput in("hello world\r\nhello\r\n");
  char out[6];
  ConsoleOutput o = CaptureConsole([&] { EXPECT_EQ(GetStringAnswer("? ", out, sizeof(out)), 2); });
  EXPECT_STREQ(out, "") << "never cut to \"hello\"";
  EXPECT_EQ(o.err, "\nAnswer too long! At most 5 bytes may be typed (an accented letter takes 2, some symbols 3 or 4).\n");
  CaptureConsole([&] { EXPECT_EQ(GetStringAnswer("? ", out, sizeof(out)), 0); });
  EXPECT_STREQ(out, "hello") << "the next line is the next answer; a full buffer is fine";
}

// A NUL byte in an answer would cut it where the HSM reads it: every text
// reader refuses the answer whole, with words, and the next line is the
// next answer.
TEST(LineReaders, AnAnswerHoldingANulIsRefusedNeverCut) {
  const std::string said = "\nAnswer refused: it holds a NUL character (byte 0), which would cut it short.\n";
  // The length is given because a string built from the bare literal would stop at the NUL and
  // hold just "key". The six bytes are k, e, y, NUL, - and 2.
  const std::string with_nul("key\0-2", 6);
  char out[32];
  {
    PipedInput in(with_nul + "\nkey-2\n");
    ConsoleOutput o = CaptureConsole([&] { EXPECT_EQ(GetStringAnswer("? ", out, sizeof(out)), 2); });
    EXPECT_EQ(o.err, said);
    EXPECT_STREQ(out, "") << "never cut to \"key\"";
    CaptureConsole([&] { EXPECT_EQ(GetStringAnswer("? ", out, sizeof(out)), 0); });
    EXPECT_STREQ(out, "key-2");
  }
  {
    PipedInput in(with_nul + "\n");
    ConsoleOutput o = CaptureConsole([&] { EXPECT_EQ(GetStringAnswerLimited("Name", out, 16, 1, false), 2); });
    EXPECT_EQ(o.err, said);
  }
  {
    // The secret reader has no number to return, so the same input shows up as a cancelled answer,
    // and its message is the one for control characters instead of the NUL wording used by the
    // text readers.
    PipedInput in(with_nul + "\n");
    SecretAnswer a = SecretAnswer::Empty();
    ConsoleOutput o = CaptureConsole([&] { a = ReadSecret("Password: ", 16); });
    EXPECT_TRUE(a.cancelled());
    EXPECT_NE(o.err.find(kControlInSecret), std::string::npos) << o.err;
  }
}

TEST(LineReaders, AnOverlongLineIsNeverCutIntoAnotherAnswer) {
  // 70 zeros and "35": cut at 63 characters this would read as 0.
  const std::string overlong = std::string(70, '0') + "35";
  {
    PipedInput in(overlong + "\n");
    // The value starts at -1, outside 0 to 51, so a number taken from part of the line would show.
    int value = -1;
    EXPECT_EQ(GetUserOption(0, 51, &value), 5);
    EXPECT_EQ(value, -1);
  }
  {
    // The default is 1, so the 0 proves that the "n" on the second line was read as the answer to
    // the repeated question.
    PipedInput in(std::string(70, 'y') + "\nn\n");
    int r = -1;
    ConsoleOutput o = CaptureConsole([&] { r = YesNo("Go? ", 1); });
    EXPECT_EQ(r, 0) << "the overlong answer is asked again, not taken for the default";
    EXPECT_NE(o.out.find("Please, answer 'y' for yes or 'n' for no: "), std::string::npos);
  }
  {
    PipedInput in(std::string(5000, 'a') + "\n");
    char out[4096 + 1];
    CaptureConsole([&] { EXPECT_EQ(GetStringAnswerLimited("T", out, 4095, 0, false), 2); });
  }
}

// 0x40 does not contain the bit 0x10, so the first call prints "no" and reads nothing. The single
// "y" is therefore still waiting for the second call, which sets the bit: 0x1 and 0x10 give 0x11.
// Were the first call to read a line, the second would meet the end of input.
TEST(MakeMaskEx, ABitOutsideTheAllowedMaskIsNotAsked) {
  PipedInput in("y\n");
  DWORD mask = 0x1;
  ConsoleOutput o = CaptureConsole([&] { MakeMaskEx("Create users", &mask, 0x10, 0x40); });
  EXPECT_EQ(o.out, "Create users: no\n");
  EXPECT_EQ(mask, 0x1u);
  ConsoleOutput o2 = CaptureConsole([&] { MakeMaskEx("Create users", &mask, 0x10, 0x80); });
  EXPECT_EQ(mask, 0x11u) << "the operator bit allows every bit";
}

// The first line is 17 bytes against a limit of 16, the third exactly 16. An ordinary text read
// sits between the two secret reads to show that both kinds of reader take their lines from the
// same input, and that the refused line left nothing behind.
TEST(ReadSecret, PipedInputLongerThanTheFieldIsACancelAndTheNextLineIsTheNextAnswer) {
  PipedInput in("abcdefghijklmnopq\nnext\nabcdefghijklmnop\n");
  SecretAnswer a = SecretAnswer::Empty();
  ConsoleOutput o = CaptureConsole([&] { a = ReadSecret("Password: ", 16); });
  EXPECT_TRUE(a.cancelled());
  // A cancelled answer carries no text, so no part of the refused secret can be used by mistake.
  EXPECT_EQ(a.text().view(), "");
  EXPECT_NE(o.err.find("Too many bytes! At most 16 may be typed (an accented letter takes 2, some symbols 3 or 4)."), std::string::npos) << o.err;
  char rest[17];
  CaptureConsole([&] { EXPECT_EQ(GetStringAnswer("", rest, sizeof(rest)), 0); });
  EXPECT_STREQ(rest, "next");
  CaptureConsole([&] { a = ReadSecret("Password: ", 16); });
  EXPECT_TRUE(a.typed());
  EXPECT_EQ(a.text().view(), "abcdefghijklmnop");
}

TEST(ReadSecret, OffATerminalAnEmptyLineAndTheEndOfInputAreCancels) {
  // ENTER alone means "empty" only when typed on a terminal: a script's
  // empty line or its end is no clear-text export and no empty login.
  for (EnterAlone enter : {EnterAlone::kCancels, EnterAlone::kOffered}) {
    for (const char* input : {"\n", ""}) {
      PipedInput in(input);
      SecretAnswer a = SecretAnswer::Empty();
      ConsoleOutput o = CaptureConsole([&] { a = ReadSecret("Password: ", 16, enter); });
      EXPECT_TRUE(a.cancelled()) << "input " << (input[0] ? "empty line" : "end");
      EXPECT_EQ(o.err, "\nOperation cancelled!\n");
    }
  }
}

TEST(ReadNewSecret, DifferenceShortEntriesAndCancels) {
  // The limit is 8 and the minimum is set to 3 below, so "ab" is too short and "abcdefghij", at
  // ten letters, too long.
  NewSecretPrompt ask{"Password: ", "Confirm password: ", 8};
  ask.min_chars = 3;
  {
    PipedInput in("abc\nabd\n");
    SecretAnswer a = SecretAnswer::Empty();
    ConsoleOutput o = CaptureConsole([&] { a = ReadNewSecret(ask); });
    EXPECT_TRUE(a.cancelled());
    EXPECT_EQ(o.err, "\nPassword differs from confirmation!\n\n");
  }
  {
    // An entry below the minimum is asked again instead of ending the operation. The output shows
    // the order: the first prompt twice, and the confirmation once an acceptable entry has been
    // given.
    PipedInput in("ab\nabcd\nabcd\n");
    SecretAnswer a = SecretAnswer::Empty();
    ConsoleOutput o = CaptureConsole([&] { a = ReadNewSecret(ask); });
    ASSERT_TRUE(a.typed());
    EXPECT_EQ(a.text().view(), "abcd");
    EXPECT_EQ(o.out, "Password: \nPassword: \nConfirm password: \n");
  }
  // Unlike a short entry, each of these ends the operation: nothing is asked again after an entry
  // that is too long, an empty confirmation or the end of input, even when the first entry was
  // acceptable.
  struct Case {
    const char* input;
    const char* why;
  } cancels[] = {{"abcdefghij\n", "too long"}, {"abcd\nabcdefghij\n", "confirmation too long"},
                 {"abcd\n\n", "empty confirmation"}, {"abcd\n", "end of input at the confirmation"},
                 {"", "end of input"}};
  for (const Case& c : cancels) {
    PipedInput in(c.input);
    SecretAnswer a = SecretAnswer::Empty();
    CaptureConsole([&] { a = ReadNewSecret(ask); });
    EXPECT_TRUE(a.cancelled()) << c.why;
  }
}

// Leading zeros do not count against a number, so 28 characters ending in 35 pass, while a plus
// sign, a space or a lone minus is refused. The large values are picked so that a wrapped result
// would land inside the range: 2^32 + 35 cut to 32 bits is 35, which 0 to 51 would accept.
TEST(ParseNumber, DigitsOnlyAndTheRangeCheckedBeforeAnyWrap) {
  struct Case {
    const char* text;
    int64_t min, max;
    bool ok;
    int64_t value;
  } cases[] = {
      {"35", 0, 51, true, 35},
      {"4294967331", 0, 51, false, 0},          // 2^32 + 35
      {"4294967299", 1, 3, false, 0},           // 2^32 + 3
      {"18446744073709551651", 0, 51, false, 0},  // 2^64 + 35
      {"99999999999999999999999999", 0, 51, false, 0},
      {"0000000000000000000000000035", 0, 51, true, 35},
      {"52", 0, 51, false, 0},
      {"2147483647", INT32_MIN, INT32_MAX, true, INT32_MAX},
      {"2147483648", INT32_MIN, INT32_MAX, false, 0},
      {"-2147483648", INT32_MIN, INT32_MAX, true, INT32_MIN},
      {"-2147483649", INT32_MIN, INT32_MAX, false, 0},
      {"-1", 0, 51, false, 0},
      {"", 0, 51, false, 0},
      {"-", -5, 5, false, 0},
      {" 3", 0, 51, false, 0},
      {"+3", 0, 51, false, 0},
      {"3x", 0, 51, false, 0},
      {"65535", 1, 65535, true, 65535},
      {"65536", 1, 65535, false, 0},
      {"9223372036854775807", 0, INT64_MAX, true, INT64_MAX},
      {"9223372036854775808", 0, INT64_MAX, false, 0},
  };
  for (const Case& c : cases) {
    int64_t value = -7;
    EXPECT_EQ(ParseNumber(c.text, c.min, c.max, &value), c.ok) << c.text;
    // On a refusal nothing is checked about the output, so the 0 in those rows is no promise.
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
  // Sixteen f digits fill 64 bits exactly, and a 1 with sixteen zeros is 2^64, one past the end.
  // The "0x" prefix is refused at this level although GetHexaAnswer accepts it.
  uint64_t hex = 0;
  EXPECT_TRUE(ParseHexNumber("ffffffffffffffff", UINT64_MAX, &hex));
  EXPECT_EQ(hex, UINT64_MAX);
  EXPECT_FALSE(ParseHexNumber("10000000000000000", UINT64_MAX, &hex));
  EXPECT_FALSE(ParseHexNumber("0x10", UINT64_MAX, &hex));
}

// The value starts at 7 and must still be 7 after a refusal or an empty line. 100000001 is 2^32 +
// 1 and would wrap to 1, and 10000000000000000 is 2^64 and would wrap to 0. A prefix with no
// digits behind it is refused, not read as zero.
TEST(GetHexaAnswer, WithOrWithoutPrefixAndNeverWrapped) {
  struct Case {
    const char* input;
    int result;
    DWORD want;
  } cases[] = {{"1F\n", 0, 0x1F},        {"0x1f\n", 0, 0x1F},      {"FFFFFFFF\n", 0, 0xFFFFFFFF},
               {"100000001\n", 2, 7},    {"0x100000000\n", 2, 7}, {"10000000000000000\n", 2, 7},
               {"xyz\n", 2, 7},          {"0x\n", 2, 7},          {"-1\n", 2, 7},
               {"\n", 1, 7}};
  for (const Case& c : cases) {
    PipedInput in(c.input);
    DWORD value = 7;
    ConsoleOutput o = CaptureConsole([&] { EXPECT_EQ(GetHexaAnswer("? ", &value), c.result) << c.input; });
    EXPECT_EQ(value, c.want) << c.input;
    // Checks both directions: the message must appear for every 2 and must be absent for an answer
    // or a cancel.
    EXPECT_EQ(o.err.find("Invalid number value.") != std::string::npos, c.result == 2) << c.input << o.err;
  }
}

// A refused answer is asked again and never becomes a value; an empty one
// leaves the caller's default.
TEST(AnswerUntilValid, RefusedAnswersAreAskedAgain) {
  // In the last row the input ends after a refusal. That has to give 1 with the 7 untouched, since
  // a loop that went on asking would have nothing left to read.
  struct Case {
    const char* input;
    int result;
    DWORD hex;
    int number;
  } cases[] = {
      {"xyz\n1F\n", 0, 0x1F, 0},
      {"100000000\nzz\n0x2\n", 0, 0x2, 0},
      {"xyz\n\n", 1, 7, 0},
      {"xyz\n", 1, 7, 0},
  };
  for (const Case& c : cases) {
    PipedInput in(c.input);
    DWORD value = 7;
    CaptureConsole([&] { EXPECT_EQ(GetHexaAnswerUntilValid("? ", &value), c.result) << c.input; });
    EXPECT_EQ(value, c.hex) << c.input;
  }
  // 2147483648 is one past INT_MAX and is asked again, while -2147483648 is INT_MIN itself and is
  // accepted. The starting 9 survives when the refusal is followed by an empty line.
  const struct {
    const char* input;
    int result;
    int value;
  } numbers[] = {{"abc\n5\n", 0, 5}, {"2147483648\n-2147483648\n", 0, INT_MIN}, {"x\n\n", 1, 9}};
  for (const auto& c : numbers) {
    PipedInput in(c.input);
    int value = 9;
    CaptureConsole([&] { EXPECT_EQ(GetIntAnswerUntilValid("? ", &value, INT_MIN, INT_MAX), c.result) << c.input; });
    EXPECT_EQ(value, c.value) << c.input;
  }
}

// The first two inputs are 2^32 + 3 and 2^32 + 35, which cut to 32 bits would be 3 and 35, both
// inside their ranges. Each input goes through both readers with fresh input, because the codes
// differ: GetUserOption refuses with 5, GetIntAnswer with 2.
TEST(NumberReaders, NumbersPastTheirFieldAreRefused) {
  struct Case {
    const char* input;
    int min, max;
  } cases[] = {{"4294967299\n", 1, 3}, {"4294967331\n", 0, 51}, {"2147483648\n", 0, 51}, {"4\n", 1, 3}};
  for (const Case& c : cases) {
    {
      PipedInput in(c.input);
      int value = -1;
      EXPECT_EQ(GetUserOption(c.min, c.max, &value), 5) << c.input;
      EXPECT_EQ(value, -1) << c.input;
    }
    {
      PipedInput in(c.input);
      int value = -1;
      CaptureConsole([&] { EXPECT_EQ(GetIntAnswer("n", &value, c.min, c.max, false), 2) << c.input; });
      EXPECT_EQ(value, -1) << c.input;
    }
  }
}

// Twenty bytes make one full row of 16 and a rest of 4. A space follows every byte and one more
// follows every eighth, so the full row ends in two spaces and the short one in one. The empty
// line is what sends the dump to the screen.
TEST(PrintDumpBufferEx, HexDumpOfTwentyBytes) {
  std::vector<BYTE> bytes(20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<BYTE>(i);
  PipedInput in("\n");
  ConsoleOutput o = CaptureConsole([&] { EXPECT_EQ(PrintDumpBuffer(bytes.data(), bytes.size(), kDumpHex), 0); });
  EXPECT_EQ(o.out,
            "Output File (local) (ENTER to dump on screen): \n"
            "00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F  \n"
            "10 11 12 13 \n");
}

TEST(PrintDumpBufferEx, FileOnlyAndBadType) {
  BYTE b[2] = {0x41, 0x42};
  {
    // With kDumpFileOnly the default prompt does not offer the screen, and the same empty line
    // that shows a hex dump is a cancel here, giving 1.
    PipedInput in("\n");
    ConsoleOutput o = CaptureConsole([&] { EXPECT_EQ(PrintDumpBufferEx(nullptr, b, 2, kDumpFileOnly), 1); });
    EXPECT_EQ(o.out, "Output File (local): ");
  }
  {
    // 9 is not one of the DumpType values; the call prints no bytes and gives 1, the same code as
    // a cancel, so only the message tells them apart.
    PipedInput in("\n");
    ConsoleOutput o = CaptureConsole([&] { EXPECT_EQ(PrintDumpBufferEx("Out: ", b, 2, 9), 1); });
    EXPECT_EQ(o.err, "Invalid print type.\n");
  }
}

TEST(ReadFileToBuffer, MissingAndEmptyFiles) {
  BYTE* data = nullptr;
  // Starts at 7 so that the 0 expected for the empty file shows that the length was really
  // written.
  DWORD len = 7;
  const FileResult missing = ReadFileToBuffer("/nonexistent/vkshell", &data, &len);
  EXPECT_EQ(missing.status(), FileStatus::kFailed);
  EXPECT_EQ(missing.Message(), "Error opening the file. /nonexistent/vkshell: No such file or directory");
  char path[] = "/tmp/vkshell_util_testXXXXXX";
  // mkstemp fills in the X characters of path and creates the file; closing it straight away
  // leaves an existing file of zero bytes.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // An empty file is a success with length 0, not an error, and the buffer still goes back through
  // DFree.
  EXPECT_TRUE(ReadFileToBuffer(path, &data, &len).ok());
  EXPECT_EQ(len, 0u);
  DFree(data);
  unlink(path);
}

TEST(HexReaders, ConversionAndRefusals) {
  {
    PipedInput in("0a0B\n");
    std::vector<uint8_t> out;
    CaptureConsole([&] { EXPECT_EQ(GetHexaBufferAnswer("? ", 2, out), 0); });
    EXPECT_EQ(out, (std::vector<uint8_t>{0x0a, 0x0b}));
  }
  // A refused answer is said and counted, never taken for a cancel (1).
  const struct {
    const char* typed;
    int n;
    const char* words;
  } refused[] = {
      {"0a0\n", 2, "Invalid hexadecimal value."},  // odd length
      {"ZZ\n", 1, "Invalid hexadecimal value."},
      {"-1\n", 1, "Invalid hexadecimal value."},
      {"0x1\n", 1, "Invalid length."},
      {"A\n", 1, "Invalid hexadecimal value."},
      {"123\n", 1, "Invalid length."},
      {"0a0b0c\n", 2, "Invalid length."},
  };
  // The length is checked before the digits: "0x1" and "123" are three characters where one byte
  // takes two, so they are told about their length although the first has an x and the second an
  // odd count. "0a0" fits the four characters of two bytes and is refused for its odd count. Both
  // overloads must agree on every row.
  for (const auto& row : refused) {
    SCOPED_TRACE(row.typed);
    {
      PipedInput in(row.typed);
      // Starts with one byte in it, so that the check for an empty vector proves the refusal
      // cleared it.
      std::vector<uint8_t> out = {1};
      const ConsoleOutput o = CaptureConsole([&] { EXPECT_EQ(GetHexaBufferAnswer("? ", row.n, out), 2); });
      EXPECT_TRUE(out.empty());
      EXPECT_NE(o.err.find(row.words), std::string::npos) << o.err;
    }
    {
      PipedInput in(row.typed);
      BYTE out[4];
      const ConsoleOutput o = CaptureConsole([&] { EXPECT_EQ(GetHexaBufferAnswer("? ", out, row.n), 2); });
      EXPECT_NE(o.err.find(row.words), std::string::npos) << o.err;
    }
  }
  {
    PipedInput in("\n");
    BYTE out[2];
    CaptureConsole([&] { EXPECT_EQ(GetHexaBufferAnswer("? ", out, 2), 1); });
  }
  {
    PipedInput in("a1b2c3\n");
    BYTE out[8];
    // The length goes in as the room in the buffer, 8, and comes back as the number of bytes read,
    // 3; digits counts the characters typed, 6.
    unsigned long len = sizeof(out);
    unsigned long digits = 0;
    CaptureConsole([&] { EXPECT_EQ(GetHexaBufferAnswerEx2("? ", out, &len, &digits), 0); });
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(digits, 6u);
  }
  // An empty text passes as hexadecimal, so a caller that needs at least one digit has to check
  // for that itself.
  EXPECT_EQ(IsHexString(""), 1);
  EXPECT_EQ(IsHexString("aF09"), 1);
  EXPECT_EQ(IsHexString("ag"), 0);
  EXPECT_EQ(IsHexaMetaAttribute(24), 1);
  EXPECT_EQ(IsHexaMetaAttribute(25), 0);
}

// A number outside the bounds gives 5 here, not the 2 of GetIntAnswer, and leaves out unchanged.
TEST(EditIntOption, BoundsAndEmpty) {
  int out = 0;
  {
    PipedInput in("50\n");
    ConsoleOutput o = CaptureConsole([&] { EXPECT_EQ(EditIntOption("Timeout", 5, 30, 1, 10, &out), 5); });
    EXPECT_EQ(out, 0);
    // The prompt is padded on the left to the width of 30: "Timeout (int 1-10) [5]: " has 24
    // characters with its last space, so six spaces come first.
    EXPECT_EQ(o.out, "      Timeout (int 1-10) [5]: ");
    // The refusal names the option's own range.
    EXPECT_NE(o.err.find("Invalid number value. Enter a number from 1 to 10."), std::string::npos) << o.err;
  }
  // Both bounds belong to the range. atoi stops at the newline, so the typed line also serves as
  // the expected number.
  for (const char* edge : {"1\n", "10\n"}) {
    PipedInput in(edge);
    CaptureConsole([&] { EXPECT_EQ(EditIntOption("Timeout", 5, 30, 1, 10, &out), 0); });
    EXPECT_EQ(out, atoi(edge));
  }
  {
    PipedInput in("\n");
    CaptureConsole([&] { EXPECT_EQ(EditIntOption("Timeout", 5, 0, 1, 10, &out), 1); });
  }
}

}  // namespace
