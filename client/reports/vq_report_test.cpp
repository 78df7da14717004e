// SPDX-License-Identifier: Apache-2.0
// Formatting of the report conventions over fixed values.
#include "reports/vq_report.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Checks the small formatting rules shared by the reports: sizes, centred titles, names for
// numeric codes, uptimes, percentages, attribute values, hardware text, user names and error
// lines. Most cases call one function and compare its text. The inputs sit on the borders where
// the wording or the unit changes, or where a buffer ends without a terminator. Titles and error
// lines are captured from standard output and standard error.
TEST(ReportConventions, TranslateLenToStr) {
  const struct {
    double size;
    // Only exactly 1 takes the singular "byte". Units change at powers of 1024, so 1023 stays in
    // bytes and 1536 / 1024 gives 1.50 KB.
    const char* text;
  } cases[] = {{0, "0.00 bytes"},       {1, "1.00 byte"},        {1023, "1023.00 bytes"},
               {1024, "1.00 KB"},       {1048576, "1.00 MB"},    {1073741824, "1.00 GB"},
               {1536, "1.50 KB"}};
  for (const auto& c : cases) {
    char out[1024];
    EXPECT_STREQ(TranslateLenToStr(c.size, out), c.text) << c.size;
  }
}

TEST(ReportConventions, CentredTitleEndsRightOfTheLabelColumn) {
  // The result is the column where the title ends: 21 blanks plus 6 letters is 27. For a label
  // width of 35 it is 33 + 6 = 39, again 4 past the label column.
  EXPECT_EQ(CalcMiddleAlignment(6, 23), 27);
  testing::internal::CaptureStdout();
  PrintCentralizedTitle("Status", 23);
  PrintCentralizedTitle("Client", 35);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            std::string(21, ' ') + "Status\n\n" + std::string(33, ' ') + "Client\n\n");
}

TEST(ReportConventions, NamesOfSessionTypesAndModes) {
  EXPECT_STREQ(ChannelType2(0), "unknown");
  // Named types run from 1 to 7; the values on either side fall back to "unknown".
  EXPECT_STREQ(ChannelType2(1), "clear");
  EXPECT_STREQ(ChannelType2(7), "TLSv1.3");
  EXPECT_STREQ(ChannelType2(8), "unknown");
  EXPECT_STREQ(HSMModeType2String(0, true), "NRM");
  EXPECT_STREQ(HSMModeType2String(3, true), "RM3");
  EXPECT_STREQ(HSMModeType2String(4, true), "Invalid Operation Mode");
  EXPECT_STREQ(HSMModeType2String(0, false), "non-FIPS");
  // The second argument picks the naming. With true, 4 is already invalid; with false, even 9
  // reads as FIPS.
  EXPECT_STREQ(HSMModeType2String(9, false), "FIPS");
}

TEST(ReportConventions, UptimeAndShares) {
  // 90061 is 86400 + 3600 + 60 + 1, one of each unit from days down.
  EXPECT_EQ(FormatUptime(90061), "0 y, 0 m, 1 ds, 1 hs, 1 ms, 1 ss");
  EXPECT_EQ(FormatUptime(30), "0 y, 0 m, 0 ds, 0 hs, 0 ms, 30 ss");
  // A month counts as 30 days (2592000 s) and a year as 12 such months (31104000 s), so these are
  // not calendar dates.
  EXPECT_EQ(FormatUptime(31104000u + 2592000u + 5), "1 y, 1 m, 0 ds, 0 hs, 0 ms, 5 ss");
  EXPECT_EQ(FormatUsedShare(500, 1000, true), "50%");
  // The flag selects rounding: 2 of 3 is 66.67 percent, shown as 67 when rounded and 66 when cut.
  EXPECT_EQ(FormatUsedShare(2, 3, true), "67%");
  EXPECT_EQ(FormatUsedShare(2, 3, false), "66%");
  EXPECT_EQ(FormatUsedShare(0, 0, true), "n/a");  // a zero total never divides
  EXPECT_EQ(FormatUsedShare(5, 0, false), "n/a");
}

TEST(ReportConventions, P11InfoValuesReadOnlyTheirLength) {
  // The name member is a plain char pointer, so the literals need a cast; nothing may write
  // through it.
  OBJ_MET_ATTR number{1, const_cast<char*>("MaxPinLen"), 1};
  OBJ_MET_ATTR text{2, const_cast<char*>("label"), 2};
  OBJ_MET_ATTR flag{3, const_cast<char*>("tampered_hsm"), 3};
  OBJ_MET_ATTR odd{4, const_cast<char*>("odd"), 9};
  const BYTE four[4] = {0x10, 0x27, 0, 0};
  const BYTE two[2] = {0x34, 0x12};
  // Bytes are read lowest first: 0x10, 0x27 gives 0x2710, which is 10000. With two bytes, 0x34,
  // 0x12 gives 0x1234, or 4660.
  EXPECT_EQ(GetP11InfoString(&number, four, 4), "10000");
  EXPECT_EQ(GetP11InfoString(&number, two, 2), "4660");
  // A length of zero yields an empty text rather than "0".
  EXPECT_EQ(GetP11InfoString(&number, two, 0), "");
  const BYTE label[3] = {'S', 'I', 'M'};  // no terminator
  EXPECT_EQ(GetP11InfoString(&text, label, 3), "SIM");
  EXPECT_EQ(GetP11InfoString(&flag, two, 1), "true");
  const BYTE zero[1] = {0};
  EXPECT_EQ(GetP11InfoString(&flag, zero, 1), "false");
  EXPECT_EQ(GetP11InfoString(&odd, zero, 1), "Invalid data.");
}

TEST(ReportConventions, HardwareTextIsReadWithinTheReply) {
  const char full[] =
      "Dori Vovuda Davoze Engine 6.10.0.0-12 serial ABC123 (SIM-1 model)\0a\0b\0c\0profile-x\0TPK\0";
  // The reply holds several strings separated by null bytes, so its size must be passed; strlen
  // would stop after the first and lose the profile and the key.
  HardwareText hw = ParseHardwareText(full, sizeof(full));
  EXPECT_EQ(hw.firmware, "");  // "Engine" is the third word here, not the third token of the scan
  EXPECT_EQ(hw.model, "SIM-1 model");
  EXPECT_EQ(hw.profile, "profile-x");
  EXPECT_EQ(hw.tp_key, "TPK");

  const char scanned[] = "Velkor HSM Engine 5.7.0.0 serial S-42 (M1)\0";
  // The word after "Engine" becomes the firmware, the word after "serial" the serial number and
  // the text in parentheses the model. With no further strings, the profile is empty.
  hw = ParseHardwareText(scanned, sizeof(scanned));
  EXPECT_EQ(hw.firmware, "5.7.0.0");
  EXPECT_EQ(hw.serial, "S-42");
  EXPECT_EQ(hw.model, "M1");
  EXPECT_EQ(hw.profile, "");

  // No parenthesis, no terminator: only the bytes given are looked at.
  const char cut[] = {'a', 'b', ' ', '(', 'x'};
  // The parenthesis opens in the last bytes but never closes, so no model is reported.
  hw = ParseHardwareText(cut, sizeof(cut));
  EXPECT_EQ(hw.model, "");
  EXPECT_EQ(hw.firmware, "");
}

TEST(ReportConventions, EftdUserNames) {
  // The name must be lowercase "eftd" followed by at least one digit and nothing else; null is
  // simply not a match.
  EXPECT_TRUE(IsEftdUser("eftd1"));
  EXPECT_TRUE(IsEftdUser("eftd12"));
  EXPECT_FALSE(IsEftdUser("eftd"));
  EXPECT_FALSE(IsEftdUser("eftdx"));
  EXPECT_FALSE(IsEftdUser("eftd1x"));
  EXPECT_FALSE(IsEftdUser("EFTD1"));
  EXPECT_FALSE(IsEftdUser(nullptr));
}

TEST(ReportConventions, ErrorLineGoesToStandardError) {
  testing::internal::CaptureStderr();
  PrintError("Error listing users.", 1001);
  const std::string err = testing::internal::GetCapturedStderr();
  // rfind with position 0 tests for a prefix. The text between the message and the code is left
  // open here.
  EXPECT_EQ(err.rfind("\nError listing users. ", 0), 0u);
  EXPECT_NE(err.find(" (1001)\n"), std::string::npos);
}

}  // namespace
