// SPDX-License-Identifier: Apache-2.0
#include "spb/spb_protect.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace vq::spb;

// The top three bits (kFamilyMask) pick the request code and the low flag bits don't affect it:
// 0x20000001 has family 0x20000000 and gives 45000 and 45001. Families from 0x60000000 up, except
// 0x80000000, give 0.
TEST(SpbProtect, FamiliesToRequestCodes) {
  const struct {
    DWORD flags;
    DWORD enc, dec;
  } rows[] = {{0x00000003, 40001, 40002}, {0x80000000, 40006, 40007}, {0x20000001, 45000, 45001},
              {0x40000002, 49000, 49001}, {0x60000000, 0, 0},         {0xE0000000, 0, 0},
              {0xC0000000, 0, 0},         {0xA0000000, 0, 0}};
  for (const auto& r : rows) {
    EXPECT_EQ(GetSpbEncAap(r.flags), r.enc) << std::hex << r.flags;
    EXPECT_EQ(GetSpbDecAap(r.flags), r.dec) << std::hex << r.flags;
  }
  EXPECT_EQ(CalculateSPBEncodeHashMode(0), 3);
  // V3 sets the top bit on the plain mode: 3 + 128 = 131.
  EXPECT_EQ(CalculateSPBEncodeHashMode(kFlagV3), 131);
}

TEST(SpbProtect, LastPartPredicates) {
  // The 16-byte V3 tag must still fit in the last part: 32752 + 16 is exactly kPartMax, while one
  // byte more makes 32769 and needs an extra part.
  EXPECT_FALSE(HasSPBEncodeExtraPart(true, 32768, 32752, 65520));
  EXPECT_TRUE(HasSPBEncodeExtraPart(true, 32768, 32753, 65521));
  EXPECT_FALSE(HasSPBEncodeExtraPart(false, 32768, 32753, 65521));
  EXPECT_FALSE(HasSPBEncodeExtraPart(true, 0, 32768, 65521));  // not the last part
  EXPECT_FALSE(HasSPBEncodeExtraPart(true, 32768, 7232, 40000));
  // True only when the part ends the message (600 + 16 = 616) and is exactly as long as the tag;
  // 17 bytes still carry one byte of payload.
  EXPECT_TRUE(IsPartOnlyV3Tag(true, 600, 16, 616));
  EXPECT_FALSE(IsPartOnlyV3Tag(true, 599, 17, 616));
  EXPECT_FALSE(IsPartOnlyV3Tag(false, 600, 16, 616));
  EXPECT_FALSE(IsPartOnlyV3Tag(true, 100, 16, 616));
  EXPECT_TRUE(IsZippedSPBMessage(0x02));
  EXPECT_TRUE(IsZippedSPBMessage(0x08));
  EXPECT_FALSE(IsZippedSPBMessage(0x05));
}

TEST(SpbProtect, TrailingZeroPadding) {
  const BYTE three[] = {1, 2, 0, 0, 0};
  const BYTE nine[9] = {};
  const BYTE ten[10] = {5};
  EXPECT_EQ(TrailingZeroPadding(three, 5), 3u);
  EXPECT_EQ(TrailingZeroPadding(nine, 9), 8u);
  EXPECT_EQ(TrailingZeroPadding(nine, 8), 8u);
  EXPECT_EQ(TrailingZeroPadding(nine, 3), 3u);
  // Nine zeros follow the 5, but the count stops at 8, so one stays in the data.
  EXPECT_EQ(TrailingZeroPadding(ten, 10), 8u);
  EXPECT_EQ(TrailingZeroPadding(three, 0), 0u);
}

TEST(SpbProtect, RequestBodies) {
  std::vector<BYTE> body;
  // Null participants pass here because of kFlagGen01; each 50-byte field is then 49 bytes of 0xAA
  // and a zero.
  ASSERT_EQ(BuildEncodeRequest(40001, nullptr, nullptr, 131, 7, 8, 0x01020304, kFlagGen01, &body), 0);
  ASSERT_EQ(body.size(), 107u);
  for (size_t f : {0u, 50u}) {
    EXPECT_EQ(std::string(body.begin() + f, body.begin() + f + 49), std::string(49, '\xAA'));
    EXPECT_EQ(body[f + 49], 0);
  }
  EXPECT_EQ(body[100], 131);
  EXPECT_EQ(body[101], 7);
  EXPECT_EQ(body[102], 8);
  // The length is little-endian in bytes 103 to 106, so 0x01020304 starts with 4 and ends with 1.
  EXPECT_EQ(body[103], 4);
  EXPECT_EQ(body[106], 1);
  EXPECT_EQ(BuildEncodeRequest(40001, nullptr, "PART0001", 3, 0, 0, 1, 0, &body), D_INVALID_PARAM);
  // Code 45000 keeps the ids as given, while 40001 below upper-cases the plain one and turns the
  // one with '@' into 32 characters.
  ASSERT_EQ(BuildEncodeRequest(45000, "part0001", "x@y", 3, 0, 0, 1, 0, &body), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(body.data()), "part0001");
  EXPECT_STREQ(reinterpret_cast<const char*>(body.data() + 50), "x@y");
  ASSERT_EQ(BuildEncodeRequest(40001, "part0001", "0a@1f", 3, 0, 0, 1, 0, &body), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(body.data()), "PART0001");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.data() + 50)).size(), 32u);

  // Decoding takes a null source without any flag, and only the part after the slash is
  // upper-cased.
  ASSERT_EQ(BuildDecodeRequest(40002, nullptr, "op/part0001", 1, 2, 600, &body), 0);
  ASSERT_EQ(body.size(), 106u);
  EXPECT_EQ(body[0], 0xAA);
  EXPECT_EQ(body[49], 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(body.data() + 50), "op/PART0001");
  EXPECT_EQ(body[100], 1);
  EXPECT_EQ(body[101], 2);
  EXPECT_EQ(body[102] | (body[103] << 8), 600);
  EXPECT_EQ(BuildDecodeRequest(40002, "bad id", nullptr, 0, 0, 600, &body), D_INVALID_SPB_ID);
}

}  // namespace
