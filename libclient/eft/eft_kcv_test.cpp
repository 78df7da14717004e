// SPDX-License-Identifier: Apache-2.0
// Check values computed on the workstation, against the openssl command
// line and a published DES vector; the host's default OpenSSL context
// stays without the legacy provider.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <string>
#include <vector>

#include "hex_text.h"
#include "result_code.h"
#include "openssl_cli.h"
#include "velkor.h"

namespace {

using vq_test::Hex;
using vq_test::IsCode;

std::string Kcv(DWORD type, int alg, const std::vector<BYTE>& key) {
  BYTE kcv[3];
  DWORD len = sizeof(kcv);
  const int rv = DEFTGenKCVOffline(type, alg, key.data(), static_cast<DWORD>(key.size()), kcv, &len, 0);
  EXPECT_THAT(rv, IsCode(D_SUCCESS));
  EXPECT_EQ(len, 3u);
  return rv == D_SUCCESS ? Hex(kcv, 3) : "";
}

std::vector<BYTE> Bytes(size_t n, BYTE first) {
  std::vector<BYTE> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<BYTE>(first + 7 * i);
  return out;
}

TEST(EftKcvOffline, BothTypesAgreeWithTheOpensslCommandLine) {
  OpensslCli cli;
  ASSERT_TRUE(cli.ok());
  ASSERT_TRUE(cli.Write("zero8", std::vector<uint8_t>(8)));
  ASSERT_TRUE(cli.Write("zero16", std::vector<uint8_t>(16)));
  struct Row {
    int alg;
    size_t key_len;
    const char* ecb;     // enc cipher
    const char* cbc;     // CMAC cipher
    const char* zeros;   // one block
    bool legacy;
  };
  const Row rows[] = {
      {ALG_DES, 8, "des-ecb", "DES-CBC", "zero8", true},
      {ALG_3DES_112, 16, "des-ede-ecb", "DES-EDE-CBC", "zero8", false},
      {ALG_3DES_168, 24, "des-ede3-ecb", "DES-EDE3-CBC", "zero8", false},
      {ALG_AES_128, 16, "aes-128-ecb", "AES-128-CBC", "zero16", false},
      {ALG_AES_192, 24, "aes-192-ecb", "AES-192-CBC", "zero16", false},
      {ALG_AES_256, 32, "aes-256-ecb", "AES-256-CBC", "zero16", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ecb);
    const std::vector<BYTE> key = Bytes(r.key_len, static_cast<BYTE>(0x31 + r.alg));
    const std::string provider = r.legacy ? " -provider legacy -provider default" : "";
    ASSERT_TRUE(cli.Run("enc -e -nopad -" + std::string(r.ecb) + provider + " -K " + Hex(key) + " -in " + r.zeros +
                        " -out ecb.bin"));
    EXPECT_EQ(Kcv(EFT_KCV_TYPE_ECB, r.alg, key), Hex(cli.Read("ecb.bin")).substr(0, 6));
    // CMAC of 16 zero bytes for every algorithm (two blocks for DES).
    ASSERT_TRUE(cli.Run("mac" + provider + " -cipher " + r.cbc + " -macopt hexkey:" + Hex(key) +
                        " -in zero16 -binary -out cmac.bin CMAC"));
    EXPECT_EQ(Kcv(EFT_KCV_TYPE_CMAC, r.alg, key), Hex(cli.Read("cmac.bin")).substr(0, 6));
  }
}

TEST(EftKcvOffline, PublishedDesVectorAndEqualHalves) {
  // DES of a zero block under 01 01 ... 01 is 8CA64DE9C1B123A7.
  const std::vector<BYTE> weak(8, 0x01);
  EXPECT_EQ(Kcv(EFT_KCV_TYPE_ECB, ALG_DES, weak), "8ca64d");
  // A two-key 3DES key with equal halves is single DES under one half.
  const std::vector<BYTE> half = Bytes(8, 0x40);
  std::vector<BYTE> both = half;
  both.insert(both.end(), half.begin(), half.end());
  EXPECT_EQ(Kcv(EFT_KCV_TYPE_ECB, ALG_3DES_112, both), Kcv(EFT_KCV_TYPE_ECB, ALG_DES, half));
}

TEST(EftKcvOffline, TheDefaultContextGetsNoLegacyProvider) {
  EXPECT_EQ(Kcv(EFT_KCV_TYPE_ECB, ALG_DES, Bytes(8, 1)).size(), 6u);
  EXPECT_EQ(Kcv(EFT_KCV_TYPE_CMAC, ALG_DES, Bytes(8, 1)).size(), 6u);
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 0);
  EVP_CIPHER* des = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
  EXPECT_EQ(des, nullptr);
  EVP_CIPHER_free(des);
}

TEST(EftKcvOffline, Refusals) {
  const std::vector<BYTE> key = Bytes(24, 3);
  BYTE kcv[3] = {9, 9, 9};
  DWORD len = 2;
  // A short buffer: 1005 and the length it needs.
  EXPECT_THAT(DEFTGenKCVOffline(1, ALG_DES, key.data(), 8, kcv, &len, 0), IsCode(D_MORE_DATA));
  EXPECT_EQ(len, 3u);
  struct Row {
    DWORD type;
    int alg;
    const BYTE* key;
    DWORD key_len;
    bool with_len;
    int rv;
  } rows[] = {
      {1, ALG_DES, nullptr, 8, true, D_INVALID_PARAM},
      {1, ALG_DES, key.data(), 8, false, D_INVALID_PARAM},
      {1, ALG_DESX, key.data(), 24, true, D_INVALID_KEY_ALG},
      {3, ALG_DES, key.data(), 8, true, D_INVALID_PARAM},
      {2, ALG_AES_128, key.data(), 24, true, D_INVALID_PARAM},
  };
  for (const Row& r : rows) {
    len = 3;
    EXPECT_THAT(DEFTGenKCVOffline(r.type, r.alg, r.key, r.key_len, kcv, r.with_len ? &len : nullptr, 0),
                IsCode(r.rv));
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(kcv[0], 9);
  }
  // Type 3 is no size query: it goes on to the checks.
  len = 0;
  EXPECT_THAT(DEFTGenKCVOffline(3, ALG_DES, nullptr, 8, nullptr, &len, 0), IsCode(D_INVALID_PARAM));
}

}  // namespace
