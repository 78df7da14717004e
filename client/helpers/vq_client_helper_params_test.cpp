// SPDX-License-Identifier: Apache-2.0
// The key-handle value helpers of vq_client_helper_params.h; offline key
// handles need no HSM.
#include "helpers/vq_client_helper_params.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Exercises the key-handle helpers on keys built from an in-memory record, so no session is
// opened. OfflineKey owns one handle: the constructor asks the library for it and keeps the result
// code, the tests assert that code before they use the handle, and the destructor frees the handle
// when the test ends. The tests then read values, set cipher parameters, and check what ret and
// the outputs hold after a failure.
class OfflineKey {
 public:
  OfflineKey(const char* id, int alg, DWORD attributes) {
    GET_USR_KEY_OFFLINE rec{};
    // The record was zeroed and the last byte is left out of the copy, so an id that is too long
    // is cut but still terminated.
    strncpy(rec.szKeyId, id, sizeof(rec.szKeyId) - 1);
    rec.nAlgId = alg;
    rec.dwFlags = attributes;
    rv_ = DGetUserKey(nullptr, reinterpret_cast<char*>(&rec), USR_KEY_OFFLINE, &key_);
  }
  ~OfflineKey() {
    if (key_ != nullptr) DDestroyKey(&key_, 0);
  }
  HKEYCTX get() const { return key_; }
  int rv() const { return rv_; }

 private:
  HKEYCTX key_ = nullptr;
  int rv_;
};

TEST(ClientHelperParams, ReadsValuesOfAHandle) {
  OfflineKey key("k1", ALG_AES_128, EXPORTABLE_KEY);
  ASSERT_EQ(key.rv(), D_SUCCESS);
  int ret = -1;
  EXPECT_EQ(GetKeyAlgId(key.get(), ret), static_cast<DWORD>(ALG_AES_128));
  EXPECT_EQ(ret, D_SUCCESS);
  EXPECT_EQ(GetKeyFlags(key.get(), ret), static_cast<DWORD>(EXPORTABLE_KEY));
  EXPECT_EQ(GetKeyLen(key.get(), ret), 16u);
  EXPECT_EQ(ret, D_SUCCESS);
  EXPECT_EQ(GetObjectId(key.get(), ret), "k1");
  char id[50];
  // In a zeroed buffer a missing terminator would go unnoticed; filling it with 'x' shows that the
  // helper writes one itself.
  memset(id, 'x', sizeof(id));
  EXPECT_STREQ(GetObjectId(key.get(), id, ret), "k1");
  EXPECT_FALSE(IsTemporary(key.get(), ret));
  EXPECT_EQ(ret, D_SUCCESS);
  EXPECT_EQ(GetSessionFromKey(key.get()), nullptr);

  OfflineKey temp("t1", ALG_AES_256, TEMPORARY_KEY);
  ASSERT_EQ(temp.rv(), D_SUCCESS);
  EXPECT_TRUE(IsTemporary(temp.get(), ret));
}

TEST(ClientHelperParams, EncryptionParameters) {
  OfflineKey key("k2", ALG_AES_128, 0);
  ASSERT_EQ(key.rv(), D_SUCCESS);
  int ret = -1;
  // The starting mode is read rather than assumed, so the comparisons below hold whatever mode a
  // new handle has.
  const DWORD mode_before = GetKeyMode(key.get(), ret);
  ASSERT_EQ(ret, D_SUCCESS);

  // Mode 0 and 0xFFFFFFFF leave the mode as it was.
  EXPECT_EQ(SetKeyEncParams(key.get(), 2, 0, nullptr, 0), D_SUCCESS);
  EXPECT_EQ(GetKeyMode(key.get(), ret), mode_before);
  EXPECT_EQ(SetKeyEncParams(key.get(), 0, 0xFFFFFFFFu, nullptr, 0), D_SUCCESS);
  EXPECT_EQ(GetKeyMode(key.get(), ret), mode_before);

  const BYTE iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(SetKeyEncParams(key.get(), 1, 2, iv, sizeof(iv)), D_SUCCESS);
  EXPECT_EQ(GetKeyMode(key.get(), ret), 2u);
  std::vector<uint8_t> read = GetKeyIv(key.get(), ret);
  EXPECT_EQ(ret, D_SUCCESS);
  EXPECT_EQ(read, std::vector<uint8_t>(iv, iv + 16));
  EXPECT_EQ(SetKeyPadding(key.get(), 0), D_SUCCESS);
}

TEST(ClientHelperParams, FailuresAreReported) {
  int ret = 12345;
  EXPECT_FALSE(IsTemporary(static_cast<HKEYCTX>(nullptr), ret));
  // The marker 12345 must survive a null handle here, whereas the helpers further down overwrite
  // ret with a failure code.
  EXPECT_EQ(ret, 12345);
  char id[50] = "stale";
  GetObjectId(static_cast<HKEYCTX>(nullptr), id, ret);
  EXPECT_NE(ret, D_SUCCESS);
  EXPECT_STREQ(id, "");
  EXPECT_EQ(GetObjectId(static_cast<HKEYCTX>(nullptr), ret), "");
  EXPECT_EQ(GetKeyAlgId(static_cast<HKEYCTX>(nullptr), ret), 0u);
  EXPECT_NE(ret, D_SUCCESS);
  // A made-up non-null value shows that GetKeySession clears the output on failure instead of
  // leaving it alone.
  HSESSIONCTX session = reinterpret_cast<HSESSIONCTX>(0x1);
  EXPECT_EQ(GetKeySession(nullptr, &session, ret), nullptr);
  EXPECT_EQ(session, nullptr);

  // Opening by name needs a session.
  BOOL flag = 7;
  EXPECT_EQ(IsReadOnly(nullptr, "k", &flag), D_INVALID_CONTEXT);
  EXPECT_EQ(IsTemporary(static_cast<HSESSIONCTX>(nullptr), "k", &flag), D_INVALID_CONTEXT);
  // 7 is neither TRUE nor FALSE, so a write by either failed call would show.
  EXPECT_EQ(flag, 7);
  EXPECT_EQ(GetKeyAlgId(static_cast<HSESSIONCTX>(nullptr), "k", ret), 0u);
  EXPECT_EQ(ret, D_INVALID_CONTEXT);
}

}  // namespace
