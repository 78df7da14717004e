// SPDX-License-Identifier: Apache-2.0
#include "util.h"

#include <gtest/gtest.h>

#include "velkor.h"

// Runs the digest-length switch over its six mapped lengths and four that must give 0, such as 33,
// one past SHA-256's 32.
TEST(SizeToHSMHashType, MapsEveryDigestLengthTheHsmSigns) {
  struct Case {
    size_t len;
    int hash_id;
  } cases[] = {{16, ALG_MD5},          {20, ALG_SHA1},     {32, ALG_SHA2_256}, {36, ALG_SSL3_SHAMD5},
               {48, ALG_SHA2_384},     {64, ALG_SHA2_512}, {28, 0} /* SHA-224 */, {0, 0},
               {33, 0},                {66, 0}};
  for (const auto& c : cases) EXPECT_EQ(velkor::SizeToHSMHashType(c.len), c.hash_id) << c.len;
}
