// SPDX-License-Identifier: Apache-2.0
// The key agreement request records: layout, send length and the limits
// that refuse a record before it is built.
#include "agree/key_agree.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "result_code.h"

namespace {

using vq_test::IsCode;

// Packed fields are copied out (DWORD{...}) before comparing: a reference to one may be misaligned.
TEST(KeyAgreeRecord, FieldsSitWhereTheHsmReadsThem) {
  // The offsets add up from the field widths: op at 8, then two 50-byte names from 9 and 59, then
  // four DWORDs from 109, so the variable data starts at 125. Inserting or widening a field shifts
  // all that follow and stops the build here.
  static_assert(offsetof(CoreEcdhGenKey, op) == 8);
  static_assert(offsetof(CoreEcdhGenKey, priv_key_id) == 9);
  static_assert(offsetof(CoreEcdhGenKey, target_id) == 59);
  static_assert(offsetof(CoreEcdhGenKey, target_key_type) == 109);
  static_assert(offsetof(CoreEcdhGenKey, target_attribute) == 113);
  static_assert(offsetof(CoreEcdhGenKey, pub_key_len) == 117);
  static_assert(offsetof(CoreEcdhGenKey, kdf_data_len) == 121);
  static_assert(offsetof(CoreEcdhGenKey, info) == 125);
  static_assert(offsetof(GEN_ECDH_X9_63, dbPubKey) == 58 && offsetof(GEN_ECDH_X9_63, dbKDFData) == 74);

  const std::vector<BYTE> pub{4, 5, 6}, kdf{7, 8};
  // 49 characters is the longest name that still leaves room for the terminator in a 50-byte
  // field.
  const std::string name49(49, 'p');
  CoreEcdhGenKey rec;
  DWORD send_len = 0;
  ASSERT_EQ(FillCoreEcdhGenKey(&rec, 2, name49.c_str(), "target", 9, 0x5, pub.data(), 3, kdf.data(), 2, &send_len),
            D_SUCCESS);
  // 125 fixed bytes plus 3 of public key and 2 of KDF data make 130; the payload length below
  // leaves out the 8 header bytes, giving 122.
  EXPECT_EQ(send_len, 130u);
  EXPECT_EQ(rec.header.dwID, 46u);
  EXPECT_EQ(rec.header.dwPayloadLen, 122u);
  EXPECT_EQ(rec.op, 2);
  // Compares all 50 bytes, so the terminator in the last one is checked too.
  EXPECT_EQ(std::string(rec.priv_key_id, 50), name49 + std::string(1, '\0'));
  EXPECT_STREQ(rec.target_id, "target");
  EXPECT_EQ(DWORD{rec.target_key_type}, 9u);
  EXPECT_EQ(DWORD{rec.target_attribute}, 5u);
  EXPECT_EQ(DWORD{rec.pub_key_len}, 3u);
  EXPECT_EQ(DWORD{rec.kdf_data_len}, 2u);
  // The KDF data follows the public key directly, with no padding between them.
  EXPECT_EQ(std::vector<BYTE>(rec.info, rec.info + 5), (std::vector<BYTE>{4, 5, 6, 7, 8}));

  // Without a target the name field stays zero and so do the attributes; the algorithm still goes.
  CoreDhGenKey dh;
  ASSERT_EQ(FillCoreDhGenKey(&dh, 2, "p", "", 9, 0x5, pub.data(), 3, nullptr, 0, &send_len), D_SUCCESS);
  EXPECT_EQ(dh.header.dwID, 82u);
  // 125 fixed bytes plus the 3-byte key; a null KDF pointer is accepted with length 0.
  EXPECT_EQ(send_len, 128u);
  EXPECT_EQ(std::string(dh.target_id, 50), std::string(50, '\0'));
  EXPECT_EQ(DWORD{dh.target_attribute}, 0u);
  EXPECT_EQ(DWORD{dh.target_key_type}, 9u);
}

TEST(KeyAgreeRecord, RefusesWhatDoesNotFit) {
  // One byte over the largest accepted DH case, so even the refused lengths describe real memory.
  std::vector<BYTE> data(2049, 1);
  const std::string name50(50, 'n'), target50(50, 't');
  // The ECDH limit applies to key and KDF data together: 1000 + 24 = 1024 passes, while 1000 + 25
  // is refused.
  struct Case {
    const char* what;
    bool dh;
    const char* name;
    const char* target;
    const BYTE* pub;
    DWORD pub_len;
    DWORD kdf_len;
    int want;
  } cases[] = {
      {"ecdh 1024", false, "k", nullptr, data.data(), 1000, 24, D_SUCCESS},
      {"ecdh 1025", false, "k", nullptr, data.data(), 1000, 25, D_INVALID_DATA_LENGTH},
      {"dh 2048", true, "k", nullptr, data.data(), 2048, 0, D_SUCCESS},
      {"dh 2049", true, "k", nullptr, data.data(), 2049, 0, D_INVALID_DATA_LENGTH},
      {"private name of 50", false, name50.c_str(), nullptr, data.data(), 1, 0, D_INVALID_KEY_ID},
      {"dh private name of 50", true, name50.c_str(), nullptr, data.data(), 1, 0, D_INVALID_KEY_ID},
      {"empty private name", false, "", nullptr, data.data(), 1, 0, D_INVALID_KEY_ID},
      {"target of 50", false, "k", target50.c_str(), data.data(), 1, 0, D_INVALID_KEY_ID},
      {"null key with a length", false, "k", nullptr, nullptr, 1, 0, D_INVALID_PARAM},
      {"null name", true, nullptr, nullptr, data.data(), 1, 0, D_INVALID_PARAM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DWORD send_len = 0;
    int rv;
    if (c.dh) {
      CoreDhGenKey rec;
      rv = FillCoreDhGenKey(&rec, 1, c.name, c.target, 0, 0, c.pub, c.pub_len, data.data(), c.kdf_len, &send_len);
    } else {
      CoreEcdhGenKey rec;
      rv = FillCoreEcdhGenKey(&rec, 1, c.name, c.target, 0, 0, c.pub, c.pub_len, data.data(), c.kdf_len, &send_len);
    }
    EXPECT_THAT(rv, IsCode(c.want));
    // The length is reported for refused records as well: the 1025-byte ECDH case still gives 125
    // + 1000 + 25 = 1150.
    EXPECT_EQ(send_len, 125 + c.pub_len + c.kdf_len);
  }
}

}  // namespace
