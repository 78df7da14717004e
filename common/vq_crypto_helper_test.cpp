// SPDX-License-Identifier: Apache-2.0
// The post-quantum prefix tables: standard encodings of seed-form and
// SLH-DSA keys written out here, and the edges of the prefix search.
#include "vq_crypto_helper.h"

#include <gtest/gtest.h>

#include <vector>

#include "velkor.h"

namespace {

// PKCS#8 OneAsymmetricKey of a NIST algorithm: version 0, the OID
// 2.16.840.1.101.3.4.<family>.<last>, and the private key OCTET STRING
// (whose content, for ML-DSA and ML-KEM, is the seed CHOICE [0]).
std::vector<uint8_t> Pkcs8(uint8_t family, uint8_t last, const std::vector<uint8_t>& private_key) {
  std::vector<uint8_t> body = {0x02, 0x01, 0x00, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86,
                               0x48, 0x01, 0x65, 0x03, 0x04, family, last};
  auto put_len = [](std::vector<uint8_t>& out, size_t n) {
    if (n >= 0x100) {
      out.push_back(0x82);
      out.push_back(static_cast<uint8_t>(n >> 8));
    } else if (n >= 0x80) {
      out.push_back(0x81);
    }
    out.push_back(static_cast<uint8_t>(n));
  };
  body.push_back(0x04);
  put_len(body, private_key.size());
  for (uint8_t b : private_key) body.push_back(b);
  std::vector<uint8_t> der = {0x30};
  put_len(der, body.size());
  for (uint8_t b : body) der.push_back(b);
  return der;
}

// The seed CHOICE: [0] IMPLICIT OCTET STRING.
std::vector<uint8_t> Seed(size_t n) {
  std::vector<uint8_t> out = {0x80, static_cast<uint8_t>(n)};
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(i * 13 + 1));
  return out;
}

TEST(PostQuantumPrefixes, SeedFormAndSlhDsaKeys) {
  const struct {
    uint8_t family, last;
    size_t private_len;
    bool seed;
    int ml, slh;
  } rows[] = {
      {0x03, 0x11, 32, true, ALG_ML_DSA_44, 0},
      {0x03, 0x12, 32, true, ALG_ML_DSA_65, 0},
      {0x03, 0x13, 32, true, ALG_ML_DSA_87, 0},
      {0x04, 0x01, 64, true, ALG_ML_KEM_512, 0},
      {0x04, 0x02, 64, true, ALG_ML_KEM_768, 0},
      {0x04, 0x03, 64, true, ALG_ML_KEM_1024, 0},
      {0x03, 0x14, 64, false, 0, ALG_SLH_DSA_SHA2_128S},
      {0x03, 0x1a, 64, false, 0, ALG_SLH_DSA_SHAKE_128S},
      {0x03, 0x15, 64, false, 0, ALG_SLH_DSA_SHA2_128F},
      {0x03, 0x1b, 64, false, 0, ALG_SLH_DSA_SHAKE_128F},
      {0x03, 0x16, 96, false, 0, ALG_SLH_DSA_SHA2_192S},
      {0x03, 0x1c, 96, false, 0, ALG_SLH_DSA_SHAKE_192S},
      {0x03, 0x17, 96, false, 0, ALG_SLH_DSA_SHA2_192F},
      {0x03, 0x1d, 96, false, 0, ALG_SLH_DSA_SHAKE_192F},
      {0x03, 0x18, 128, false, 0, ALG_SLH_DSA_SHA2_256S},
      {0x03, 0x1e, 128, false, 0, ALG_SLH_DSA_SHAKE_256S},
      {0x03, 0x19, 128, false, 0, ALG_SLH_DSA_SHA2_256F},
      {0x03, 0x1f, 128, false, 0, ALG_SLH_DSA_SHAKE_256F},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.ml + r.slh);
    std::vector<uint8_t> key(r.private_len, 0x5a);
    if (r.seed) key = Seed(r.private_len);
    const std::vector<uint8_t> der = Pkcs8(r.family, r.last, key);
    const int len = static_cast<int>(der.size());
    EXPECT_EQ(MlPrivKeyDer2AlgId(der.data(), len), r.ml);
    EXPECT_EQ(SlhPrivKeyDer2AlgId(der.data(), len), r.slh);
    // Any prefix of the key is too short to match; a negative length never does.
    EXPECT_EQ(MlPrivKeyDer2AlgId(der.data(), 17), 0);
    EXPECT_EQ(SlhPrivKeyDer2AlgId(der.data(), 17), 0);
    EXPECT_EQ(MlPrivKeyDer2AlgId(der.data(), -1), 0);
    EXPECT_EQ(SlhPrivKeyDer2AlgId(der.data(), -1), 0);
  }
  // The SLH-DSA-SHAKE-256f key opens with the two-byte outer length 81 93.
  const std::vector<uint8_t> shake256f = Pkcs8(0x03, 0x1f, std::vector<uint8_t>(128, 1));
  EXPECT_EQ(std::vector<uint8_t>(shake256f.begin(), shake256f.begin() + 3), (std::vector<uint8_t>{0x30, 0x81, 0x93}));
}

TEST(PostQuantumPrefixes, OtherFormsDoNotMatch) {
  // ML-DSA-65 in expanded form: an OCTET STRING of the 4032-byte key.
  std::vector<uint8_t> expanded = {0x04, 0x82, 0x0f, 0xc0};
  expanded.resize(4 + 4032, 0x33);
  const std::vector<uint8_t> der = Pkcs8(0x03, 0x12, expanded);
  EXPECT_EQ(MlPrivKeyDer2AlgId(der.data(), static_cast<int>(der.size())), 0);
  EXPECT_EQ(SlhPrivKeyDer2AlgId(der.data(), static_cast<int>(der.size())), 0);
  const uint8_t ten[10] = {0x30, 0x34, 0x02, 0x01, 0x00, 0x30, 0x0b, 0x06, 0x09, 0x60};
  EXPECT_EQ(MlPrivKeyDer2AlgId(ten, 10), 0);
  EXPECT_EQ(MlPrivKeyDer2AlgId(nullptr, 100), 0);

  // Table order decides between rows that both match.
  const std::vector<Bytes2AlgInfo> table = {{7, {0x30, 0x01}}, {8, {0x30}}, {9, {}}};
  const uint8_t data[] = {0x30, 0x01, 0x02};
  EXPECT_EQ(FirstBytes2Alg(data, 3, table), 7);
  EXPECT_EQ(FirstBytes2Alg(data, 1, table), 8);
  EXPECT_EQ(FirstBytes2Alg(data, 0, table), 9);
  EXPECT_EQ(FirstBytes2Alg(data, -5, table), 0);
  EXPECT_EQ(FirstBytes2Alg(data, 3, {}), 0);
}

}  // namespace
