// SPDX-License-Identifier: Apache-2.0
// Secret-keeping checks and the share checksum; no HSM.
#include "skeep/skeep.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "result_code.h"

namespace {

using vq_test::IsCode;

// Calls the share checksum and the argument checks directly, with no session, mostly as tables of
// inputs and expected codes. The checksum tests fill the output with a marker byte first, so that
// what the call wrote can be told from what was there. The other tests pin the limits that the
// session calls rely on: type, level, id length, threshold and share count.
TEST(SKeepChecksum, KnownShares) {
  struct Row {
    const char* share;
    const char* cks;
  };
  // "x" shows that small values are padded with zeros on the left; an empty share is accepted and
  // has a checksum too.
  const Row rows[] = {{"abc", "1949"}, {"x", "0001"}, {"", "4555"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.share);
    char cks[SKEEP_CKS_LEN];
    memset(cks, 'Z', sizeof(cks));
    ASSERT_THAT(DSKeepCalcShareCks(SKEEP_CKS_TYPE_DEFAULT, r.share, cks), IsCode(D_SUCCESS));
    EXPECT_STREQ(cks, r.cks);
  }
}

TEST(SKeepChecksum, AlwaysFourDigitsAndNothingPast) {
  // Room for exactly five bytes: a byte past them must stay as it was.
  for (int i = 0; i < 2000; ++i) {
    const std::string share = "share-" + std::to_string(i);
    // One byte more than the call may write; it serves as a guard that must still hold 'Z'
    // afterwards.
    char buf[SKEEP_CKS_LEN + 1];
    memset(buf, 'Z', sizeof(buf));
    ASSERT_THAT(DSKeepCalcShareCks(1, share.c_str(), buf), IsCode(D_SUCCESS));
    ASSERT_EQ(strlen(buf), 4u) << share;
    // std::stoi reads base 10 by default, so a leading zero does not turn the digits into octal.
    ASSERT_LT(std::stoi(buf), 9973) << share;
    ASSERT_EQ(buf[SKEEP_CKS_LEN], 'Z');
  }
}

TEST(SKeepChecksum, Refusals) {
  char cks[SKEEP_CKS_LEN];
  EXPECT_THAT(DSKeepCalcShareCks(2, "abc", cks), IsCode(D_INVALID_PARAM));
  EXPECT_THAT(DSKeepCalcShareCks(0, "abc", cks), IsCode(D_INVALID_PARAM));
  EXPECT_THAT(DSKeepCalcShareCks(1, nullptr, cks), IsCode(D_INVALID_PARAM));
  EXPECT_THAT(DSKeepCalcShareCks(1, "abc", nullptr), IsCode(D_INVALID_PARAM));
}

TEST(SKeepChecks, SecretNameFieldsCheckedInOrder) {
  // The pointers in the table refer to these strings, so they must outlive it.
  const std::string id49(49, 'a'), id50(50, 'a');
  struct Row {
    const char* what;
    const char* id;
    int level;
    int type;
    int rv;
  };
  // Type 0x8001 has a valid low byte, 01, so a check on that byte alone would let it pass. In the
  // last row everything is wrong and the answer is not the id's code, so the id is checked last.
  const Row rows[] = {
      {"type 0", "s", 1, 0, D_SUCCESS},
      {"type 7", "s", 5, 7, D_SUCCESS},
      {"type 8", "s", 1, 8, D_INVALID_PARAM},
      {"type 0x8001", "s", 1, 0x8001, D_INVALID_PARAM},
      {"level 0", "s", 0, 1, D_INVALID_PARAM},
      {"level 6", "s", 6, 1, D_INVALID_PARAM},
      {"id of 49", id49.c_str(), 3, 1, D_SUCCESS},
      {"id of 50", id50.c_str(), 3, 1, D_INVALID_KEY_ID},
      {"empty id", "", 3, 1, D_INVALID_KEY_ID},
      {"null id", nullptr, 3, 1, D_INVALID_KEY_ID},
      {"type before level before id", nullptr, 0, 8, D_INVALID_PARAM},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_THAT(CheckSKeepSSpecParams(r.id, static_cast<BYTE>(r.level), static_cast<WORD>(r.type)), IsCode(r.rv));
  }
}

TEST(SKeepChecks, ThresholdAndShares) {
  struct Row {
    int m, n, rv;
  };
  // The rule is 2 <= m <= n <= 16. 17 of 17 keeps m <= n and fails only on the upper limit.
  const Row rows[] = {{2, 2, D_SUCCESS},       {16, 16, D_SUCCESS},       {3, 2, D_INVALID_PARAM},
                      {1, 2, D_INVALID_PARAM}, {2, 17, D_INVALID_PARAM}, {17, 17, D_INVALID_PARAM}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.m << " of " << r.n);
    EXPECT_THAT(CheckMofNParams(static_cast<BYTE>(r.m), static_cast<BYTE>(r.n)), IsCode(r.rv));
  }
  // Zeroed shares are enough, since a null pointer and the count are what is refused here.
  SKeepShare shares[17] = {};
  EXPECT_THAT(CheckSKeepSsScheme(shares, 2), IsCode(D_SUCCESS));
  EXPECT_THAT(CheckSKeepSsScheme(shares, 16), IsCode(D_SUCCESS));
  EXPECT_THAT(CheckSKeepSsScheme(shares, 1), IsCode(D_INVALID_PARAM));
  EXPECT_THAT(CheckSKeepSsScheme(shares, 17), IsCode(D_INVALID_PARAM));
  EXPECT_THAT(CheckSKeepSsScheme(nullptr, 2), IsCode(D_INVALID_PARAM));
  EXPECT_THAT(CheckSKeepSplitSecretParams("s", 1, 1, 2, 2, nullptr), IsCode(D_INVALID_PARAM));
}

}  // namespace
