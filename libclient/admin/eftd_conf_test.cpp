// SPDX-License-Identifier: Apache-2.0
// The payment-daemon configuration document to partition records.
#include "admin/eftd_conf.h"

#include <gtest/gtest.h>

#include <string>

#include "result_code.h"
#include "velkor.h"

namespace {

using vq_test::IsCode;

// Owns the converted list for the length of a test.
struct ConfList {
  // The list starts as {0, null}, so the free at the start of the first Parse and the one in the
  // destructor have nothing to release if no document was converted.
  VQ_EFTD_CONF_LIST list{};
  ~ConfList() { DEFTFreeEftdConfList(&list); }
  // The previous result is freed first, because the conversion writes new library arrays into the
  // same list; this lets one ConfList read several documents in a test.
  int Parse(const std::string& text) {
    DEFTFreeEftdConfList(&list);
    return Json2EftConfList(reinterpret_cast<const BYTE*>(text.data()), text.size(), &list);
  }
};

// The five members of one partition without their braces, so the same text serves as a whole
// document in Doc and as an element of a "prt" array.
constexpr const char* kPartition = R"("eftd":3,"activ":1,"msg-hdr-len":2,"pin-len":4,"restrict-kcv":0)";

// The extra text is pasted in as it is, so it is either empty or starts with a comma.
std::string Doc(const std::string& extra) { return std::string("{") + kPartition + extra + "}"; }

// Without a "prt" member the root object itself is read as the one partition, and without "alias"
// the key table stays null.
TEST(EftdConf, OnePartitionAtTheTopLevel) {
  ConfList c;
  ASSERT_THAT(c.Parse(Doc("")), IsCode(D_SUCCESS));
  ASSERT_EQ(c.list.dwCount, 1u);
  const VQ_EFTD_CONF& p = c.list.pstConf[0];
  EXPECT_EQ(p.dwPartition, 3u);
  EXPECT_EQ(p.bIsActive, 1);
  EXPECT_EQ(p.bMsgHeaderLen, 2);
  EXPECT_EQ(p.bPinLen, 4);
  EXPECT_EQ(p.bRestrictKcv, 0);
  EXPECT_EQ(p.dwKeyAliasCount, 0u);
  EXPECT_EQ(p.pstKeyAlias, nullptr);
}

// A missing member or one of the wrong type (a text "4", a null) gives D_JSON_VALUE_NOT_FOUND,
// while text that does not parse or has the wrong shape gives D_JSON_PARSE_ERROR. In the case with
// two partitions the first is complete and has an alias, and the second lacks "pin-len", so
// records already converted must be dropped too.
TEST(EftdConf, RefusedDocumentsLeaveAnEmptyList) {
  struct Case {
    std::string text;
    int code;
  } cases[] = {
      {R"({"prt":{}})", D_JSON_PARSE_ERROR},
      {"{}", D_JSON_VALUE_NOT_FOUND},
      {"[1,2]", D_JSON_PARSE_ERROR},
      {"", D_JSON_PARSE_ERROR},
      {"not json", D_JSON_PARSE_ERROR},
      {R"({"eftd":1 /* comment */,"activ":1,"msg-hdr-len":2,"pin-len":4,"restrict-kcv":0})", D_JSON_PARSE_ERROR},
      {R"({"eftd":3,"activ":1,"msg-hdr-len":2,"pin-len":"4","restrict-kcv":0})", D_JSON_VALUE_NOT_FOUND},
      {R"({"eftd":3,"activ":null,"msg-hdr-len":2,"pin-len":4,"restrict-kcv":0})", D_JSON_VALUE_NOT_FOUND},
      {Doc(R"(,"alias":[{"K1":7}])"), D_JSON_PARSE_ERROR},
      {Doc(R"(,"alias":[5])"), D_JSON_PARSE_ERROR},
      {std::string(R"({"prt":[{)") + kPartition + R"(,"alias":[{"K":"A"}]},{"eftd":4,"activ":1,"msg-hdr-len":2,"restrict-kcv":0}]})",
       D_JSON_VALUE_NOT_FOUND},
      {R"({"prt":[5]})", D_JSON_PARSE_ERROR},
  };
  for (const Case& c : cases) {
    ConfList l;
    EXPECT_THAT(l.Parse(c.text), IsCode(c.code)) << c.text;
    EXPECT_EQ(l.list.dwCount, 0u) << c.text;
    EXPECT_EQ(l.list.pstConf, nullptr) << c.text;
  }
}

TEST(EftdConf, PartitionListAndNarrowing) {
  ConfList c;
  // An empty partition list is a valid document with no records, unlike "{}", which is refused.
  ASSERT_THAT(c.Parse(R"({"prt":[]})"), IsCode(D_SUCCESS));
  EXPECT_EQ(c.list.dwCount, 0u);
  EXPECT_EQ(c.list.pstConf, nullptr);

  // Numbers that do not fit are narrowed and not refused: 4294967298 is 2^32 + 2 and leaves 2, -1
  // becomes 255 in a byte, and 6.9 loses its fraction. The unknown member "other" is ignored.
  ASSERT_THAT(c.Parse(R"({"other":1,"prt":[)"
                      R"({"eftd":1,"activ":true,"msg-hdr-len":258,"pin-len":300,"restrict-kcv":false},)"
                      R"({"eftd":4294967298,"activ":0,"msg-hdr-len":-1,"pin-len":6.9,"restrict-kcv":1}]})"),
              IsCode(D_SUCCESS));
  ASSERT_EQ(c.list.dwCount, 2u);
  EXPECT_EQ(c.list.pstConf[0].bIsActive, 1);
  EXPECT_EQ(c.list.pstConf[0].bMsgHeaderLen, 2);   // low byte of 258
  EXPECT_EQ(c.list.pstConf[0].bPinLen, 44);        // low byte of 300
  EXPECT_EQ(c.list.pstConf[1].dwPartition, 2u);    // low 32 bits
  EXPECT_EQ(c.list.pstConf[1].bMsgHeaderLen, 255);
  EXPECT_EQ(c.list.pstConf[1].bPinLen, 6);
  EXPECT_EQ(c.list.pstConf[1].bRestrictKcv, 1);
}

// An array element gives at most one entry: {} and null give none, and the object with K3 and K2
// gives only K2. An element that is a bare text has an empty key, and one inside a nested array
// has its index "0" as key.
TEST(EftdConf, AliasTable) {
  struct Case {
    std::string alias;
    DWORD count;
    std::vector<std::pair<std::string, std::string>> entries;
    bool array_expected;
  } cases[] = {
      {R"([{"K1":"A1"},{},{"K3":"A3","K2":"A2"}])", 2, {{"K1", "A1"}, {"K2", "A2"}}, true},
      {R"("K1")", 0, {}, false},
      {"[]", 0, {}, false},
      {R"(["A1"])", 1, {{"", "A1"}}, true},
      {R"([["A1"]])", 1, {{"0", "A1"}}, true},
      {"[null]", 0, {}, true},
  };
  for (const Case& t : cases) {
    ConfList c;
    ASSERT_THAT(c.Parse(Doc(",\"alias\":" + t.alias)), IsCode(D_SUCCESS)) << t.alias;
    const VQ_EFTD_CONF& p = c.list.pstConf[0];
    EXPECT_EQ(p.dwKeyAliasCount, t.count) << t.alias;
    // The pointer is checked apart from the count, since "[]" leaves no array but "[null]" leaves
    // an array with a count of 0.
    EXPECT_EQ(p.pstKeyAlias != nullptr, t.array_expected) << t.alias;
    for (size_t i = 0; i < t.entries.size(); ++i) {
      EXPECT_EQ(p.pstKeyAlias[i].szKey, t.entries[i].first) << t.alias;
      EXPECT_EQ(p.pstKeyAlias[i].szAlias, t.entries[i].second) << t.alias;
    }
  }
}

// Reading cuts a name of 200 characters to 159 and its terminator, whereas CheckEftdAliasParams
// refuses a name that is too long.
TEST(EftdConf, LongNamesInTheDocumentAreCutToTheirField) {
  const std::string long_name(200, 'k');
  const std::string long_alias(200, 'a');
  ConfList c;
  ASSERT_THAT(c.Parse(Doc(",\"alias\":[{\"" + long_name + "\":\"" + long_alias + "\"}]")), IsCode(D_SUCCESS));
  EXPECT_EQ(std::string(c.list.pstConf[0].pstKeyAlias[0].szKey), std::string(159, 'k'));
  EXPECT_EQ(std::string(c.list.pstConf[0].pstKeyAlias[0].szAlias), std::string(159, 'a'));
}

TEST(EftdConf, FreeingIsSafeOnEmptyAndNullLists) {
  DEFTFreeEftdConfList(nullptr);
  // A count without an array must not make the free walk five records; the count is set back to 0.
  VQ_EFTD_CONF_LIST list{5, nullptr};
  DEFTFreeEftdConfList(&list);
  EXPECT_EQ(list.dwCount, 0u);
  ConfList c;
  ASSERT_THAT(c.Parse(Doc(R"(,"alias":[{"K":"A"}])")), IsCode(D_SUCCESS));
  DEFTFreeEftdConfList(&c.list);
  EXPECT_EQ(c.list.pstConf, nullptr);
  // The first free left a null array, so this one and the destructor's find nothing to release.
  DEFTFreeEftdConfList(&c.list);
}

TEST(EftdConf, AliasChecksBeforeSending) {
  int rv = 0;
  const std::string max(159, 'k');
  const std::string over(160, 'k');
  // The longest key, 159 characters, passes, and a null or empty alias passes as well because it
  // asks for the mapping to be removed.
  EXPECT_TRUE(CheckEftdAliasParams(nullptr, max.c_str(), nullptr, rv));
  EXPECT_TRUE(CheckEftdAliasParams(nullptr, "k", "", rv));
  EXPECT_TRUE(CheckEftdAliasParams(nullptr, "k", max.c_str(), rv));
  EXPECT_FALSE(CheckEftdAliasParams(nullptr, over.c_str(), nullptr, rv));
  EXPECT_THAT(rv, IsCode(D_INVALID_PARAM));
  // The code is cleared before the next call so that the D_INVALID_PARAM of the last one cannot
  // satisfy the check.
  rv = 0;
  EXPECT_FALSE(CheckEftdAliasParams(nullptr, "", nullptr, rv));
  EXPECT_THAT(rv, IsCode(D_INVALID_PARAM));
  rv = 0;
  EXPECT_FALSE(CheckEftdAliasParams(nullptr, nullptr, "a", rv));
  rv = 0;
  EXPECT_FALSE(CheckEftdAliasParams(nullptr, "k", over.c_str(), rv));
  EXPECT_THAT(rv, IsCode(D_INVALID_PARAM));
}

}  // namespace
