// SPDX-License-Identifier: Apache-2.0
#include "vq_client_helper_sc.h"

#include <gtest/gtest.h>

namespace {

// Checks the shadow sizes and types by version, ties them to the sizes of the record structures,
// and checks which card PINs are refused and with which code. An unknown version still gives a
// wire length of 3, the head without material.
TEST(ScShadowSizes, ByVersion) {
  struct Row {
    int version;
    DWORD material, shadow;
  };
  const Row rows[] = {{1, 24, 27}, {2, 56, 59}, {0, 0, 3}, {3, 0, 3}, {-1, 0, 3}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.version);
    EXPECT_EQ(GetScMofNShadowMaterialLen(r.version), r.material);
    EXPECT_EQ(GetScMofNShadowLen(r.version), r.shadow);
  }
  // A version-1 shadow is exactly one part; a version-2 one fills the record.
  EXPECT_EQ(GetScMofNShadowLen(VQ_SC_SHADOW_V1), sizeof(VQ_M_OF_N_PART));
  EXPECT_EQ(GetScMofNShadowLen(VQ_SC_SHADOW_V2), sizeof(VQ_SC_M_OF_N_SHADOW::pbShadow));
}

TEST(ScMofNTypes, TypesAndShadowLengths) {
  for (int type : {-1, 0, 3, 255}) EXPECT_FALSE(IsValidMofNType(type)) << type;
  EXPECT_TRUE(IsValidMofNType(1));
  EXPECT_TRUE(IsValidMofNType(2));
  // 3 is what GetScMofNShadowLen gives for an unknown version, and 24 and 56 are material lengths
  // without the head; none of them may count as a shadow.
  const struct {
    int len, type;
  } rows[] = {{27, 1}, {59, 2}, {28, 0}, {26, 0}, {58, 0}, {3, 0}, {0, 0}, {-27, 0}, {24, 0}, {56, 0}};
  for (const auto& r : rows) EXPECT_EQ(GetScMofNTypeFromShadowLen(r.len), r.type) << r.len;
}

TEST(ScPin, Check) {
  struct Row {
    const char* pin;
    int rv;
  };
  // "1234 678" has the right length, so it gets past the length check and fails on the blank.
  const Row rows[] = {{"58206914", D_SUCCESS},           {"00000000", D_SUCCESS},
                      {nullptr, D_INVALID_PARAM},        {"", D_INVALID_DATA_LENGTH},
                      {"1234567", D_INVALID_DATA_LENGTH}, {"123456789", D_INVALID_DATA_LENGTH},
                      {"1234567a", D_INVALID_PARAM},     {"1234 678", D_INVALID_PARAM}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pin != nullptr ? r.pin : "null");
    EXPECT_EQ(CheckScPin(r.pin), r.rv);
  }
}

}  // namespace
