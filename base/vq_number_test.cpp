// SPDX-License-Identifier: Apache-2.0
#include "vq_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

// Checks the number readers with tables of text, range and expected outcome, concentrating on
// range ends, on values that would wrap in a narrower type, and on text that is only partly a
// number. Most tables start the output at a marker value, so a refusal that still wrote to it
// would show. CheckWholeWidth runs one table over many integer types through ParseNumberAs. The
// tests share only these two constants and can run in any order.
constexpr int64_t kMin64 = INT64_MIN;
constexpr int64_t kMax64 = INT64_MAX;

// The refusals come from different steps of ParseNumber. "-2" with min -1 fails while the digits
// are read, because the limit is 1. "-5" in [-10, -6] passes that limit of 10 and fails the later
// comparison with max. "5" in [6, 10] fails the comparison with min, and "5" with min 10 and max 6
// is refused before any digit is read.
TEST(VqNumber, WholeDecimalTextInRange) {
  struct Case {
    const char* text;
    int64_t min, max;
    bool ok;
    int64_t value;
  } cases[] = {
      {"0", 0, 10, true, 0},
      {"10", 0, 10, true, 10},
      {"11", 0, 10, false, 0},
      {"007", 0, 10, true, 7},
      {"-1", 0, 10, false, 0},
      {"-1", -1, 10, true, -1},
      {"-2", -1, 10, false, 0},
      {"-0", -1, 10, true, 0},
      {"-", -1, 10, false, 0},
      {"", 0, 10, false, 0},
      {"+1", 0, 10, false, 0},
      {" 1", 0, 10, false, 0},
      {"1 ", 0, 10, false, 0},
      {"1abc", 0, 10, false, 0},
      {"0x1", 0, 10, false, 0},
      {"yes", 0, 10, false, 0},
      {"5", 6, 10, false, 0},
      {"5", 10, 6, false, 0},
      {"-5", -10, -6, false, 0},
      {"-7", -10, -6, true, -7},
      // A range of negative values only, at both ends and past them, and
      // positive text, which none of its values is.
      {"-10", -10, -6, true, -10},
      {"-6", -10, -6, true, -6},
      {"-11", -10, -6, false, 0},
      {"7", -10, -6, false, 0},
      {"6", -10, -6, false, 0},
      {"0", -10, -6, false, 0},
      // Ranges ending at -1 and at 0: the largest magnitude a positive text
      // could reach is then nothing, or 0 itself, never a wrap of -1.
      {"-1", -10, -1, true, -1},
      {"5", -10, -1, false, 0},
      {"1", -10, -1, false, 0},
      {"0", -10, -1, false, 0},
      {"18446744073709551615", -10, -1, false, 0},
      {"0", -10, 0, true, 0},
      {"-10", -10, 0, true, -10},
      {"1", -10, 0, false, 0},
      {"5", -10, 0, false, 0},
      // 32-bit edges: a wrap would give 1 and 0.
      {"4294967295", 0, 4294967295, true, 4294967295},
      {"4294967296", 0, 4294967295, false, 0},
      {"4294967297", 0, INT32_MAX, false, 0},
      {"2147483647", 0, INT32_MAX, true, INT32_MAX},
      {"2147483648", 0, INT32_MAX, false, 0},
      {"-2147483648", INT32_MIN, INT32_MAX, true, INT32_MIN},
      {"-2147483649", INT32_MIN, INT32_MAX, false, 0},
      // 64-bit edges, where a wrap goes negative.
      {"9223372036854775807", kMin64, kMax64, true, kMax64},
      {"9223372036854775808", kMin64, kMax64, false, 0},
      {"-9223372036854775808", kMin64, kMax64, true, kMin64},
      {"-9223372036854775809", kMin64, kMax64, false, 0},
      {"18446744073709551617", 0, kMax64, false, 0},
      {"99999999999999999999999999", 0, kMax64, false, 0},
  };
  for (const Case& c : cases) {
    // No row expects 12345, so the marker tells an untouched output from a written one.
    int64_t value = 12345;
    EXPECT_EQ(vq::ParseNumber(c.text, c.min, c.max, &value), c.ok) << '"' << c.text << '"';
    // The value column counts only for accepted rows; its 0 in refused rows is a filler.
    EXPECT_EQ(value, c.ok ? c.value : 12345) << '"' << c.text << "\" (a refusal leaves the output)";
  }
}

TEST(VqNumber, TypedAndTrimmedForms) {
  // An unsigned type, so ParseNumberAs reads through ParseUnsignedNumber and narrows only after
  // the range check.
  uint8_t byte = 9;
  EXPECT_TRUE(vq::ParseNumberAs<uint8_t>("255", 0, 255, &byte));
  EXPECT_EQ(byte, 255);
  // Narrowing 256 to 8 bits would give 0. The 255 expected afterwards is left from the accepted
  // call above, so the order of these calls matters.
  EXPECT_FALSE(vq::ParseNumberAs<uint8_t>("256", 0, 255, &byte));
  EXPECT_EQ(byte, 255);
  // Only outer blanks are trimmed: the one inside "1 2" reaches the digit check and is refused,
  // and "  " trims to empty text, which has no digits. "2147483648 " is one past INT32_MAX, which
  // shows that trimming does not loosen the range.
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {{" 12\t", true, 12}, {"\n-3 ", true, -3}, {"1 2", false, 0}, {"  ", false, 0}, {"", false, 0},
               {" 1abc", false, 0}, {"2147483648 ", false, 0}};
  for (const Case& c : cases) {
    int64_t value = 0;
    EXPECT_EQ(vq::ParseTrimmedNumber(c.text, INT32_MIN, INT32_MAX, &value), c.ok) << '"' << c.text << '"';
    // Refused rows are checked by the return value alone, since the output starts at 0 here and
    // not at a marker.
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

TEST(VqNumber, HexadecimalDigitsOnly) {
  // "100" with max 0xFF fails on its last digit: the value is then 16, and (255 - 0) / 16 is 15.
  // Sixteen f digits just fit in 64 bits, while 1 followed by sixteen zeros is 2^64, which would
  // wrap to 0 if the limit were not tested before the multiplication. "0x10" stops at the x.
  struct Case {
    const char* text;
    uint64_t max;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"ff", 0xFF, true, 0xFF},         {"FF", 0xFF, true, 0xFF},
      {"100", 0xFF, false, 0},          {"0x10", UINT64_MAX, false, 0},
      {"", UINT64_MAX, false, 0},       {"g", UINT64_MAX, false, 0},
      {"-1", UINT64_MAX, false, 0},     {"ffffffffffffffff", UINT64_MAX, true, UINT64_MAX},
      {"10000000000000000", UINT64_MAX, false, 0},
      {"FFFFFFFF", 0xFFFFFFFF, true, 0xFFFFFFFF},
      {"100000001", 0xFFFFFFFF, false, 0},
      {"1 ", UINT64_MAX, false, 0},
  };
  for (const Case& c : cases) {
    // 77 is not an expected value in the table, so it marks an untouched output.
    uint64_t value = 77;
    EXPECT_EQ(vq::ParseHexNumber(c.text, c.max, &value), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(value, c.ok ? c.value : 77u) << c.text;
  }
}

// The reading of C's atoi, except that a value past the range is the nearer
// end instead of whatever the wrap gives.
TEST(VqNumber, LeadingNumberClampsNeverWraps) {
  // has_digits and clamped are independent. "0x1" reads its 0 and stops at the x, so it has
  // digits; "- 1" has none, because the blank after the sign ends the reading. Empty text in [1,
  // 16] starts as 0 and is moved to 1, so it is clamped without digits. In 32 bits "4294967297"
  // would wrap to 1, and so would "-4294967295"; they give opposite ends here.
  struct Case {
    const char* text;
    int64_t min, max;
    int64_t value;
    bool has_digits, clamped;
  } cases[] = {
      {"42", INT32_MIN, INT32_MAX, 42, true, false},
      {"  42abc", INT32_MIN, INT32_MAX, 42, true, false},
      {"\t-7 ", INT32_MIN, INT32_MAX, -7, true, false},
      {"+7", INT32_MIN, INT32_MAX, 7, true, false},
      {"", INT32_MIN, INT32_MAX, 0, false, false},
      {"yes", INT32_MIN, INT32_MAX, 0, false, false},
      {"-", INT32_MIN, INT32_MAX, 0, false, false},
      {"- 1", INT32_MIN, INT32_MAX, 0, false, false},
      {"0x1", INT32_MIN, INT32_MAX, 0, true, false},
      {"2147483647", INT32_MIN, INT32_MAX, INT32_MAX, true, false},
      {"2147483648", INT32_MIN, INT32_MAX, INT32_MAX, true, true},
      {"4294967296", INT32_MIN, INT32_MAX, INT32_MAX, true, true},
      {"4294967297", INT32_MIN, INT32_MAX, INT32_MAX, true, true},
      {"-2147483648", INT32_MIN, INT32_MAX, INT32_MIN, true, false},
      {"-2147483649", INT32_MIN, INT32_MAX, INT32_MIN, true, true},
      {"-4294967295", INT32_MIN, INT32_MAX, INT32_MIN, true, true},
      {"99999999999999999999999999999", INT32_MIN, INT32_MAX, INT32_MAX, true, true},
      {"99999999999999999999999999999", kMin64, kMax64, kMax64, true, true},
      {"-99999999999999999999999999999", kMin64, kMax64, kMin64, true, true},
      {"-9223372036854775808", kMin64, kMax64, kMin64, true, false},
      {"9223372036854775808", kMin64, kMax64, kMax64, true, true},
      {"17", 0, 16, 16, true, true},
      {"-1", 0, 16, 0, true, true},
      {"", 1, 16, 1, false, true},
  };
  for (const Case& c : cases) {
    const vq::LeadingNumber r = vq::ReadLeadingNumber(c.text, c.min, c.max);
    EXPECT_EQ(r.value, c.value) << '"' << c.text << '"';
    EXPECT_EQ(r.has_digits, c.has_digits) << '"' << c.text << '"';
    EXPECT_EQ(r.clamped, c.clamped) << '"' << c.text << '"';
  }
}

// Only a whole number 0 turns TLS off.
TEST(VqNumber, EncryptionSwitchOffOnlyForTheNumberZero) {
  // The rows that matter most look like zero to a looser reader: "4294967296" has 32 low bits of
  // 0, and "0abc" and "0x0" begin with a 0. All three keep the switch on. "-0" and "00" are whole
  // numbers equal to 0 and turn it off, while "+0" keeps it on because a plus sign is refused.
  struct Case {
    const char* text;
    bool on;
  } cases[] = {
      {nullptr, true},     {"0", false},         {" 0\t", false},     {"-0", false},       {"00", false},
      {"1", true},         {"-1", true},         {"2147483647", true}, {"2147483648", true}, {"4294967296", true},
      {"4294967297", true}, {"1abc", true},      {"0abc", true},       {"yes", true},       {"true", true},
      {"on", true},        {"off", true},        {"no", true},         {"0x1", true},       {"0x0", true},
      {"", true},          {"  ", true},         {"+0", true},
  };
  for (const Case& c : cases) EXPECT_EQ(vq::EncryptionSwitchOn(c.text), c.on) << (c.text ? c.text : "null");
}

// Every integer width, over its whole range: the ends, one past each, and
// text that is not a plain decimal number. The end texts are written out by
// hand, not computed by the code under test.
template <class T>
void CheckWholeWidth(const char* min_text, const char* max_text, const char* below, const char* above) {
  constexpr T lo = std::numeric_limits<T>::min();
  constexpr T hi = std::numeric_limits<T>::max();
  // 5 is neither an end of a tested type nor an expected value in the table below, so it works as
  // the marker for every T.
  const T keep = static_cast<T>(5);
  T v = keep;
  EXPECT_TRUE(vq::ParseNumberAs<T>(min_text, lo, hi, &v)) << min_text;
  EXPECT_EQ(v, lo) << min_text;
  v = keep;
  EXPECT_TRUE(vq::ParseNumberAs<T>(max_text, lo, hi, &v)) << max_text;
  EXPECT_EQ(v, hi) << max_text;
  v = keep;
  // v is set back once before both refusals, so the single comparison after them covers the two
  // calls.
  EXPECT_FALSE(vq::ParseNumberAs<T>(below, lo, hi, &v)) << below;
  EXPECT_FALSE(vq::ParseNumberAs<T>(above, lo, hi, &v)) << above;
  EXPECT_EQ(v, keep);
  // For unsigned types the '-' is refused as a non-digit, so even "-0" fails although 0 is in
  // range.
  const bool is_signed = std::numeric_limits<T>::is_signed;
  // hi is never negative, so the cast keeps its value for signed types too. The result is false
  // for int32_t, whose end is 2147483647, and true for uint32_t and the 64-bit types.
  const bool holds_2_31 = static_cast<unsigned long long>(hi) >= 2147483648ULL;
  // Far longer than any 64-bit number. For uint8_t the third 9 is already refused, since 99 is
  // more than (255 - 9) / 10 = 24.
  const std::string digits300(300, '9');
  // The text is a std::string because one row is built at run time. long long is wide enough for
  // the values here, the largest accepted one being 4294967297; the ends of uint64_t are compared
  // as T above.
  struct Case {
    std::string text;
    bool ok;
    long long value;
  } cases[] = {
      {"0", true, 0},
      {"-1", is_signed, -1},
      {"-0", is_signed, 0},
      {"+1", false, 0},
      {"007", true, 7},
      {" 7", false, 0},
      {"7 ", false, 0},
      {"1abc", false, 0},
      {"0x10", false, 0},
      {"1e3", false, 0},
      {"", false, 0},
      {"2147483648", holds_2_31, 2147483648LL},
      {"4294967297", sizeof(T) == 8, 4294967297LL},
      {"18446744073709551616", false, 0},
      {digits300, false, 0},
  };
  for (const Case& c : cases) {
    // Set back for each row, or a value left by an accepted row would make the next refusal look
    // like a write.
    v = keep;
    EXPECT_EQ(vq::ParseNumberAs<T>(c.text, lo, hi, &v), c.ok) << '"' << c.text << "\" width " << sizeof(T);
    if (c.ok) {
      // Comparing as long long gives one signed type for every T, so the table needs no per-type
      // values.
      EXPECT_EQ(static_cast<long long>(v), c.value) << c.text;
    } else {
      EXPECT_EQ(v, keep) << c.text;
    }
  }
}

// The arguments are the lowest value, the highest, then one below and one above. For unsigned
// types the text below is "-1", which fails on its sign.
TEST(VqNumber, EveryWidthOverItsWholeRange) {
  CheckWholeWidth<int8_t>("-128", "127", "-129", "128");
  CheckWholeWidth<uint8_t>("0", "255", "-1", "256");
  CheckWholeWidth<int16_t>("-32768", "32767", "-32769", "32768");
  CheckWholeWidth<uint16_t>("0", "65535", "-1", "65536");
  CheckWholeWidth<int32_t>("-2147483648", "2147483647", "-2147483649", "2147483648");
  CheckWholeWidth<uint32_t>("0", "4294967295", "-1", "4294967296");
  CheckWholeWidth<int64_t>("-9223372036854775808", "9223372036854775807", "-9223372036854775809",
                           "9223372036854775808");
  CheckWholeWidth<uint64_t>("0", "18446744073709551615", "-1", "18446744073709551616");
  // The texts for long and unsigned long below are 64-bit ends. Where long has 4 bytes they would
  // be wrong, so the build stops here instead.
  static_assert(sizeof(long) == 8 && sizeof(unsigned long) == 8, "an LP64 system");
  CheckWholeWidth<long>("-9223372036854775808", "9223372036854775807", "-9223372036854775809",
                        "9223372036854775808");
  CheckWholeWidth<unsigned long>("0", "18446744073709551615", "-1", "18446744073709551616");
}

// A range of unsigned values high above INT64_MAX, and one starting above 0.
TEST(VqNumber, UnsignedRangesPastTheSignedEnd) {
  // 9223372036854775808 is 2^63, one past INT64_MAX, so only the unsigned reader can return it.
  // The text one lower stays under max while its digits are read and is refused by the comparison
  // with min. "5" with min 16 and max 1 is refused before reading.
  struct Case {
    const char* text;
    uint64_t min, max;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"9223372036854775808", 9223372036854775808ULL, UINT64_MAX, true, 9223372036854775808ULL},
      {"9223372036854775807", 9223372036854775808ULL, UINT64_MAX, false, 0},
      {"1", 1, 16, true, 1},
      {"0", 1, 16, false, 0},
      {"16", 1, 16, true, 16},
      {"17", 1, 16, false, 0},
      {"5", 16, 1, false, 0},
  };
  for (const Case& c : cases) {
    uint64_t value = 77;
    EXPECT_EQ(vq::ParseUnsignedNumber(c.text, c.min, c.max, &value), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : 77u) << c.text;
  }
}

}  // namespace
