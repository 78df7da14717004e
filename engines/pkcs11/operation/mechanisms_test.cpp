// SPDX-License-Identifier: Apache-2.0
#include "operation/mechanisms.h"

#include <gtest/gtest.h>

#include <vector>

#include "operation/cipher_ops.h"
#include "operation/digest.h"
#include "operation/mech_class.h"
#include "operation/sign_verify.h"

namespace vp11 {
namespace {

// Checks the mechanism table through the list and information queries, and then the
// classification, cipher, signature-size and hash functions. Expected counts, positions and flags
// are written as literals, so a changed row or flag group shows up as a failure instead of moving
// along with the code. Each test sets up its own data and none depends on another having run. Slot
// 1 is the valid one; slots 0 and 2 serve as bad ones.
TEST(Mechanisms, ListSizeQueryShortBufferAndOrder) {
  CK_ULONG count = 0;
  EXPECT_EQ(vp11::C_GetMechanismList(1, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 57u);
  // Three entries more than the list needs, all preset to a marker, so the checks can tell written
  // entries from untouched ones.
  std::vector<CK_MECHANISM_TYPE> list(60, 0xABCD);
  // One entry short of the 57 needed, the closest failing capacity.
  count = 56;
  EXPECT_EQ(vp11::C_GetMechanismList(1, list.data(), &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 57u);
  EXPECT_EQ(list[0], 0xABCDu);
  count = 60;
  EXPECT_EQ(vp11::C_GetMechanismList(1, list.data(), &count), CKR_OK);
  EXPECT_EQ(count, 57u);
  EXPECT_EQ(list[0], CKM_SHA_1_HMAC);
  // Position 41, counted from zero, is the first SHA-3 row of the PSS group; a row inserted or
  // moved ahead of it breaks this check.
  EXPECT_EQ(list[41], CKM_SHA3_224_RSA_PKCS_PSS);
  EXPECT_EQ(list[56], CKM_ECDH1_COFACTOR_DERIVE);
  // The marker directly behind the last entry shows that nothing is written past the 57th,
  // although the buffer has room.
  EXPECT_EQ(list[57], 0xABCDu);
  EXPECT_EQ(vp11::C_GetMechanismList(2, list.data(), &count), CKR_SLOT_ID_INVALID);
}

// Joins the two queries: whatever the list offers must also have information, while an unlisted
// row is found by FindMechanism only.
TEST(Mechanisms, EveryListedMechanismHasInformation) {
  const std::vector<CK_MECHANISM_TYPE> listed = ListedMechanisms();
  ASSERT_EQ(listed.size(), 57u);
  for (CK_MECHANISM_TYPE m : listed) EXPECT_NE(FindMechanismInfo(m), nullptr) << std::hex << m;
  // Known to the starts, not offered.
  EXPECT_NE(FindMechanism(CKM_SHA224_RSA_PKCS), nullptr);
  EXPECT_EQ(FindMechanismInfo(CKM_SHA224_RSA_PKCS), nullptr);
}

// The flags are spelled out as numbers to check how the groups combine. For CKM_RSA_PKCS, 0x62B01
// is hardware 0x1, encrypt 0x100, decrypt 0x200, sign 0x800, verify 0x2000, wrap 0x20000 and
// unwrap 0x40000.
TEST(Mechanisms, InformationRows) {
  struct Case {
    CK_MECHANISM_TYPE type;
    CK_ULONG min, max;
    CK_FLAGS flags;
  } cases[] = {
      {CKM_RSA_PKCS_OAEP, 512, 8192, 0x60201},  {CKM_RSA_PKCS, 512, 8192, 0x62B01},
      {CKM_SHA224_HMAC, 28, 28, 0xA801},        {CKM_EC_KEY_PAIR_GEN, 112, 521, 0x1B10001},
      {CKM_ECDSA_SHA256, 112, 521, 0x1B02801},  {CKM_ECDH1_DERIVE, 112, 521, 0x1B80001},
      {CKM_DES3_CBC_PAD, 16, 24, 0x60301},      {CKM_GENERIC_SECRET_KEY_GEN, 16, 64, 0x8001},
      {CKM_SHA384, 48, 48, 0x401},              {CKM_DES_CBC_ENCRYPT_DATA, 8, 8, 0x80001},
  };
  for (const Case& c : cases) {
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(vp11::C_GetMechanismInfo(1, c.type, &info), CKR_OK) << std::hex << c.type;
    EXPECT_EQ(info.ulMinKeySize, c.min);
    EXPECT_EQ(info.ulMaxKeySize, c.max);
    EXPECT_EQ(info.flags, c.flags) << std::hex << c.type;
  }
  // Distinct preset values reveal any write on the error paths. CKM_SHA224 has an unlisted row and
  // CKM_SHA512_RSA_PKCS_PSS has none, yet both must give the same error.
  CK_MECHANISM_INFO untouched{1, 2, 3};
  EXPECT_EQ(vp11::C_GetMechanismInfo(1, CKM_SHA224, &untouched), CKR_MECHANISM_INVALID);
  EXPECT_EQ(vp11::C_GetMechanismInfo(1, CKM_SHA512_RSA_PKCS_PSS, &untouched), CKR_MECHANISM_INVALID);
  EXPECT_EQ(untouched.flags, 3u);
  EXPECT_EQ(vp11::C_GetMechanismInfo(0, CKM_RSA_PKCS, &untouched), CKR_SLOT_ID_INVALID);
}

TEST(MechClass, Predicates) {
  // The SHA-512 PSS type has no row, so it belongs to no family despite its RSA name.
  EXPECT_FALSE(IsRSAMechanism(CKM_SHA512_RSA_PKCS_PSS));
  EXPECT_FALSE(IsSupportedSignVerifyPssMechanism(CKM_SHA512_RSA_PKCS_PSS));
  EXPECT_TRUE(IsRSAMechanism(CKM_SHA3_224_RSA_PKCS_PSS));
  EXPECT_TRUE(IsECDSAMechanism(CKM_ECDSA_SHA224));
  EXPECT_FALSE(IsECDSAMechanism(CKM_ECDH1_DERIVE));
  EXPECT_TRUE(IsHMACMechanism(CKM_SHA3_512_HMAC));
  EXPECT_FALSE(IsMultipartSignVerify(CKM_ECDSA));
  EXPECT_FALSE(IsMultipartSignVerify(CKM_RSA_PKCS_PSS));
  EXPECT_TRUE(IsMultipartSignVerify(CKM_SHA256_RSA_PKCS_PSS));
  // A type beyond the index has no single-part trait, and the expected answer for it is
  // multi-part.
  EXPECT_TRUE(IsMultipartSignVerify(0x99999));
  EXPECT_TRUE(IsSignVerifyGenericMechanism(CKM_SHA256));
  // This type has no row in the mechanism table, while CKM_RC4_KEY_GEN on the next line has one
  // and is refused; having a row does not decide this predicate.
  EXPECT_TRUE(IsSupportedSymMechanism(CKM_SHA3_256_KEY_GEN));
  EXPECT_FALSE(IsSupportedSymMechanism(CKM_RC4_KEY_GEN));
  EXPECT_TRUE(IsValidOaepHashAndMgf(kHashSha256, kHashSha256));
  // Equal hashes are not enough: the SHA-384 pair is refused although the SHA-256 pair passes.
  EXPECT_FALSE(IsValidOaepHashAndMgf(kHashSha384, kHashSha384));
  EXPECT_FALSE(IsValidOaepHashAndMgf(kHashSha1, kHashSha256));
}

TEST(Mechanisms, CipherSettingsComeFromTheRows) {
  struct Case {
    CK_MECHANISM_TYPE type;
    DWORD mode, padding, flags;
    bool cbc;
  } cases[] = {
      {CKM_AES_CBC_PAD, kModeCbc, kPadBlock, 0, true}, {CKM_DES3_ECB, kModeEcb, 0, 0, false},
      {CKM_DES_CBC, kModeCbc, 0, 0, true},             {CKM_RSA_PKCS, 0, kPadPkcs1, 0, false},
      {CKM_RSA_X_509, 0, 0, RAW_RSA, false},           {CKM_RSA_PKCS_OAEP, 0, kPadOaepSha1, 0, false},
  };
  for (const Case& c : cases) {
    // No parameter is given, yet the CBC cases are expected to succeed without an IV, and OAEP to
    // fall back to kPadOaepSha1 although its row holds padding 0.
    CK_MECHANISM m{c.type, nullptr, 0};
    CipherParams p;
    ASSERT_EQ(GetEncDecMechanism2LibParams(&m, &p), CKR_OK) << std::hex << c.type;
    EXPECT_EQ(p.mode, c.mode);
    EXPECT_EQ(p.padding, c.padding);
    EXPECT_EQ(p.flags, c.flags);
    EXPECT_EQ(p.symmetric_cbc, c.cbc);
  }
  // The digest has a row but no cipher settings, so being known is not enough here.
  CK_MECHANISM digest{CKM_SHA256, nullptr, 0};
  CipherParams p;
  EXPECT_EQ(GetEncDecMechanism2LibParams(&digest, &p), CKR_MECHANISM_INVALID);
}

// For 32 bytes each INTEGER takes 2 + 33 = 35, two take 70, and the SEQUENCE header adds 2, giving
// 72. For 66 bytes the content is 2 × 69 = 138, above 127, so the header grows to 3 and the total
// is 141.
TEST(Ecdsa, LargestDerSignatureOfACurve) {
  // SEQUENCE of two INTEGERs, each with a possible leading zero byte.
  EXPECT_EQ(EcdsaDerMaxLen(32), 72u);   // P-256
  EXPECT_EQ(EcdsaDerMaxLen(48), 104u);  // P-384
  EXPECT_EQ(EcdsaDerMaxLen(66), 141u);  // P-521: the length takes two bytes
  EXPECT_EQ(EcdsaDerMaxLen(0), 0u);
}

TEST(MechClass, HashMappings) {
  CK_MECHANISM m{CKM_ECDSA, nullptr, 0};
  // Bare CKM_ECDSA names no hash; the SHA-512 identifier comes from its row.
  EXPECT_EQ(Mech2SignVerifyHashAlgId(&m), kHashSha512);
  m.mechanism = CKM_SHA224_HMAC;
  EXPECT_EQ(Mech2SignVerifyHashAlgId(&m), kAlgHmacSha224);
  m.mechanism = CKM_SHA512_RSA_PKCS_PSS;
  EXPECT_EQ(Mech2SignVerifyHashAlgId(&m), 0);
  // For bare CKM_RSA_PKCS_PSS the hash comes from the parameters, as its row holds 0. A record one
  // byte short, or MD5 as its hash, gives 0.
  CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
  m = {CKM_RSA_PKCS_PSS, &pss, sizeof(pss)};
  EXPECT_EQ(Mech2SignVerifyHashAlgId(&m), kHashSha256);
  m.ulParameterLen = sizeof(pss) - 1;
  EXPECT_EQ(Mech2SignVerifyHashAlgId(&m), 0);
  pss.hashAlg = CKM_MD5;
  m.ulParameterLen = sizeof(pss);
  EXPECT_EQ(Mech2SignVerifyHashAlgId(&m), 0);
  EXPECT_EQ(PssMechanismType2HsmHashAlg(CKM_SHA3_384_RSA_PKCS_PSS), kHashSha3_384);
  EXPECT_EQ(PssMechanismType2HsmHashAlg(CKM_RSA_PKCS_PSS), 0);
  EXPECT_EQ(RsaPkcsMgfType2HsmHashAlg(CKG_MGF1_SHA3_512), kHashSha3_512);
  EXPECT_EQ(RsaPkcsMgfType2HsmHashAlg(10), 0);
  EXPECT_EQ(HashMechanismType2HsmHashAlg(CKM_SHA3_224), kHashSha3_224);
  m = {CKM_SHA224_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(Mech2SignVerifyHashAlgId(&m), kHashSha224);
  // Known as an HMAC, but its row carries no algorithm, so the result is 0 as for an unknown type.
  m.mechanism = CKM_SHA3_256_HMAC;
  EXPECT_EQ(Mech2SignVerifyHashAlgId(&m), 0);
  EXPECT_EQ(HashMech2HsmAlg(CKM_SHA384), 5);
  // This mapping signals a missing digest with -1, not the 0 used by the others; the CKM_SHA224
  // row has signing settings only.
  EXPECT_EQ(HashMech2HsmAlg(CKM_SHA224), -1);
}

}  // namespace
}  // namespace vp11
