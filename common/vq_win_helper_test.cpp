// SPDX-License-Identifier: Apache-2.0
// vq_win_helper_test.cpp
#include "vq_win_helper.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

namespace {

// The text mixes sequences of one, two, three and four bytes, so each length is decoded and
// encoded again.
TEST(WideText, Utf8RoundTrip) {
  const char* text = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91";  // café € and a 4-byte character
  const std::wstring wide = Utf82WString(text);
  EXPECT_EQ(wide, std::wstring(L"caf\u00E9 \u20AC \U0001F511"));
  EXPECT_EQ(WString2Utf8String(wide), text);
  EXPECT_EQ(WString2Utf8String(wide.c_str()), text);
  EXPECT_EQ(Ansi2Wide(text), wide);
}

TEST(WideText, EmptyAndNull) {
  EXPECT_TRUE(Ansi2Wide("").empty());
  EXPECT_TRUE(Utf82WString("").empty());
  EXPECT_TRUE(Utf82WString(nullptr).empty());
  EXPECT_TRUE(WString2Utf8String(static_cast<const wchar_t*>(nullptr)).empty());
  EXPECT_EQ(Multi2Wide(nullptr, VQ_CP_UTF8), nullptr);
}

TEST(WideText, IllFormedUtf8BecomesReplacementCharacter) {
  // The last literal is split before the A because a hexadecimal escape takes in every hexadecimal
  // digit that follows; unsplit, the A would become part of it.
  struct Case {
    const char* text;
    std::wstring wide;
  } cases[] = {
      {"a\xFFz", L"a\uFFFDz"},
      {"\xC0\xAF", L"\uFFFD"},          // overlong '/'
      {"\xED\xA0\x80", L"\uFFFD"},      // surrogate
      {"\xE2\x82", L"\uFFFD"},          // cut short
      {"\xE2\x82" "A", L"\uFFFD" L"A"}, // cut by an ASCII byte
  };
  for (const auto& c : cases) EXPECT_EQ(Utf82WString(c.text), c.wide) << c.text;
  // The other direction: a lone surrogate in wide text is written as EF BF BD, the UTF-8 form of
  // U+FFFD.
  EXPECT_EQ(WString2Utf8String(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
}

TEST(WideText, Multi2WideArray) {
  // The array form of unique_ptr releases with delete[], as Multi2Wide requires.
  std::unique_ptr<wchar_t[]> wide(Multi2Wide("h\xC3\xA9", VQ_CP_UTF8));
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(std::wstring(wide.get()), L"h\u00E9");
  // Empty text is a success and gives a terminated array, not null.
  std::unique_ptr<wchar_t[]> empty(Multi2Wide("", VQ_CP_UTF8));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], L'\0');
}

TEST(WideText, OtherCodePagesThroughIconv) {
  // In code page 1252 the single byte 0x80 is the euro sign; as UTF-8 both bytes would be
  // ill-formed.
  EXPECT_EQ(Multi2WideString("\xE9\x80", 1252), std::wstring(L"\u00E9\u20AC"));
  EXPECT_TRUE(Multi2WideString("abc", 4242424).empty());  // unknown code page
  EXPECT_EQ(Multi2Wide("abc", 4242424), nullptr);
}

TEST(LastError, Text) {
  // Cleared first because earlier calls may have left a value in errno.
  errno = 0;
  EXPECT_EQ(GetLastErrorString(), "");
  errno = ENOENT;
  EXPECT_FALSE(GetLastErrorString().empty());
}

}  // namespace
