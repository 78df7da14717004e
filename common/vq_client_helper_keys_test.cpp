// SPDX-License-Identifier: Apache-2.0
// Size tables by algorithm, hash and blockchain hash mode. Expected values
// are written out row by row.
#include "vq_client_helper_keys.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// Checks the size and identifier lookups against literal tables grouped by key family. The table
// tests walk the rows and put several lookups to the same identifier, including some that must
// answer 0 for that family, and repeat part of the questions with this top bit set to tell the
// lookups that clear it from those that do not. The four tables also feed the test of unknown
// identifiers, so an identifier below 3000 that the library learns needs a row here or that test
// fails.
constexpr DWORD kClientHelperKeysTop = 0x80000000u;

// Expected byte sizes for one symmetric, HMAC or MAC identifier. A 0 is an expected answer too: 92
// has a key and a MAC size of 16 but no cipher block, while 250 has MAC sizes and no key.
struct SymRow {
  DWORD alg;
  DWORD key, block, cmac, mac;
};

const SymRow kSymRows[] = {
    {1, 8, 8, 8, 8},       {2, 16, 8, 8, 8},      {3, 24, 8, 8, 8},      {91, 24, 8, 8, 8},
    {7, 16, 16, 16, 16},   {8, 24, 16, 16, 16},   {9, 32, 16, 16, 16},   {10, 16, 8, 0, 0},
    {89, 16, 8, 0, 0},     {92, 16, 0, 0, 16},    {93, 20, 0, 0, 20},    {94, 32, 0, 0, 32},
    {95, 48, 0, 0, 48},    {96, 64, 0, 0, 64},    {97, 28, 0, 0, 28},    {98, 28, 0, 0, 28},
    {99, 32, 0, 0, 32},    {100, 48, 0, 0, 48},   {101, 64, 0, 0, 64},   {250, 0, 0, 16, 16},
    {251, 0, 0, 8, 8},
};

TEST(KeySizes, SymmetricAndMac) {
  for (const SymRow& r : kSymRows) {
    SCOPED_TRACE(r.alg);
    EXPECT_EQ(GetKeySize(r.alg), r.key);
    EXPECT_EQ(GetKeyBitSize(r.alg), static_cast<int>(r.key * 8));
    EXPECT_EQ(GetSymKeyBlockSize(r.alg), r.block);
    EXPECT_EQ(GetCMACBlockSize(r.alg), r.cmac);
    EXPECT_EQ(GetMACBlockSize(r.alg), r.mac);
    EXPECT_EQ(GetEstimatedFormPubKeySize(r.alg), 0u);
    EXPECT_EQ(PriKeyAlg2HSMPubKeyBlobAlg(r.alg), 0u);
    // Symmetric lookups take the identifier as given.
    EXPECT_EQ(GetKeySize(r.alg | kClientHelperKeysTop), 0u);
    EXPECT_EQ(GetSymKeyBlockSize(r.alg | kClientHelperKeysTop), 0u);
  }
}

TEST(KeySizes, FamilyFunctionsAnswerOnlyTheirFamily) {
  const std::pair<DWORD, DWORD> des[] = {{1, 8}, {2, 16}, {3, 24}, {91, 24}};
  for (auto [alg, size] : des) EXPECT_EQ(GetDESKeySize(alg), size);
  for (DWORD alg : {7u, 8u, 9u}) EXPECT_EQ(GetAESKeySize(alg), 8 * (alg - 5));
  EXPECT_EQ(GetARC4KeySize(10), 16u);
  EXPECT_EQ(GetARC5KeySize(89), 16u);
  // From here on an identifier of another family must give 0, although GetKeySize knows a size for
  // all of them but 250.
  EXPECT_EQ(GetDESKeySize(7), 0u);
  EXPECT_EQ(GetAESKeySize(1), 0u);
  EXPECT_EQ(GetARC4KeySize(89), 0u);
  EXPECT_EQ(GetARC5KeySize(10), 0u);
  EXPECT_EQ(GetRSAKeySize(30), 0u);
  EXPECT_EQ(GetECCKeySize(6), 0u);
  EXPECT_EQ(GetECXKeySize(30), 0u);
  EXPECT_EQ(GetHMACKeySize(250), 0u);
  EXPECT_EQ(GetHMACKeySize(7), 0u);
}

// form_pub is twice the modulus length and p8 follows key * 5 + 100 in these rows: 247 bytes give
// 494 and 1335.
struct RsaRow {
  DWORD alg;
  DWORD key, form_pub, p8;
};

const RsaRow kRsaRows[] = {
    {4, 64, 128, 420},      {5, 128, 256, 740},     {121, 144, 288, 820},   {122, 176, 352, 980},
    {131, 192, 384, 1060},  {130, 247, 494, 1335},  {123, 248, 496, 1340},  {6, 256, 512, 1380},
    {126, 288, 576, 1540},  {127, 320, 640, 1700},  {128, 352, 704, 1860},  {129, 384, 768, 2020},
    {11, 512, 1024, 2660},  {124, 1024, 2048, 5220},
};

TEST(KeySizes, Rsa) {
  for (const RsaRow& r : kRsaRows) {
    SCOPED_TRACE(r.alg);
    EXPECT_EQ(GetKeySize(r.alg), r.key);
    EXPECT_EQ(GetRSAKeySize(r.alg), r.key);
    EXPECT_EQ(GetKeySize(r.alg | kClientHelperKeysTop), r.key);
    EXPECT_EQ(GetRSAKeySize(r.alg | kClientHelperKeysTop), r.key);
    EXPECT_EQ(GetEstimatedFormPubKeySize(r.alg), r.form_pub);
    // The two estimates take the identifier as given, so the top bit that the key size lookups
    // clear turns their answer into 0.
    EXPECT_EQ(GetEstimatedFormPubKeySize(r.alg | kClientHelperKeysTop), 0u);
    EXPECT_EQ(GetEstimatedRsaP8PrivKeySize(r.alg), r.p8);
    EXPECT_EQ(GetEstimatedRsaP8PrivKeySize(r.alg | kClientHelperKeysTop), 0u);
    EXPECT_EQ(PriKeyAlg2HSMPubKeyBlobAlg(r.alg), 351u);
    EXPECT_EQ(PriKeyAlg2HSMPubKeyBlobAlg(r.alg | kClientHelperKeysTop), 0u);
    EXPECT_EQ(GetRSAKeyAlgByLen(static_cast<int>(r.key * 8)), static_cast<int>(r.alg));
    // Dividing by 8 drops up to 7 spare bits: for a 64-byte key both 512 and 519 give identifier
    // 4, while 511 falls to 63 bytes and gives 0.
    EXPECT_EQ(GetRSAKeyAlgByLen(static_cast<int>(r.key * 8 + 7)), static_cast<int>(r.alg));
    // One bit less than 248 bytes is 1983 bits, which truncates to a size that has its own
    // identifier, so this row would give 130 and not 0.
    if (r.key != 248) {  // 247 bytes is rsa-1976
      EXPECT_EQ(GetRSAKeyAlgByLen(static_cast<int>(r.key * 8 - 1)), 0);
    }
  }
  EXPECT_EQ(GetKeyBitSize(130), 1976);
  EXPECT_EQ(GetRSAKeyAlgByLen(519), 4);
  EXPECT_EQ(GetRSAKeyAlgByLen(520), 0);
  EXPECT_EQ(GetRSAKeyAlgByLen(1976), 130);
  EXPECT_EQ(GetRSAKeyAlgByLen(2047), 0);
  EXPECT_EQ(GetRSAKeyAlgByLen(2055), 6);
  EXPECT_EQ(GetRSAKeyAlgByLen(0), 0);
  EXPECT_EQ(GetRSAKeyAlgByLen(-2048), 0);
}

// form_pub cannot be worked out from key: 29 and 30 both have 32 bytes but 248 and 335. blob is
// 352 for identifiers below 201, 354 for 201 and 202, and 355 for 203 and 204.
struct EcRow {
  DWORD alg;
  DWORD key, form_pub, blob;
};

const EcRow kEcRows[] = {
    {18, 14, 189, 352}, {19, 14, 188, 352}, {20, 16, 205, 352}, {21, 16, 204, 352}, {22, 20, 174, 352},
    {23, 20, 237, 352}, {24, 20, 237, 352}, {25, 24, 200, 352}, {26, 24, 270, 352}, {27, 28, 224, 352},
    {28, 28, 302, 352}, {29, 32, 248, 352}, {30, 32, 335, 352}, {31, 48, 464, 352}, {32, 66, 608, 352},
    {33, 24, 270, 352}, {34, 24, 270, 352}, {35, 30, 316, 352}, {36, 30, 316, 352}, {37, 30, 316, 352},
    {38, 20, 237, 352}, {39, 20, 237, 352}, {40, 24, 270, 352}, {41, 24, 270, 352}, {42, 28, 302, 352},
    {43, 28, 302, 352}, {44, 32, 335, 352}, {45, 32, 335, 352}, {46, 40, 464, 352}, {47, 40, 464, 352},
    {48, 48, 464, 352}, {49, 48, 464, 352}, {50, 64, 608, 352}, {51, 64, 608, 352},
    {201, 32, 335, 354}, {202, 56, 608, 354}, {203, 32, 335, 355}, {204, 56, 608, 355},
};

TEST(KeySizes, EllipticCurves) {
  for (const EcRow& r : kEcRows) {
    SCOPED_TRACE(r.alg);
    EXPECT_EQ(GetKeySize(r.alg), r.key);
    EXPECT_EQ(GetKeySize(r.alg | kClientHelperKeysTop), r.key);
    // At 201 the table passes from GetECCKeySize to GetECXKeySize; each must give 0 for the
    // other's rows.
    if (r.alg < 201) {
      EXPECT_EQ(GetECCKeySize(r.alg | kClientHelperKeysTop), r.key);
      EXPECT_EQ(GetECXKeySize(r.alg), 0u);
    } else {
      EXPECT_EQ(GetECXKeySize(r.alg | kClientHelperKeysTop), r.key);
      EXPECT_EQ(GetECCKeySize(r.alg), 0u);
    }
    EXPECT_EQ(GetEstimatedFormPubKeySize(r.alg), r.form_pub);
    EXPECT_EQ(PriKeyAlg2HSMPubKeyBlobAlg(r.alg), r.blob);
    EXPECT_EQ(GetEstimatedRsaP8PrivKeySize(r.alg), 0u);
    EXPECT_EQ(GetSymKeyBlockSize(r.alg), 0u);
  }
  EXPECT_EQ(GetKeyBitSize(32), 528);
}

// There is no key column because GetKeySize must give 0 for the whole group. kem_ct is non-zero
// only for 503 to 505.
struct OtherRow {
  DWORD alg;
  DWORD form_pub, blob, kem_ct;
};

const OtherRow kOtherRows[] = {
    {150, 1024, 0, 0},    {151, 1536, 0, 0},    {152, 1024, 0, 0},    {153, 1024, 0, 0},
    {154, 1536, 0, 0},    {500, 1334, 358, 0},  {501, 1974, 358, 0},  {502, 2614, 358, 0},
    {503, 822, 359, 768}, {504, 1206, 359, 1088}, {505, 1590, 359, 1568},
    {506, 50, 360, 0},    {507, 50, 360, 0},    {508, 50, 360, 0},    {509, 50, 360, 0},
    {510, 66, 360, 0},    {511, 66, 360, 0},    {512, 66, 360, 0},    {513, 66, 360, 0},
    {514, 82, 360, 0},    {515, 82, 360, 0},    {516, 82, 360, 0},    {517, 82, 360, 0},
};

TEST(KeySizes, DsaDhAndPostQuantum) {
  for (const OtherRow& r : kOtherRows) {
    SCOPED_TRACE(r.alg);
    EXPECT_EQ(GetKeySize(r.alg), 0u);
    EXPECT_EQ(GetEstimatedFormPubKeySize(r.alg), r.form_pub);
    EXPECT_EQ(PriKeyAlg2HSMPubKeyBlobAlg(r.alg), r.blob);
    EXPECT_EQ(GetMlKemCiphertextSize(r.alg), r.kem_ct);
    EXPECT_EQ(GetMlKemCiphertextSize(r.alg | kClientHelperKeysTop), r.kem_ct);
  }
  EXPECT_EQ(GetMlKemCiphertextSize(0x800001F8u), 1088u);
}

TEST(KeySizes, UnknownIdentifiersGiveZero) {
  std::set<DWORD> known;
  for (const SymRow& r : kSymRows) known.insert(r.alg);
  for (const RsaRow& r : kRsaRows) known.insert(r.alg);
  for (const EcRow& r : kEcRows) known.insert(r.alg);
  for (const OtherRow& r : kOtherRows) known.insert(r.alg);
  // The highest identifier in the tables is 517, so the range covers the gaps between rows and a
  // wide stretch above them.
  for (DWORD v = 0; v < 3000; ++v) {
    if (known.count(v)) continue;
    ASSERT_EQ(GetKeySize(v), 0u) << v;
    ASSERT_EQ(GetSymKeyBlockSize(v), 0u) << v;
    ASSERT_EQ(GetMACBlockSize(v), 0u) << v;
    ASSERT_EQ(GetEstimatedFormPubKeySize(v), 0u) << v;
    ASSERT_EQ(PriKeyAlg2HSMPubKeyBlobAlg(v), 0u) << v;
    ASSERT_EQ(GetMlKemCiphertextSize(v), 0u) << v;
  }
}

// A 0 from one lookup does not mean that the identifier is unknown: the public form of 6 has a key
// size but no estimate, and 500 is the other way round.
TEST(KeySizes, PublicKeyIdentifierEdgeCases) {
  EXPECT_EQ(GetKeySize(0x80000006u), 256u);
  EXPECT_EQ(GetEstimatedFormPubKeySize(0x80000006u), 0u);
  EXPECT_EQ(GetKeySize(500), 0u);
  EXPECT_EQ(GetEstimatedFormPubKeySize(500), 1334u);
}

TEST(KeySizes, HashLengthsAndDigestInfoTypes) {
  struct Row {
    int hash;
    DWORD len, oid;
  };
  // Only hashes 1, 2 and 4 to 7 have a DigestInfo type. Hash 3 has none, and its length of 36 is
  // the sum of the 16 and 20 of hashes 1 and 2.
  const Row rows[] = {{1, 16, 2}, {2, 20, 3}, {3, 36, 0},  {7, 28, 7},  {4, 32, 4},  {5, 48, 5},
                      {6, 64, 6}, {8, 28, 0}, {9, 32, 0},  {10, 48, 0}, {11, 64, 0}, {255, 0, 0},
                      {0, 0, 0},  {12, 0, 0}, {-1, 0, 0}};
  for (const Row& r : rows) {
    EXPECT_EQ(GetHashLen(r.hash), r.len) << r.hash;
    EXPECT_EQ(GetHashOIDFromAlgId(r.hash), r.oid) << r.hash;
  }
}

TEST(KeySizes, BlockchainHashModes) {
  const DWORD expected[] = {0, 20, 20, 32, 32, 32, 28, 32, 0};
  for (int mode = 0; mode <= 8; ++mode) EXPECT_EQ(GetBchainHashLen(static_cast<BYTE>(mode)), expected[mode]) << mode;
  EXPECT_EQ(GetBchainHashLen(255), 0u);
}

TEST(KeySizes, MlKemSizesAndPss) {
  EXPECT_EQ(MlKemPubDerSize2Alg(822), 0x800001F7u);
  EXPECT_EQ(MlKemPubDerSize2Alg(1206), 0x800001F8u);
  EXPECT_EQ(MlKemPubDerSize2Alg(1590), 0x800001F9u);
  // 800 bytes is the bare ML-KEM-512 key; the lookup wants the 822 bytes that include the
  // SubjectPublicKeyInfo wrapping.
  EXPECT_EQ(MlKemPubDerSize2Alg(800), 0u);
  for (DWORD p = 0; p < 10; ++p) EXPECT_EQ(IsPSSPadding(p), p == 5 || p == 7) << p;
}

}  // namespace
