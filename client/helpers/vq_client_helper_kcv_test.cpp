// SPDX-License-Identifier: Apache-2.0
// Offline check values: the helper against the library's export and the
// openssl command line, and the comparison's edge cases. No HSM.
#include "helpers/vq_client_helper_kcv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex_text.h"
#include "openssl_cli.h"
#include "velkor.h"

namespace {

using vq_test::Hex;
using vq_test::Unhex;

// Single DES lives in OpenSSL 3's legacy provider.
const char* kProviders = "-provider legacy -provider default";

struct KcvKey {
  const char* name;
  int alg;
  const char* key_hex;
  const char* ecb;  // openssl enc cipher
  const char* cbc;  // openssl mac cipher (CMAC)
  size_t block;
};

const KcvKey kKeys[] = {
    {"des", ALG_DES, "0123456789abcdef", "des-ecb", "DES-CBC", 8},
    {"3des-112", ALG_3DES_112, "0123456789abcdeffedcba9876543210", "des-ede-ecb", "DES-EDE-CBC", 8},
    {"3des-168", ALG_3DES_168, "0f1e2d3c4b5a69788796a5b4c3d2e1f00123456789abcdef", "des-ede3-ecb", "DES-EDE3-CBC", 8},
    {"aes-128", ALG_AES_128, "2b7e151628aed2a6abf7158809cf4f3c", "aes-128-ecb", "AES-128-CBC", 16},
    {"aes-192", ALG_AES_192, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "aes-192-ecb", "AES-192-CBC", 16},
    {"aes-256", ALG_AES_256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "aes-256-ecb",
     "AES-256-CBC", 16},
};

// The first three bytes openssl gives: type 1 the ECB encryption of one zero
// block, type 2 the CMAC of 16 zero bytes.
std::string OpensslKcv(OpensslCli& cli, const KcvKey& k, DWORD type) {
  cli.Write("z8", std::vector<uint8_t>(8, 0));
  cli.Write("z16", std::vector<uint8_t>(16, 0));
  const bool ok = type == EFT_KCV_TYPE_ECB
                      ? cli.Run(std::string("enc ") + kProviders + " -" + k.ecb + " -nopad -K " + k.key_hex +
                                " -in z" + std::to_string(k.block) + " -out kcv.bin")
                      : cli.Run(std::string("mac ") + kProviders + " -cipher " + k.cbc + " -macopt hexkey:" +
                                k.key_hex + " -binary -in z16 -out kcv.bin CMAC");
  if (!ok) return "openssl failed: " + cli.ReadText("openssl.log");
  const std::vector<uint8_t> out = cli.Read("kcv.bin");
  return out.size() >= 3 ? Hex(out.data(), 3) : "short openssl output";
}

TEST(GenKcvOffline, EqualsTheLibraryAndOpenssl) {
  OpensslCli cli;
  ASSERT_TRUE(cli.ok());
  for (const KcvKey& k : kKeys) {
    for (DWORD type : {DWORD{EFT_KCV_TYPE_ECB}, DWORD{EFT_KCV_TYPE_CMAC}}) {
      SCOPED_TRACE(std::string(k.name) + " type " + std::to_string(type));
      const std::vector<BYTE> key = Unhex(k.key_hex);
      int ret = -1;
      const std::vector<uint8_t> kcv = GenKcvOffline(k.alg, type, key, ret);
      ASSERT_EQ(ret, D_SUCCESS);
      ASSERT_EQ(kcv.size(), 3u);
      BYTE direct[3];
      DWORD len = sizeof(direct);
      ASSERT_EQ(DEFTGenKCVOffline(type, k.alg, key.data(), static_cast<DWORD>(key.size()), direct, &len, 0), D_SUCCESS);
      EXPECT_EQ(Hex(kcv), Hex(direct, len));
      EXPECT_EQ(Hex(kcv), OpensslKcv(cli, k, type));
    }
  }
}

TEST(GenKcvOffline, KeyLengthAndRefusals) {
  int ret = -1;
  // The published DES vector: key 0123456789abcdef over zeros.
  EXPECT_EQ(Hex(GenKcvOffline(ALG_DES, EFT_KCV_TYPE_ECB, Unhex("0123456789abcdef"), ret)), "d5d44f");
  EXPECT_EQ(ret, D_SUCCESS);
  // Two equal halves: the check value of single DES under one half.
  EXPECT_EQ(Hex(GenKcvOffline(ALG_3DES_112, EFT_KCV_TYPE_ECB, Unhex("0123456789abcdef0123456789abcdef"), ret)),
            "d5d44f");
  // A longer buffer is taken as long as the algorithm's key.
  const std::vector<BYTE> aes = Unhex(kKeys[3].key_hex);
  std::vector<BYTE> longer = aes;
  longer.insert(longer.end(), 8, 0xEE);
  EXPECT_EQ(GenKcvOffline(ALG_AES_128, EFT_KCV_TYPE_CMAC, longer, ret),
            GenKcvOffline(ALG_AES_128, EFT_KCV_TYPE_CMAC, aes, ret));
  EXPECT_EQ(ret, D_SUCCESS);
  // A shorter one is refused by the library's key-length check, not read past.
  GenKcvOffline(ALG_AES_128, EFT_KCV_TYPE_ECB, std::vector<BYTE>(8, 1), ret);
  EXPECT_EQ(ret, D_INVALID_PARAM);
  // An unknown type is no size query for the library: its checks answer
  // the empty length first.
  EXPECT_TRUE(GenKcvOffline(ALG_AES_128, 3, aes, ret).empty());
  EXPECT_EQ(ret, D_MORE_DATA);
}

TEST(CheckKcvOffline, NullExpectedRefusedAlgorithmAndComparison) {
  const std::vector<BYTE> key = Unhex(kKeys[3].key_hex);
  int ret = 12345;
  EXPECT_FALSE(CheckKcvOffline(ALG_AES_128, EFT_KCV_TYPE_ECB, key, nullptr, ret));
  EXPECT_EQ(ret, 12345);

  const std::vector<uint8_t> good = GenKcvOffline(ALG_AES_128, EFT_KCV_TYPE_ECB, key, ret);
  ASSERT_EQ(good.size(), 3u);
  // Only the first three bytes of the expected value count.
  std::vector<uint8_t> expected = good;
  expected.push_back(0x99);
  EXPECT_TRUE(CheckKcvOffline(ALG_AES_128, EFT_KCV_TYPE_ECB, key, expected.data(), ret));
  EXPECT_EQ(ret, D_SUCCESS);
  for (size_t i = 0; i < 3; ++i) {
    std::vector<uint8_t> wrong = good;
    wrong[i] ^= 0x01;
    EXPECT_FALSE(CheckKcvOffline(ALG_AES_128, EFT_KCV_TYPE_ECB, key, wrong.data(), ret)) << i;
    EXPECT_EQ(ret, D_SUCCESS);
  }

  for (int alg : {91, ALG_RSA_2048, 0, ALG_AES_128 | static_cast<int>(ALG_PUB_KEY_FLAG)}) {
    ret = -1;
    EXPECT_FALSE(CheckKcvOffline(alg, EFT_KCV_TYPE_ECB, key, good.data(), ret)) << alg;
    EXPECT_EQ(ret, D_INVALID_KEY_ALG) << alg;
  }
}

}  // namespace
