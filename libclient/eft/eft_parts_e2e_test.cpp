// SPDX-License-Identifier: Apache-2.0
// Key parts against the simulated HSM: parts whose check values come from
// published DES vectors build a key whose check value is the XOR's, parts
// handed out rebuild the key, and the X9.24 merge keeps only a key whose
// check value the custodians expected.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "eft_sim_test.h"
#include "hex_text.h"
#include "result_code.h"
#include "sim_session_test.h"
#include "velkor.h"

namespace {

using json = nlohmann::json;
using vq_test::Hex;
using vq_test::IsCode;
using vq_test::OfflineKcv;
using vq_test::Unhex;

constexpr int kEftPartsOperationFailed = 5105;
// NIST SP 800-17 variable-key tests: DES of a zero block under each key.
const char* kDesKeys[] = {"8001010101010101", "4001010101010101", "2001010101010101"};
const char* kDesKcvs[] = {"95a8d7", "0eec14", "7ad16f"};
const char* kAes = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

std::string Xor(const std::string& a, const std::string& b) {
  std::vector<BYTE> x = Unhex(a);
  const std::vector<BYTE> y = Unhex(b);
  for (size_t i = 0; i < x.size(); ++i) x[i] ^= y[i];
  return Hex(x);
}

class EftPartsE2E : public vq_test::EftSimTest {
 protected:
  std::string HsmKcv(const char* name, BYTE type = 1) { return EftSimTest::HsmKcv(name, type); }
};

TEST_F(EftPartsE2E, DesPartsMakeTheirXorAndComeBackAsParts) {
  // Each part is one published key, repeated for 3DES.
  for (int alg : {ALG_DES, ALG_3DES_112, ALG_3DES_168}) {
    SCOPED_TRACE(alg);
    EFT_VISA_KEY_PARTS p{};
    BYTE* keys[] = {p.pbKeyPart1, p.pbKeyPart2, p.pbKeyPart3};
    BYTE* kcvs[] = {p.pbKeyPart1Checksum, p.pbKeyPart2Checksum, p.pbKeyPart3Checksum};
    std::string whole;
    for (int i = 0; i < 3; ++i) {
      std::string part;
      for (int c = 0; c < alg; ++c) part += kDesKeys[i];
      const std::vector<BYTE> bytes = Unhex(part), kcv = Unhex(kDesKcvs[i]);
      std::memcpy(keys[i], bytes.data(), bytes.size());
      std::memcpy(kcvs[i], kcv.data(), 3);
      whole = whole.empty() ? part : Xor(whole, part);
    }
    const std::vector<BYTE> mk = Unhex(OfflineKcv(1, alg, whole));
    std::memcpy(p.pbMKCheckSum, mk.data(), 3);
    const std::string name = "zmk" + std::to_string(alg);
    ASSERT_THAT(DEFTImportKey(session_, name.c_str(), alg, &p, 0), IsCode(D_SUCCESS));
    EXPECT_EQ(HsmKcv(name.c_str()), OfflineKcv(1, alg, whole));
    // A whole-key value that does not belong to the key: the HSM refuses.
    p.pbMKCheckSum[0] ^= 1;
    EXPECT_THAT(DEFTImportKey(session_, "other", alg, &p, 0), IsCode(kEftPartsOperationFailed));
  }

  // Out as parts, with short and with full check values: the parts pass the
  // local check, XOR to the key and import again.
  const std::string zpk = "2315208c9110ad401f0e3d5b6a798877";
  Put("zpk", ALG_3DES_112, zpk, EXPORTABLE_KEY);
  EFT_VISA_KEY_PARTS out{};
  int alg = 0, size = 0;
  ASSERT_THAT(DEFTExportZPK(session_, "zpk", &alg, &size, &out, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(alg, ALG_3DES_112);
  EXPECT_EQ(size, 16);
  EXPECT_THAT(DEFTCheckKeyParts(alg, &out, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(Xor(Xor(Hex(out.pbKeyPart1, 16), Hex(out.pbKeyPart2, 16)), Hex(out.pbKeyPart3, 16)), zpk);
  EXPECT_EQ(Hex(out.pbMKCheckSum, 3), OfflineKcv(1, ALG_3DES_112, zpk));
  ASSERT_THAT(DEFTImportKey(session_, "zpk_again", alg, &out, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(HsmKcv("zpk_again", 2), OfflineKcv(2, ALG_3DES_112, zpk));

  EFT_FULL_CKS_KEY_PARTS full{};
  ASSERT_THAT(DEFTExportZPK(session_, "zpk", &alg, &size, &full, 1), IsCode(D_SUCCESS));
  EXPECT_EQ(Hex(full.pbKeyPart2Checksum, 3), OfflineKcv(1, ALG_3DES_112, Hex(full.pbKeyPart2, 16)));
  EXPECT_EQ(Hex(full.pbMKCheckSum, 3), OfflineKcv(1, ALG_3DES_112, zpk));
  // A key that may not leave the HSM does not leave as parts either.
  Put("locked", ALG_3DES_112, zpk);
  EXPECT_THAT(DEFTExportZPK(session_, "locked", &alg, &size, &out, 0), IsCode(D_ERR_OBJ_NOT_EXPORTABLE));
}

TEST_F(EftPartsE2E, AesPartsBothWays) {
  EFT_AES_KEY_PARTS_DATA in{};
  in.dwAttributes = EXPORTABLE_KEY;
  const std::vector<BYTE> p1 = Unhex(kAes);
  std::memcpy(in.stParts.pbKeyPart1, p1.data(), 32);
  for (int i = 0; i < 32; ++i) in.stParts.pbKeyPart2[i] = static_cast<BYTE>(0x5A ^ i);
  for (int i = 0; i < 32; ++i) in.stParts.pbKeyPart3[i] = static_cast<BYTE>(0xC3 + 7 * i);
  const std::string whole =
      Xor(Xor(Hex(in.stParts.pbKeyPart1, 32), Hex(in.stParts.pbKeyPart2, 32)), Hex(in.stParts.pbKeyPart3, 32));
  for (DWORD flags : {0u, 1u}) {
    SCOPED_TRACE(flags);
    const std::vector<BYTE> kcv = Unhex(OfflineKcv(flags == 0 ? 1 : 2, ALG_AES_256, whole));
    std::memcpy(in.stParts.pbMKCheckSum, kcv.data(), 3);
    const std::string name = "aes" + std::to_string(flags);
    ASSERT_THAT(DEFTImportKey(session_, name.c_str(), ALG_AES_256, &in, flags), IsCode(D_SUCCESS));
    EXPECT_EQ(HsmKcv(name.c_str()), OfflineKcv(1, ALG_AES_256, whole));
  }
  // The check value of the other type does not fit.
  EXPECT_THAT(DEFTImportKey(session_, "aes_x", ALG_AES_256, &in, 0), IsCode(kEftPartsOperationFailed));

  for (BYTE type : {BYTE{1}, BYTE{2}}) {
    EFT_AES_KEY_PARTS out{};
    ASSERT_THAT(DEFTExportAESKeyParts(session_, type, "sim_user/aes0", &out, 0), IsCode(D_SUCCESS));
    EXPECT_EQ(Xor(Xor(Hex(out.pbKeyPart1, 32), Hex(out.pbKeyPart2, 32)), Hex(out.pbKeyPart3, 32)), whole);
    EXPECT_EQ(Hex(out.pbMKCheckSum, 3), OfflineKcv(type, ALG_AES_256, whole));
  }
}

TEST_F(EftPartsE2E, X924MergeKeepsOnlyTheExpectedKey) {
  Put("c1", ALG_3DES_112, std::string(kDesKeys[0]) + kDesKeys[1]);
  Put("c2", ALG_3DES_112, std::string(kDesKeys[1]) + kDesKeys[2]);
  Put("c3", ALG_3DES_112, std::string(kDesKeys[2]) + kDesKeys[0]);
  const std::string two = Xor(std::string(kDesKeys[0]) + kDesKeys[1], std::string(kDesKeys[1]) + kDesKeys[2]);
  const std::string three = Xor(two, std::string(kDesKeys[2]) + kDesKeys[0]);
  const std::vector<BYTE> kcv2 = Unhex(OfflineKcv(1, ALG_3DES_112, two));
  const std::vector<BYTE> kcv3 = Unhex(OfflineKcv(1, ALG_3DES_112, three));
  ASSERT_THAT(DEFTMergeX9_24KeyParts(session_, "merged2", 0, "c1", "sim_user/c2", nullptr, kcv2.data(), 3, 0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(HsmKcv("merged2", 2), OfflineKcv(2, ALG_3DES_112, two));
  ASSERT_THAT(DEFTMergeX9_24KeyParts(session_, "merged3", 0, "c1", "c2", "c3", kcv3.data(), 3, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(HsmKcv("merged3"), Hex(kcv3));
  // The two-part value for three parts: refused, and the key is gone.
  EXPECT_THAT(DEFTMergeX9_24KeyParts(session_, "wrong", 0, "c1", "c2", "c3", kcv2.data(), 3, 0),
              IsCode(D_INVALID_KEY));
  EXPECT_EQ(HsmKcv("wrong"), "rv=" + std::to_string(D_ERR_CANNOT_OPEN_OBJ));
  // A check value of the wrong length never reaches the HSM.
  Control({{"cmd", "eft"}, {"op", "clear"}});
  EXPECT_THAT(DEFTMergeX9_24KeyParts(session_, "m", 0, "c1", "c2", nullptr, kcv2.data(), 4, 0),
              IsCode(D_INVALID_DATA_LENGTH));
  EXPECT_TRUE(Control({{"cmd", "eft"}, {"op", "log"}})["requests"].empty());
  EXPECT_EQ(HsmKcv("m"), "rv=" + std::to_string(D_ERR_CANNOT_OPEN_OBJ));
}

}  // namespace
