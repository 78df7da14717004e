// SPDX-License-Identifier: Apache-2.0
// The SPB screens' local helpers: the four-digit check value, the report's
// name lines and serial number, and padding removal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "screens/modules/spb.h"

namespace {

TEST(CheckValue, AbcGives1949AndATerminator) {
  // SHA-256("abc") starts ba 78 16 bf: 0xBA7816BF mod 9973 = 1949.
  char out[kCheckValueLen];
  memset(out, 'x', sizeof(out));
  const BYTE abc[] = {'a', 'b', 'c'};
  ASSERT_EQ(sl_cks_dddd(abc, sizeof(abc), out), 0);
  EXPECT_STREQ(out, "1949");
  EXPECT_EQ(out[4], '\0');
}

TEST(CheckValue, AlwaysFourDigits) {
  // Every value is below 9973, written with leading zeros.
  char out[kCheckValueLen];
  for (int i = 0; i < 64; ++i) {
    const BYTE b = static_cast<BYTE>(i);
    ASSERT_EQ(sl_cks_dddd(&b, 1, out), 0);
    ASSERT_EQ(strlen(out), 4u);
    EXPECT_LT(atoi(out), 9973);
  }
}

TEST(CertReport, NamePartsAndSerial) {
  EXPECT_EQ(SplitSlashName("/C=BR/O=ICP-Brasil/CN=name"),
            (std::vector<std::string>{"C=BR", "O=ICP-Brasil", "CN=name"}));
  EXPECT_EQ(SplitSlashName("CN=x"), (std::vector<std::string>{"CN=x"}));
  EXPECT_TRUE(SplitSlashName("").empty());
  EXPECT_EQ(TrimSerialZeros("00000000000000000000000000001F2E"), "1F2E");
  EXPECT_EQ(TrimSerialZeros("00000"), "0");
  EXPECT_EQ(TrimSerialZeros("ABC"), "ABC");
}

TEST(DumpPadding, AtMostEightTrailingZeros) {
  const struct {
    std::vector<BYTE> data;
    size_t dropped;
  } cases[] = {
      {{1, 2, 3}, 0},
      {{1, 0, 0, 0}, 3},
      {std::vector<BYTE>(12, 0), 8},
      {{5, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8},
      {{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(TrailingZeroCount(c.data.data(), c.data.size()), c.dropped);
}

}  // namespace
