// SPDX-License-Identifier: Apache-2.0
// vq_string_helper_test.cpp
#include "vq_string_helper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the string helpers with GoogleTest, mostly through tables of inputs and expected results
// walked by one loop. The cases concentrate on the edges: empty and null input, exact-fit fields,
// bad digits, empty pieces and malformed UTF-8. Failed table rows print their input, which
// identifies the row. The tests share no state, so they can run in any order.
struct HexDecodeCase {
  const char* text;
  bool ok;
  Bytes bytes;
};

TEST(HexDecode, Table) {
  const HexDecodeCase cases[] = {
      {"0aFf", true, {0x0A, 0xFF}},
      {"", true, {}},
      {"00", true, {0x00}},
      {"DEADbeef", true, {0xDE, 0xAD, 0xBE, 0xEF}},
      {"abc", false, {}},   // odd length
      {"zz", false, {}},    // not hexadecimal
      {"0g", false, {}},
      {"0x12", false, {}},
      {" 12", false, {}},
  };
  for (const auto& c : cases) {
    // Failing rows list no bytes, since this overload returns an empty vector both for a failure
    // and for empty text. The ok flag can only be checked through the buffer overload below.
    EXPECT_EQ(ConvertHexStrToByteVector(c.text), c.bytes) << c.text;
    // Eight bytes are enough for the longest row, which decodes to four; a longer row needs a
    // larger buffer.
    uint8_t buffer[8] = {};
    EXPECT_EQ(ConvertHexStrToByteVector(c.text, buffer), c.ok) << c.text;
    // After a failure the buffer may hold a partial result, so its content is compared only on
    // success.
    if (c.ok) {
      EXPECT_EQ(Bytes(buffer, buffer + c.bytes.size()), c.bytes) << c.text;
    }
  }
  EXPECT_TRUE(ConvertHexStrToByteVector(nullptr).empty());
  uint8_t buffer[1];
  EXPECT_FALSE(ConvertHexStrToByteVector(nullptr, buffer));
}

TEST(HexDecode, ToI) {
  EXPECT_EQ(TO_I('0'), 0);
  EXPECT_EQ(TO_I('9'), 9);
  EXPECT_EQ(TO_I('a'), 10);
  EXPECT_EQ(TO_I('F'), 15);
}

TEST(HexEncode, UpperCaseMostSignificantNibbleFirst) {
  const Bytes bytes = {0x00, 0x0A, 0xFF, 0x5c};
  // Four bytes need eight digits and a terminator.
  char out[9];
  EXPECT_EQ(ConvertByteVectorToHexStr(bytes.data(), bytes.size(), out), out);
  EXPECT_STREQ(out, "000AFF5C");
  EXPECT_EQ(Buff2HexString(bytes), "000AFF5C");
  EXPECT_EQ(Buff2HexString(bytes.data(), 2), "000A");
  EXPECT_EQ(Buff2HexString(Bytes{}), "");

  char* text = nullptr;
  // Starts at a value no call here produces, so a length that was not written would be noticed.
  size_t len = 99;
  EXPECT_EQ(Buff2HexString(bytes.data(), bytes.size(), &text, &len), text);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "000AFF5C");
  // The length counts the terminator: 2 * 4 + 1 = 9.
  EXPECT_EQ(len, 9u);
  std::free(text);

  // text still holds the freed pointer at this point, so the check after the call proves that a
  // failure overwrites it with null.
  EXPECT_EQ(Buff2HexString(nullptr, 4, &text, &len), nullptr);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(Buff2HexString(bytes.data(), 0, &text, &len), nullptr);
  EXPECT_EQ(len, 0u);
}

TEST(HexEncode, RoundTrip) {
  Bytes all(256);
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never reach 256.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  // All 256 byte values pass through both directions, covering each digit in both the high and the
  // low nibble.
  EXPECT_EQ(ConvertHexStrToByteVector(Buff2HexString(all).c_str()), all);
}

TEST(SnprintfNonull, FixedWidthField) {
  char field[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(snprintf_nonull(field, 4, "%04d", 2025), 4);
  // memcmp is used because the full field has no terminator for a string comparison to stop at.
  EXPECT_EQ(std::memcmp(field, "2025", 4), 0);

  // Five characters do not fit in four, so the earlier "2025" must survive.
  EXPECT_EQ(snprintf_nonull(field, 4, "%04d", 12345), 0);
  EXPECT_EQ(std::memcmp(field, "2025", 4), 0);  // untouched

  char wide[6];
  // Filling with 'x' first shows that the zero padding is written by the call and was not there
  // before.
  std::memset(wide, 'x', sizeof(wide));
  EXPECT_EQ(snprintf_nonull(wide, 6, "%d", 42), 2);
  EXPECT_EQ(std::memcmp(wide, "42\0\0\0\0", 6), 0);
}

TEST(StringFormat, Formats) {
  EXPECT_EQ(StringFormat("%s-%d", "a", 7), "a-7");
  EXPECT_EQ(StringFormat("%s", ""), "");
  // A long text shows that the result is sized by measuring and not cut to a fixed buffer.
  EXPECT_EQ(StringFormat("%s", std::string(1000, 'q').c_str()).size(), 1000u);
}

TEST(ZeroPadded, Length) {
  const char field[6] = {'a', 'b', 'c', 0, 0, 0};
  EXPECT_EQ(GetZeroPaddedStringLen(field, 6), 3);
  const char full[3] = {'a', 'b', 'c'};
  EXPECT_EQ(GetZeroPaddedStringLen(full, 3), 3);
  // With size 0 no byte may be examined, even though the array holds text.
  EXPECT_EQ(GetZeroPaddedStringLen(full, 0), 0);
}

TEST(StrICompare, Table) {
  EXPECT_TRUE(StrICompare("HSM-01", "hsm-01"));
  EXPECT_TRUE(StrICompare("", ""));
  EXPECT_FALSE(StrICompare("abc", "abcd"));
  // Same length with a different last letter, so the loop has to reach the end to find the
  // difference.
  EXPECT_FALSE(StrICompare("abc", "abd"));
}

TEST(ToStringWorkaround, Decimal) {
  EXPECT_EQ(ToStringWorkaround(0), "0");
  EXPECT_EQ(ToStringWorkaround(-42), "-42");
  EXPECT_EQ(ToStringWorkaround(2147483647), "2147483647");
}

TEST(IsSafeAddressString, Table) {
  struct Case {
    const char* text;
    size_t max;
    bool safe;
  } cases[] = {
      {"hsm-01.local", 255, true},
      {"10.0.0.1", 255, true},
      {"under_score", 255, true},
      {"", 255, true},
      {"hsm 01", 255, false},
      {"hsm;rm", 255, false},
      {"a/b", 255, false},
      {"host\n", 255, false},
      {"h\xC3\xA9", 255, false},  // non-ASCII letter
      {"abcd", 3, false},         // longer than the maximum
      {"abc", 3, true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSafeAddressString(c.text, c.max), c.safe) << c.text;
  EXPECT_FALSE(IsSafeAddressString(nullptr, 255));
}

TEST(StrSplit, Table) {
  using Pieces = std::vector<std::string>;
  struct Case {
    const char* text;
    const char* delimiter;
    Pieces pieces;
  } cases[] = {
      {"a,,b,", ",", {"a", "", "b", ""}},
      {"no-delimiter", ",", {"no-delimiter"}},
      {"", ",", {""}},
      {",", ",", {"", ""}},
      {"a;b;c", ";", {"a", "b", "c"}},
      {"a::b:c", "::", {"a", "b:c"}},
      {"whole", "", {"whole"}},
      {"x--y----z", "--", {"x", "y", "", "z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(StrSplit(c.text, c.delimiter), c.pieces) << c.text << " / " << c.delimiter;
}

TEST(VisibleText, ControlBytesAndBrokenUtf8ShowAsEscapes) {
  using namespace std::string_literals;
  struct Case {
    // A std::string keeps an embedded zero byte, which a char pointer would end at. In the rows,
    // literals such as "\x9b" "2J" are split because the hex escape would otherwise swallow the 2.
    std::string text;
    TextLines lines;
    std::string shown;
  } cases[] = {
      {"key-01 plain", TextLines::kOne, "key-01 plain"},
      {"", TextLines::kOne, ""},
      // a title set, a screen cleared, a cursor moved, a bell, a backspace
      {"\x1b]0;owned\x07name", TextLines::kOne, "\\x1B]0;owned\\x07name"},
      {"\x1b[2J\x1b[H", TextLines::kOne, "\\x1B[2J\\x1B[H"},
      {"a\bb\rc\x7f", TextLines::kOne, "a\\x08b\\x0Dc\\x7F"},
      {"nul\0inside"s, TextLines::kOne, "nul\\x00inside"},
      {"two\nlines\tand tab", TextLines::kOne, "two\\x0Alines\\x09and tab"},
      {"two\nlines\tand tab\r\n", TextLines::kKept, "two\nlines\tand tab\\x0D\n"},
      // C1 controls: U+009B (CSI) as UTF-8, and as the single byte
      {"\xc2\x9b" "2J", TextLines::kOne, "\\xC2\\x9B2J"},
      {"\x9b" "2J", TextLines::kOne, "\\x9B2J"},
      // valid UTF-8 stays: U+00A0, an accented letter, a CJK character, an emoji
      {"\xc2\xa0Jos\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x94\x91", TextLines::kOne,
       "\xc2\xa0Jos\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x94\x91"},
      // broken forms: Latin-1, overlong, surrogate, past U+10FFFF, cut short
      {"Jos\xe9", TextLines::kOne, "Jos\\xE9"},
      {"\xc0\xaf", TextLines::kOne, "\\xC0\\xAF"},
      {"\xed\xa0\x80", TextLines::kOne, "\\xED\\xA0\\x80"},
      {"\xf4\x90\x80\x80", TextLines::kOne, "\\xF4\\x90\\x80\\x80"},
      {"end\xe6\x97", TextLines::kOne, "end\\xE6\\x97"},
  };
  for (const auto& c : cases) EXPECT_EQ(VisibleText(c.text, c.lines), c.shown) << c.text;
}

TEST(PrintStringBuffer, ReturnsCount) {
  testing::internal::CaptureStdout();
  // The zero in the middle shows that output follows the count and does not stop as it would for a
  // C string.
  const uint8_t text[] = {'h', 'i', 0, '!'};
  EXPECT_EQ(PrintStringBuffer(text, sizeof(text)), 4);
  const std::string out = testing::internal::GetCapturedStdout();
  // The explicit length 4 keeps the part after the zero byte in the expected string.
  EXPECT_EQ(out, std::string("hi\0!", 4));
}

}  // namespace
