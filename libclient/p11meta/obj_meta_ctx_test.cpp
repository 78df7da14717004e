// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "json/cson.h"
#include "p11meta/obj_meta_attrs.h"
#include "p11meta/obj_meta_ctx.h"
#include "velkor.h"

namespace {

// A context released at scope exit.
class Meta {
 public:
  // A fatal ASSERT returns from its function, which a constructor does not allow, so a failed
  // create is recorded and the test runs on.
  Meta() { EXPECT_EQ(DCreateObjMetadata(&h_, 0), D_SUCCESS); }
  // Passes the address of the handle, which lets the call clear it as well as release the context.
  ~Meta() { DDestroyObjMetadata(&h_, 0); }
  // Lends the handle; the Meta object still releases it, so callers must not destroy it
  // themselves.
  HOBJMETACTX get() const { return h_; }

  // Uses the two-call pattern: a null buffer asks for the length, then a string of exactly that
  // length receives the text. There is no room for a terminator, and none is written.
  std::string Json() const {
    DWORD len = 0;
    EXPECT_EQ(DGetObjMetadataJson(h_, nullptr, &len, 0), D_SUCCESS);
    std::string text(len, '\0');
    EXPECT_EQ(DGetObjMetadataJson(h_, text.data(), &len, 0), D_SUCCESS);
    text.resize(len);
    return text;
  }
  int SetJson(const std::string& text) {
    return DSetObjMetadataJson(h_, text.data(), static_cast<DWORD>(text.size()), 0);
  }
  // Writes with a width of 4, so the value is zero-extended into the document. This works for
  // number rows and integer booleans alike.
  int SetU32(DWORD id, uint32_t v) { return DSetObjMetadata(h_, id, &v, sizeof(v), 0); }
  int GetU32(DWORD id, uint32_t* v) {
    // The returned length is dropped here; tests that check lengths call DGetObjMetadata directly.
    DWORD len = sizeof(*v);
    return DGetObjMetadata(h_, id, v, &len, 0);
  }
  int GetByte(DWORD id, BYTE* b) {
    // One byte is enough for boolean rows only; a number row would answer D_MORE_DATA.
    DWORD len = 1;
    return DGetObjMetadata(h_, id, b, &len, 0);
  }

 private:
  HOBJMETACTX h_ = nullptr;
};

// Pins counts, order and ids of both tables, so adding or moving a row means updating this test.
TEST(ObjMetaTables, ListsAndLookups) {
  int n = 0;
  const OBJ_MET_ATTR* obj = DGetObjMetadataTypeInfoList(&n);
  // Fatal, because the loop and obj[45] below index by this count.
  ASSERT_EQ(n, 46);
  // Table order is not id order: 25 and 26 follow 16, and 502 to 508 stand between 24 and 27.
  const DWORD kOrder[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 25,  26,  17,  18,  19,  20, 21,
                          22, 23, 24, 502, 503, 504, 505, 506, 507, 508, 27, 28, 36, 37, 29, 30, 31, 32, 33, 34, 35, 38, 39};
  for (int i = 0; i < n; ++i) EXPECT_EQ(obj[i].dwId, kOrder[i]) << i;
  EXPECT_STREQ(obj[0].pszString, "CKA_KEY_TYPE");
  EXPECT_STREQ(obj[45].pszString, "CKA_END_DATE");

  const OBJ_MET_ATTR* info = DGetHSMP11TypeInfoList(&n);
  ASSERT_EQ(n, 36);
  // The information ids run without gaps from 1 to 36, so the row at position i has id i + 1.
  for (int i = 0; i < n; ++i) EXPECT_EQ(info[i].dwId, static_cast<DWORD>(i + 1));
  EXPECT_EQ(DGetObjMetadataTypeInfoList(nullptr), nullptr);
  EXPECT_EQ(DGetHSMP11TypeInfoList(nullptr), nullptr);

  // Separate id spaces.
  EXPECT_STREQ(GetObjMetaOptionAttrs(36)->pszString, "CKA_SIGN_RECOVER");
  EXPECT_STREQ(GetP11InfoAttrs(36)->pszString, "alias");
  EXPECT_STREQ(GetP11InfoAttrs(1)->pszString, "slotDescription");
  // These ids lie just outside the two used ranges, 1 to 39 and 502 to 508.
  for (DWORD unknown : {0u, 40u, 501u, 509u}) EXPECT_EQ(GetObjMetaOptionAttrs(unknown), nullptr) << unknown;
  // 502 is a valid object id, so its absence here shows that the finders do not share rows.
  for (DWORD unknown : {0u, 37u, 502u}) EXPECT_EQ(GetP11InfoAttrs(unknown), nullptr) << unknown;
  // No row uses the plain boolean type; every PKCS#11 boolean is an integer.
  for (int i = 0; i < 46; ++i) EXPECT_NE(obj[i].dwType, static_cast<DWORD>(MNG_OBJ_META_TYPE_BOOL));
}

TEST(ObjMetaTypeInfo, SizeQueryShortBufferAndCopy) {
  DWORD len = 0;
  EXPECT_EQ(DGetObjMetadataTypeInfo(9999, nullptr, &len, 0), D_SUCCESS);  // size query ignores the id
  EXPECT_EQ(len, sizeof(OBJ_MET_ATTR));
  std::vector<unsigned char> buf(sizeof(OBJ_MET_ATTR));
  // One byte short of a row, the largest length that must still be refused.
  len = sizeof(OBJ_MET_ATTR) - 1;
  EXPECT_EQ(DGetObjMetadataTypeInfo(27, buf.data(), &len, 0), D_MORE_DATA);
  EXPECT_EQ(len, sizeof(OBJ_MET_ATTR));
  // The refused call above has set len to the full row size, so this one passes the length check
  // and fails on the id, which has no row.
  EXPECT_EQ(DGetObjMetadataTypeInfo(40, buf.data(), &len, 0), D_INVALID_PARAM);
  OBJ_MET_ATTR row{};
  len = sizeof(row);
  ASSERT_EQ(DGetObjMetadataTypeInfo(27, &row, &len, 0), D_SUCCESS);
  EXPECT_EQ(row.dwId, 27u);
  EXPECT_STREQ(row.pszString, "CKA_LABEL");
  EXPECT_EQ(row.dwType, static_cast<DWORD>(MNG_OBJ_META_TYPE_STRING));
  EXPECT_EQ(DGetObjMetadataTypeInfo(27, &row, nullptr, 0), D_INVALID_PARAM);
}

TEST(ObjMetaCtx, NullHandles) {
  DWORD len = 4;
  uint32_t v = 0;
  EXPECT_EQ(DCreateObjMetadata(nullptr, 0), D_INVALID_CONTEXT);
  // The other arguments are valid in these calls, so the null handle alone accounts for the
  // result.
  EXPECT_EQ(DSetObjMetadata(nullptr, 2, &v, 4, 0), D_INVALID_CONTEXT);
  EXPECT_EQ(DGetObjMetadata(nullptr, 2, &v, &len, 0), D_INVALID_CONTEXT);
  EXPECT_EQ(DUnsetObjMetadata(nullptr, 2, 0), D_INVALID_CONTEXT);
  EXPECT_EQ(DGetObjMetadataJson(nullptr, nullptr, &len, 0), D_INVALID_CONTEXT);
  EXPECT_EQ(DSetObjMetadataJson(nullptr, "{}", 2, 0), D_INVALID_CONTEXT);
  // Destroying accepts both a null address and a null handle, so cleanup code can call it
  // unconditionally.
  EXPECT_EQ(DDestroyObjMetadata(nullptr, 0), D_SUCCESS);
  HOBJMETACTX none = nullptr;
  EXPECT_EQ(DDestroyObjMetadata(&none, 0), D_SUCCESS);

  HOBJMETACTX h = nullptr;
  ASSERT_EQ(DCreateObjMetadata(&h, 0), D_SUCCESS);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(DDestroyObjMetadata(&h, 0), D_SUCCESS);
  // The handle is cleared through its address, which turns a repeated destroy into the harmless
  // null case.
  EXPECT_EQ(h, nullptr);
}

TEST(ObjMetaCtx, EmptyDocument) {
  Meta m;
  DWORD len = 0;
  EXPECT_EQ(DGetObjMetadataJson(m.get(), nullptr, &len, 0), D_SUCCESS);
  // A new context already holds an empty object, so its text is the two characters {}.
  EXPECT_EQ(len, 2u);
  // The filler shows which bytes a call wrote: none after the short call, the first two after the
  // good one.
  char text[4] = {'x', 'x', 'x', 'x'};
  len = 1;
  EXPECT_EQ(DGetObjMetadataJson(m.get(), text, &len, 0), D_MORE_DATA);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(text[0], 'x');
  len = sizeof(text);
  EXPECT_EQ(DGetObjMetadataJson(m.get(), text, &len, 0), D_SUCCESS);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(std::string(text, 4), "{}xx");  // no terminator
  EXPECT_EQ(DGetObjMetadataJson(m.get(), text, nullptr, 0), D_INVALID_PARAM);
}

// Typed set, get and unset on every row of the object table.
TEST(ObjMetaCtx, EveryObjectAttributeRoundTrips) {
  int n = 0;
  const OBJ_MET_ATTR* rows = DGetObjMetadataTypeInfoList(&n);
  Meta m;
  // All rows are set in one context, so by the end of the loop the document holds every table
  // member at once.
  for (int i = 0; i < n; ++i) {
    const OBJ_MET_ATTR& row = rows[i];
    SCOPED_TRACE(row.pszString);
    DWORD len = 0;
    switch (row.dwType) {
      case MNG_OBJ_META_TYPE_ULONG: {
        // Adding 0x10000 gives each row its own value and needs more than 16 bits: id 505 stores
        // 66041. A read that kept just one or two bytes would show.
        ASSERT_EQ(m.SetU32(row.dwId, 0x10000 + row.dwId), D_SUCCESS);
        uint32_t v = 0;
        ASSERT_EQ(m.GetU32(row.dwId, &v), D_SUCCESS);
        EXPECT_EQ(v, 0x10000 + row.dwId);
        break;
      }
      case MNG_OBJ_META_TYPE_INT_BOOL: {
        const BYTE one = 1;
        ASSERT_EQ(DSetObjMetadata(m.get(), row.dwId, &one, 1, 0), D_SUCCESS);
        // 7 is not a possible result, so a read that reported success without writing would be
        // caught.
        BYTE b = 7;
        ASSERT_EQ(m.GetByte(row.dwId, &b), D_SUCCESS);
        EXPECT_EQ(b, 1);
        break;
      }
      case MNG_OBJ_META_TYPE_STRING: {
        // The value contains the row's own name and is stored without a terminator: "v-CKA_LABEL"
        // has length 11, and the size query must say the same.
        const std::string value = std::string("v-") + row.pszString;
        ASSERT_EQ(DSetObjMetadata(m.get(), row.dwId, value.data(), static_cast<DWORD>(value.size()), 0), D_SUCCESS);
        ASSERT_EQ(DGetObjMetadata(m.get(), row.dwId, nullptr, &len, 0), D_SUCCESS);
        ASSERT_EQ(len, value.size());
        std::string out(len, '\0');
        ASSERT_EQ(DGetObjMetadata(m.get(), row.dwId, out.data(), &len, 0), D_SUCCESS);
        EXPECT_EQ(out, value);
        break;
      }
      default:
        // A plain boolean row would end up here too, since the object table is expected to have
        // none.
        FAIL() << "unexpected type " << row.dwType;
    }
  }
  // Every member is in the document under its table name.
  const std::string json = m.Json();
  // The search includes the opening quote and the colon, so it matches member names and not the
  // values, where the name follows "v-".
  for (int i = 0; i < n; ++i) EXPECT_NE(json.find(std::string("\"") + rows[i].pszString + "\":"), std::string::npos);

  // Unsetting has its own loop because the check above needs all members present together.
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(rows[i].pszString);
    ASSERT_EQ(DUnsetObjMetadata(m.get(), rows[i].dwId, 0), D_SUCCESS);
    ASSERT_EQ(DUnsetObjMetadata(m.get(), rows[i].dwId, 0), D_SUCCESS);  // absent: still fine
    // Eight bytes are enough for the number and boolean rows, so those reads fail because the
    // member is gone and not for lack of room.
    BYTE buf[8] = {};
    DWORD len = sizeof(buf);
    EXPECT_EQ(DGetObjMetadata(m.get(), rows[i].dwId, buf, &len, 0), D_JSON_VALUE_NOT_FOUND);
    EXPECT_EQ(len, sizeof(buf));  // unchanged on a failed read
  }
  // Removing every row's member leaves nothing behind in the document.
  EXPECT_EQ(m.Json(), "{}");
}

TEST(ObjMetaCtx, UnknownIdsAndBadLengths) {
  Meta m;
  const uint32_t v = 1;
  DWORD len = 4;
  uint32_t out = 0;
  for (DWORD id : {0u, 40u, 501u}) {
    EXPECT_EQ(DSetObjMetadata(m.get(), id, &v, 4, 0), D_INVALID_PARAM);
    EXPECT_EQ(DGetObjMetadata(m.get(), id, &out, &len, 0), D_INVALID_PARAM);
    EXPECT_EQ(DUnsetObjMetadata(m.get(), id, 0), D_INVALID_PARAM);
  }
  const uint64_t wide = 5;
  // The length is refused before the data is read, so 16 does not read past the eight bytes of
  // wide.
  for (DWORD bad : {0u, 2u, 3u, 5u, 16u}) {
    EXPECT_EQ(DSetObjMetadata(m.get(), 2, &wide, bad, 0), D_BAD_DATA) << bad;  // type 1
    EXPECT_EQ(DSetObjMetadata(m.get(), 20, &wide, bad, 0), D_BAD_DATA) << bad;  // type 4
  }
  // A length of 4 is valid for this row, so the null pointer is what gets refused.
  EXPECT_EQ(DSetObjMetadata(m.get(), 2, nullptr, 4, 0), D_INVALID_PARAM);
  EXPECT_EQ(DGetObjMetadata(m.get(), 2, &out, nullptr, 0), D_INVALID_PARAM);
  // None of the refused calls may have added a member.
  EXPECT_EQ(m.Json(), "{}");
}

TEST(ObjMetaCtx, IntegerWidthsAndLowBits) {
  Meta m;
  const uint8_t b = 200;
  const uint32_t u = 0xFFFFFFFFu;
  const int64_t big = 4294967296LL;  // 2^32
  const int64_t neg = -1;
  // Each value uses a different width or sign. The 4-byte all-ones value is stored as 4294967295,
  // while the 8-byte -1 keeps its sign.
  ASSERT_EQ(DSetObjMetadata(m.get(), 2, &b, 1, 0), D_SUCCESS);
  ASSERT_EQ(DSetObjMetadata(m.get(), 1, &u, 4, 0), D_SUCCESS);
  ASSERT_EQ(DSetObjMetadata(m.get(), 25, &big, 8, 0), D_SUCCESS);
  ASSERT_EQ(DSetObjMetadata(m.get(), 505, &neg, 8, 0), D_SUCCESS);
  // Members stand in the order they were first set, ids 2, 1, 25 and 505, not in table order.
  EXPECT_EQ(m.Json(), "{\"CKA_CLASS\":200,\"CKA_KEY_TYPE\":4294967295,\"CKA_MODULUS_BITS\":4294967296,"
                      "\"HSM_OBJ_LEN\":-1}");
  uint32_t v = 0;
  ASSERT_EQ(m.GetU32(2, &v), D_SUCCESS);
  EXPECT_EQ(v, 200u);
  ASSERT_EQ(m.GetU32(1, &v), D_SUCCESS);
  EXPECT_EQ(v, 0xFFFFFFFFu);
  ASSERT_EQ(m.GetU32(25, &v), D_SUCCESS);
  EXPECT_EQ(v, 0u);  // 2^32 keeps its low 32 bits
  // The document keeps -1 and 4294967295 apart, but a 32-bit read returns the same bits for both.
  ASSERT_EQ(m.GetU32(505, &v), D_SUCCESS);
  EXPECT_EQ(v, 0xFFFFFFFFu);
}

TEST(ObjMetaCtx, UlongSizeQueryAndShortBuffer) {
  Meta m;
  DWORD len = 0;
  // A size query answers 4 without looking at the document.
  EXPECT_EQ(DGetObjMetadata(m.get(), 2, nullptr, &len, 0), D_SUCCESS);
  EXPECT_EQ(len, 4u);
  uint32_t v = 0;
  // The document is still empty here, so D_MORE_DATA instead of a missing value shows that the
  // length is checked first.
  len = 3;
  EXPECT_EQ(DGetObjMetadata(m.get(), 2, &v, &len, 0), D_MORE_DATA);
  EXPECT_EQ(len, 4u);
  len = 8;  // a larger buffer is fine; the length comes back as 4
  ASSERT_EQ(m.SetU32(2, 3), D_SUCCESS);
  EXPECT_EQ(DGetObjMetadata(m.get(), 2, &v, &len, 0), D_SUCCESS);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(v, 3u);
}

// Booleans are integers 0/1 in the document; reading any non-zero gives 1.
TEST(ObjMetaCtx, IntBoolForms) {
  Meta m;
  const uint32_t two = 2;
  ASSERT_EQ(DSetObjMetadata(m.get(), 20, &two, 4, 0), D_SUCCESS);  // CKA_SIGN
  // The 2 is stored unchanged; it becomes 1 only in the typed read below.
  EXPECT_EQ(m.Json(), "{\"CKA_SIGN\":2}");
  BYTE b = 0;
  ASSERT_EQ(m.GetByte(20, &b), D_SUCCESS);
  EXPECT_EQ(b, 1);

  // Only JSON integers count for this type: true, the string "1" and even 1.0 are type errors. In
  // the failing rows value is a filler that is not compared.
  struct Case {
    const char* doc;
    int rc;
    BYTE value;
  } cases[] = {
      {"{\"CKA_SIGN\":0}", D_SUCCESS, 0},
      {"{\"CKA_SIGN\":1}", D_SUCCESS, 1},
      {"{\"CKA_SIGN\":-5}", D_SUCCESS, 1},
      {"{\"CKA_SIGN\":true}", D_JSON_PARSE_WRONG_TYPE_ERROR, 0},
      {"{\"CKA_SIGN\":\"1\"}", D_JSON_PARSE_WRONG_TYPE_ERROR, 0},
      {"{\"CKA_SIGN\":1.0}", D_JSON_PARSE_WRONG_TYPE_ERROR, 0},
      {"{}", D_JSON_VALUE_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    // Replaces the whole document, so no case sees a member from the one before.
    ASSERT_EQ(m.SetJson(c.doc), D_SUCCESS) << c.doc;
    // 9 is neither 0 nor 1, so a byte left unwritten on success would fail the comparison.
    b = 9;
    EXPECT_EQ(m.GetByte(20, &b), c.rc) << c.doc;
    if (c.rc == D_SUCCESS) {
      EXPECT_EQ(b, c.value) << c.doc;
    }
  }
  // The last case left the document as {}, yet the size query and the short read answer as usual,
  // because neither looks for the member.
  DWORD len = 0;
  EXPECT_EQ(DGetObjMetadata(m.get(), 20, nullptr, &len, 0), D_SUCCESS);
  EXPECT_EQ(len, 1u);
  len = 0;
  EXPECT_EQ(DGetObjMetadata(m.get(), 20, &b, &len, 0), D_MORE_DATA);
  EXPECT_EQ(len, 1u);
}

// The plain boolean type is in neither table; its read path is shared.
const OBJ_MET_ATTR kBoolRow = {1, const_cast<char*>("flag"), MNG_OBJ_META_TYPE_BOOL};
// Acts as a one-row table, which lets GetJsonMetadata reach its plain boolean branch.
const OBJ_MET_ATTR* BoolFinder(DWORD id) { return id == 1 ? &kBoolRow : nullptr; }

TEST(ObjMetaCtx, JsonBoolType) {
  struct Case {
    const char* doc;
    int rc;
    BYTE value;
  } cases[] = {
      {"{\"flag\":true}", D_SUCCESS, 1},
      {"{\"flag\":false}", D_SUCCESS, 0},
      {"{\"flag\":1}", D_JSON_PARSE_WRONG_TYPE_ERROR, 0},
      {"{\"other\":true}", D_JSON_VALUE_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    OBJ_META_DATA_CTX* ctx = nullptr;
    // Fatal, as ctx is dereferenced below. The later checks in the loop are not, so the context is
    // released even when one of them fails.
    ASSERT_EQ(NewMetaCtxFromJsonString(c.doc, static_cast<DWORD>(std::strlen(c.doc)), &ctx), D_SUCCESS);
    BYTE b = 9;
    DWORD len = 1;
    EXPECT_EQ(GetJsonMetadata(ctx->pcsoObjectMetaData, 1, &b, &len, BoolFinder), c.rc) << c.doc;
    if (c.rc == D_SUCCESS) {
      EXPECT_EQ(b, c.value) << c.doc;
    }
    // Runs for every case, also those with a wrong type or no member: length 0 is refused before
    // the document is read.
    len = 0;
    EXPECT_EQ(GetJsonMetadata(ctx->pcsoObjectMetaData, 1, &b, &len, BoolFinder), D_MORE_DATA);
    EXPECT_EQ(len, 1u);
    DestroyObjMetaCtx(ctx);
  }
}

TEST(ObjMetaCtx, StringValues) {
  Meta m;
  // Stored with its terminator: read back with that length while in the context.
  const char label[] = "my key";
  // sizeof counts the terminator, so 7 bytes are stored for the six characters of "my key".
  ASSERT_EQ(DSetObjMetadata(m.get(), 27, label, sizeof(label), 0), D_SUCCESS);
  DWORD len = 0;
  ASSERT_EQ(DGetObjMetadata(m.get(), 27, nullptr, &len, 0), D_SUCCESS);
  EXPECT_EQ(len, sizeof(label));
  char out[16];
  std::memset(out, 'x', sizeof(out));
  len = sizeof(out);
  ASSERT_EQ(DGetObjMetadata(m.get(), 27, out, &len, 0), D_SUCCESS);
  EXPECT_EQ(len, sizeof(label));
  EXPECT_EQ(std::memcmp(out, label, sizeof(label)), 0);
  EXPECT_EQ(out[sizeof(label)], 'x');  // nothing written past the value
  // Through JSON text the string ends at its NUL.
  const std::string json = m.Json();
  EXPECT_EQ(json, "{\"CKA_LABEL\":\"my key\"}");
  ASSERT_EQ(m.SetJson(json), D_SUCCESS);
  ASSERT_EQ(DGetObjMetadata(m.get(), 27, nullptr, &len, 0), D_SUCCESS);
  // The length was 7 before the trip through JSON text and is 6 now, because the terminator was
  // not written out.
  EXPECT_EQ(len, 6u);

  // One less than the value needs; the call must report the full length of 6.
  len = 5;
  EXPECT_EQ(DGetObjMetadata(m.get(), 27, out, &len, 0), D_MORE_DATA);
  EXPECT_EQ(len, 6u);

  // Null or empty data stores the empty string.
  ASSERT_EQ(DSetObjMetadata(m.get(), 28, nullptr, 0, 0), D_SUCCESS);
  ASSERT_EQ(DGetObjMetadata(m.get(), 28, nullptr, &len, 0), D_SUCCESS);
  EXPECT_EQ(len, 0u);
  // The new CKA_ID goes to the end, after the member that was already there.
  EXPECT_EQ(m.Json(), "{\"CKA_LABEL\":\"my key\",\"CKA_ID\":\"\"}");

  // A member of another kind: size 0 on a query, a type error on a read.
  ASSERT_EQ(m.SetJson("{\"CKA_LABEL\":12}"), D_SUCCESS);
  // Starts from 99 so that the 0 below can only come from the call.
  len = 99;
  EXPECT_EQ(DGetObjMetadata(m.get(), 27, nullptr, &len, 0), D_SUCCESS);
  EXPECT_EQ(len, 0u);
  len = sizeof(out);
  EXPECT_EQ(DGetObjMetadata(m.get(), 27, out, &len, 0), D_JSON_PARSE_WRONG_TYPE_ERROR);
}

TEST(ObjMetaCtx, StringWithEmbeddedNulIsPaddedWithZeros) {
  Meta m;
  // The zero byte at index 2 splits the value: "ab" comes before it, "cd" after it.
  const char data[] = {'a', 'b', '\0', 'c', 'd'};
  ASSERT_EQ(DSetObjMetadata(m.get(), 28, data, sizeof(data), 0), D_SUCCESS);
  char out[5];
  std::memset(out, 'x', sizeof(out));
  DWORD len = sizeof(out);
  ASSERT_EQ(DGetObjMetadata(m.get(), 28, out, &len, 0), D_SUCCESS);
  // The stored length of 5 is still reported, although the text ends at the zero byte. The rest of
  // the output is zeros, so "cd" does not come back.
  EXPECT_EQ(len, 5u);
  // The explicit length is needed because a string built from the bare literal would stop at its
  // first zero byte.
  EXPECT_EQ(std::string(out, 5), std::string("ab\0\0\0", 5));
}

TEST(ObjMetaCtx, SetJsonKeepsUnknownMembersAndFailureKeepsDocument) {
  Meta m;
  // VENDOR_X has no table row, and its nested array must still come back unchanged. The doubled
  // backslash puts the escape itself into the JSON text, and it is expected back in that same
  // form.
  const std::string doc = "{\"CKA_CLASS\":3,\"VENDOR_X\":[1,{\"y\":null}],\"CKA_LABEL\":\"k\\u00e9\"}";
  ASSERT_EQ(m.SetJson(doc), D_SUCCESS);
  EXPECT_EQ(m.Json(), doc);
  uint32_t v = 0;
  ASSERT_EQ(m.GetU32(2, &v), D_SUCCESS);
  EXPECT_EQ(v, 3u);

  // A bad text changes nothing.
  for (const char* bad : {"[1,2]", "{\"a\":", "not json", "{\"a\":1}x", "\"str\""}) {
    // The texts cover an array, a truncated object, plain words, trailing characters and a bare
    // string. Some are valid JSON, but the top level has to be an object.
    EXPECT_EQ(m.SetJson(bad), D_JSON_PARSE_ERROR) << bad;
    EXPECT_EQ(m.Json(), doc) << bad;
  }
  // With a length of 1 the parser sees just the opening brace.
  EXPECT_EQ(DSetObjMetadataJson(m.get(), "{}", 1, 0), D_JSON_PARSE_ERROR);  // too short to hold a value
  EXPECT_EQ(DSetObjMetadataJson(m.get(), nullptr, 2, 0), D_INVALID_PARAM);
  EXPECT_EQ(m.Json(), doc);
  // Exactly dwDataLen bytes are parsed.
  const std::string with_tail = "{\"CKA_CLASS\":4}garbage";
  // {"CKA_CLASS":4} is 15 characters long, so the parse stops right before "garbage".
  ASSERT_EQ(DSetObjMetadataJson(m.get(), with_tail.data(), 15, 0), D_SUCCESS);
  EXPECT_EQ(m.Json(), "{\"CKA_CLASS\":4}");
}

TEST(ObjMetaCtx, ReplacingAMemberKeepsOrder) {
  Meta m;
  ASSERT_EQ(m.SetJson("{\"CKA_CLASS\":1,\"CKA_LABEL\":\"a\",\"CKA_ID\":\"01\"}"), D_SUCCESS);
  // Replaces the middle member, where a remove followed by an append would have moved it to the
  // end.
  ASSERT_EQ(DSetObjMetadata(m.get(), 27, "bb", 2, 0), D_SUCCESS);
  EXPECT_EQ(m.Json(), "{\"CKA_CLASS\":1,\"CKA_LABEL\":\"bb\",\"CKA_ID\":\"01\"}");
  // Removing the first member leaves the other two in their order.
  ASSERT_EQ(DUnsetObjMetadata(m.get(), 2, 0), D_SUCCESS);
  EXPECT_EQ(m.Json(), "{\"CKA_LABEL\":\"bb\",\"CKA_ID\":\"01\"}");
}

// The information table is read through the same typed read with its own finder.
TEST(P11InfoDoc, TypedReadsWithInfoTable) {
  const std::string doc =
      "{\"slotDescription\":\"HSM slot\",\"MaxPinLen\":32,\"tampered_hsm\":0,\"remoot\":1,\"alias\":\"main\","
      "\"extra\":true}";
  OBJ_META_DATA_CTX* ctx = nullptr;
  ASSERT_EQ(NewMetaCtxFromJsonString(doc.data(), static_cast<DWORD>(doc.size()), &ctx), D_SUCCESS);
  // Borrowed from ctx, so it must not be used after DestroyObjMetaCtx.
  const cson_object* d = ctx->pcsoObjectMetaData;
  char text[32] = {};
  DWORD len = sizeof(text);
  ASSERT_EQ(GetJsonMetadata(d, 1, text, &len, GetP11InfoAttrs), D_SUCCESS);
  // The string is built with the returned length, 8 here, since the read adds no terminator of its
  // own.
  EXPECT_EQ(std::string(text, len), "HSM slot");
  len = sizeof(text);
  ASSERT_EQ(GetJsonMetadata(d, 36, text, &len, GetP11InfoAttrs), D_SUCCESS);
  EXPECT_EQ(std::string(text, len), "main");
  uint32_t v = 0;
  len = 4;
  // Id 15 is MaxPinLen in this table and reads as a 4-byte number.
  ASSERT_EQ(GetJsonMetadata(d, 15, &v, &len, GetP11InfoAttrs), D_SUCCESS);
  EXPECT_EQ(v, 32u);
  BYTE b = 9;
  len = 1;
  // Id 22 is tampered_hsm, the one member stored as 0; b starts at 9, so the zero must have been
  // written.
  ASSERT_EQ(GetJsonMetadata(d, 22, &b, &len, GetP11InfoAttrs), D_SUCCESS);
  EXPECT_EQ(b, 0);
  len = 4;
  // 502 has a row in the object table only, so this finder returns null and the id counts as
  // invalid.
  EXPECT_EQ(GetJsonMetadata(d, 502, &v, &len, GetP11InfoAttrs), D_INVALID_PARAM);
  // Id 2 does have a row, but the document lacks its member, which gives a different code from an
  // unknown id.
  EXPECT_EQ(GetJsonMetadata(d, 2, text, &len, GetP11InfoAttrs), D_JSON_VALUE_NOT_FOUND);
  // Same id, other table: 36 is CKA_SIGN_RECOVER there, absent here.
  len = 1;
  EXPECT_EQ(GetJsonMetadata(d, 36, &b, &len, GetObjMetaOptionAttrs), D_JSON_VALUE_NOT_FOUND);
  EXPECT_EQ(GetJsonMetadata(nullptr, 1, text, &len, GetP11InfoAttrs), D_INVALID_CONTEXT);
  DestroyObjMetaCtx(ctx);

  // A text that is not an object makes no context.
  ctx = reinterpret_cast<OBJ_META_DATA_CTX*>(0x1);
  // ctx starts as a dummy non-null pointer, so the null below proves that the failed call cleared
  // it. The dummy is never dereferenced or destroyed.
  EXPECT_EQ(NewMetaCtxFromJsonString("[]", 2, &ctx), D_JSON_PARSE_ERROR);
  EXPECT_EQ(ctx, nullptr);
}

}  // namespace
