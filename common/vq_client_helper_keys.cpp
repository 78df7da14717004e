// SPDX-License-Identifier: Apache-2.0
// vq_client_helper_keys.cpp - the size tables.
#include "vq_client_helper_keys.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace {

// Answers questions about algorithm ids, mostly from one constant table. A table query goes
// through Find, which turns an id into its row, then takes either the key size, if the row belongs
// to the family asked for, or one column whatever the family. Sizes are in bytes, except that
// GetKeyBitSize returns bits and GetRSAKeyAlgByLen takes them. In the numeric results 0 stands
// both for an unknown id and for a value that does not apply. Plain hash ids have no rows and are
// answered by switches. The data is constant, so no call has to come before another.
enum class Family { kDes, kAes, kArc4, kArc5, kRsa, kEcc, kEcx, kHmac, kCmac, kDsaDh, kPqc };

// Rows are filled by position and nearly all fields share one type, so moving or inserting a field
// shifts values, often without a compile error, unless every row changes with it.
struct AlgSizes {
  DWORD alg;
  Family family;
  // In bytes. HMAC rows hold the length of the hash's output, 32 for ALG_HMAC_SHA2_256. CMAC,
  // DSA/DH and PQC rows hold 0, so GetKeySize gives 0 for them too.
  DWORD key_size;
  DWORD sym_block;
  // Not interchangeable with sym_block: the ARC4 and ARC5 rows have 8 there and 0 here, while the
  // two CMAC rows have 0 there and their block size here.
  DWORD cmac_block;
  // RSA rows hold twice the key size, 512 for the 256 bytes of ALG_RSA_2048. DSA and DH rows hold
  // four times the length in their name, 4 * 256 = 1024 for 2048 bits.
  DWORD form_pub;     // largest encoding of the public key
  // Each RSA row holds five times the key size plus 100: for ALG_RSA_2048 that is 5 * 256 + 100 =
  // 1380.
  DWORD rsa_p8;       // estimated PKCS#8 size of an RSA private key
  DWORD pub_blob;     // public-key blob identifier
  DWORD kem_cipher;   // ML-KEM ciphertext
};

constexpr DWORD kRsaBlob = ALG_OBJ_PUBKEY_RSA;
constexpr DWORD kEccBlob = ALG_OBJ_PUBKEY_ECC;

// Ids should be unique: for a repeated one both lookup paths in Find use the earlier row. The
// three ML-KEM public-key sizes appear again in MlKemPubDerSize2Alg, so the two places must change
// together.
constexpr AlgSizes kSizes[] = {
    // alg                         family          key blk cmac pub  p8    blob                    kem
    {ALG_DES,                      Family::kDes,   8,  8,  8,   0,   0,    0,                      0},
    {ALG_3DES_112,                 Family::kDes,   16, 8,  8,   0,   0,    0,                      0},
    {ALG_3DES_168,                 Family::kDes,   24, 8,  8,   0,   0,    0,                      0},
    {ALG_DESX,                     Family::kDes,   24, 8,  8,   0,   0,    0,                      0},
    {ALG_AES_128,                  Family::kAes,   16, 16, 16,  0,   0,    0,                      0},
    {ALG_AES_192,                  Family::kAes,   24, 16, 16,  0,   0,    0,                      0},
    {ALG_AES_256,                  Family::kAes,   32, 16, 16,  0,   0,    0,                      0},
    {ALG_ARC4,                     Family::kArc4,  16, 8,  0,   0,   0,    0,                      0},
    {ALG_ARC5,                     Family::kArc5,  16, 8,  0,   0,   0,    0,                      0},
    {ALG_HMAC_MD5,                 Family::kHmac,  16, 0,  0,   0,   0,    0,                      0},
    {ALG_HMAC_SHA1,                Family::kHmac,  20, 0,  0,   0,   0,    0,                      0},
    {ALG_HMAC_SHA2_256,            Family::kHmac,  32, 0,  0,   0,   0,    0,                      0},
    {ALG_HMAC_SHA2_384,            Family::kHmac,  48, 0,  0,   0,   0,    0,                      0},
    {ALG_HMAC_SHA2_512,            Family::kHmac,  64, 0,  0,   0,   0,    0,                      0},
    {ALG_HMAC_SHA2_224,            Family::kHmac,  28, 0,  0,   0,   0,    0,                      0},
    {ALG_HMAC_SHA3_224,            Family::kHmac,  28, 0,  0,   0,   0,    0,                      0},
    {ALG_HMAC_SHA3_256,            Family::kHmac,  32, 0,  0,   0,   0,    0,                      0},
    {ALG_HMAC_SHA3_384,            Family::kHmac,  48, 0,  0,   0,   0,    0,                      0},
    {ALG_HMAC_SHA3_512,            Family::kHmac,  64, 0,  0,   0,   0,    0,                      0},
    {ALG_CMAC_AES,                 Family::kCmac,  0,  0,  16,  0,   0,    0,                      0},
    {ALG_CMAC_DES,                 Family::kCmac,  0,  0,  8,   0,   0,    0,                      0},
    {ALG_RSA_512,                  Family::kRsa,   64,   0, 0, 128,  420,  kRsaBlob,               0},
    {ALG_RSA_1024,                 Family::kRsa,   128,  0, 0, 256,  740,  kRsaBlob,               0},
    {ALG_RSA_1152,                 Family::kRsa,   144,  0, 0, 288,  820,  kRsaBlob,               0},
    {ALG_RSA_1408,                 Family::kRsa,   176,  0, 0, 352,  980,  kRsaBlob,               0},
    {ALG_RSA_1536,                 Family::kRsa,   192,  0, 0, 384,  1060, kRsaBlob,               0},
    {ALG_RSA_1976,                 Family::kRsa,   247,  0, 0, 494,  1335, kRsaBlob,               0},
    {ALG_RSA_1984,                 Family::kRsa,   248,  0, 0, 496,  1340, kRsaBlob,               0},
    {ALG_RSA_2048,                 Family::kRsa,   256,  0, 0, 512,  1380, kRsaBlob,               0},
    {ALG_RSA_2304,                 Family::kRsa,   288,  0, 0, 576,  1540, kRsaBlob,               0},
    {ALG_RSA_2560,                 Family::kRsa,   320,  0, 0, 640,  1700, kRsaBlob,               0},
    {ALG_RSA_2816,                 Family::kRsa,   352,  0, 0, 704,  1860, kRsaBlob,               0},
    {ALG_RSA_3072,                 Family::kRsa,   384,  0, 0, 768,  2020, kRsaBlob,               0},
    {ALG_RSA_4096,                 Family::kRsa,   512,  0, 0, 1024, 2660, kRsaBlob,               0},
    {ALG_RSA_8192,                 Family::kRsa,   1024, 0, 0, 2048, 5220, kRsaBlob,               0},
    {ALG_ECC_SECP112R1,            Family::kEcc,   14, 0, 0, 189, 0, kEccBlob, 0},
    {ALG_ECC_SECP112R2,            Family::kEcc,   14, 0, 0, 188, 0, kEccBlob, 0},
    {ALG_ECC_SECP128R1,            Family::kEcc,   16, 0, 0, 205, 0, kEccBlob, 0},
    {ALG_ECC_SECP128R2,            Family::kEcc,   16, 0, 0, 204, 0, kEccBlob, 0},
    {ALG_ECC_SECP160K1,            Family::kEcc,   20, 0, 0, 174, 0, kEccBlob, 0},
    {ALG_ECC_SECP160R1,            Family::kEcc,   20, 0, 0, 237, 0, kEccBlob, 0},
    {ALG_ECC_SECP160R2,            Family::kEcc,   20, 0, 0, 237, 0, kEccBlob, 0},
    {ALG_ECC_SECP192K1,            Family::kEcc,   24, 0, 0, 200, 0, kEccBlob, 0},
    {ALG_ECC_SECP192R1,            Family::kEcc,   24, 0, 0, 270, 0, kEccBlob, 0},
    {ALG_ECC_SECP224K1,            Family::kEcc,   28, 0, 0, 224, 0, kEccBlob, 0},
    {ALG_ECC_SECP224R1,            Family::kEcc,   28, 0, 0, 302, 0, kEccBlob, 0},
    {ALG_ECC_SECP256K1,            Family::kEcc,   32, 0, 0, 248, 0, kEccBlob, 0},
    {ALG_ECC_SECP256R1,            Family::kEcc,   32, 0, 0, 335, 0, kEccBlob, 0},
    {ALG_ECC_SECP384R1,            Family::kEcc,   48, 0, 0, 464, 0, kEccBlob, 0},
    {ALG_ECC_SECP521R1,            Family::kEcc,   66, 0, 0, 608, 0, kEccBlob, 0},
    {ALG_ECC_X9_62_PRIME192V2,     Family::kEcc,   24, 0, 0, 270, 0, kEccBlob, 0},
    {ALG_ECC_X9_62_PRIME192V3,     Family::kEcc,   24, 0, 0, 270, 0, kEccBlob, 0},
    {ALG_ECC_X9_62_PRIME239V1,     Family::kEcc,   30, 0, 0, 316, 0, kEccBlob, 0},
    {ALG_ECC_X9_62_PRIME239V2,     Family::kEcc,   30, 0, 0, 316, 0, kEccBlob, 0},
    {ALG_ECC_X9_62_PRIME239V3,     Family::kEcc,   30, 0, 0, 316, 0, kEccBlob, 0},
    {ALG_ECC_BRAINPOOL_P160R1,     Family::kEcc,   20, 0, 0, 237, 0, kEccBlob, 0},
    {ALG_ECC_BRAINPOOL_P160T1,     Family::kEcc,   20, 0, 0, 237, 0, kEccBlob, 0},
    {ALG_ECC_BRAINPOOL_P192R1,     Family::kEcc,   24, 0, 0, 270, 0, kEccBlob, 0},
    {ALG_ECC_BRAINPOOL_P192T1,     Family::kEcc,   24, 0, 0, 270, 0, kEccBlob, 0},
    {ALG_ECC_BRAINPOOL_P224R1,     Family::kEcc,   28, 0, 0, 302, 0, kEccBlob, 0},
    {ALG_ECC_BRAINPOOL_P224T1,     Family::kEcc,   28, 0, 0, 302, 0, kEccBlob, 0},
    {ALG_ECC_BRAINPOOL_P256R1,     Family::kEcc,   32, 0, 0, 335, 0, kEccBlob, 0},
    {ALG_ECC_BRAINPOOL_P256T1,     Family::kEcc,   32, 0, 0, 335, 0, kEccBlob, 0},
    {ALG_ECC_BRAINPOOL_P320R1,     Family::kEcc,   40, 0, 0, 464, 0, kEccBlob, 0},
    {ALG_ECC_BRAINPOOL_P320T1,     Family::kEcc,   40, 0, 0, 464, 0, kEccBlob, 0},
    {ALG_ECC_BRAINPOOL_P384R1,     Family::kEcc,   48, 0, 0, 464, 0, kEccBlob, 0},
    {ALG_ECC_BRAINPOOL_P384T1,     Family::kEcc,   48, 0, 0, 464, 0, kEccBlob, 0},
    {ALG_ECC_BRAINPOOL_P512R1,     Family::kEcc,   64, 0, 0, 608, 0, kEccBlob, 0},
    {ALG_ECC_BRAINPOOL_P512T1,     Family::kEcc,   64, 0, 0, 608, 0, kEccBlob, 0},
    {ALG_ECX_ED25519,              Family::kEcx,   32, 0, 0, 335, 0, ALG_OBJ_PUBKEY_ECC_ED, 0},
    {ALG_ECX_ED448,                Family::kEcx,   56, 0, 0, 608, 0, ALG_OBJ_PUBKEY_ECC_ED, 0},
    {ALG_ECX_X25519,               Family::kEcx,   32, 0, 0, 335, 0, ALG_OBJ_PUBKEY_ECC_X,  0},
    {ALG_ECX_X448,                 Family::kEcx,   56, 0, 0, 608, 0, ALG_OBJ_PUBKEY_ECC_X,  0},
    {ALG_DSA_2048,                 Family::kDsaDh, 0, 0, 0, 1024, 0, 0, 0},
    {ALG_DSA_3072,                 Family::kDsaDh, 0, 0, 0, 1536, 0, 0, 0},
    {ALG_DH_RFC5114_2048,          Family::kDsaDh, 0, 0, 0, 1024, 0, 0, 0},
    {ALG_DH_RFC7919_2048,          Family::kDsaDh, 0, 0, 0, 1024, 0, 0, 0},
    {ALG_DH_RFC7919_3072,          Family::kDsaDh, 0, 0, 0, 1536, 0, 0, 0},
    {ALG_ML_DSA_44,                Family::kPqc,   0, 0, 0, 1334, 0, ALG_OBJ_PUBKEY_ML_DSA, 0},
    {ALG_ML_DSA_65,                Family::kPqc,   0, 0, 0, 1974, 0, ALG_OBJ_PUBKEY_ML_DSA, 0},
    {ALG_ML_DSA_87,                Family::kPqc,   0, 0, 0, 2614, 0, ALG_OBJ_PUBKEY_ML_DSA, 0},
    {ALG_ML_KEM_512,               Family::kPqc,   0, 0, 0, 822,  0, ALG_OBJ_PUBKEY_ML_KEM, 768},
    {ALG_ML_KEM_768,               Family::kPqc,   0, 0, 0, 1206, 0, ALG_OBJ_PUBKEY_ML_KEM, 1088},
    {ALG_ML_KEM_1024,              Family::kPqc,   0, 0, 0, 1590, 0, ALG_OBJ_PUBKEY_ML_KEM, 1568},
    {ALG_SLH_DSA_SHA2_128S,        Family::kPqc,   0, 0, 0, 50, 0, ALG_OBJ_PUBKEY_SLH_DSA, 0},
    {ALG_SLH_DSA_SHAKE_128S,       Family::kPqc,   0, 0, 0, 50, 0, ALG_OBJ_PUBKEY_SLH_DSA, 0},
    {ALG_SLH_DSA_SHA2_128F,        Family::kPqc,   0, 0, 0, 50, 0, ALG_OBJ_PUBKEY_SLH_DSA, 0},
    {ALG_SLH_DSA_SHAKE_128F,       Family::kPqc,   0, 0, 0, 50, 0, ALG_OBJ_PUBKEY_SLH_DSA, 0},
    {ALG_SLH_DSA_SHA2_192S,        Family::kPqc,   0, 0, 0, 66, 0, ALG_OBJ_PUBKEY_SLH_DSA, 0},
    {ALG_SLH_DSA_SHAKE_192S,       Family::kPqc,   0, 0, 0, 66, 0, ALG_OBJ_PUBKEY_SLH_DSA, 0},
    {ALG_SLH_DSA_SHA2_192F,        Family::kPqc,   0, 0, 0, 66, 0, ALG_OBJ_PUBKEY_SLH_DSA, 0},
    {ALG_SLH_DSA_SHAKE_192F,       Family::kPqc,   0, 0, 0, 66, 0, ALG_OBJ_PUBKEY_SLH_DSA, 0},
    {ALG_SLH_DSA_SHA2_256S,        Family::kPqc,   0, 0, 0, 82, 0, ALG_OBJ_PUBKEY_SLH_DSA, 0},
    {ALG_SLH_DSA_SHAKE_256S,       Family::kPqc,   0, 0, 0, 82, 0, ALG_OBJ_PUBKEY_SLH_DSA, 0},
    {ALG_SLH_DSA_SHA2_256F,        Family::kPqc,   0, 0, 0, 82, 0, ALG_OBJ_PUBKEY_SLH_DSA, 0},
    {ALG_SLH_DSA_SHAKE_256F,       Family::kPqc,   0, 0, 0, 82, 0, ALG_OBJ_PUBKEY_SLH_DSA, 0},
};

// Drops the public-key bit and leaves other ids unchanged, so a query that uses it accepts an id
// with or without the flag.
constexpr DWORD ClearPub(DWORD alg) { return alg & ~ALG_PUB_KEY_FLAG; }

// Row numbers (plus one) of the ids below kIndexed, so the size queries on
// every signature and key use read one entry instead of walking the table.
constexpr DWORD kIndexed = 1024;
// An index entry is a row number plus one in a uint8_t. The 256th row would need 256, which wraps
// to 0 and reads as "no row"; the build stops before the table gets that long.
static_assert(std::size(kSizes) < 255);
// Built by the compiler, so there is no start-up step and no order of initialisation to respect.
// Row 0 is stored as 1 and row 1 as 2, which leaves 0 free to mean that an id has no row.
constexpr auto kIndex = [] {
  std::array<uint8_t, kIndexed> index{};
  // Ids of kIndexed and above are left out, as they would fall outside the array. The test for 0
  // keeps the first row of a repeated id, matching the walk in Find.
  for (size_t i = 0; i < std::size(kSizes); ++i)
    if (kSizes[i].alg < kIndexed && index[kSizes[i].alg] == 0) index[kSizes[i].alg] = static_cast<uint8_t>(i + 1);
  return index;
}();

const AlgSizes* Find(DWORD alg) {
  // An empty entry is final here: every row with an id below kIndexed is in the index, so walking
  // the table as well could find nothing more.
  if (alg < kIndexed) return kIndex[alg] != 0 ? &kSizes[kIndex[alg] - 1] : nullptr;
  // Larger ids need an exact match. Flag bits are not removed here, so a caller that accepts
  // flagged ids has to clear them first.
  for (const AlgSizes& row : kSizes) {
    if (row.alg == alg) return &row;
  }
  return nullptr;
}

// The key size of alg when its row belongs to the family, else 0.
DWORD FamilyKeySize(DWORD alg, Family family) {
  const AlgSizes* row = Find(alg);
  // A row of another family gives 0 just like a missing row, so a non-zero result also tells that
  // alg belongs to the family. GetMACBlockSize relies on this.
  return row != nullptr && row->family == family ? row->key_size : 0;
}

// The column is a template argument, so each query names its field at compile time. Unlike
// FamilyKeySize it does not look at the family; a column that does not apply holds 0 in the row
// itself.
template <DWORD AlgSizes::*Field>
DWORD Column(DWORD alg) {
  const AlgSizes* row = Find(alg);
  return row != nullptr ? row->*Field : 0;
}

}  // namespace

DWORD GetDESKeySize(DWORD alg) { return FamilyKeySize(alg, Family::kDes); }
DWORD GetAESKeySize(DWORD alg) { return FamilyKeySize(alg, Family::kAes); }
DWORD GetARC4KeySize(DWORD alg) { return FamilyKeySize(alg, Family::kArc4); }
DWORD GetARC5KeySize(int alg) { return FamilyKeySize(static_cast<DWORD>(alg), Family::kArc5); }
// The RSA, ECX and ECC queries clear the public-key flag, because both halves of a key pair share
// one size. The symmetric and HMAC queries look the id up as given.
DWORD GetRSAKeySize(DWORD alg) { return FamilyKeySize(ClearPub(alg), Family::kRsa); }
DWORD GetECXKeySize(DWORD alg) { return FamilyKeySize(ClearPub(alg), Family::kEcx); }
DWORD GetECCKeySize(DWORD alg) { return FamilyKeySize(ClearPub(alg), Family::kEcc); }
DWORD GetHMACKeySize(DWORD alg) { return FamilyKeySize(alg, Family::kHmac); }

DWORD GetKeySize(DWORD alg) {
  // The families do not overlap: at most one answers.
  return GetDESKeySize(alg) | GetAESKeySize(alg) | GetARC4KeySize(alg) | GetARC5KeySize(static_cast<int>(alg)) |
         GetRSAKeySize(alg) | GetECCKeySize(alg) | GetHMACKeySize(alg) | GetECXKeySize(alg);
}

// Whole bytes times 8, so it can exceed the nominal length: ALG_ECC_SECP521R1 is stored as 66
// bytes and gives 528, not 521. An unknown id gives 0.
int GetKeyBitSize(DWORD alg) { return static_cast<int>(GetKeySize(alg) * 8); }

DWORD GetSymKeyBlockSize(DWORD alg) { return Column<&AlgSizes::sym_block>(alg); }
DWORD GetCMACBlockSize(DWORD alg) { return Column<&AlgSizes::cmac_block>(alg); }
// HMAC is asked first because its rows have 0 in cmac_block. ALG_HMAC_SHA2_256 gives 32;
// ALG_CMAC_AES and ALG_AES_128 both fall through to the CMAC column and give 16.
DWORD GetMACBlockSize(DWORD alg) {
  DWORD hmac = GetHMACKeySize(alg);
  return hmac != 0 ? hmac : GetCMACBlockSize(alg);
}
// The id is looked up as given, without clearing the public-key flag, so it must be in the form
// the table lists.
DWORD GetEstimatedFormPubKeySize(DWORD alg) { return Column<&AlgSizes::form_pub>(alg); }
DWORD GetEstimatedRsaP8PrivKeySize(DWORD alg) { return Column<&AlgSizes::rsa_p8>(alg); }
DWORD GetMlKemCiphertextSize(DWORD pub_alg) { return Column<&AlgSizes::kem_cipher>(ClearPub(pub_alg)); }
// Gives 0 for symmetric, MAC, DSA and DH rows, which name no blob, as well as for an unknown id.
DWORD PriKeyAlg2HSMPubKeyBlobAlg(DWORD pri_alg) { return Column<&AlgSizes::pub_blob>(pri_alg); }

DWORD GetHashLen(int hash_alg) {
  switch (hash_alg) {
    case ALG_MD5: return 16;
    case ALG_SHA1: return 20;
    // SSL 3.0 joins an MD5 and a SHA-1 digest: 16 + 20 = 36.
    case ALG_SSL3_SHAMD5: return 36;
    case ALG_SHA2_224: return 28;
    case ALG_SHA2_256: return 32;
    case ALG_SHA2_384: return 48;
    case ALG_SHA2_512: return 64;
    case ALG_SHA3_224: return 28;
    case ALG_SHA3_256: return 32;
    case ALG_SHA3_384: return 48;
    case ALG_SHA3_512: return 64;
    default: return 0;
  }
}

// The modes are not grouped in order: 6 gives 28 while its neighbours 5 and 7 give 32. Modes
// outside 1 to 7 give 0.
DWORD GetBchainHashLen(BYTE hash_mode) {
  switch (hash_mode) {
    case 1:
    case 2: return 20;
    case 3:
    case 4:
    case 5:
    case 7: return 32;
    case 6: return 28;
    default: return 0;
  }
}

// The results are identifiers, not lengths. SHA-3 ids and ALG_SSL3_SHAMD5 give 0 here although
// GetHashLen knows them, so a length from there does not imply an identifier from here.
DWORD GetHashOIDFromAlgId(int hash_alg) {
  switch (hash_alg) {
    case ALG_MD5: return 2;
    case ALG_SHA1: return 3;
    case ALG_SHA2_256: return 4;
    case ALG_SHA2_384: return 5;
    case ALG_SHA2_512: return 6;
    case ALG_SHA2_224: return 7;
    default: return 0;
  }
}

int GetRSAKeyAlgByLen(int key_size_bits) {
  // Tested before the cast below, which would turn a negative length into a huge unsigned one.
  if (key_size_bits <= 0) return 0;
  // Division rounds down, so 2048 and 2050 both become 256 and find ALG_RSA_2048. Lengths of 1 to
  // 7 bits become 0, which no RSA row has.
  const DWORD bytes = static_cast<DWORD>(key_size_bits / 8);
  for (const AlgSizes& row : kSizes) {
    // The family test is needed because sizes repeat across families: 512 bits is 64 bytes, and
    // the ALG_HMAC_SHA2_512 row, which also holds 64, comes before ALG_RSA_512.
    if (row.family == Family::kRsa && row.key_size == bytes) return static_cast<int>(row.alg);
  }
  return 0;
}

// Recognises the parameter set by the exact length of the DER public key, which differs for each
// of the three; a length one byte off gives 0. The result is a public-key id, which
// GetMlKemCiphertextSize accepts because it clears the flag.
DWORD MlKemPubDerSize2Alg(DWORD pub_der_size) {
  switch (pub_der_size) {
    case 822: return ALG_ML_KEM_512_PUB;
    case 1206: return ALG_ML_KEM_768_PUB;
    case 1590: return ALG_ML_KEM_1024_PUB;
    default: return 0;
  }
}

// The two values are not a range: 6 gives false.
bool IsPSSPadding(DWORD padding) { return padding == 5 || padding == 7; }
