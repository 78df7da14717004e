// SPDX-License-Identifier: Apache-2.0
// encoding_test.cpp - Base64 and Base64url.
#include "util/encoding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the Base64 encoders and the strict decoder with fixed tables, edge cases and round trips.
// Seq supplies repeatable bytes, while Encode and Decode wrap the raw buffer calls and assert the
// length and buffer rules along the way, so tests built on them mostly compare content. Encode
// asks for the size first and then fills a buffer of exactly that size. Decode puts guard bytes
// behind the buffer and turns a refusal into an empty result.
Bytes Seq(size_t n) {
  Bytes b(n);
  // The cast keeps the low byte; as 7 is odd, the values run through all 256 bytes before
  // repeating.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

// Runs the two-step protocol: a size query with a null buffer, then the real call. Returns the
// text without its terminator, and through needed the size including it.
std::string Encode(const Bytes& data, bool no_new_lines, DWORD* needed = nullptr) {
  static const uint8_t kNothing = 0;  // empty input still needs a pointer
  const uint8_t* bytes = data.empty() ? &kNothing : data.data();
  DWORD len = 0;
  EXPECT_EQ(Byte2Base64(bytes, static_cast<DWORD>(data.size()), nullptr, &len, no_new_lines), nullptr);
  std::string text(len, 'x');
  DWORD given = len;
  // The buffer holds exactly the size the query gave, so an encoder that asked for one byte too
  // few or too many fails here or at the terminator check.
  EXPECT_EQ(Byte2Base64(bytes, static_cast<DWORD>(data.size()), text.data(), &given, no_new_lines), text.data());
  EXPECT_EQ(given, len);
  if (needed != nullptr) *needed = len;
  EXPECT_EQ(text.back(), '\0');
  text.pop_back();
  return text;
}

// needed counts the terminator: "abc" gives 4 characters + 1 = 5, and 6 with the line feed. Empty
// input gets no line feed, so it needs 1 either way.
TEST(Byte2Base64, Table) {
  struct Case {
    std::string data;
    bool no_new_lines;
    std::string text;
    DWORD needed;
  } cases[] = {
      {"abc", true, "YWJj", 5},
      {"abc", false, "YWJj\n", 6},
      {"ab", true, "YWI=", 5},
      {"a", true, "YQ==", 5},
      {"", true, "", 1},
      {"", false, "", 1},
      {"\xFB\xFF", true, "+/8=", 5},
  };
  for (const auto& c : cases) {
    DWORD needed = 0;
    EXPECT_EQ(Encode(Bytes(c.data.begin(), c.data.end()), c.no_new_lines, &needed), c.text) << c.data;
    EXPECT_EQ(needed, c.needed) << c.data;
  }
}

TEST(Byte2Base64, LineBreaksEvery64Characters) {
  // 48 bytes are 16 groups of 3, so 64 characters: exactly one full line, and its line feed makes
  // 65.
  const std::string one_line = Encode(Seq(48), false);
  ASSERT_EQ(one_line.size(), 65u);
  EXPECT_EQ(one_line.find('\n'), 64u);

  const std::string two_lines = Encode(Seq(49), false);
  ASSERT_EQ(two_lines.size(), 64u + 1 + 4 + 1);
  EXPECT_EQ(two_lines[64], '\n');
  // The 49th byte starts a group of its own, so the second line must equal that byte encoded
  // alone, plus the closing line feed.
  EXPECT_EQ(two_lines.substr(65), Encode(Bytes{Seq(49)[48]}, true) + "\n");

  const std::string flat = Encode(Seq(49), true);
  EXPECT_EQ(flat.size(), 68u);
  EXPECT_EQ(flat.find('\n'), std::string::npos);

  // Every line but the last holds exactly 64 characters.
  const std::string many = Encode(Seq(1000), false);
  size_t start = 0;
  for (size_t nl = many.find('\n'); nl != std::string::npos; nl = many.find('\n', start)) {
    // The last line may be shorter: 1000 bytes give 1336 characters, which is 20 full lines and
    // one of 56.
    if (nl + 1 != many.size()) {
      EXPECT_EQ(nl - start, 64u);
    }
    start = nl + 1;
  }
  // Holds only if the text ends in a line feed, since start moves just past each one found.
  EXPECT_EQ(start, many.size());
}

TEST(Byte2Base64, BufferTooSmallAndNullArguments) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  char out[8];
  std::memset(out, 'x', sizeof(out));
  // One short of the 5 bytes "YWJj" and its terminator need; the call must report 5 and leave the
  // buffer alone.
  DWORD len = 4;
  EXPECT_EQ(Byte2Base64(abc, 3, out, &len, TRUE), nullptr);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(out[0], 'x');  // nothing written

  len = 8;
  EXPECT_EQ(Byte2Base64(nullptr, 3, out, &len, TRUE), nullptr);
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(Byte2Base64(abc, 3, out, nullptr, TRUE), nullptr);
}

TEST(Byte2Base64Url, ReplacesAlphabetAndCutsPadding) {
  struct Case {
    Bytes data;
    std::string text;
    DWORD len;
  } cases[] = {
      {{0xFB, 0xFF}, "-_8", 4},
      {{'a'}, "YQ", 3},
      {{'a', 'b', 'c'}, "YWJj", 5},
      {{0xFF, 0xEF, 0xFE}, "_-_-", 5},
  };
  for (const auto& c : cases) {
    char out[16];
    DWORD len = sizeof(out);
    ASSERT_EQ(Byte2Base64Url(c.data.data(), static_cast<DWORD>(c.data.size()), out, &len), out);
    // The comparison stops at the first NUL, which is where the padding was cut off.
    EXPECT_STREQ(out, c.text.c_str());
    EXPECT_EQ(len, c.len);
  }
  DWORD len = 0;
  const uint8_t two[] = {0xFB, 0xFF};
  EXPECT_EQ(Byte2Base64Url(two, 2, nullptr, &len), nullptr);
  EXPECT_EQ(len, 5u);  // room for the padded text
}

TEST(Byte2Base64UrlString, Unpadded) {
  EXPECT_EQ(Byte2Base64UrlString(Bytes{0x01}).size(), 2u);
  EXPECT_EQ(Byte2Base64UrlString(Bytes{0xFB, 0xFF}), "-_8");
  EXPECT_EQ(Byte2Base64UrlString(Bytes{}), "");
  // A null pointer with a non-zero length gives the empty text too.
  EXPECT_EQ(Byte2Base64UrlString(nullptr, 4), "");
  const Bytes data = Seq(300);
  std::string url = Byte2Base64UrlString(data);
  // 300 bytes give 400 characters, more than six lines' worth, so a line feed left in would show.
  EXPECT_EQ(url.find_first_of("+/=\n"), std::string::npos);
}

// Decodes into cap bytes followed by four guard bytes of 0xAA. The guards also keep the pointer
// non-null when cap is 0, so that case tests a full buffer and not a size query.
Bytes Decode(const std::string& text, DWORD cap, bool* ok) {
  Bytes out(cap + 4, 0xAA);
  DWORD len = cap;
  BYTE* r = Base642Byte(text.data(), static_cast<DWORD>(text.size()), out.data(), &len);
  *ok = r == out.data();
  if (!*ok) {
    EXPECT_EQ(len, cap) << text;                 // length untouched
    EXPECT_EQ(out, Bytes(cap + 4, 0xAA)) << text;  // nothing written
    return {};
  }
  // len is at most cap, so this index falls on an unused byte or on the first guard.
  EXPECT_EQ(out[len], 0xAA) << text;  // nothing past the count
  out.resize(len);
  return out;
}

// A short buffer is no error: "YWJjZGVmZ2hp" holds nine bytes, and a cap of 4 yields "abcd", cut
// in the middle of a group. Malformed text, by contrast, is refused whole, even where its first
// groups are good.
TEST(Base642Byte, Table) {
  struct Case {
    std::string text;
    DWORD cap;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"YWJj", 4, true, "abc"},
      {"YWI=", 8, true, "ab"},
      {"YQ==", 8, true, "a"},
      {"YWJjZGVmZ2hp", 4, true, "abcd"},  // at most the buffer's length
      {"YWJj\n", 8, true, "abc"},
      {"YWJj\r\n", 8, true, "abc"},
      {"+/8=", 8, true, "\xFB\xFF"},
      {"YWJj", 0, false, ""},             // nothing fits
      {"YWI", 8, false, ""},              // incomplete group
      {"YWJjZA", 8, false, ""},           // incomplete last group
      {"YWJjZA==extra", 16, false, ""},   // data after the padding
      {"YW=j", 8, false, ""},
      {"Y===", 8, false, ""},
      {"!!!!", 8, false, ""},
      {"YW Jj", 8, false, ""},
      {"YWJj\nZGVm", 16, false, ""},      // one line only
      {"-_8=", 8, false, ""},             // Base64url is not Base64
  };
  for (const auto& c : cases) {
    bool ok = false;
    const Bytes bytes = Decode(c.text, c.cap, &ok);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.bytes) << c.text;
    }
  }
}

TEST(Base642Byte, ShortTextSizeQueryAndNulls) {
  BYTE out[8];
  DWORD len = sizeof(out);
  EXPECT_EQ(Base642Byte("YQ", 2, out, &len), nullptr);  // below 3 characters
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(Base642Byte("YWJj", 4, nullptr, &len), nullptr);
  // The query reports the text length 4, although only 3 bytes would be decoded.
  EXPECT_EQ(len, 4u);  // upper bound
  EXPECT_EQ(Base642Byte(nullptr, 4, out, &len), nullptr);
  EXPECT_EQ(Base642Byte("YWJj", 4, out, nullptr), nullptr);
}

TEST(Base64, RoundTripAllLengths) {
  // Consecutive lengths cover all three endings of the last group: no padding, one '=' and two.
  for (size_t n = 1; n < 200; ++n) {
    const Bytes data = Seq(n);
    const std::string flat = Encode(data, true);
    bool ok = false;
    // The cap is the exact data size, so the decoder must manage without room for the padded
    // group's missing bytes.
    EXPECT_EQ(Decode(flat, static_cast<DWORD>(n), &ok), data) << n;
    EXPECT_TRUE(ok);
  }
}

}  // namespace
