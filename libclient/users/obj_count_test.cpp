// SPDX-License-Identifier: Apache-2.0
#include "users/obj_count.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "result_code.h"

namespace {

using vq_test::IsCode;

// Checks Json2UserObjCount on documents held in memory, with no session involved. Doc turns
// literal text into the byte vector that the function takes. The tests cover the order and range
// of the entries, the documents that mean no counts, and those that are refused.
std::vector<BYTE> Doc(const std::string& text) { return std::vector<BYTE>(text.begin(), text.end()); }

TEST(Json2UserObjCount, EntriesInMemberNameOrder) {
  VQ_USER_OBJ_COUNT count{};
  ASSERT_THAT(Json2UserObjCount(Doc(R"({"7": 3, "18": 1, "201": 18446744073709551615})"), &count),
              IsCode(D_SUCCESS));
  ASSERT_EQ(count.dwObjCountCount, 3u);
  // Compared as text: "18" < "201" < "7".
  EXPECT_EQ(count.pstObjCount[0].nAlgId, 18);
  EXPECT_EQ(count.pstObjCount[0].qwCount, 1u);
  EXPECT_EQ(count.pstObjCount[1].nAlgId, 201);
  // The largest uint64_t must come through unchanged, which a signed or floating type on the way
  // would spoil.
  EXPECT_EQ(count.pstObjCount[1].qwCount, 18446744073709551615ull);
  EXPECT_EQ(count.pstObjCount[2].nAlgId, 7);
  EXPECT_EQ(count.pstObjCount[2].qwCount, 3u);
  DFree(count.pstObjCount);
}

TEST(Json2UserObjCount, EmptyDocumentsLeaveNoArray) {
  for (const char* text : {"{}", "[]", "null"}) {
    VQ_USER_OBJ_COUNT count{};
    // Starts at 9 so that the 0 expected below must have been written by the call.
    count.dwObjCountCount = 9;
    EXPECT_THAT(Json2UserObjCount(Doc(text), &count), IsCode(D_SUCCESS)) << text;
    EXPECT_EQ(count.pstObjCount, nullptr) << text;
    EXPECT_EQ(count.dwObjCountCount, 0u) << text;
  }
}

TEST(Json2UserObjCount, BadDocumentsFailAndLeaveNoArray) {
  // Text that is not JSON gives the parse error, and JSON of the wrong shape gives the other code.
  // "x8" follows a good member, so the failure comes with the array partly filled; 99999999999 is
  // above INT32_MAX.
  struct Case {
    const char* text;
    int code;
  } cases[] = {
      {"{\"7\": 3", D_JSON_PARSE_ERROR},
      {"", D_JSON_PARSE_ERROR},
      {R"({"seven": 3})", D_JSON_VALUE_NOT_FOUND},
      {R"({"7": 3, "x8": 1})", D_JSON_VALUE_NOT_FOUND},
      {R"({"7": "3"})", D_JSON_VALUE_NOT_FOUND},
      {R"({"7": -1})", D_JSON_VALUE_NOT_FOUND},
      {R"({"7": 1.5})", D_JSON_VALUE_NOT_FOUND},
      {R"({"-7": 1})", D_JSON_VALUE_NOT_FOUND},
      {R"({"99999999999": 1})", D_JSON_VALUE_NOT_FOUND},
      {R"([1, 2])", D_JSON_VALUE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    VQ_USER_OBJ_COUNT count{};
    EXPECT_THAT(Json2UserObjCount(Doc(c.text), &count), IsCode(c.code)) << c.text;
    EXPECT_EQ(count.pstObjCount, nullptr) << c.text;
    EXPECT_EQ(count.dwObjCountCount, 0u) << c.text;
  }
}

}  // namespace
