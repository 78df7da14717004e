// SPDX-License-Identifier: Apache-2.0
#include "vq_client_helper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Runs the text and number helpers over tables of inputs and expected answers, with much of the
// weight on refusals: null, empty, over-long and badly formed input. The tests share no state and
// can run in any order. For the user and object identifier checks a length of 0 means the whole
// text, and a positive length limits the check to that many characters.
TEST(Version2Qword, Table) {
  struct Case {
    const char* text;
    uint64_t value;
  } cases[] = {
      {"", 0},
      {"5.0.32.0", 5000032000ULL},
      {"5.7.0.0", 5007000000ULL},
      {"4.7.12", 4007012ULL},
      {"1..2", 1002ULL},
      {"1.1000", 1001000ULL},
      {"1.1.0", 1001000ULL},
      {"5.0.32.0-rc1", 5000032000001ULL},
      {"6.10.0.0", 6010000000ULL},
  };
  for (const Case& c : cases) EXPECT_EQ(Version2Qword(c.text), c.value) << c.text;
  EXPECT_EQ(Version2Qword(nullptr), 0u);
  // More digits than 64 bits hold: no read past the power table.
  EXPECT_NE(Version2Qword("1.2.3.4.5.6.7.8.9.10.11"), 0u);
}

TEST(ParseServerVersion, TakesTheWordAfterThePhraseWithoutSuffix) {
  char buf[kServerVersionBufLen] = {};
  EXPECT_STREQ(ParseServerVersion("Dori Vovuda Davoze 5.7.0.0-12 built today", buf), "5.7.0.0");
  char buf2[kServerVersionBufLen] = {};
  EXPECT_STREQ(ParseServerVersion("Some other HSM 5.7.0.0", buf2), "");
  char buf3[kServerVersionBufLen] = {};
  EXPECT_STREQ(ParseServerVersion("Dori Vovuda Davoze 6.10.0.0", buf3), "6.10.0.0");
  char buf4[kServerVersionBufLen] = {};
  // The 400 digits are longer than the buffer on purpose: the result must be cut to leave one byte
  // for the terminator.
  std::string longword = std::string(kServerInfoPrefix) + std::string(400, '9');
  EXPECT_EQ(std::string(ParseServerVersion(longword.c_str(), buf4)).size(), kServerVersionBufLen - 1);
}

TEST(CompServerVersion, OrderAndSupport) {
  EXPECT_EQ(CompServerVersion(5, 5), 0);
  // The sign runs opposite to strcmp: 1 means that the second version is the higher one.
  EXPECT_EQ(CompServerVersion(4, 5), 1);
  EXPECT_EQ(CompServerVersion(6, 5), -1);
  EXPECT_TRUE(IsSupportedServerVersion("5.7.0.0", 5007000000ULL));
  EXPECT_FALSE(IsSupportedServerVersion("5.7.0.0", 5006999999ULL));
}

TEST(DwordIp2String, NetworkOrderAddresses) {
  const struct {
    BYTE bytes[4];
    const char* text;
  } cases[] = {{{192, 168, 1, 1}, "192.168.1.1"}, {{0, 0, 0, 0}, "0.0.0.0"}, {{255, 255, 255, 255}, "255.255.255.255"},
               {{10, 0, 0, 9}, "10.0.0.9"}};
  for (const auto& c : cases) {
    DWORD ip;
    // Copying the bytes in memory order gives the network-order value on hosts of either
    // endianness.
    std::memcpy(&ip, c.bytes, sizeof(ip));
    EXPECT_STREQ(DwordIp2String(ip), c.text);
  }
}

TEST(IsValidUserId, LengthsAndCharacters) {
  // The hex escape in the non-ASCII row ends before the r, which is no hex digit, so it yields the
  // single byte 0xE9.
  const struct {
    const char* text;
    int len;
    bool valid;
  } cases[] = {
      {"operator1", 0, true},
      {"ABCDEFGHIJ123456", 0, true},    // 16 characters
      {"ABCDEFGHIJ1234567", 0, false},  // 17
      {"", 0, false},
      {"user_1", 0, false},
      {"user-1", 0, false},
      {"us\xe9r", 0, false},             // not ASCII
      {"user/key", 4, true},             // only the first len characters count
      {"user/key", 5, false},
      {"ABCDEFGHIJ1234567", 16, true},
      {"abc", 17, false},                // len over 16
      {"abc", 5, false},                 // len past the terminator: the NUL fails
      {"abc", -1, false},
      {nullptr, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUserId(c.text, c.len), c.valid) << (c.text ? c.text : "null") << " " << c.len;
}

TEST(IsValidObjectId, PlainAndOwnedNames) {
  const std::string name32(32, 'k');
  const std::string user16(16, 'u');
  const std::string longest = user16 + "/" + name32;  // 49 characters
  const std::string name33 = name32 + "k";
  const std::string over49 = user16 + "/" + name33;
  const struct {
    std::string text;
    int len;
    bool valid;
  } cases[] = {
      {"my_key_1", 0, true},
      {"operator/my_key_1", 0, true},
      {name32, 0, true},
      {longest, 0, true},
      {name33, 0, false},            // a name of 33 without an owner
      {over49, 0, false},            // 50 characters
      {"/key", 0, false},            // empty owner
      {"operator/", 0, false},       // empty name
      {"a/b/c", 0, false},           // a second "/"
      {"op_1/key", 0, false},        // "_" is not allowed in an owner
      {"operator/my-key", 0, false},
      {"", 0, false},
      {"key with blank", 0, false},
      {"operator/my_key_1", 8, true},  // "operator" alone
      {"operator/my_key_1", 9, false}, // "operator/" with an empty name
      {"key", 10, false},              // len past the terminator
      {"key", -3, false},
      {"key", 50, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidObjectId(c.text.c_str(), c.len), c.valid) << c.text << " " << c.len;
  // Null is checked apart because the table's std::string cannot be built from it.
  EXPECT_FALSE(IsValidObjectId(nullptr, 0));
}

TEST(IsValidPkcs8Pwd, Lengths) {
  // Null and empty text pass; otherwise 8 to 16 characters are needed, so 7 and 17 fail.
  EXPECT_TRUE(IsValidPkcs8Pwd(nullptr));
  const struct {
    size_t len;
    bool valid;
  } cases[] = {{0, true}, {1, false}, {7, false}, {8, true}, {12, true}, {16, true}, {17, false}, {100, false}};
  for (const auto& c : cases) EXPECT_EQ(IsValidPkcs8Pwd(std::string(c.len, 'p').c_str()), c.valid) << c.len;
}

TEST(DigitStr2Int, Table) {
  // At most four digits are taken as a number. 0 is also the answer for bad input, so a caller
  // cannot tell that from the text "0".
  const struct {
    const char* text;
    int value;
  } cases[] = {{"2024", 2024}, {"124", 124}, {"24", 24}, {"0", 0},       {"", 0},
               {"9999", 9999}, {"12345", 0}, {"1a", 0},
               {"-1", 0},       {"+1", 0},      {" 7", 0},      {"007", 7},      {"0000", 0},
               {nullptr, 0}};
  for (const auto& c : cases) EXPECT_EQ(DigitStr2Int(c.text), c.value) << (c.text ? c.text : "null");
}

TEST(GetMaxNodeCount, EmptyAndFilled) {
  EXPECT_EQ(GetMaxNodeCount(nullptr, 0), 0u);
  EXPECT_EQ(GetMaxNodeCount(nullptr, 3), 0u);
  CROSS_CHECK_NODE nodes[4] = {};
  EXPECT_EQ(GetMaxNodeCount(nodes, 0), 0u);
  EXPECT_EQ(GetMaxNodeCount(nodes, 4), 0u);
  nodes[0].dwCount = 3;
  nodes[1].dwCount = 12;
  nodes[2].dwCount = 7;
  // The largest unsigned value catches a signed comparison, which would read it as -1 and keep 12.
  nodes[3].dwCount = 0xFFFFFFFFu;
  EXPECT_EQ(GetMaxNodeCount(nodes, 3), 12u);
  EXPECT_EQ(GetMaxNodeCount(nodes, 4), 0xFFFFFFFFu);
  EXPECT_EQ(GetMaxNodeCount(nodes, 1), 3u);
}

}  // namespace
