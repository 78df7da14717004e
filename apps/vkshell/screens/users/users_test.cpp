// SPDX-License-Identifier: Apache-2.0
// The user screens' helpers over piped input: partition texts, the
// permission questions a creator may be asked, the M-of-N confirmation and
// the OATH seed entry.
#include "screens/users/users.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console_io.h"
#include "console_input.h"
#include "vkshell.h"

namespace {

using vq_test::PipedInput;
using vq_test::CaptureConsole;
using vq_test::ConsoleOutput;

// The short form joins the names of the granted permissions with commas and says "None" for a zero
// mask, so a screen never shows an empty field. The long form names all five permissions whatever
// the mask and answers yes or no for each.
TEST(UserPartitionTexts, AclNamesInOrderAndNoneAfterBits) {
  EXPECT_STREQ(GetUserPartitionACLString(0x1F), "Read, Export, Destroy, Block, Partition Remove");
  EXPECT_STREQ(GetUserPartitionACLString(0x6), "Read, Export");
  EXPECT_STREQ(GetUserPartitionACLString(0), "None");
  // A permission is not simply one bit in list order: 0x5 has two bits set, yet three lines answer
  // yes. Check the masks in the formatter before adding a name.
  EXPECT_EQ(FormatMofNAcl(0x5), "Key Read: yes\nKey Export: yes\nKey Destroy: yes\nKey Block: no\n"
                                "Partition Remove (destroy all keys): no\n");
}

TEST(UserPartitionTexts, StatesAndTheSessionAuthorization) {
  // Indexed by the state number. The last entry, 5, stands for values past the known states, which
  // get a text of their own.
  const char* expected[] = {"State unknown - Error", "No M of N enabled", "Initial", "Associated", "Authorized",
                            "Invalid state"};
  for (DWORD state = 0; state < 6; ++state) EXPECT_STREQ(GetUserPartitionStateString(state), expected[state]);
  // The flag overrides the state passed in: 4 would read "Authorized" and 3 "Associated", but both
  // give the session text, in the short and the long form alike.
  g_is_ephemeral = true;
  EXPECT_STREQ(GetUserPartitionStateString(4), "Session Authorized");
  EXPECT_EQ(FormatMofNState(3), "State: Session Authorized\n");
  // The flag is a global that outlives this test, so it must go back to false or later tests would
  // see the session text. The checks above are EXPECT, not ASSERT, so this line is reached even
  // when one fails.
  g_is_ephemeral = false;
}

TEST(SelectUsrAdmMaskFiltered, AsksOnlyTheCreatorsPermissions) {
  PipedInput in("y\n");
  // A bit outside the filter is set beforehand to show that the answers are added to the mask:
  // 0x40000000 with a yes to 0x10 gives 0x40000010.
  DWORD mask = 0x40000000;
  ConsoleOutput o = CaptureConsole([&] { SelectUsrAdmMaskFiltered(&mask, 0x10); });
  EXPECT_EQ(mask, 0x40000010u);
  EXPECT_NE(o.out.find("Create/Remove Users (y/[n]): "), std::string::npos);
  // Permissions outside the filter are still printed, as "no", without using up a line of input.
  for (const char* name : {"List Users: no\n", "Remote Info: no\n", "Backup/Restore: no\n", "Firmware Update: no\n"})
    EXPECT_NE(o.out.find(name), std::string::npos) << name;
}

TEST(AskMofNUserOption, TheTextMustStartTheAnswerInItsCase) {
  struct Case {
    const char* input;
    DWORD mask;
  } cases[] = {{"y\nM of N\n", 0x400}, {"y\nM of N please\n", 0x400}, {"y\nm of n\n", 0}, {"\n", 0}, {"y\n\n", 0}};
  for (const Case& c : cases) {
    PipedInput in(c.input);
    DWORD mask = 0;
    ConsoleOutput o = CaptureConsole([&] { AskMofNUserOption(mask); });
    EXPECT_EQ(mask, c.mask) << c.input;
    // The notice must appear exactly when the bit stays clear, whether the first question was
    // declined or the confirming text did not match.
    EXPECT_EQ(o.out.find("Authorization on Local Console with M of N Scheme disabled.") != std::string::npos,
              c.mask == 0)
        << c.input;
  }
}

TEST(GetOATHSeed, TakesTheCountAnswered) {
  // Named for the decoded length: 40 hexadecimal characters make 20 bytes, 64 make 32. The count
  // typed at the prompt is in characters, the length returned is in bytes.
  const std::string seed20(40, 'a');
  const std::string seed32(64, 'b');
  struct Case {
    std::string input;
    int result;
    DWORD len;
    const char* error;
  } cases[] = {
      {"\n" + seed20 + "\n", 0, 20, nullptr},
      {"64\n" + seed32 + "\n", 0, 32, nullptr},
      {"64\n" + seed20 + "\n", 2, 0, "the Seed Data informed has 40 characters, 64 are expected."},
      {"\n" + seed32 + "\n", 2, 0, "the Seed Data informed has 64 characters, 40 are expected."},
      {"300\n", 2, 0, "Invalid number value."},
      // Two hexadecimal characters to a byte: an odd length is refused at
      // once, with the range, and the seed is never asked.
      {"3\n313\n", 2, 0, "Invalid number value. Enter an even number from 2 to 256."},
      {"255\n", 2, 0, "Invalid number value. Enter an even number from 2 to 256."},
      {"2\nbb\n", 0, 1, nullptr},
      {"256\n" + std::string(256, 'b') + "\n", 0, 128, nullptr},
      {"\n\n", 1, 0, nullptr},
  };
  for (const Case& c : cases) {
    PipedInput in(c.input);
    BYTE seed[OATH_MAX_SEED_LEN] = {};
    DWORD len = 0;
    // Starts at a value that is none of the expected results 0, 1 and 2.
    int r = -1;
    ConsoleOutput o = CaptureConsole([&] { r = GetOATHSeed(nullptr, seed, &len, "Enter OATH HOTP Seed (hexadecimal characters) "); });
    EXPECT_EQ(r, c.result) << c.input;
    EXPECT_EQ(len, c.len) << c.input;
    if (c.error != nullptr) {
      EXPECT_NE(o.err.find(c.error), std::string::npos) << o.err;
      // Matches both forms of the number error. A refused count must end the entry before the seed
      // prompt, even when a seed line is already waiting, as in the "3" row.
      if (strstr(c.error, "Invalid number value.") != nullptr) {
        EXPECT_EQ(o.out.find("Seed Data"), std::string::npos) << c.input;
      }
    }
    if (c.result == 0) {
      // Two characters decode to one byte, so "aa" gives 0xAA. Only the 20-byte seed is made of
      // a's.
      EXPECT_EQ(seed[0], c.len == 20 ? 0xAA : 0xBB);
    }
  }
}

TEST(GetOATHData, TimeBasedDefaults) {
  // Four lines: default seed length, the seed, then ENTER for the initial time and for the time
  // step.
  PipedInput in("\n" + std::string(40, '1') + "\n\n\n");
  MOD_OATH_SA_v2 sa{};
  int r = -1;
  CaptureConsole([&] { r = GetOATHData(nullptr, AT_OATH_TOKEN_TOTP, &sa); });
  EXPECT_EQ(r, 0);
  // Read out of the packed record by value.
  const int key_len = sa.sa_v1.key_len, truncation = sa.sa_v1.truncation_offset, step = sa.time_step;
  const uint64_t t0 = sa.T0;
  EXPECT_EQ(key_len, 20);
  EXPECT_EQ(truncation, 16);
  EXPECT_EQ(step, 30);
  EXPECT_EQ(t0, 0u);
}

// Every answer is checked before the caller sends anything: a step the token
// cannot hold, or a refused number, fails here instead of after the user is
// created.
TEST(GetOATHData, TimeBasedAnswersOutsideTheirFieldAreRefused) {
  const std::string seed = "\n" + std::string(40, '1') + "\n";
  struct Case {
    std::string answers;  // initial time, then time step
    bool ok;
    uint64_t t0;
    // The step must be checked before it is narrowed to 16 bits: 65566 would wrap to 30 and
    // 4294967297 to 1, both of which look valid.
    int step;
  } cases[] = {
      {"\n65535\n", true, 0, 65535},  {"\n1\n", true, 0, 1},
      // The start is Unix seconds in a 64-bit field: from 0 to the largest
      // the reader takes; before 1970 is refused, never wrapped.
      {"0\n\n", true, 0, 30},
      {"2147483647\n60\n", true, 2147483647u, 60},
      {"9223372036854775807\n\n", true, 9223372036854775807u, 30},
      {"-5\n\n", false, 0, 0},      {"-1\n30\n", false, 0, 0},  {"9223372036854775808\n\n", false, 0, 0},
      {"\n65536\n", false, 0, 0},     {"\n65566\n", false, 0, 0},   {"\n0\n", false, 0, 0},
      {"\n-1\n", false, 0, 0},        {"\n4294967297\n", false, 0, 0}, {"\n1abc\n", false, 0, 0},
      {"\nyes\n", false, 0, 0},       {"2147483648\n\n", true, 2147483648u, 30}, {"abc\n30\n", false, 0, 0},
  };
  for (const Case& c : cases) {
    PipedInput in(seed + c.answers);
    MOD_OATH_SA_v2 sa{};
    int r = -1;
    CaptureConsole([&] { r = GetOATHData(nullptr, AT_OATH_TOKEN_TOTP, &sa); });
    EXPECT_EQ(r == 0, c.ok) << c.answers;
    if (c.ok) {
      const uint64_t t0 = sa.T0;
      const int step = sa.time_step;
      EXPECT_EQ(t0, c.t0) << c.answers;
      EXPECT_EQ(step, c.step) << c.answers;
    }
  }
}

TEST(ListUserSessionsCallback, OneRowPerSessionAndTheTotals) {
  UserSessions ctx{};
  // The row shows the session's age, the HSM time less the start time: 1000 - 940 = 60.
  ctx.ttHSMCurrentTime = 1000;
  char info[] = "10.0.0.7:5011, id: 12, tls: y, alice";
  testing::internal::CaptureStdout();
  EXPECT_EQ(ListUserSessionsCallback(940, info, &ctx, FALSE), 0);
  // The closing call carries no session: a null info must be accepted, print no row and leave the
  // counts alone.
  EXPECT_EQ(ListUserSessionsCallback(0, nullptr, &ctx, TRUE), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "    10.0.0.7:5011  12   y        60  alice\n");
  EXPECT_EQ(ctx.dwTotalConnections, 1u);
  // Counts the characters written, the newline included.
  EXPECT_EQ(ctx.nPrintCount, static_cast<int>(out.size()));
  EXPECT_EQ(ctx.nScreenLines, 1);
}

TEST(ListUserSessionsCallback, RowsCountTheScreenLinesTheirEscapedNamesTake) {
  // The monitor clears exactly the lines of its last pass: a row whose
  // escaped name passes 80 columns takes two; accented letters count one
  // column each, not one per byte.
  const struct {
    // In the row checked above the name starts after 37 columns. Sixteen plain characters would
    // end at 53 and fit in 80, so the second line comes from the escapes alone.
    std::string info;
    int lines;
  } rows[] = {
      {"10.0.0.7, id: 12, tls: y, " + std::string(16, '\x1b'), 2},
      {"10.0.0.7, id: 12, tls: y, " + std::string(16, '\xff'), 2},
      {"10.0.0.7, id: 12, tls: y, \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 1},
      {"\x1b\x1b\x1b\x1b\x1b\x1b\x1b\x1b\x1b\x1b, id: 1, tls: n, bob", 1},
  };
  for (const auto& row : rows) {
    // A fresh context for each row, since the callback adds to the counts it finds.
    UserSessions ctx{};
    std::vector<char> info(row.info.begin(), row.info.end());
    // The range copy leaves out the string's terminator, and the callback takes a writable C
    // string.
    info.push_back('\0');
    testing::internal::CaptureStdout();
    EXPECT_EQ(ListUserSessionsCallback(0, info.data(), &ctx, FALSE), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ctx.nScreenLines, row.lines) << out;
  }
}

}  // namespace
