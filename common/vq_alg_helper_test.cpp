// SPDX-License-Identifier: Apache-2.0
// Tests of the algorithm table, its lookups, the predicates and the name maps.
// Expected values are written out from the identifier tables, not derived
// from the code under test.
#include "vq_alg_helper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

// Pairs an identifier whose top bit is clear with the exact name the library must return for it.
struct IdName {
  int alg;
  const char* name;
};

// Despite its name, the table holds every expected identifier without the top bit: symmetric keys,
// certificates, blobs, MACs and 0 as well as private keys. Row order is free because readers scan
// the whole array, but a repeated row would defeat the count check in ExactlyTheListedEntries. A
// new row also means raising the counts there and narrowing the matching range in GapsNameNothing.
const IdName kPrivateIds[] = {
    {1, "des"},
    {2, "3des-112"},
    {3, "3des-168"},
    {91, "desx"},
    {7, "aes-128"},
    {8, "aes-192"},
    {9, "aes-256"},
    {10, "arc4"},
    {89, "arc5"},
    {4, "rsa-512"},
    {5, "rsa-1024"},
    {6, "rsa-2048"},
    {11, "rsa-4096"},
    {121, "rsa-1152"},
    {122, "rsa-1408"},
    {131, "rsa-1536"},
    {130, "rsa-1976"},
    {123, "rsa-1984"},
    {124, "rsa-8192"},
    {126, "rsa-2304"},
    {127, "rsa-2560"},
    {128, "rsa-2816"},
    {129, "rsa-3072"},
    {150, "dsa-2048"},
    {151, "dsa-3072"},
    {152, "dh-rfc5114-2048"},
    {153, "dh-rfc7919-2048"},
    {154, "dh-rfc7919-3072"},
    {193, "csp"},
    {201, "ecx-ed25519"},
    {202, "ecx-ed448"},
    {203, "ecx-x25519"},
    {204, "ecx-x448"},
    {18, "ecc-secp112r1"},
    {19, "ecc-secp112r2"},
    {20, "ecc-secp128r1"},
    {21, "ecc-secp128r2"},
    {22, "ecc-secp160k1"},
    {23, "ecc-secp160r1"},
    {24, "ecc-secp160r2"},
    {25, "ecc-secp192k1"},
    {26, "ecc-secp192r1"},
    {27, "ecc-secp224k1"},
    {28, "ecc-secp224r1"},
    {29, "ecc-secp256k1"},
    {30, "ecc-secp256r1"},
    {31, "ecc-secp384r1"},
    {32, "ecc-secp521r1"},
    {33, "ecc-x9-62-prime192v2"},
    {34, "ecc-x9-62-prime192v3"},
    {35, "ecc-x9-62-prime239v1"},
    {36, "ecc-x9-62-prime239v2"},
    {37, "ecc-x9-62-prime239v3"},
    {38, "ecc-brainpool-p160r1"},
    {39, "ecc-brainpool-p160t1"},
    {40, "ecc-brainpool-p192r1"},
    {41, "ecc-brainpool-p192t1"},
    {42, "ecc-brainpool-p224r1"},
    {43, "ecc-brainpool-p224t1"},
    {44, "ecc-brainpool-p256r1"},
    {45, "ecc-brainpool-p256t1"},
    {46, "ecc-brainpool-p320r1"},
    {47, "ecc-brainpool-p320t1"},
    {48, "ecc-brainpool-p384r1"},
    {49, "ecc-brainpool-p384t1"},
    {50, "ecc-brainpool-p512r1"},
    {51, "ecc-brainpool-p512t1"},
    {1771, "blkc-btc-mini-key"},
    {1772, "blkc-bip32-sxpriv"},
    {1773, "blkc-bip39-sxpriv"},
    {1774, "blkc-bip32-xpriv"},
    {1775, "blkc-bip32-ed25519-xpriv"},
    {1776, "blkc-bip32-p256-xpriv"},
    {2771, "alt-bn128"},
    {500, "ml-dsa-44"},
    {501, "ml-dsa-65"},
    {502, "ml-dsa-87"},
    {503, "ml-kem-512"},
    {504, "ml-kem-768"},
    {505, "ml-kem-1024"},
    {506, "slh-dsa-sha2-128s"},
    {507, "slh-dsa-shake-128s"},
    {508, "slh-dsa-sha2-128f"},
    {509, "slh-dsa-shake-128f"},
    {510, "slh-dsa-sha2-192s"},
    {511, "slh-dsa-shake-192s"},
    {512, "slh-dsa-sha2-192f"},
    {513, "slh-dsa-shake-192f"},
    {514, "slh-dsa-sha2-256s"},
    {515, "slh-dsa-shake-256s"},
    {516, "slh-dsa-sha2-256f"},
    {517, "slh-dsa-shake-256f"},
    {12, "blob"},
    {13, "x509"},
    {14, "pkcs7"},
    {15, "crl"},
    {16, "hotp"},
    {17, "dpgo3"},
    {90, "map"},
    {125, "ext-map-2-obj"},
    {350, "pubkey"},
    {351, "pubkey-rsa"},
    {352, "pubkey-ecc"},
    {353, "pubkey-spki-rsa"},
    {354, "pubkey-ecc-ed"},
    {355, "pubkey-ecc-x"},
    {356, "pubkey-dsa"},
    {357, "pubkey-dh"},
    {358, "pubkey-ml-dsa"},
    {359, "pubkey-ml-kem"},
    {360, "pubkey-slh-dsa"},
    {92, "hmac-md5"},
    {93, "hmac-sha1"},
    {94, "hmac-sha2-256"},
    {95, "hmac-sha2-384"},
    {96, "hmac-sha2-512"},
    {97, "hmac-sha2-224"},
    {98, "hmac-sha3-224"},
    {99, "hmac-sha3-256"},
    {100, "hmac-sha3-384"},
    {101, "hmac-sha3-512"},
    {250, "cmac-aes"},
    {251, "cmac-des"},
    {120, "pkcs11-map"},
    {0, "invalid-type"},
};

// Identifiers that also exist as a public key, written without the top bit: 14 RSA, 4 ecx, 34 ecc
// and 18 post-quantum values, 70 in all. Each must also have a row in kPrivateIds, since the
// expected public name is built from that row.
const int kPublicTwins[] = {4,   5,   6,   11,  121, 122, 131, 130, 123, 124, 126, 127, 128, 129,
                            201, 202, 203, 204, 18,  19,  20,  21,  22,  23,  24,  25,  26,  27,
                            28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  38,  39,  40,  41,
                            42,  43,  44,  45,  46,  47,  48,  49,  50,  51,  500, 501, 502, 503,
                            504, 505, 506, 507, 508, 509, 510, 511, 512, 513, 514, 515, 516, 517};

// Kept unsigned so that the bit is combined in DWORD arithmetic; a cast to int afterwards gives
// the negative form that the lookup functions use.
constexpr DWORD kTop = 0x80000000u;

// Linear search of the expected table. An identifier without a row gives an empty string, so its
// twin would be expected under the bare name "-pub" and the comparison would fail.
std::string NameOf(int alg) {
  for (const IdName& id : kPrivateIds)
    if (id.alg == alg) return id.name;
  return {};
}

// Checks both directions, identifier to name and name to identifier, so two entries sharing a name
// would show up as a wrong result from String2AlgId.
TEST(AlgHelperTable, EveryIdentifierHasItsName) {
  for (const IdName& id : kPrivateIds) {
    SCOPED_TRACE(id.name);
    EXPECT_TRUE(alg_helper::IsKnownAlgorithm(id.alg));
    EXPECT_EQ(alg_helper::ObjAlgId2String(id.alg), id.name);
    // The cast selects the unsigned long overload; the line before it exercises the int one.
    EXPECT_EQ(alg_helper::ObjAlgId2String(static_cast<unsigned long>(id.alg)), id.name);
    EXPECT_EQ(alg_helper::String2AlgId(id.name), id.alg);
  }
}

TEST(AlgHelperTable, EveryPublicTwinHasTopBitAndPubName) {
  for (int priv : kPublicTwins) {
    // For 6 this gives 0x80000006, which as an int is -2147483642.
    const int pub = static_cast<int>(kTop | static_cast<DWORD>(priv));
    const std::string name = NameOf(priv) + "-pub";
    SCOPED_TRACE(name);
    EXPECT_TRUE(alg_helper::IsKnownAlgorithm(pub));
    EXPECT_EQ(alg_helper::ObjAlgId2String(pub), name);
    EXPECT_EQ(alg_helper::String2AlgId(name), pub);
    // A negative result is therefore a normal answer for a public key. Callers have to compare
    // with -1 exactly to detect an unknown name; a test for less than zero would reject every
    // public key.
    EXPECT_LT(alg_helper::String2AlgId(name), 0);
  }
}

// Together with the two tests above this pins the table exactly: they show that each of the 125 +
// 70 listed entries is present, and a size of 195 leaves no room for an unlisted one.
TEST(AlgHelperTable, ExactlyTheListedEntries) {
  EXPECT_EQ(std::size(kPrivateIds), 125u);
  EXPECT_EQ(std::size(kPublicTwins), 70u);
  EXPECT_EQ(alg_helper::kAlgorithmIds.size(), 195u);
  for (const alg_helper::AlgorithmInfo& info : alg_helper::kAlgorithmIds) {
    // The length test must come first. For a three-letter name such as "des", size() - 4 would
    // wrap to a huge position and compare would throw std::out_of_range.
    const bool pub_name = info.name.size() > 4 && info.name.compare(info.name.size() - 4, 4, "-pub") == 0;
    const bool top_bit = (static_cast<DWORD>(info.alg) & kTop) != 0;
    // Equality checks both directions at once: a public name without the top bit fails, and so
    // does a top bit without the suffix. Names that merely begin with "pubkey" do not count as
    // public here.
    EXPECT_EQ(pub_name, top_bit) << info.name;
  }
}

TEST(AlgHelperTable, PublicTwinsOnlyForAsymmetricFamilies) {
  // No DSA, DH, symmetric, blockchain or object identifier has a twin.
  const std::set<int> twins(std::begin(kPublicTwins), std::end(kPublicTwins));
  for (const IdName& id : kPrivateIds) {
    // Leaves the 55 identifiers without a public form. Row 0 is among them, so the bare top bit
    // 0x80000000 must be unknown too.
    if (twins.count(id.alg)) continue;
    EXPECT_FALSE(alg_helper::IsKnownAlgorithm(static_cast<int>(kTop | static_cast<DWORD>(id.alg)))) << id.name;
  }
}

// The ranges are inclusive and run from one past a used block to one before the next, for example
// 52 to 88 between ecc 51 and arc5 89. With 2772 as the first value past the last entry, an
// identifier added by accident is caught by value and not just by count.
TEST(AlgHelperTable, GapsNameNothing) {
  const std::pair<int, int> gaps[] = {{52, 88},   {102, 119}, {132, 149}, {155, 192}, {194, 200},
                                      {205, 249}, {252, 349}, {361, 499}, {518, 1770}, {1777, 2770}};
  for (auto [lo, hi] : gaps)
    for (int v = lo; v <= hi; ++v) EXPECT_FALSE(alg_helper::IsKnownAlgorithm(v)) << v;
  EXPECT_FALSE(alg_helper::IsKnownAlgorithm(2772));
  // -1 is what String2AlgId returns for no match, so it must never become a valid identifier.
  EXPECT_FALSE(alg_helper::IsKnownAlgorithm(-1));
}

TEST(AlgHelperTable, EdgeCases) {
  EXPECT_EQ(alg_helper::ObjAlgId2String(12), "blob");
  EXPECT_EQ(alg_helper::ObjAlgId2String(0), "invalid-type");
  // AES-128 (7) is symmetric, so setting the top bit must not produce a name; the lookup may not
  // simply strip the bit and append "-pub". The next line shows the same for dsa-2048, which is
  // asymmetric but has no twin in the table.
  EXPECT_EQ(alg_helper::ObjAlgId2String(static_cast<int>(0x80000007u)), "unknown");
  EXPECT_EQ(alg_helper::ObjAlgId2String(static_cast<int>(kTop | 150)), "unknown");
  // Where unsigned long has 64 bits this argument is a positive number, not a negative one, yet it
  // must reach the same entry as the negative int form.
  EXPECT_EQ(alg_helper::ObjAlgId2String(0x80000006ul), "rsa-2048-pub");
  // The same string object every time: callers may keep the reference.
  EXPECT_EQ(&alg_helper::ObjAlgId2String(9999), &alg_helper::ObjAlgId2String(8888));
  // Case, an empty name and a trailing space each prevent a match; nothing is trimmed or folded.
  EXPECT_EQ(alg_helper::String2AlgId("AES-128"), -1);
  EXPECT_EQ(alg_helper::String2AlgId("aes-128"), 7);
  EXPECT_EQ(alg_helper::String2AlgId(""), -1);
  EXPECT_EQ(alg_helper::String2AlgId("aes-128 "), -1);
  // 0 is a successful lookup of a real entry, so a result must not be tested for truth to see
  // whether the name was found.
  EXPECT_EQ(alg_helper::String2AlgId("invalid-type"), 0);
  EXPECT_EQ(static_cast<DWORD>(alg_helper::String2AlgId("rsa-2048-pub")), 0x80000006u);
}

TEST(AlgHelperTable, SelectedAlgorithms) {
  // 52 lies in a gap and is dropped silently, while the repeated 9 is kept twice, hence two
  // results from three inputs. Callers cannot pair results with inputs by index.
  auto selected = alg_helper::GetSelectedAlgorithms({9, 52, 9});
  ASSERT_EQ(selected.size(), 2u);
  for (const auto& info : selected) {
    EXPECT_EQ(info.alg, 9);
    EXPECT_EQ(info.name, "aes-256");
  }
  // The map is keyed by name; the unknown 52 again adds nothing, leaving two entries.
  auto by_list = alg_helper::GetSelectedAlgorithmsMap({7, 52, static_cast<int>(0x80000006u)});
  EXPECT_EQ(by_list.size(), 2u);
  EXPECT_EQ(by_list.at("aes-128"), 7);
  EXPECT_EQ(static_cast<DWORD>(by_list.at("rsa-2048-pub")), 0x80000006u);

  auto aes = alg_helper::GetSelectedAlgorithmsMap(&IsAESKey);
  EXPECT_EQ(aes.size(), 3u);
  EXPECT_EQ(aes.at("aes-192"), 8);
  // IsRSAKey takes a DWORD and returns an int, so the lambda spells out both conversions. The
  // filter receives public identifiers as negative ints, and the cast restores their top-bit form.
  auto rsa = alg_helper::GetSelectedAlgorithmsMap([](int a) { return IsRSAKey(static_cast<DWORD>(a)) != 0; });
  EXPECT_EQ(rsa.size(), 30u);  // 14 private, 14 public, the blobs 351 and 353
  EXPECT_EQ(rsa.at("pubkey-spki-rsa"), 353);
}

// ---------------------------------------------------------------------------
// Predicates, checked over every value 0..3000 and its top-bit twin.

std::set<DWORD> Range(DWORD lo, DWORD hi) {
  // Both ends are included, and lo above hi gives an empty set. hi must stay below the largest
  // DWORD, because v <= hi would then hold for every v and the loop would not end.
  std::set<DWORD> s;
  for (DWORD v = lo; v <= hi; ++v) s.insert(v);
  return s;
}
// Besides brevity, the call's parentheses protect the commas inside the braces when a set is
// passed as an argument to ROW; a bare {2, 3} would be split into two macro arguments.
std::set<DWORD> Set(std::initializer_list<DWORD> values) { return std::set<DWORD>(values); }
// Set union: the left side is taken by value and extended, so the shared family constants are
// never modified and overlapping values merge.
std::set<DWORD> operator+(std::set<DWORD> a, const std::set<DWORD>& b) {
  a.insert(b.begin(), b.end());
  return a;
}
// Maps each identifier to its public form, for example 30 to 0x8000001E.
std::set<DWORD> PubOf(const std::set<DWORD>& s) {
  std::set<DWORD> out;
  for (DWORD v : s) out.insert(v | kTop);
  return out;
}

// 125 is skipped on purpose: it sits between two RSA blocks but is "ext-map-2-obj", not a key. The
// pieces add up to 3 + 1 + 4 + 6 = 14 identifiers.
const std::set<DWORD> kRsa = Range(4, 6) + Set({11}) + Range(121, 124) + Range(126, 131);
// Covers the common curves 18 to 37 and the brainpool curves 38 to 51. The ecx keys 201 to 204 and
// the blockchain keys 1771 to 1776 are separate families.
const std::set<DWORD> kEcc = Range(18, 51);
const std::set<DWORD> kEdDsa = Set({201, 202});
const std::set<DWORD> kXEcdh = Set({203, 204});
const std::set<DWORD> kEcx = Range(201, 204);
const std::set<DWORD> kDsa = Set({150, 151});
const std::set<DWORD> kDh = Range(152, 154);
const std::set<DWORD> kMlDsa = Range(500, 502);
const std::set<DWORD> kMlKem = Range(503, 505);
const std::set<DWORD> kSlhDsa = Range(506, 517);
// Written as one range instead of the sum of the three families above, so it also requires them to
// adjoin without a gap.
const std::set<DWORD> kPqc = Range(500, 517);

// true_for is the complete list of accepted values. Anything absent from it must be rejected, so
// one row tests both acceptance and refusal.
struct PredicateRow {
  const char* name;
  std::function<bool(DWORD)> predicate;
  std::set<DWORD> true_for;
};

// #fn records the predicate's name for failure messages. The cast to bool lets predicates
// returning int share the row type, with any nonzero result counting as true.
#define ROW(fn, set) \
  PredicateRow { #fn, [](DWORD v) { return static_cast<bool>(fn(v)); }, set }
// For predicates with an int parameter: a value with the top bit set then arrives as a negative
// number.
#define ROW_INT(fn, set) \
  PredicateRow { #fn, [](DWORD v) { return static_cast<bool>(fn(static_cast<int>(v))); }, set }

// The same number means different things from row to row: 1 is DES to IsDES, MD5 to IsMD5 and a
// cipher mode to IsSupportedMode. Blob forms are not treated uniformly either. IsRSAKey, IsECCKey,
// IsECXKey and IsECKey accept their blobs, whereas IsDSAKey, IsDHKey, IsPqcKey and IsAsymKey do
// not; 354 passes IsECXSigKey but fails IsEdDSAKey. Check these rows before swapping one predicate
// for a similar one.
std::vector<PredicateRow> IdentifierRows() {
  return {
      ROW(IsHashIdentityFunc, Set({255})),
      ROW(IsMdSSL, Set({3})),
      ROW(IsMD5, Set({1})),
      ROW(IsSHA1, Set({2})),
      ROW(IsSHA2, Range(4, 7)),
      ROW(IsSHA3, Range(8, 11)),
      ROW(IsHash, Range(1, 11)),
      ROW(IsHMACObj, Range(92, 101)),
      ROW(IsCMACObj, Set({250, 251})),
      ROW(IsMacObj, Range(92, 101) + Set({250, 251})),
      ROW(IsCspObj, Set({193})),
      ROW(IsCertificate, Set({13})),
      ROW(IsDES, Set({1})),
      ROW(Is3DES, Set({2, 3})),
      ROW(IsDESX, Set({91})),
      ROW(IsAnyDESKey, Range(1, 3) + Set({91})),
      ROW_INT(IsAESKey, Range(7, 9)),
      ROW(IsARC4Key, Set({10})),
      ROW_INT(IsARC5Key, Set({89})),
      ROW_INT(IsArcKey, Set({10, 89})),
      ROW(IsSymKey, Range(1, 3) + Range(7, 10) + Set({89, 91})),
      ROW_INT(IsIvSupportedAlg, Range(1, 3) + Range(7, 9) + Set({91})),
      ROW_INT(IsRm2SupportedSymAlg, Range(7, 9)),
      ROW_INT(IsSupportedTR31KbpkAlg, Set({2, 3}) + Range(7, 9)),
      ROW(IsRSAPrivKey, kRsa),
      ROW(IsCommonECCPrivKey, Range(18, 37)),
      ROW(IsECCBrainpoolKey, Range(38, 51)),
      ROW(IsECCBrainpoolPriKey, Range(38, 51)),
      ROW(IsECCPrivKey, kEcc),
      ROW(IsEdDSAPrivKey, kEdDsa),
      ROW(IsXEcdhPrivKey, kXEcdh),
      ROW(IsECXPrivKey, kEcx),
      ROW(IsECPrivKey, kEcc + kEcx),
      ROW(IsDSAPrivKey, kDsa),
      ROW(IsDHPrivKey, kDh),
      ROW(IsMlDsaPrivKey, kMlDsa),
      ROW(IsMlKemPrivKey, kMlKem),
      ROW(IsSlhDsaPrivKey, kSlhDsa),
      ROW(IsPqcSigPrivKey, kMlDsa + kSlhDsa),
      ROW(IsPqcPrivKey, kPqc),
      ROW(IsAsymSigPrivKey, kEcc + kRsa + kEdDsa + kMlDsa + kSlhDsa + kDsa),
      ROW(IsAsymSecrecyPrivKey, kRsa + kEcc + kXEcdh + kMlKem + kDh),
      ROW(IsAsymPrivKey, kEcc + kRsa + kEdDsa + kMlDsa + kSlhDsa + kDsa + kXEcdh + kMlKem + kDh),
      ROW(IsECCBchainPriKey, Range(1771, 1776)),
      ROW(IsBip32XprivKey, Set({1772, 1774, 1775, 1776})),
      ROW(IsBchainCompatiblePrivKey, kEcc + Set({201, 2771})),
      ROW(IsRSAPubKey, PubOf(kRsa)),
      ROW(IsECCBrainpoolPubKey, PubOf(Range(38, 51))),
      ROW(IsECCPubKey, PubOf(kEcc)),
      ROW(IsEdDSAPubKey, PubOf(kEdDsa)),
      ROW(IsXEcdhPubKey, PubOf(kXEcdh)),
      ROW(IsECXPubKey, PubOf(kEcx)),
      ROW(IsECSigPubKey, PubOf(kEcc + kEdDsa)),
      ROW(IsDSAPubKey, PubOf(kDsa)),
      ROW(IsDHPubKey, PubOf(kDh)),
      ROW(IsMlDsaPubKey, PubOf(kMlDsa)),
      ROW(IsMlKemPubKey, PubOf(kMlKem)),
      ROW(IsSlhDsaPubKey, PubOf(kSlhDsa)),
      ROW(IsPqcSigPubKey, PubOf(kMlDsa + kSlhDsa)),
      ROW(IsPqcPubKey, PubOf(kPqc)),
      ROW(IsAsymSigPubKey, PubOf(kRsa + kEcc + kEdDsa + kMlDsa + kSlhDsa + kDsa)),
      ROW(IsAsymPubKey, PubOf(kRsa + kEcc + kDsa + kDh + kEcx + kPqc)),
      ROW(IsPubKeyBlobGeneral, Set({350})),
      ROW(IsRSAPubKeyBlob, Set({351, 353})),
      ROW(IsECCPubKeyBlob, Set({352})),
      ROW(IsEdDSAPubKeyBlob, Set({354})),
      ROW(IsXEcdhPubKeyBlob, Set({355})),
      ROW(IsECXPubKeyBlob, Set({354, 355})),
      ROW(IsECPubKeyBlob, Set({352, 354, 355})),
      ROW(IsDSAPubKeyBlob, Set({356})),
      ROW(IsDHPubKeyBlob, Set({357})),
      ROW(IsMlPubKeyBlob, Set({358, 359})),
      ROW(IsSlhPubKeyBlob, Set({360})),
      ROW(IsPqcPubKeyBlob, Range(358, 360)),
      ROW(IsPubKeyBlob, Range(350, 360)),
      ROW(IsRSAKey, kRsa + PubOf(kRsa) + Set({351, 353})),
      ROW(IsECCKey, kEcc + PubOf(kEcc) + Set({352})),
      ROW(IsEdDSAKey, kEdDsa + PubOf(kEdDsa)),
      ROW(IsECXSigKey, kEdDsa + PubOf(kEdDsa) + Set({354})),
      ROW(IsECXKey, kEcx + PubOf(kEcx) + Set({354, 355})),
      ROW(IsECKey, kEcc + kEcx + PubOf(kEcc) + PubOf(kEcx) + Set({352, 354, 355})),
      ROW(IsDSAKey, kDsa + PubOf(kDsa)),
      ROW(IsDHKey, kDh + PubOf(kDh)),
      ROW(IsMlDsaKey, kMlDsa + PubOf(kMlDsa)),
      ROW(IsMlKemKey, kMlKem + PubOf(kMlKem)),
      ROW(IsMlKey, Range(500, 505) + PubOf(Range(500, 505))),
      ROW(IsSlhDsaKey, kSlhDsa + PubOf(kSlhDsa)),
      ROW(IsPqcSigKey, kMlDsa + kSlhDsa + PubOf(kMlDsa + kSlhDsa)),
      ROW(IsPqcKey, kPqc + PubOf(kPqc)),
      ROW(IsAsymSigKey, kEcc + kRsa + kEdDsa + kMlDsa + kSlhDsa + kDsa +
                            PubOf(kRsa + kEcc + kEdDsa + kMlDsa + kSlhDsa + kDsa)),
      ROW(IsAsymKey, kEcc + kRsa + kEdDsa + kMlDsa + kSlhDsa + kDsa + kXEcdh + kMlKem + kDh +
                         PubOf(kRsa + kEcc + kDsa + kDh + kEcx + kPqc)),
      ROW(IsSymPadding, Range(0, 2)),
      ROW(IsAsymPadding, Set({0}) + Range(3, 8)),
      ROW(IsRSASigPadding, Range(4, 7)),
      ROW(IsOaepPadding, Set({3, 8})),
      ROW(IsOfflineVerifyPaddingSupported, Set({0}) + Range(4, 7)),
      ROW(IsSupportedMode, Set({1, 2, 4, 16, 32, 64})),
      ROW_INT(IsIVCipherMode, Set({2, 4, 8, 16, 32, 64})),
      ROW_INT(IsStreamCipherMode, Set({8, 16, 32})),
      ROW_INT(IsValidAesGcmIvLen, Range(12, 16)),
      ROW(RequiresAutoGeneratedIV, Set({1, 2})),
      ROW(Is3DesP8ExportHsmOperationMode, Set({0, 1, 3})),
      ROW(IsAesP8ExportHsmOperationMode, Set({2})),
      ROW(IsSeedlessXPrvKey, Range(4, 6)),
      ROW(IsSecpCofactor1Curve, Set({18, 20}) + Range(22, 32)),
      ROW(IsX9_62Cofactor1Curve, Set({26, 30}) + Range(33, 37)),
      ROW(IsEcxCofactor1EquivalentCurve, Set({203})),
      ROW(IsEcdhCofactorSupportedCurve, Set({18, 20}) + Range(22, 51) + Set({203})),
  };
}

TEST(AlgPredicates, EveryRowOverTheWholeIdentifierSpace) {
  std::vector<DWORD> universe;
  // 3000 lies above the highest identifier, 2771, so every table entry is covered along with its
  // top-bit form. The loop adds 6002 values.
  for (DWORD v = 0; v <= 3000; ++v) {
    universe.push_back(v);
    universe.push_back(v | kTop);
  }
  // The two extremes catch predicates that test only a lower bound or only the top bit.
  universe.push_back(0xFFFFFFFFu);
  universe.push_back(0x7FFFFFFFu);
  for (const PredicateRow& row : IdentifierRows()) {
    int mismatches = 0;
    for (DWORD v : universe) {
      const bool expected = row.true_for.count(v) != 0;
      // The increment runs only after a mismatch, because && evaluates its right side last. The
      // first five are reported in detail and later ones are just counted, so a broken predicate
      // does not flood the log.
      if (row.predicate(v) != expected && ++mismatches <= 5)
        ADD_FAILURE() << row.name << "(" << v << ") should be " << expected;
    }
    EXPECT_EQ(mismatches, 0) << row.name;
  }
}

// These predicates cannot go into IdentifierRows: 260 would be narrowed to 4 before the call and
// return true, while the expected set holds only 4.
TEST(AlgPredicates, BytePredicatesLookAtTheLowByte) {
  struct ByteRow {
    const char* name;
    bool (*predicate)(BYTE);
    std::set<DWORD> true_for;
  };
  const ByteRow rows[] = {
      {"IsAnyAesKwMode", &IsAnyAesKwMode, Set({4, 64})},
      {"IsKemOptNewKey", &IsKemOptNewKey, Set({2, 3})},
      {"IsEdDsaPbkType", &IsEdDsaPbkType, Set({4, 5}) + Range(7, 11)},
      {"IsAltBn128PbkType", &IsAltBn128PbkType, Set({12})},
  };
  for (const ByteRow& row : rows) {
    // 1024 values pass through each possible byte four times.
    for (DWORD wide = 0; wide < 1024; ++wide) {
      // A wider value reaches the predicate through the byte parameter.
      EXPECT_EQ(row.predicate(static_cast<BYTE>(wide)), row.true_for.count(wide & 0xFF) != 0)
          << row.name << "(" << wide << ")";
    }
  }
  // 260 is 0x104, whose low byte is 4, an accepted mode.
  EXPECT_TRUE(IsAnyAesKwMode(static_cast<BYTE>(260)));
}

TEST(AlgPredicates, EdgeCases) {
  EXPECT_FALSE(IsHash(255));
  EXPECT_TRUE(IsHash(3));
  EXPECT_TRUE(IsHashIdentityFunc(255));
  EXPECT_TRUE(IsRSAKey(6));
  EXPECT_TRUE(IsRSAKey(0x80000006u));
  EXPECT_TRUE(IsRSAKey(351));
  EXPECT_TRUE(IsRSAKey(353));
  EXPECT_FALSE(IsRSAKey(350));
  EXPECT_TRUE(IsECCKey(352));
  // 354 counts as an EC key but not as an ECC key; IsECCKey accepts only the blob 352.
  EXPECT_FALSE(IsECCKey(354));
  EXPECT_TRUE(IsECKey(354));
  for (DWORD v = 1771; v <= 1776; ++v) EXPECT_FALSE(IsECCPrivKey(v));
  for (DWORD v = 201; v <= 204; ++v) EXPECT_FALSE(IsECCPrivKey(v));
  // arc4 is a symmetric key that takes no IV, so IsSymKey does not imply IsIvSupportedAlg.
  EXPECT_FALSE(IsIvSupportedAlg(10));
  EXPECT_TRUE(IsSymKey(10));
  // Mode 8 is classed as an IV mode and a stream mode but is not a supported mode, so the
  // classification predicates do not replace the support check.
  EXPECT_FALSE(IsSupportedMode(8));
  EXPECT_TRUE(IsIVCipherMode(8));
  EXPECT_TRUE(IsStreamCipherMode(8));
}

TEST(AlgPredicates, KeyAlgorithmAndPadding) {
  struct Case {
    DWORD alg, padding;
    bool expected;
  };
  // Symmetric keys pair with paddings 0 to 2, and RSA keys in private, public or blob form with
  // the asymmetric ones. Certificate 13 also follows the asymmetric set. EC keys accept 0 alone.
  // For post-quantum, DSA, DH, MAC, blob and blockchain identifiers even padding 0 is refused, so
  // false does not always mean that the padding is wrong.
  const Case cases[] = {
      {9, 2, true},    {9, 3, false},   {9, 0, true},  {6, 8, true},    {6, 0, true},   {6, 2, false},
      {0x80000006u, 5, true}, {351, 4, true}, {13, 3, true}, {13, 1, false}, {30, 0, true}, {30, 4, false},
      {201, 0, true},  {354, 0, true},  {500, 0, false}, {150, 0, false}, {152, 0, false}, {12, 0, false},
      {92, 0, false},  {1771, 0, false}, {250, 0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsSuportedKeyAlgPadding(c.alg, c.padding), c.expected) << c.alg << "/" << c.padding;
}

TEST(AlgPredicates, OperationModesAndIvs) {
  // Mode 0 does not restrict the algorithm: even 6, an RSA key, is accepted. The other listed
  // modes admit AES only.
  for (int alg : {1, 2, 3, 7, 8, 9, 10, 89, 91, 6}) EXPECT_TRUE(IsSupportedSymAlgInOpMode(alg, 0)) << alg;
  for (DWORD mode : {1u, 2u, 3u, 7u}) {
    for (int alg : {7, 8, 9}) EXPECT_TRUE(IsSupportedSymAlgInOpMode(alg, mode));
    for (int alg : {1, 2, 3, 10, 89, 91}) EXPECT_FALSE(IsSupportedSymAlgInOpMode(alg, mode));
  }
  // Both conditions are needed: option 1 or 2, and a mode that takes an IV. Mode 1 takes none, and
  // options 0 and 3 do not ask for a generated one.
  EXPECT_TRUE(RequiresAutoGeneratedIvByCipherMode(1, 2));
  EXPECT_TRUE(RequiresAutoGeneratedIvByCipherMode(2, 64));
  EXPECT_FALSE(RequiresAutoGeneratedIvByCipherMode(1, 1));
  EXPECT_FALSE(RequiresAutoGeneratedIvByCipherMode(0, 2));
  EXPECT_FALSE(RequiresAutoGeneratedIvByCipherMode(3, 2));
}

TEST(AlgPredicates, OfflineVerify) {
  // SHA-3 (8 to 11) is refused for ECC keys only; RSA with the same hash passes two lines below.
  EXPECT_FALSE(IsOfflineVerifySupported(30, 8, 0));
  EXPECT_TRUE(IsOfflineVerifySupported(30, 4, 0));
  EXPECT_TRUE(IsOfflineVerifySupported(6, 8, 0));
  // Padding 3 is an OAEP padding, which IsOfflineVerifyPaddingSupported does not accept.
  EXPECT_FALSE(IsOfflineVerifySupported(6, 8, 3));
  EXPECT_TRUE(IsOfflineVerifySupported(0x80000006u, 4, 5));
  // The padding is judged without regard to the key family: ECC blob 352 passes with 4, although
  // IsSuportedKeyAlgPadding refuses 4 for ECC key 30.
  EXPECT_TRUE(IsOfflineVerifySupported(352, 4, 4));
  EXPECT_FALSE(IsOfflineVerifySupported(201, 4, 0));
  EXPECT_FALSE(IsOfflineVerifySupported(500, 4, 0));
  // 0x8000001E is the public form of 30, so the SHA-3 refusal must hold for public keys as well.
  for (DWORD h = 8; h <= 11; ++h) EXPECT_FALSE(IsOfflineVerifySupported(0x8000001Eu, h, 0));
}

// ---------------------------------------------------------------------------
// Maps and names

TEST(AlgMaps, PaddingToRequestByte) {
  struct Case {
    DWORD padding;
    BYTE wire;
    bool sets_bit31;
  };
  // Paddings 5 and 7 share byte 3 and differ only in bit 31 of the flags, so both outputs are
  // needed to tell them apart. Byte 0 stands for a padding without a mapping; padding 0 itself
  // maps to 1.
  const Case cases[] = {{0, 1, false}, {4, 2, false}, {5, 3, false}, {6, 4, false}, {7, 3, true},
                        {1, 0, false}, {2, 0, false}, {3, 0, false}, {8, 0, false}, {99, 0, false}};
  for (const Case& c : cases) {
    // The nonzero start value shows that bit 31 is added without disturbing other bits. Declaring
    // it inside the loop keeps the bit set by padding 7 out of the following cases.
    DWORD flags = 0x12;
    EXPECT_EQ(LibAsymPadAlg2AAPAlg(c.padding, flags), c.wire) << c.padding;
    EXPECT_EQ(flags, c.sets_bit31 ? 0x80000012u : 0x12u) << c.padding;
  }
}

TEST(AlgMaps, ServiceNames) {
  const std::pair<DWORD, const char*> paddings[] = {
      {0, "no"}, {4, "pkcs1"}, {5, "pss"}, {6, "x93"}, {7, "pss_salt_len_md"}};
  for (auto [p, name] : paddings) EXPECT_STREQ(LibAsymPadAlg2VSAlg(p), name);
  // 3 and 8 are valid asymmetric paddings that still have no service name, so callers must handle
  // null even for a padding IsAsymPadding accepts.
  for (DWORD p : {1u, 2u, 3u, 8u, 255u}) EXPECT_EQ(LibAsymPadAlg2VSAlg(p), nullptr) << p;

  const std::pair<DWORD, const char*> hashes[] = {
      {1, "md5"},     {2, "sha1"},    {3, "sha1md5"}, {4, "sha2256"}, {5, "sha2384"}, {6, "sha2512"},
      {7, "sha2224"}, {8, "sha3224"}, {9, "sha3256"}, {10, "sha3384"}, {11, "sha3512"}};
  for (auto [h, name] : hashes) EXPECT_STREQ(LibHashAlg2VSAlg(h), name);
  // 255, the identity function, has no service name either.
  for (DWORD h : {0u, 12u, 255u, 0xFFFFFFFFu}) EXPECT_EQ(LibHashAlg2VSAlg(h), nullptr) << h;
}

TEST(AlgMaps, KeyBlobNames) {
  // The array index is the blob type, so the order of the names is part of the expectation.
  const char* const names[] = {
      "Unknown", "PRIVATEKEY_BLOB", "PUBLICKEY_BLOB", "SIMPLE_BLOB_PKCS1", "PLAINTEXTKEY_BLOB", "RAW_BLOB",
      "HOTP_BLOB", "SIMPLE_BLOB_OAEP", "PUBLICKEY_BLOB_X509", "SYM_WRAPPED_KEY_BLOB", "OPAQUE_BLOB",
      "PUBLICKEY_BLOB_HSM", "PUBLICKEY_RSA_PARTS_HSM", "PRIVATEKEY_BLOB_P8", "PRIVATEKEY_BLOB_STRICT",
      "SYM_WRAPPED_KEY_BLOB_P11", "WRAPPED_KEY_BLOB", "PRIVATE_RSA_KEY_INFO", "WRAPPED_KEY_BLOB_P8",
      "WRAPPED_KEY_KMIP", "PUBLICKEY_BLOB_KMIP"};
  for (DWORD i = 0; i < 21; ++i) EXPECT_STREQ(GetKeyBlobString(i), names[i]) << i;
  // 21 is the first value past the 21 names, the boundary where a missing range check would read
  // outside a table.
  EXPECT_STREQ(GetKeyBlobString(21), "Unknown");
  EXPECT_STREQ(GetKeyBlobString(0xFFFFFFFFu), "Unknown");
}

TEST(AlgMaps, BlockchainNames) {
  EXPECT_EQ(GetBchainPbkType(1), "sec1_uncomp");
  EXPECT_EQ(GetBchainPbkType(2), "sec1_comp");
  EXPECT_EQ(GetBchainPbkType(3), "bip340");
  EXPECT_EQ(GetBchainPbkType(0), "");
  EXPECT_EQ(GetBchainPbkType(4), "");
  EXPECT_EQ(BchainStorageType2String(0), "Ordinary object");
  EXPECT_EQ(BchainStorageType2String(1), "Blockchain object");
  EXPECT_EQ(BchainStorageType2String(2), "");
  // The index is the key type; 0 and 7 lie just outside the valid 1 to 6. Types 4 to 6, the ones
  // without "seed" in their name, are those IsSeedlessXPrvKey accepts.
  const char* const key_types[] = {"", "btc-minikey", "bip32-seed-xprv", "bip39-seed-xprv", "bip32-xprv",
                                   "bip32-ed25519-xprv", "bip32-p256-xprv", ""};
  for (DWORD i = 0; i < 8; ++i) EXPECT_EQ(BchainKeyType2String(i), key_types[i]) << i;
}

TEST(AlgMaps, TimeFormatters) {
  char out[64];
  // Filling the buffer with a nonzero byte means the string comparisons succeed only if the
  // function writes its own terminator.
  memset(out, 'x', sizeof(out));
  EXPECT_STREQ(FormatATokenDateTime(-1, out, sizeof(out), "never"), "never");
  // 0 is a real time, the epoch; only -1 selects the fallback directly.
  EXPECT_STREQ(FormatATokenDateTime(0, out, sizeof(out), "never"), "1970/01/01 00:00:00");
  EXPECT_STREQ(FormatATokenDateTime(1700000000, out, sizeof(out), "never"), "2023/11/14 22:13:20");
  char small[4];
  // Four bytes hold three characters and the terminator, so "fallback" is cut to "fal".
  EXPECT_STREQ(FormatATokenDateTime(-1, small, sizeof(small), "fallback"), "fal");
  // The year for this time does not fit the int field of struct tm, so the UTC conversion fails
  // and the fallback is used.
  EXPECT_STREQ(FormatATokenDateTime(INT64_MAX, out, sizeof(out), "bad"), "bad");

  EXPECT_EQ(QwordDateTime2String(0), "1970-01-01 00:00:00 GMT-0");
  EXPECT_EQ(QwordDateTime2String(1700000000), "2023-11-14 22:13:20 GMT-0");
  // Read as a signed number this would be -1, one second before the epoch and convertible. The
  // expected text requires it to be handled as a huge unsigned time.
  EXPECT_EQ(QwordDateTime2String(0xFFFFFFFFFFFFFFFFull), "<invalid time 0xffffffffffffffff>");
}

}  // namespace
