// SPDX-License-Identifier: Apache-2.0
// Share-record headers and the conversion of a public shadow into the
// card's record.
#include "smartcard/velkor_sc_manager.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Pins down the numeric layout of share records without needing a reader or a card. The cases
// check that header packing and unpacking agree, that type bytes map to the right version family
// and material length, and that a public shadow lands in the record byte for byte.
TEST(ScShareRecord, HeaderPacking) {
  EXPECT_EQ(MakeMN_Hdr(5, 3, 2, 0xBB), 0x050302BBu);
  EXPECT_EQ(MakeMN_Hdr(0x105, 0x203, 0x302, 0xD3), 0x050302D3u);  // cut to 8 bits each
  uint8_t n = 0, m = 0, pos = 0;
  GetMN_From_Hdr(0x100F02D3u, n, m, pos);
  EXPECT_EQ(n, 0x10);
  EXPECT_EQ(m, 0x0F);
  EXPECT_EQ(pos, 0x02);
  EXPECT_EQ(MakeShadowHdr(5, 3, 2, 1), 0x050302BBu);
  EXPECT_EQ(MakeShadowHdr(5, 3, 2, 2), 0x050302D3u);
  EXPECT_EQ(MakeShadowHdr(5, 3, 2, 3), 0u);
  EXPECT_EQ(ScType2HdrType(0), 0);
}

TEST(ScShareRecord, TypeFamilies) {
  struct Row {
    uint8_t type;
    int family;
    size_t len;
  };
  // The erase markers 0xEE and 0xD1 keep the length of their family, which lets an erase cover the
  // old material; unknown types have length 0.
  const Row rows[] = {{0xBB, 1, 24}, {0xFF, 1, 24}, {0xEE, 1, 24}, {0xD3, 2, 56},
                      {0xD2, 2, 56}, {0xD1, 2, 56}, {0x00, 0, 0},  {0xD4, 0, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.type));
    scrd_csp_t record{};
    record.hdr = MakeMN_Hdr(3, 2, 1, r.type);
    EXPECT_EQ(GetShadowType(record), r.family);
    EXPECT_EQ(record.len(), r.len);
  }
}

TEST(ScShareRecord, ShadowToRecord) {
  for (int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    VQ_SC_M_OF_N_SHADOW shadow{};
    shadow.nVersion = version;
    shadow.pbShadow[0] = 4;  // position
    shadow.pbShadow[1] = 3;  // M
    shadow.pbShadow[2] = 5;  // N
    // Each material byte holds its own index, so a copy that starts at the wrong offset shows up
    // in the comparison.
    for (size_t i = 3; i < sizeof(shadow.pbShadow); ++i) shadow.pbShadow[i] = static_cast<uint8_t>(i);
    const scrd_csp_t record = Shadow2CspStruct(shadow);
    const size_t len = version == 1 ? 24 : version == 2 ? 56 : 0;
    EXPECT_EQ(record.hdr, MakeShadowHdr(5, 3, 4, version));
    EXPECT_EQ(record.len(), len);
    EXPECT_EQ(0, std::memcmp(record.mat, shadow.pbShadow + 3, len));
    // Bytes past the version's length must stay zero; for version 3 that is the whole material.
    for (size_t i = len; i < sizeof(record.mat); ++i) EXPECT_EQ(record.mat[i], 0) << i;
  }
}

}  // namespace
