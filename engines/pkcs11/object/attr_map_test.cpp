// SPDX-License-Identifier: Apache-2.0
#include "object/attr_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vp11 {
namespace {

// Each test gets a record of its own in meta_, made in SetUp and destroyed in TearDown, so an id
// one test wrote is absent in the next. Store goes through the module's encoder, while RecordText
// reads the stored text straight from the library, so a test sees the encoding itself and not just
// a round trip through the module's decoder.
class AttrMapTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs on a context that was not
  // created.
  void SetUp() override { ASSERT_EQ(DCreateObjMetadata(&meta_, 0), 0); }
  void TearDown() override { DDestroyObjMetadata(&meta_, 0); }

  // The length goes on exactly as given, which lets a test claim far more bytes than its buffer
  // holds.
  CK_RV Store(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
    CK_ATTRIBUTE a{type, const_cast<void*>(value), length};
    return SetP11Attr2HSMObjMetadata(a, meta_);
  }
  // The record's own text of a string-typed id.
  std::string RecordText(DWORD id) {
    // len carries the buffer size in and the text's length out, and the string is built from that
    // length, not from a terminator. Whatever the reason for a non-zero result, it reads as
    // "<absent>".
    char text[128] = {};
    DWORD len = sizeof(text);
    if (DGetObjMetadata(meta_, id, text, &len, 0) != 0) return "<absent>";
    return std::string(text, len);
  }
  HOBJMETACTX meta_ = nullptr;
};

// Id 0 and kNone go together for types that are not stored. Two types may share one id:
// CKA_SENSITIVE and CKA_ALWAYS_SENSITIVE both map to 4, so a write through either would change
// what the other reads.
TEST(AttrMapTable, StoredTypesAndTheirIds) {
  struct Row {
    CK_ATTRIBUTE_TYPE type;
    DWORD id;
    AttrKind kind;
  };
  const Row rows[] = {
      {CKA_CLASS, 2, AttrKind::kNumber},      {CKA_TOKEN, 15, AttrKind::kBool},
      {CKA_LABEL, 27, AttrKind::kText},       {CKA_ID, 28, AttrKind::kHex},
      {CKA_SERIAL_NUMBER, 14, AttrKind::kHex}, {CKA_ALWAYS_SENSITIVE, 4, AttrKind::kBool},
      {CKA_SENSITIVE, 4, AttrKind::kBool},    {CKA_START_DATE, 38, AttrKind::kDate},
      {CKA_KEY_GEN_MECHANISM, 33, AttrKind::kNumber}, {CKA_WRAP_WITH_TRUSTED, 34, AttrKind::kBool},
      {CKA_VALUE, 0, AttrKind::kNone},        {CKA_URL, 0, AttrKind::kNone},
      {CKA_VALUE_LEN, 0, AttrKind::kNone},
  };
  for (const Row& r : rows) {
    // The type is printed in hex on failure, the form in which PKCS#11 headers define it.
    EXPECT_EQ(P11Attr2HSMAttr(r.type), r.id) << std::hex << r.type;
    EXPECT_EQ(P11AttrKind(r.type), r.kind) << std::hex << r.type;
  }
}

TEST_F(AttrMapTest, ValuesAreStoredInTheirEncodings) {
  // Two digits per byte with the leading zero kept: 0x01 gives "01" and 0xAB gives "AB".
  const CK_BYTE id[] = {0x01, 0xAB};
  ASSERT_EQ(Store(CKA_ID, id, sizeof(id)), CKR_OK);
  EXPECT_EQ(RecordText(28), "01AB");
  ASSERT_EQ(Store(CKA_START_DATE, "20240229", 8), CKR_OK);
  EXPECT_EQ(RecordText(38), "20240229");
  // Seven characters cannot be a CK_DATE, so their bytes are kept as hex: '2' is 0x32, '0' is
  // 0x30, and so on, 14 digits after the prefix.
  ASSERT_EQ(Store(CKA_END_DATE, "2024133", 7), CKR_OK);
  EXPECT_EQ(RecordText(39), "hex:32303234313333");
  ASSERT_EQ(Store(CKA_LABEL, "my key", 6), CKR_OK);
  EXPECT_EQ(RecordText(27), "my key");
  const CK_BBOOL two = 2;  // any non-zero byte is true, kept as 1
  ASSERT_EQ(Store(CKA_SIGN, &two, 1), CKR_OK);
  // Starts at 0 so that the 1 expected below can only come from the record, read here as one raw
  // byte.
  CK_BBOOL sign = 0;
  DWORD len = 1;
  ASSERT_EQ(DGetObjMetadata(meta_, 20, &sign, &len, 0), 0);
  EXPECT_EQ(sign, 1);
}

// Eight digits that name no day of the calendar are no CK_DATE: they are
// kept as the raw bytes given, as any other value that is not a date.
TEST_F(AttrMapTest, OnlyRealCalendarDaysAreStoredAsDates) {
  // The leap rule is tried from each side: 2000 divides by 400 and has a 29 February, 1900 and
  // 2100 divide by 100 only and have none, 2023 does not divide by 4. Year 0000 is refused while
  // 0001 is the first one accepted. The last rows are eight bytes long but hold a dash, sign,
  // space or letter, some of which a lenient number parser would let through.
  struct Case {
    const char* date;
    bool is_date;
  } cases[] = {
      {"00010101", true},  {"99991231", true},  {"20240229", true},  {"20000229", true},  {"20261231", true},
      {"20260101", true},  {"20260430", true},  {"00000101", false}, {"20260231", false}, {"20240230", false},
      {"20230229", false}, {"19000229", false}, {"21000229", false}, {"20260431", false}, {"20260631", false},
      {"20261301", false}, {"20260001", false}, {"20260100", false}, {"20260132", false}, {"2026-1-1", false},
      {"+0260101", false}, {" 0260101", false}, {"2026010a", false},
  };
  // Each round overwrites id 38, so the text read back belongs to the current case. Storing
  // succeeds for both kinds; only the stored form tells them apart.
  for (const Case& c : cases) {
    ASSERT_EQ(Store(CKA_START_DATE, c.date, 8), CKR_OK) << c.date;
    // The expected raw form is built here without the module's encoder, high half of the byte
    // first: "+0260101" becomes "hex:2B30323630313031".
    std::string raw = "hex:";
    for (int i = 0; i < 8; ++i) {
      static const char kDigits[] = "0123456789ABCDEF";
      raw += kDigits[static_cast<unsigned char>(c.date[i]) >> 4];
      raw += kDigits[static_cast<unsigned char>(c.date[i]) & 0xF];
    }
    EXPECT_EQ(RecordText(38), c.is_date ? std::string(c.date) : raw) << c.date;
  }
}

TEST_F(AttrMapTest, RefusedValues) {
  // One byte more than kRawDateMax, the longest raw date that can be stored.
  const std::vector<CK_BYTE> long_date(33, '1');
  const CK_ULONG number = CKO_DATA;
  const uint32_t short_number = 0;
  // The first byte is a valid boolean, so the two-byte CKA_TOKEN is refused for its length alone,
  // and the one-byte CKA_ALWAYS_SENSITIVE for its type alone.
  const CK_BYTE two_bytes[2] = {1, 0};
  // A length of 2^32+1 would turn into 1 if it were cut to 32 bits before the check, and would
  // then pass. For an id the limit applies to the hex: kMetaDocMax / 2 is 7680 bytes, which become
  // 15360 digits, and filling the whole document is already too much.
  struct Case {
    const char* name;
    CK_ATTRIBUTE_TYPE type;
    const void* value;
    CK_ULONG length;
    CK_RV rv;
  } cases[] = {
      {"date of 33 bytes", CKA_START_DATE, long_date.data(), 33, CKR_ATTRIBUTE_VALUE_INVALID},
      {"number of 4 bytes", CKA_CLASS, &short_number, 4, CKR_ATTRIBUTE_VALUE_INVALID},
      {"boolean of 2 bytes", CKA_TOKEN, two_bytes, 2, CKR_ATTRIBUTE_VALUE_INVALID},
      {"unmapped type", CKA_URL, "x", 1, CKR_ATTRIBUTE_TYPE_INVALID},
      {"always sensitive", CKA_ALWAYS_SENSITIVE, two_bytes, 1, CKR_ATTRIBUTE_READ_ONLY},
      {"empty value skipped", CKA_LABEL, "", 0, CKR_OK},
      {"null value skipped", CKA_LABEL, nullptr, 5, CKR_OK},
      {"number of its size", CKA_CLASS, &number, sizeof(number), CKR_OK},
      // Over-long values are refused before a byte is read (the buffer
      // behind them is two bytes long).
      {"label of unavailable length", CKA_LABEL, two_bytes, CK_UNAVAILABLE_INFORMATION, CKR_ATTRIBUTE_VALUE_INVALID},
      {"label of 2^32+1 bytes", CKA_LABEL, two_bytes, (CK_ULONG{1} << 32) + 1, CKR_ATTRIBUTE_VALUE_INVALID},
      {"label past the document", CKA_LABEL, two_bytes, kMetaDocMax + 1, CKR_ATTRIBUTE_VALUE_INVALID},
      {"id of unavailable length", CKA_ID, two_bytes, CK_UNAVAILABLE_INFORMATION, CKR_ATTRIBUTE_VALUE_INVALID},
      {"id of 2^32+1 bytes", CKA_ID, two_bytes, (CK_ULONG{1} << 32) + 1, CKR_ATTRIBUTE_VALUE_INVALID},
      {"id whose hex passes the document", CKA_ID, two_bytes, kMetaDocMax / 2, CKR_ATTRIBUTE_VALUE_INVALID},
      {"date of unavailable length", CKA_END_DATE, two_bytes, CK_UNAVAILABLE_INFORMATION, CKR_ATTRIBUTE_VALUE_INVALID},
  };
  for (const Case& c : cases) EXPECT_EQ(Store(c.type, c.value, c.length), c.rv) << c.name;
  EXPECT_EQ(RecordText(27), "<absent>");  // the skipped labels wrote nothing
  EXPECT_EQ(RecordText(4), "<absent>");   // nor did the refused CKA_ALWAYS_SENSITIVE
}

TEST_F(AttrMapTest, ReadingFollowsTheLengthRules) {
  const CK_BYTE id[] = {0x01, 0xAB};
  ASSERT_EQ(Store(CKA_ID, id, sizeof(id)), CKR_OK);
  const CK_ULONG cls = CKO_PRIVATE_KEY;
  ASSERT_EQ(Store(CKA_CLASS, &cls, sizeof(cls)), CKR_OK);

  // A null pValue asks for the size. The answer counts the 2 decoded bytes, not the 4 hex digits
  // in the record.
  CK_ATTRIBUTE query{CKA_ID, nullptr, 0};
  EXPECT_EQ(GetHSMObjMetadata2P11Attr(&query, meta_), CKR_OK);
  EXPECT_EQ(query.ulValueLen, 2u);
  // One byte short of the value: the call fails and the length becomes unavailable, so a caller
  // cannot take the old length for a valid one.
  CK_BYTE one[1];
  CK_ATTRIBUTE short_buf{CKA_ID, one, 1};
  EXPECT_EQ(GetHSMObjMetadata2P11Attr(&short_buf, meta_), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(short_buf.ulValueLen, CK_UNAVAILABLE_INFORMATION);
  CK_BYTE two[2];
  CK_ATTRIBUTE exact{CKA_ID, two, 2};
  EXPECT_EQ(GetHSMObjMetadata2P11Attr(&exact, meta_), CKR_OK);
  EXPECT_EQ(std::memcmp(two, id, 2), 0);

  CK_ULONG out = 0;
  CK_ATTRIBUTE number{CKA_CLASS, &out, sizeof(out)};
  EXPECT_EQ(GetHSMObjMetadata2P11Attr(&number, meta_), CKR_OK);
  EXPECT_EQ(out, CKO_PRIVATE_KEY);
  // A number needs room for a whole CK_ULONG; it is not narrowed to four bytes even when its value
  // would fit.
  uint32_t narrow = 0;
  CK_ATTRIBUTE narrow_buf{CKA_CLASS, &narrow, sizeof(narrow)};
  EXPECT_EQ(GetHSMObjMetadata2P11Attr(&narrow_buf, meta_), CKR_BUFFER_TOO_SMALL);

  // Absent values: the subject of a key and an id read as empty; others are unknown.
  CK_ATTRIBUTE subject{CKA_SUBJECT, nullptr, 0};
  EXPECT_EQ(GetHSMObjMetadata2P11Attr(&subject, meta_), CKR_OK);
  EXPECT_EQ(subject.ulValueLen, 0u);
  CK_ATTRIBUTE issuer{CKA_ISSUER, nullptr, 0};
  EXPECT_EQ(GetHSMObjMetadata2P11Attr(&issuer, meta_), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(issuer.ulValueLen, CK_UNAVAILABLE_INFORMATION);
  // CKA_URL has no metadata id at all, yet it gives the same code as the absent issuer above.
  CK_ATTRIBUTE url{CKA_URL, nullptr, 0};
  EXPECT_EQ(GetHSMObjMetadata2P11Attr(&url, meta_), CKR_ATTRIBUTE_TYPE_INVALID);
}

TEST_F(AttrMapTest, DatesReadBackAsStoredAndMalformedRawDatesFail) {
  // The raw form must be undone on reading: the prefix and hex disappear, and ulValueLen drops
  // from the buffer's 32 to the 7 bytes first given.
  ASSERT_EQ(Store(CKA_END_DATE, "2024133", 7), CKR_OK);
  char out[32] = {};
  CK_ATTRIBUTE end{CKA_END_DATE, out, sizeof(out)};
  EXPECT_EQ(GetHSMObjMetadata2P11Attr(&end, meta_), CKR_OK);
  EXPECT_EQ(std::string(out, end.ulValueLen), "2024133");
  // Written past the encoder, which emits two digits per byte. Three digits make no whole number
  // of bytes, so the reader has to fail instead of returning part of a date.
  ASSERT_EQ(DSetObjMetadata(meta_, 38, "hex:ABC", 7, 0), 0);
  CK_ATTRIBUTE start{CKA_START_DATE, out, sizeof(out)};
  EXPECT_EQ(GetHSMObjMetadata2P11Attr(&start, meta_), CKR_GENERAL_ERROR);
  EXPECT_EQ(start.ulValueLen, CK_UNAVAILABLE_INFORMATION);
}

TEST_F(AttrMapTest, SearchParameters) {
  const CK_ULONG aes = CKK_AES;
  const CK_ULONG len32 = 32;
  const CK_ULONG len20 = 20;
  // The length stands before the key type here and after it in bad_len, so the two must be
  // combined whatever their order in the template.
  CK_ATTRIBUTE ok[] = {{CKA_VALUE_LEN, const_cast<CK_ULONG*>(&len32), sizeof(CK_ULONG)},
                       {CKA_KEY_TYPE, const_cast<CK_ULONG*>(&aes), sizeof(CK_ULONG)},
                       {CKA_VALUE, const_cast<char*>("abc"), 3}};
  ASSERT_EQ(P11Attributes2HSMObjMetadata(ok, 3, meta_), CKR_OK);
  // The key type and length become one HSM type: CKK_AES with 32 bytes is 9, as
  // CalculateHSMKeyType gives.
  uint32_t alg = 0;
  DWORD len = sizeof(alg);
  ASSERT_EQ(DGetObjMetadata(meta_, kMetaHsmObjType, &alg, &len, 0), 0);
  EXPECT_EQ(alg, 9u);
  // The value travels as SHA-1 of its SHA-1, never as itself.
  EXPECT_EQ(RecordText(kMetaHsmObjPValue), "0D3CED9BEC10A777AEC23CCC353A8C08A633045E");

  // No HSM key type exists for a 20-byte AES key, so the search is refused. The record still holds
  // the earlier parameters, so only return codes are checked from here on.
  CK_ATTRIBUTE bad_len[] = {{CKA_KEY_TYPE, const_cast<CK_ULONG*>(&aes), sizeof(CK_ULONG)},
                            {CKA_VALUE_LEN, const_cast<CK_ULONG*>(&len20), sizeof(CK_ULONG)}};
  EXPECT_EQ(P11Attributes2HSMObjMetadata(bad_len, 2, meta_), CKR_ATTRIBUTE_TYPE_INVALID);
  // A length without a key type cannot select an HSM type.
  CK_ATTRIBUTE no_type[] = {{CKA_VALUE_LEN, const_cast<CK_ULONG*>(&len32), sizeof(CK_ULONG)}};
  EXPECT_EQ(P11Attributes2HSMObjMetadata(no_type, 1, meta_), CKR_ATTRIBUTE_TYPE_INVALID);
  CK_ATTRIBUTE unmapped[] = {{CKA_URL, const_cast<char*>("u"), 1}};
  EXPECT_EQ(P11Attributes2HSMObjMetadata(unmapped, 1, meta_), CKR_ATTRIBUTE_TYPE_INVALID);
}

TEST(AttrMapHelpers, ValueDigestOfNoBytesAndHsmKeyTypes) {
  std::string text;
  // A null pointer is accepted with length 0, and an empty value still gets a full 40-digit
  // digest.
  ASSERT_EQ(GenHSM_OBJ_PVALUE(nullptr, 0, &text), CKR_OK);
  // SHA-1 of SHA-1("")
  EXPECT_EQ(text, "BE1BDEC0AA74B4DCB079943E70528096CCA985F8");
  // 0 means the HSM has no type for the pair. The length matters for AES, where 16, 24 and 32
  // bytes give 7, 8 and 9 and 20 gives 0.
  struct Case {
    CK_KEY_TYPE type;
    CK_ULONG len;
    int alg;
  } cases[] = {{CKK_DES, 8, 1}, {CKK_DES2, 16, 2}, {CKK_DES3, 24, 3}, {CKK_AES, 16, 7},
               {CKK_AES, 24, 8}, {CKK_AES, 32, 9}, {CKK_RC4, 16, 10}, {CKK_AES, 20, 0}, {CKK_RSA, 256, 0}};
  for (const Case& c : cases) EXPECT_EQ(CalculateHSMKeyType(c.type, c.len), c.alg) << c.type << "/" << c.len;
}

TEST(AttrMapHelpers, Attr2StringCutsLongValues) {
  // 2000 characters for a 1024-byte buffer: 1020 are kept, and three dots and the terminator fill
  // the rest.
  const std::string long_value(2000, 'x');
  char buffer[1024];
  // Copied into a string because the later calls write to the same buffer.
  const std::string shown = Attr2String(long_value.data(), long_value.size(), buffer, sizeof(buffer));
  EXPECT_EQ(shown, std::string(1020, 'x') + "...");
  EXPECT_STREQ(Attr2String("abc", 3, buffer, sizeof(buffer)), "abc");
  // A null value gives empty text even with a non-zero length, while a null buffer gives a null
  // result.
  EXPECT_STREQ(Attr2String(nullptr, 3, buffer, sizeof(buffer)), "");
  EXPECT_EQ(Attr2String("abc", 3, nullptr, 10), nullptr);
}

}  // namespace
}  // namespace vp11
