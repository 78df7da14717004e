// SPDX-License-Identifier: Apache-2.0
#include "vq_client_helper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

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
  std::string longword = std::string(kServerInfoPrefix) + std::string(400, '9');
  EXPECT_EQ(std::string(ParseServerVersion(longword.c_str(), buf4)).size(), kServerVersionBufLen - 1);
}

TEST(CompServerVersion, OrderAndSupport) {
  EXPECT_EQ(CompServerVersion(5, 5), 0);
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
    std::memcpy(&ip, c.bytes, sizeof(ip));
    EXPECT_STREQ(DwordIp2String(ip), c.text);
  }
}

}  // namespace
