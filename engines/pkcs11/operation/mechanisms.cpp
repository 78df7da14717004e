// SPDX-License-Identifier: Apache-2.0
#include "operation/mechanisms.h"

#include <array>
#include <cstdint>

#include "log/p11_log.h"
#include "module_state.h"
#include "operation/mech_class.h"

namespace vp11 {

// Keeps one constant table of the mechanisms the module knows and answers look-ups and the two
// PKCS#11 mechanism queries from it. Each row starts as listed or unlisted and is then extended by
// chained calls that return enlarged copies, so the whole table is built at compile time. From the
// rows a byte index by mechanism type is derived, also at compile time; FindMechanism reads
// through it and FindMechanismInfo narrows the result to listed rows. C_GetMechanismList walks the
// table itself, so row order is the order callers see. The length functions at the top are stored
// in the generation rows as pointers and give 0 for a length they do not support.
int RsaAlgByBits(CK_ULONG bits) {
  switch (bits) {
    case 512: return 4;
    case 1024: return 5;
    case 1152: return 121;
    case 1408: return 122;
    case 1536: return 131;
    case 1976: return 130;
    case 1984: return 123;
    case 2048: return 6;
    case 2304: return 126;
    case 2560: return 127;
    case 2816: return 128;
    case 3072: return 129;
    case 4096: return 11;
    case 8192: return 124;
    default: return 0;
  }
}

// The length picks the HMAC whose digest has that many bytes: 20 gives 93 (kAlgHmacSha1) and 32
// gives 94 (kAlgHmacSha256). The numbers must stay equal to the kAlgHmac constants of
// mech_class.h. The generic-secret row reports a range of 16 to 64, but a length inside it such as
// 24 still gives 0, so a range check cannot replace this call.
int HmacAlgByBytes(CK_ULONG bytes) {
  switch (bytes) {
    case 16: return 92;
    case 20: return 93;
    case 28: return 97;
    case 32: return 94;
    case 48: return 95;
    case 64: return 96;
    default: return 0;
  }
}

// Takes bytes, unlike RsaAlgByBits, which takes bits: a 256-bit key is passed as 32 and gives 9,
// while passing 256 gives 0.
int AesAlgByBytes(CK_ULONG bytes) {
  switch (bytes) {
    case 16: return 7;
    case 24: return 8;
    case 32: return 9;
    default: return 0;
  }
}

// Two-key triple DES (16 bytes) and three-key (24 bytes) are separate library algorithms. Eight
// bytes gives 0 here, because single DES has its own generation row.
int Des3AlgByBytes(CK_ULONG bytes) { return bytes == 16 ? 2 : (bytes == 24 ? 3 : 0); }

namespace {

// Added to the flags of the elliptic-curve rows, for key-pair generation, ECDSA and ECDH alike.
// With CKF_HW and CKF_DERIVE, for example, it makes the 0x1B80001 reported for CKM_ECDH1_DERIVE.
constexpr CK_FLAGS kEcFlags = CKF_EC_F_P | CKF_EC_F_2M | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;
constexpr CK_FLAGS kRsaAll = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY | CKF_WRAP | CKF_UNWRAP;
constexpr CK_FLAGS kSignVerify = CKF_HW | CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS kGenerate = CKF_HW | CKF_GENERATE;
constexpr CK_FLAGS kCipher = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT;
// Used by the triple-DES and AES rows. The single-DES rows use kCipher, so C_GetMechanismInfo
// reports no wrap or unwrap flag for them. These flags are what callers are told; the wrap
// settings of a row are separate fields.
constexpr CK_FLAGS kCipherWrap = kCipher | CKF_WRAP | CKF_UNWRAP;
constexpr CK_FLAGS kDigest = CKF_HW | CKF_DIGEST;
// Includes CKF_GENERATE besides signing and verification, which gives 0xA801 for each listed HMAC.
constexpr CK_FLAGS kHmac = CKF_HW | CKF_SIGN | CKF_VERIFY | CKF_GENERATE;
constexpr CK_FLAGS kDerive = CKF_HW | CKF_DERIVE;

// The name texts only feed the debug line of C_GetMechanismInfo. Rows of one family share a text,
// so the log names the family and the number printed beside it tells which member was asked for.
constexpr const char* kRsaHashNames = "CKM_MD5_RSA_PKCS to CKM_SHA512_RSA_PKCS";
constexpr const char* kPssNames = "CKM_RSA_PKCS_PSS to CKM_SHA3_384_RSA_PKCS_PSS";
constexpr const char* kEcdsaNames = "CKM_ECDSA to CKM_ECDSA_SHA512";

// A mechanism that makes one length only.
template <CK_ULONG kBytes, int kAlg>
int Exactly(CK_ULONG bytes) {
  // The length and result are template arguments so that each instance is a plain function whose
  // address fits AlgByLength. Exactly<16, 10> returns 10 for 16 bytes and 0 for 8 or 24.
  return bytes == kBytes ? kAlg : 0;
}

// Fills the first six fields; the others keep their defaults until a chained call sets them, so a
// row without Digests has digest_alg 0. The unit of min and max depends on the mechanism: bytes
// for symmetric keys, HMACs and digests (AES 16 to 32), bits for RSA and elliptic curves (512 to
// 8192, 112 to 521).
constexpr MechanismRow Listed(CK_MECHANISM_TYPE type, const char* names, CK_ULONG min, CK_ULONG max, CK_FLAGS flags) {
  return MechanismRow{type, true, names, min, max, flags};
}
// Known to the operations' starts but not offered in the list.
constexpr MechanismRow Unlisted(CK_MECHANISM_TYPE type) { return MechanismRow{type, false, nullptr, 0, 0, 0}; }

// Every mechanism the module knows: the listed ones in the list's order,
// then those the starts accept without listing them.
constexpr MechanismRow kMechanisms[] = {
    Listed(CKM_SHA_1_HMAC, "CKM_SHA_1_HMAC", 20, 20, kHmac)
        .Signs(kSvGeneric | kSvHmac, kAlgHmacSha1, "HMAC SHA-1"),
    Listed(CKM_MD5_HMAC, "CKM_MD5_HMAC", 16, 16, kHmac)
        .Signs(kSvGeneric | kSvHmac, kAlgHmacMd5, "HMAC MD5"),
    Listed(CKM_SHA224_HMAC, "CKM_SHA224_HMAC", 28, 28, kHmac)
        .Signs(kSvGeneric | kSvHmac, kAlgHmacSha224, "HMAC SHA224"),
    Listed(CKM_SHA256_HMAC, "CKM_SHA256_HMAC", 32, 32, kHmac)
        .Signs(kSvGeneric | kSvHmac, kAlgHmacSha256, "HMAC SHA256"),
    Listed(CKM_SHA384_HMAC, "CKM_SHA384_HMAC", 48, 48, kHmac)
        .Signs(kSvGeneric | kSvHmac, kAlgHmacSha384, "HMAC SHA348"),
    Listed(CKM_SHA512_HMAC, "CKM_SHA512_HMAC", 64, 64, kHmac)
        .Signs(kSvGeneric | kSvHmac, kAlgHmacSha512, "HMAC SHA512"),
    Listed(CKM_RC4, "CKM_RC4", 16, 16, kCipher),
    Listed(CKM_DES_ECB_ENCRYPT_DATA, "CKM_DES_ECB_ENCRYPT_DATA/CKM_DES_CBC_ENCRYPT_DATA", 8, 8, kDerive)
        .Derives(DeriveParams::kStringData, kModeEcb, 8),
    Listed(CKM_DES3_ECB_ENCRYPT_DATA, "CKM_DES3_ECB_ENCRYPT_DATA/CKM_DES3_CBC_ENCRYPT_DATA", 16, 24, kDerive)
        .Derives(DeriveParams::kStringData, kModeEcb, 8),
    Listed(CKM_AES_ECB_ENCRYPT_DATA, "CKM_AES_ECB_ENCRYPT_DATA/CKM_AES_CBC_ENCRYPT_DATA", 16, 32, kDerive)
        .Derives(DeriveParams::kStringData, kModeEcb, 16),
    Listed(CKM_DES_CBC_ENCRYPT_DATA, "CKM_DES_ECB_ENCRYPT_DATA/CKM_DES_CBC_ENCRYPT_DATA", 8, 8, kDerive)
        .Derives(DeriveParams::kDesCbc, kModeCbc, 8),
    Listed(CKM_DES3_CBC_ENCRYPT_DATA, "CKM_DES3_ECB_ENCRYPT_DATA/CKM_DES3_CBC_ENCRYPT_DATA", 16, 24, kDerive)
        .Derives(DeriveParams::kDesCbc, kModeCbc, 8),
    Listed(CKM_AES_CBC_ENCRYPT_DATA, "CKM_AES_ECB_ENCRYPT_DATA/CKM_AES_CBC_ENCRYPT_DATA", 16, 32, kDerive)
        .Derives(DeriveParams::kAesCbc, kModeCbc, 16),
    Listed(CKM_DES_ECB, "CKM_DES_ECB/CKM_DES_CBC/CKM_DES_CBC_PAD", 8, 8, kCipher)
        .Ciphers(0, kModeEcb, 0, 0, "Mode: ECB no padding")
        .Wraps(kWrapSetsKek, kModeEcb, kPadZero, "Input format: CKM_*_ECB"),
    Listed(CKM_DES_CBC, "CKM_DES_ECB/CKM_DES_CBC/CKM_DES_CBC_PAD", 8, 8, kCipher)
        .Ciphers(kCipherCbc, kModeCbc, 0, 0, "Mode: CBC no padding")
        .Wraps(kWrapSetsKek | kWrapIv, kModeCbc, kPadZero, "Input format: CKM_*_CBC"),
    Listed(CKM_DES_CBC_PAD, "CKM_DES_ECB/CKM_DES_CBC/CKM_DES_CBC_PAD", 8, 8, kCipher)
        .Ciphers(kCipherCbc, kModeCbc, kPadBlock, 0, "Mode: CBC with padding")
        .Wraps(kWrapSetsKek | kWrapIv, kModeCbc, kPadBlock, "Input format: CKM_*_CBC_PAD"),
    Listed(CKM_DES3_ECB, "CKM_DES3_ECB/CKM_DES3_CBC/CKM_DES3_CBC_PAD", 16, 24, kCipherWrap)
        .Ciphers(0, kModeEcb, 0, 0, "Mode: ECB no padding")
        .Wraps(kWrapSetsKek, kModeEcb, kPadZero, "Input format: CKM_*_ECB"),
    Listed(CKM_DES3_CBC, "CKM_DES3_ECB/CKM_DES3_CBC/CKM_DES3_CBC_PAD", 16, 24, kCipherWrap)
        .Ciphers(kCipherCbc, kModeCbc, 0, 0, "Mode: CBC no padding")
        .Wraps(kWrapSetsKek | kWrapIv, kModeCbc, kPadZero, "Input format: CKM_*_CBC"),
    Listed(CKM_DES3_CBC_PAD, "CKM_DES3_ECB/CKM_DES3_CBC/CKM_DES3_CBC_PAD", 16, 24, kCipherWrap)
        .Ciphers(kCipherCbc, kModeCbc, kPadBlock, 0, "Mode: CBC with padding")
        .Wraps(kWrapSetsKek | kWrapIv, kModeCbc, kPadBlock, "Input format: CKM_*_CBC_PAD"),
    Listed(CKM_AES_ECB, "CKM_AES_ECB/CKM_AES_CBC/CKM_AES_CBC_PAD", 16, 32, kCipherWrap)
        .Ciphers(0, kModeEcb, 0, 0, "Mode: ECB no padding")
        .Wraps(kWrapSetsKek, kModeEcb, kPadZero, "Input format: CKM_*_ECB"),
    Listed(CKM_AES_CBC, "CKM_AES_ECB/CKM_AES_CBC/CKM_AES_CBC_PAD", 16, 32, kCipherWrap)
        .Ciphers(kCipherCbc, kModeCbc, 0, 0, "Mode: CBC no padding")
        .Wraps(kWrapSetsKek | kWrapIv, kModeCbc, kPadZero, "Input format: CKM_*_CBC"),
    Listed(CKM_AES_CBC_PAD, "CKM_AES_ECB/CKM_AES_CBC/CKM_AES_CBC_PAD", 16, 32, kCipherWrap)
        .Ciphers(kCipherCbc, kModeCbc, kPadBlock, 0, "Mode: CBC with padding")
        .Wraps(kWrapSetsKek | kWrapIv, kModeCbc, kPadBlock, "Input format: CKM_*_CBC_PAD"),
    Listed(CKM_MD5, "CKM_MD5", 16, 16, kDigest)
        .Signs(kSvGeneric, kHashMd5, "MD5")
        .Digests(1, "MD5"),
    Listed(CKM_SHA_1, "CKM_SHA_1", 20, 20, kDigest)
        .Signs(kSvGeneric, kHashSha1, "SHA-1")
        .Digests(2, "SHA-1"),
    Listed(CKM_SHA256, "CKM_SHA256", 32, 32, kDigest)
        .Signs(kSvGeneric, kHashSha256, "SHA256")
        .Digests(4, "SHA256"),
    Listed(CKM_SHA384, "CKM_SHA384", 48, 48, kDigest)
        .Signs(kSvGeneric, kHashSha384, "SHA348")
        .Digests(5, "SHA384"),
    Listed(CKM_SHA512, "CKM_SHA512", 64, 64, kDigest)
        .Signs(kSvGeneric, kHashSha512, "SHA512")
        .Digests(6, "SHA512"),
    Listed(CKM_RSA_PKCS, "CKM_RSA_PKCS/CKM_RSA_X_509", 512, 8192, kRsaAll)
        .Signs(kSvRsa | kSvSinglePart, kHashSha1, "CKM_RSA_PKCS")
        .Ciphers(0, 0, kPadPkcs1, 0, "Mode: RSA PKCS#1 v1.5 padding")
        .Wraps(0, 0, 0, "Input format: CKM_RSA_PKCS"),
    Listed(CKM_DES3_KEY_GEN, "CKM_DES3_KEY_GEN", 16, 24, kGenerate)
        .Generates(3, Des3AlgByBytes),
    Listed(CKM_DES_KEY_GEN, "CKM_DES_KEY_GEN", 8, 8, kGenerate)
        .Generates(1, Exactly<8, 1>),
    Listed(CKM_RC4_KEY_GEN, "CKM_RC4_KEY_GEN", 16, 16, kGenerate)
        .Generates(10, Exactly<16, 10>),
    Listed(CKM_AES_KEY_GEN, "CKM_AES_KEY_GEN", 16, 32, kGenerate)
        .Generates(9, AesAlgByBytes),
    Listed(CKM_GENERIC_SECRET_KEY_GEN, "CKM_GENERIC_SECRET_KEY_GEN", 16, 64, kGenerate)
        .Generates(93, HmacAlgByBytes),
    Listed(CKM_RSA_PKCS_KEY_PAIR_GEN, "CKM_RSA_PKCS_KEY_PAIR_GEN", 512, 8192, CKF_HW | CKF_GENERATE_KEY_PAIR)
        .Generates(6, RsaAlgByBits),
    Listed(CKM_EC_KEY_PAIR_GEN, "CKM_EC_KEY_PAIR_GEN", 112, 521, CKF_HW | CKF_GENERATE_KEY_PAIR | kEcFlags),
    Listed(CKM_RSA_PKCS_OAEP, "CKM_RSA_PKCS_OAEP", 512, 8192, CKF_HW | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP)
        .Ciphers(kCipherOaep, 0, 0, 0, "Mode: RSA OAEP padding")
        .Wraps(kWrapOaep | kWrapSetsKek, 0, 0, nullptr),
    Listed(CKM_RSA_PKCS_PSS, kPssNames, 512, 8192, kSignVerify)
        .Signs(kSvRsa | kSvPss | kSvSinglePart, 0, nullptr),
    Listed(CKM_SHA1_RSA_PKCS_PSS, kPssNames, 512, 8192, kSignVerify)
        .Signs(kSvRsa | kSvPss, kHashSha1, "SHA-1"),
    Listed(CKM_SHA224_RSA_PKCS_PSS, kPssNames, 512, 8192, kSignVerify)
        .Signs(kSvRsa | kSvPss, kHashSha224, "SHA224"),
    Listed(CKM_SHA256_RSA_PKCS_PSS, kPssNames, 512, 8192, kSignVerify)
        .Signs(kSvRsa | kSvPss, kHashSha256, "SHA256"),
    Listed(CKM_SHA384_RSA_PKCS_PSS, kPssNames, 512, 8192, kSignVerify)
        .Signs(kSvRsa | kSvPss, kHashSha384, "SHA348"),
    Listed(CKM_SHA3_224_RSA_PKCS_PSS, kPssNames, 512, 8192, kSignVerify)
        .Signs(kSvRsa | kSvPss, kHashSha3_224, "SHA3-224"),
    Listed(CKM_SHA3_256_RSA_PKCS_PSS, kPssNames, 512, 8192, kSignVerify)
        .Signs(kSvRsa | kSvPss, kHashSha3_256, "SHA3-256"),
    Listed(CKM_SHA3_384_RSA_PKCS_PSS, kPssNames, 512, 8192, kSignVerify)
        .Signs(kSvRsa | kSvPss, kHashSha3_384, "SHA3-348"),
    Listed(CKM_RSA_X_509, "CKM_RSA_PKCS/CKM_RSA_X_509", 512, 8192, kRsaAll)
        .Signs(kSvRsa | kSvSinglePart, kHashSha1, "CKM_RSA_X_509 (RAW MODE)")
        .Ciphers(0, 0, 0, RAW_RSA, "Mode: RSA no padding"),
    Listed(CKM_MD5_RSA_PKCS, kRsaHashNames, 512, 8192, kSignVerify)
        .Signs(kSvRsa, kHashMd5, "MD5"),
    Listed(CKM_SHA1_RSA_PKCS, kRsaHashNames, 512, 8192, kSignVerify)
        .Signs(kSvRsa, kHashSha1, "SHA-1"),
    Listed(CKM_SHA256_RSA_PKCS, kRsaHashNames, 512, 8192, kSignVerify)
        .Signs(kSvRsa, kHashSha256, "SHA256"),
    Listed(CKM_SHA384_RSA_PKCS, kRsaHashNames, 512, 8192, kSignVerify)
        .Signs(kSvRsa, kHashSha384, "SHA348"),
    Listed(CKM_SHA512_RSA_PKCS, kRsaHashNames, 512, 8192, kSignVerify)
        .Signs(kSvRsa, kHashSha512, "SHA512"),
    Listed(CKM_ECDSA, kEcdsaNames, 112, 521, kSignVerify | kEcFlags)
        .Signs(kSvEcdsa | kSvSinglePart, kHashSha512, "CKM_ECDSA"),
    Listed(CKM_ECDSA_SHA1, kEcdsaNames, 112, 521, kSignVerify | kEcFlags)
        .Signs(kSvEcdsa, kHashSha1, "SHA-1"),
    Listed(CKM_ECDSA_SHA256, kEcdsaNames, 112, 521, kSignVerify | kEcFlags)
        .Signs(kSvEcdsa, kHashSha256, "SHA256"),
    Listed(CKM_ECDSA_SHA384, kEcdsaNames, 112, 521, kSignVerify | kEcFlags)
        .Signs(kSvEcdsa, kHashSha384, "SHA348"),
    Listed(CKM_ECDSA_SHA512, kEcdsaNames, 112, 521, kSignVerify | kEcFlags)
        .Signs(kSvEcdsa, kHashSha512, "SHA512"),
    Listed(CKM_ECDH1_DERIVE, "CKM_ECDH1_DERIVE/CKM_ECDH1_COFACTOR_DERIVE", 112, 521, kDerive | kEcFlags),
    Listed(CKM_ECDH1_COFACTOR_DERIVE, "CKM_ECDH1_DERIVE/CKM_ECDH1_COFACTOR_DERIVE", 112, 521, kDerive | kEcFlags),
    Unlisted(CKM_SHA224_RSA_PKCS)
        .Signs(kSvRsa, kHashSha224, "SHA224"),
    Unlisted(CKM_SHA224)
        .Signs(kSvGeneric, kHashSha224, "SHA224"),
    Unlisted(CKM_ECDSA_SHA224)
        .Signs(kSvEcdsa, kHashSha224, "SHA224"),
    Unlisted(CKM_SHA3_224_HMAC)
        .Signs(kSvHmac, 0, nullptr),
    Unlisted(CKM_DES2_KEY_GEN)
        .Generates(2, Exactly<16, 2>),
    Unlisted(CKM_SHA3_256_HMAC)
        .Signs(kSvHmac, 0, nullptr),
    Unlisted(CKM_SHA3_384_HMAC)
        .Signs(kSvHmac, 0, nullptr),
    Unlisted(CKM_SHA3_512_HMAC)
        .Signs(kSvHmac, 0, nullptr),
};

// Counts by the same flag that C_GetMechanismList filters on, so the size it reports and the
// number of entries it writes cannot drift apart.
constexpr size_t CountListed() {
  size_t n = 0;
  for (const MechanismRow& row : kMechanisms) n += row.listed ? 1 : 0;
  return n;
}
constexpr size_t kMechanismCount = CountListed();
// Makes adding, removing or unlisting a listed row a deliberate step: the build stops until this
// number is changed too. The tests repeat the number and also fix some positions in the list.
static_assert(kMechanismCount == 57);

// Row positions (plus one) by mechanism type: every operation start looks
// its mechanism up several times, so the look-up is one load. The types are
// small (the largest is below 0x2000).
constexpr size_t kRowCount = sizeof(kMechanisms) / sizeof(kMechanisms[0]);
// The index stores position plus one in a byte, with 0 kept for "no row", so the largest stored
// value equals the row count. Beyond 255 the cast in RowsByType would wrap and lead a type to the
// wrong row.
static_assert(kRowCount < 255);
// Scans all rows, unlisted ones included, because the index must cover every type FindMechanism
// can find and the table is not sorted by type.
constexpr CK_MECHANISM_TYPE MaxType() {
  CK_MECHANISM_TYPE max = 0;
  for (const MechanismRow& row : kMechanisms) max = row.type > max ? row.type : max;
  return max;
}
constexpr CK_MECHANISM_TYPE kMaxType = MaxType();
// Bounds the index, which spends one byte on each value from 0 to the largest type, to at most
// 8192 bytes. A vendor-defined type, from 0x80000000 up, would need a different look-up rather
// than a larger limit here.
static_assert(kMaxType < 0x2000);
// Inverts the table: for each row, the entry at its type receives the row's position plus one. The
// first row, CKM_SHA_1_HMAC, is stored as 1, and types without a row keep the initial 0.
constexpr std::array<uint8_t, kMaxType + 1> RowsByType() {
  std::array<uint8_t, kMaxType + 1> rows{};
  for (size_t i = 0; i < kRowCount; ++i) {
    // A throw cannot be part of a constant expression, so a type entered twice stops the build
    // when kRowOfType is evaluated. Without this test the later row would silently hide the
    // earlier one from look-ups, while the list would still show both if both were listed.
    if (rows[kMechanisms[i].type] != 0) throw "a mechanism has one row";
    rows[kMechanisms[i].type] = static_cast<uint8_t>(i + 1);
  }
  return rows;
}
// Being constexpr, it is ready before any dynamic initialisation runs and needs no locking when
// threads read it.
constexpr std::array<uint8_t, kMaxType + 1> kRowOfType = RowsByType();

}  // namespace

// The pointer leads into the constant table, so it stays valid for the life of the program and is
// not the caller's to free. A non-null row says only that the type is known; what an operation may
// do with it depends on the row's trait fields.
const MechanismRow* FindMechanism(CK_MECHANISM_TYPE type) {
  // The bound has to be tested first, since a caller may pass any number and the index ends at
  // kMaxType. Zero is not a usable "no type" value: CKM_RSA_PKCS_KEY_PAIR_GEN is 0 and has a row,
  // so absence is read from the stored byte.
  if (type > kMaxType || kRowOfType[type] == 0) return nullptr;
  return &kMechanisms[kRowOfType[type] - 1];
}

// Turns an unlisted row into null, so CKM_SHA224, which signing can look up through FindMechanism,
// counts as unknown to the information query.
const MechanismRow* FindMechanismInfo(CK_MECHANISM_TYPE type) {
  const MechanismRow* row = FindMechanism(type);
  return row != nullptr && row->listed ? row : nullptr;
}

// Returns the caller's own copy, in the same sequence that C_GetMechanismList writes.
std::vector<CK_MECHANISM_TYPE> ListedMechanisms() {
  std::vector<CK_MECHANISM_TYPE> list;
  list.reserve(kMechanismCount);
  for (const MechanismRow& row : kMechanisms)
    if (row.listed) list.push_back(row.type);
  return list;
}

// Follows the usual two-call pattern: with a null list only the count is returned, then the caller
// passes a buffer and its capacity in entries. Whenever count is not null and the slot is valid,
// it is set to the full number, also on CKR_BUFFER_TOO_SMALL, so the caller knows how much room to
// provide.
CK_RV C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  // Whatever error CheckSlotId gives, the caller sees CKR_SLOT_ID_INVALID. This return comes
  // before the entry line, so a bad slot leaves only the error line and count is not touched.
  if (CheckSlotId(slot) != CKR_OK) {
    P11_LOG_ERROR(CKR_SLOT_ID_INVALID, "Invalid slot ID.");
    return CKR_SLOT_ID_INVALID;
  }
  // Runs before count is checked, hence the null test inside the arguments. The value logged is
  // the caller's capacity, as it is overwritten further down.
  P11_LOG_ENTRY("slotID: %lu MechanismList: %p Count: %lu", slot, static_cast<void*>(list),
                count != nullptr ? *count : 0UL);
  CK_RV rv = CKR_OK;
  if (count == nullptr) {
    rv = CKR_ARGUMENTS_BAD;
  } else {
    if (list != nullptr) {
      // All or nothing: with a capacity of 56 no entry is written, while 60 fills the first 57 and
      // leaves the last three as they were.
      if (*count >= kMechanismCount) {
        CK_ULONG i = 0;
        for (const MechanismRow& row : kMechanisms)
          if (row.listed) list[i++] = row.type;
      } else {
        rv = CKR_BUFFER_TOO_SMALL;
      }
    }
    *count = kMechanismCount;
  }
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

// Reports the size range and flags of a listed mechanism. The structure is written only on
// success, so after an error it still holds what the caller put there.
CK_RV C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  if (CheckSlotId(slot) != CKR_OK) {
    P11_LOG_ERROR(CKR_SLOT_ID_INVALID, "Invalid slot ID.");
    return CKR_SLOT_ID_INVALID;
  }
  P11_LOG_ENTRY("slotID: %lu type: %lu Info: %p", slot, type, static_cast<void*>(info));
  CK_RV rv = CKR_OK;
  const MechanismRow* row = FindMechanismInfo(type);
  // Tested before the row, so a null info together with an unknown type gives CKR_ARGUMENTS_BAD,
  // not CKR_MECHANISM_INVALID.
  if (info == nullptr) {
    rv = CKR_ARGUMENTS_BAD;
  } else if (row == nullptr) {
    P11_LOG_ERROR(CKR_MECHANISM_INVALID, "Invalid mechanism: %lu", type);
    rv = CKR_MECHANISM_INVALID;
  } else {
    P11_LOG_DEBUG("type = %lu %s", type, row->names);
    info->ulMinKeySize = row->min_key_size;
    info->ulMaxKeySize = row->max_key_size;
    info->flags = row->flags;
  }
  // Shared by the success and error paths below the slot check, so info may still be null here and
  // zeros are logged in its place.
  P11_LOG_RETURN(kLogDebug, rv, "MinKeySize: %lu  MaxKeySize: %lu  Flags: %lu",
                 info != nullptr ? info->ulMinKeySize : 0UL, info != nullptr ? info->ulMaxKeySize : 0UL,
                 info != nullptr ? info->flags : 0UL);
  return rv;
}

}  // namespace vp11
