// SPDX-License-Identifier: Apache-2.0
#include "object/hw_clock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vp11 {
namespace {

// Exercises the clock code without an HSM: lambdas take the place of the time reading, either
// counting their calls or returning a chosen time or error. Format turns a refusal into a word, so
// one comparison covers both outcomes.
std::string Format(uint64_t seconds) {
  char field[kClockValueLen];
  if (!FormatP11UtcTime(seconds, field)) return "refused";
  return std::string(field, kClockValueLen);
}

TEST(HwClock, FormatsUtcTime) {
  EXPECT_EQ(Format(0), "1970010100000000");
  // 11016 days and 45296 seconds: 12:34:56 on the leap day that closes a 400-year cycle.
  EXPECT_EQ(Format(951827696), "2000022912345600");
  EXPECT_EQ(Format(253402300799ULL), "9999123123595900");
  EXPECT_EQ(Format(253402300800ULL), "refused");
}

TEST(HwClock, TemplateMatching) {
  CK_OBJECT_CLASS hw = CKO_HW_FEATURE;
  CK_HW_FEATURE_TYPE clock = CKH_CLOCK;
  CK_BBOOL yes = CK_TRUE;
  uint64_t eight = CKO_HW_FEATURE;
  CK_ATTRIBUTE klass{CKA_CLASS, &hw, sizeof(hw)};
  CK_ATTRIBUTE type{CKA_HW_FEATURE_TYPE, &clock, sizeof(clock)};
  CK_ATTRIBUTE token{CKA_TOKEN, &yes, sizeof(yes)};
  // Where CK_ULONG has eight bytes, a length of 4 is refused whatever the bytes hold.
  CK_ATTRIBUTE wrong_len{CKA_CLASS, &eight, 4};
  EXPECT_TRUE(HwClockMatchesTemplate(nullptr, 0));
  EXPECT_FALSE(HwClockMatchesTemplate(nullptr, 1));
  EXPECT_TRUE(HwClockMatchesTemplate(&klass, 1));
  EXPECT_TRUE(HwClockMatchesTemplate(&type, 1));
  CK_ATTRIBUTE both[] = {klass, token};
  // CKA_TOKEN fails the full match, though the class entry alone satisfies
  // HwFeatureTemplateHasClass below.
  EXPECT_FALSE(HwClockMatchesTemplate(both, 2));
  EXPECT_FALSE(HwClockMatchesTemplate(&wrong_len, 1));
  EXPECT_TRUE(HwFeatureTemplateHasClass(both, 2));
}

TEST(HwClock, AttributesAskTheHsmOnceAndOnlyWhenNeeded) {
  int reads = 0;
  auto reader = [&reads](uint64_t* s) {
    ++reads;
    *s = 951827696;
    return CK_RV(CKR_OK);
  };
  CK_ATTRIBUTE sizes[] = {{CKA_CLASS, nullptr, 0}, {CKA_HW_FEATURE_TYPE, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
  EXPECT_EQ(GetHwClockAttributesEx(sizes, 3, reader), CKR_OK);
  EXPECT_EQ(sizes[0].ulValueLen, sizeof(CK_ULONG));
  EXPECT_EQ(sizes[2].ulValueLen, 16u);
  // Null buffers ask only for sizes, so the reader must not have run.
  EXPECT_EQ(reads, 0);

  char v1[16], v2[20], small[15];
  CK_ULONG klass = 0;
  CK_BYTE label[8];
  CK_ATTRIBUTE full[] = {{CKA_VALUE, v1, sizeof(v1)}, {CKA_LABEL, label, sizeof(label)},
                         {CKA_CLASS, &klass, sizeof(klass)}, {CKA_VALUE, v2, sizeof(v2)}};
  // The unsupported label sets the result, yet the class and second value after it are filled, and
  // both values come from one reading.
  EXPECT_EQ(GetHwClockAttributesEx(full, 4, reader), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(std::string(v1, 16), "2000022912345600");
  EXPECT_EQ(std::string(v2, 16), "2000022912345600");
  EXPECT_EQ(full[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(klass, CKO_HW_FEATURE);

  // One byte short of the 16 the value needs.
  CK_ATTRIBUTE too_small{CKA_VALUE, small, sizeof(small)};
  EXPECT_EQ(GetHwClockAttributesEx(&too_small, 1, reader), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(too_small.ulValueLen, CK_UNAVAILABLE_INFORMATION);

  auto far_future = [](uint64_t* s) {
    *s = 253402300800ULL;
    return CK_RV(CKR_OK);
  };
  CK_ATTRIBUTE value{CKA_VALUE, v1, sizeof(v1)};
  // The reading succeeds but falls in year 10000, so formatting refuses it; the next case shows a
  // reader's own error passed through unchanged.
  EXPECT_EQ(GetHwClockAttributesEx(&value, 1, far_future), CKR_DEVICE_ERROR);
  EXPECT_EQ(GetHwClockAttributesEx(&value, 1, [](uint64_t*) { return CK_RV(CKR_DEVICE_REMOVED); }),
            CKR_DEVICE_REMOVED);
  EXPECT_EQ(GetHwClockAttributesEx(nullptr, 1, reader), CKR_ARGUMENTS_BAD);
}

}  // namespace
}  // namespace vp11
