// SPDX-License-Identifier: Apache-2.0
// M-of-N checks and conversions that need no HSM.
#include "mofn/mofn.h"

#include <gtest/gtest.h>

#include <cstring>

#include "result_code.h"

namespace {

using vq_test::IsCode;

// Both values must lie from 2 to 16 and m must not exceed n. The rows sit on each edge: (2, 2) and
// (16, 16) pass, while (1, 2), (2, 17) and (3, 2) each break one limit. The largest entry, 255,
// still fits a BYTE, so the casts below change no value.
TEST(MofnChecks, ThresholdBounds) {
  struct Row {
    int m, n;
    bool ok;
  };
  const Row rows[] = {{2, 2, true},   {16, 16, true}, {2, 16, true},  {15, 16, true}, {1, 2, false},
                      {0, 0, false},  {2, 17, false}, {3, 2, false},  {2, 1, false},  {17, 17, false},
                      {255, 255, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "m=" << r.m << " n=" << r.n);
    EXPECT_EQ(IsValidMofN(static_cast<BYTE>(r.m), static_cast<BYTE>(r.n)), r.ok);
  }
  for (int t : {1, 2}) EXPECT_TRUE(IsValidScShadowType(t));
  for (int t : {0, 3, -1, 256}) EXPECT_FALSE(IsValidScShadowType(t));
}

// A valid length is 56 bytes plus 27 for each part, up to 16 parts: 56 + 5 * 27 = 191 gives 5, and
// 56 + 16 * 27 = 488 gives 16. A length that leaves part of a 27-byte unit, such as 82, is
// refused.
TEST(MofnChecks, SplitReplyLengthBeforeCounting) {
  struct Row {
    size_t len;
    int rv;
    DWORD parts;
  };
  const Row rows[] = {
      {56, D_SUCCESS, 0},           {56 + 27, D_SUCCESS, 1},        {56 + 5 * 27, D_SUCCESS, 5},
       {488, D_SUCCESS, 16}, {492, D_INVALID_RESPONSE, 0},        {0, D_INVALID_RESPONSE, 0},     {55, D_INVALID_RESPONSE, 0},
      {57, D_INVALID_RESPONSE, 0},  {56 + 26, D_INVALID_RESPONSE, 0}, {493, D_INVALID_RESPONSE, 0},
      {492 + 27, D_INVALID_RESPONSE, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.len);
    // The marker value proves that a refused length leaves the caller's count untouched.
    DWORD parts = 0xFFFF;
    EXPECT_THAT(MofNSplitPartCount(r.len, &parts), IsCode(r.rv));
    EXPECT_EQ(parts, r.rv == D_SUCCESS ? r.parts : 0xFFFFu);
  }
}

TEST(MofnChecks, RecoverSvmkParamOrder) {
  VQ_SC_M_OF_N_SHADOW shadows[2] = {};
  BYTE key[56];
  EXPECT_THAT(CheckRecoverSvmkParams(nullptr, 1, nullptr, 1), IsCode(D_INVALID_PARAM));
  EXPECT_THAT(CheckRecoverSvmkParams(shadows, 2, key, 0), IsCode(D_SUCCESS));
  // Counts 16 and 17 exceed the two-element array, so the check has to judge the number without
  // reading the shadows.
  EXPECT_THAT(CheckRecoverSvmkParams(shadows, 16, key, 0), IsCode(D_SUCCESS));
  EXPECT_THAT(CheckRecoverSvmkParams(shadows, 17, key, 0), IsCode(D_INVALID_PARAM));
  EXPECT_THAT(CheckCoreMofNRecover2Params(shadows, 1, key), IsCode(D_INVALID_PARAM));
  EXPECT_THAT(CheckCoreMofNSplit2(2, nullptr, 2, 2, shadows), IsCode(D_SUCCESS));
  // Only the first argument differs from the accepted call above, so the 3 alone causes the
  // refusal.
  EXPECT_THAT(CheckCoreMofNSplit2(3, nullptr, 2, 2, shadows), IsCode(D_INVALID_PARAM));
  EXPECT_THAT(CheckCoreMofNSplit2(2, nullptr, 2, 2, nullptr), IsCode(D_INVALID_PARAM));
}

TEST(MofnShadows, PartsBecomeVersionOneShadows) {
  VQ_M_OF_N_SPLIT_INFO info{};
  info.dwPartCount = 3;
  // The bytes run from 0 to 80 without repeating, so a part copied to the wrong shadow or shifted
  // by one fails the comparison.
  for (int i = 0; i < 3; ++i)
    for (int b = 0; b < 27; ++b) info.pstParts[i].pbPart[b] = static_cast<BYTE>(i * 27 + b);
  VQ_SC_M_OF_N_SHADOW shadows[4];
  // The fill exposes any write past the 27 copied bytes or into the fourth shadow, which has no
  // part.
  memset(shadows, 0xCC, sizeof(shadows));
  ASSERT_THAT(SplitInfo2Shadow(&info, shadows, 4), IsCode(D_SUCCESS));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(+shadows[i].nVersion, 1);
    EXPECT_EQ(0, memcmp(shadows[i].pbShadow, info.pstParts[i].pbPart, 27));
    // The rest of the shadow is the caller's.
    for (int b = 27; b < 59; ++b) EXPECT_EQ(shadows[i].pbShadow[b], 0xCC);
  }
  EXPECT_EQ(shadows[3].pbShadow[0], 0xCC);

  // Three parts do not fit a capacity of two.
  EXPECT_THAT(SplitInfo2Shadow(&info, shadows, 2), IsCode(D_INVALID_PARAM));
  EXPECT_THAT(SplitInfo2Shadow(nullptr, shadows, 4), IsCode(D_INVALID_PARAM));
  EXPECT_THAT(SplitInfo2Shadow(&info, nullptr, 4), IsCode(D_INVALID_PARAM));
  info.dwPartCount = 17;  // never past the parts array
  // The huge capacity rules out the room check, leaving the part count as the reason for refusal.
  EXPECT_THAT(SplitInfo2Shadow(&info, shadows, 0xFFFFFFFF), IsCode(D_INVALID_PARAM));
}

}  // namespace
