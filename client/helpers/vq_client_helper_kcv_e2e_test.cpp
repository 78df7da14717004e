// SPDX-License-Identifier: Apache-2.0
// Check values of keys the simulated HSM holds: by an open handle (the
// HSM's ECB encryption of a zero block) and by name (request 30028).
#include "helpers/vq_client_helper_kcv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex_text.h"
#include "sim_session_test.h"
#include "velkor.h"

namespace {

using json = nlohmann::json;
using vq_test::Hex;
using vq_test::IsCode;
using vq_test::Unhex;

// Stores known keys in the simulator and compares the check values obtained through the HSM with
// those computed offline from the same clear bytes. Each test puts its keys first, because both
// the lookup by name and the check value request need them to exist. The by-handle tests then move
// the handle away from ECB, so that the settings GenKeyKCV leaves behind can be told from those it
// found. Failures come from a scripted HSM error, a null argument or an absent name.
constexpr int kSymOneShotRequest = 26;
constexpr DWORD kModeEcb = 1;
constexpr DWORD kModeCbc = 2;
constexpr DWORD kPkcs5Padding = 1;

struct SimKey {
  const char* name;
  int alg;
  const char* hex;
};
// The tests also pick entries by index: kKeys[3] is the AES-128 key of the failed encryption, so a
// new entry belongs at the end.
const SimKey kKeys[] = {
    {"k_des", ALG_DES, "0123456789abcdef"},
    {"k_3des112", ALG_3DES_112, "00112233445566778899aabbccddeeff"},
    {"k_3des168", ALG_3DES_168, "0f1e2d3c4b5a69788796a5b4c3d2e1f00123456789abcdef"},
    {"k_aes128", ALG_AES_128, "2b7e151628aed2a6abf7158809cf4f3c"},
    {"k_aes256", ALG_AES_256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"},
};

class KcvHelpersSim : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }

  // A failed ASSERT returns from Put only; the calling test goes on.
  static void Put(const SimKey& k) {
    const json answer = Control({{"cmd", "keys"}, {"op", "put"}, {"owner", "sim_user"}, {"name", k.name},
                                 {"alg", k.alg}, {"attrs", 0}, {"data_hex", k.hex}});
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  }
  static DWORD Param(HKEYCTX key, DWORD param) {
    // Differs from kModeEcb, so a read that writes nothing cannot pass for ECB.
    DWORD value = 0xFFFFFFFF;
    DWORD len = sizeof(value);
    EXPECT_THAT(DGetKeyParam(key, param, reinterpret_cast<BYTE*>(&value), &len, 0), IsCode(D_SUCCESS));
    return value;
  }
  static void Set(HKEYCTX key, DWORD param, DWORD value) {
    ASSERT_THAT(DSetKeyParam(key, param, reinterpret_cast<BYTE*>(&value), sizeof(value), 0), IsCode(D_SUCCESS));
  }
};

TEST_F(KcvHelpersSim, ByHandleEqualsTheOfflineValueAndLeavesEcbWithoutPadding) {
  for (const SimKey& k : kKeys) {
    SCOPED_TRACE(k.name);
    Put(k);
    HKEYCTX key = nullptr;
    ASSERT_THAT(DGetUserKey(session_, const_cast<char*>(k.name), 0, &key), IsCode(D_SUCCESS));
    // CBC with padding first, so the checks after GenKeyKCV prove its own change and not the
    // handle's defaults.
    Set(key, DKP_MODE, kModeCbc);
    Set(key, DKP_PADDING, kPkcs5Padding);
    BYTE kcv[3] = {};
    EXPECT_THAT(GenKeyKCV(key, kcv), IsCode(D_SUCCESS));
    int ret = -1;
    EXPECT_EQ(Hex(kcv, 3), Hex(GenKcvOffline(k.alg, EFT_KCV_TYPE_ECB, Unhex(k.hex), ret)));
    EXPECT_EQ(ret, D_SUCCESS);
    EXPECT_EQ(Param(key, DKP_MODE), kModeEcb);
    EXPECT_EQ(Param(key, DKP_PADDING), static_cast<DWORD>(D_NO_PADDING));
    DDestroyKey(&key, 0);
  }
}

TEST_F(KcvHelpersSim, ByHandleAFailedEncryptionStillLeavesEcbWithoutPadding) {
  Put(kKeys[3]);
  HKEYCTX key = nullptr;
  ASSERT_THAT(DGetUserKey(session_, const_cast<char*>(kKeys[3].name), 0, &key), IsCode(D_SUCCESS));
  Set(key, DKP_MODE, kModeCbc);
  Set(key, DKP_PADDING, kPkcs5Padding);
  // for_code ties the error to the encryption request, so GenKeyKCV gets past both parameter
  // settings and fails in DEncrypt.
  Script({{"kind", "error"}, {"code", D_ERR_ACCESS_DENIED}, {"for_code", kSymOneShotRequest}, {"read_payload", true}});
  // The fill shows that a failure leaves the output alone: GenKeyKCV copies into it only after
  // DEncrypt succeeds.
  BYTE kcv[3] = {0xAA, 0xAA, 0xAA};
  EXPECT_THAT(GenKeyKCV(key, kcv), IsCode(D_ERR_ACCESS_DENIED));
  EXPECT_EQ(Hex(kcv, 3), "aaaaaa");
  EXPECT_EQ(Param(key, DKP_MODE), kModeEcb);
  EXPECT_EQ(Param(key, DKP_PADDING), static_cast<DWORD>(D_NO_PADDING));
  // A null output is refused before the handle is touched.
  EXPECT_THAT(GenKeyKCV(key, nullptr), IsCode(D_INVALID_PARAM));
  DDestroyKey(&key, 0);
  EXPECT_NE(GenKeyKCV(nullptr, kcv), D_SUCCESS);
}

TEST_F(KcvHelpersSim, ByNameEqualsTheLibrarysRequest) {
  for (const SimKey& k : kKeys) {
    SCOPED_TRACE(k.name);
    Put(k);
    for (BYTE type : {BYTE{EFT_KCV_TYPE_ECB}, BYTE{EFT_KCV_TYPE_CMAC}}) {
      int ret = -1;
      const std::vector<uint8_t> kcv = GenKeyKCV(session_, type, k.name, ret);
      EXPECT_EQ(ret, D_SUCCESS);
      BYTE direct[3];
      // len goes in as the room and comes back as the length, so only delivered bytes are
      // compared.
      DWORD len = sizeof(direct);
      ASSERT_THAT(DEFTGetKcv(session_, type, k.name, direct, &len, 0), IsCode(D_SUCCESS));
      EXPECT_EQ(Hex(kcv), Hex(direct, len));
      EXPECT_EQ(Hex(kcv), Hex(GenKcvOffline(k.alg, type, Unhex(k.hex), ret)));
    }
  }
  // -1 is neither result expected below, so ret must have been set by the call.
  int ret = -1;
  EXPECT_TRUE(GenKeyKCV(session_, EFT_KCV_TYPE_ECB, "absent", ret).empty());
  EXPECT_EQ(ret, D_ERR_CANNOT_OPEN_OBJ);
  // The size query itself fails: no session.
  ret = -1;
  EXPECT_TRUE(GenKeyKCV(nullptr, EFT_KCV_TYPE_ECB, kKeys[0].name, ret).empty());
  EXPECT_EQ(ret, D_INVALID_CONTEXT);
}

}  // namespace
