// SPDX-License-Identifier: Apache-2.0
// vq_alg_helper.cpp - the algorithm name table, its lookups, the
// classification predicates and the small name maps.
#include "vq_alg_helper.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

namespace alg_helper {
namespace {

// Builds the public-half identifier by setting the flag bit on the private one. The result is cast
// to int because the table stores identifiers as int; the unsigned long lookup casts the same way,
// so both forms of a flagged value meet.
constexpr int Pub(DWORD alg) { return static_cast<int>(ALG_PUB_KEY_FLAG | alg); }

// One row of the source array. The name is a plain pointer to a literal, so the array needs no
// construction at run time and can be read however early Table() is first called.
struct NamedId {
  int alg;
  const char* name;
};

// The order matters only for duplicates: the first name of an identifier wins.
const NamedId kOrderedIds[] = {
    // Symmetric keys
    {ALG_DES, "des"},
    {ALG_3DES_112, "3des-112"},
    {ALG_3DES_168, "3des-168"},
    {ALG_DESX, "desx"},
    {ALG_AES_128, "aes-128"},
    {ALG_AES_192, "aes-192"},
    {ALG_AES_256, "aes-256"},
    {ALG_ARC4, "arc4"},
    {ALG_ARC5, "arc5"},
    // RSA private keys
    {ALG_RSA_512, "rsa-512"},
    {ALG_RSA_1024, "rsa-1024"},
    {ALG_RSA_2048, "rsa-2048"},
    {ALG_RSA_4096, "rsa-4096"},
    {ALG_RSA_1152, "rsa-1152"},
    {ALG_RSA_1408, "rsa-1408"},
    {ALG_RSA_1536, "rsa-1536"},
    {ALG_RSA_1976, "rsa-1976"},
    {ALG_RSA_1984, "rsa-1984"},
    {ALG_RSA_8192, "rsa-8192"},
    {ALG_RSA_2304, "rsa-2304"},
    {ALG_RSA_2560, "rsa-2560"},
    {ALG_RSA_2816, "rsa-2816"},
    {ALG_RSA_3072, "rsa-3072"},
    // DSA and DH private keys
    {ALG_DSA_2048, "dsa-2048"},
    {ALG_DSA_3072, "dsa-3072"},
    {ALG_DH_RFC5114_2048, "dh-rfc5114-2048"},
    {ALG_DH_RFC7919_2048, "dh-rfc7919-2048"},
    {ALG_DH_RFC7919_3072, "dh-rfc7919-3072"},
    // CSP container object
    {ALG_OBJ_CSP, "csp"},
    // Edwards and Montgomery curve keys
    {ALG_ECX_ED25519, "ecx-ed25519"},
    {ALG_ECX_ED448, "ecx-ed448"},
    {ALG_ECX_X25519, "ecx-x25519"},
    {ALG_ECX_X448, "ecx-x448"},
    // ECC private keys, SEC 2 curves
    {ALG_ECC_SECP112R1, "ecc-secp112r1"},
    {ALG_ECC_SECP112R2, "ecc-secp112r2"},
    {ALG_ECC_SECP128R1, "ecc-secp128r1"},
    {ALG_ECC_SECP128R2, "ecc-secp128r2"},
    {ALG_ECC_SECP160K1, "ecc-secp160k1"},
    {ALG_ECC_SECP160R1, "ecc-secp160r1"},
    {ALG_ECC_SECP160R2, "ecc-secp160r2"},
    {ALG_ECC_SECP192K1, "ecc-secp192k1"},
    {ALG_ECC_SECP192R1, "ecc-secp192r1"},
    {ALG_ECC_SECP224K1, "ecc-secp224k1"},
    {ALG_ECC_SECP224R1, "ecc-secp224r1"},
    {ALG_ECC_SECP256K1, "ecc-secp256k1"},
    {ALG_ECC_SECP256R1, "ecc-secp256r1"},
    {ALG_ECC_SECP384R1, "ecc-secp384r1"},
    {ALG_ECC_SECP521R1, "ecc-secp521r1"},
    // ECC private keys, X9.62 curves
    {ALG_ECC_X9_62_PRIME192V2, "ecc-x9-62-prime192v2"},
    {ALG_ECC_X9_62_PRIME192V3, "ecc-x9-62-prime192v3"},
    {ALG_ECC_X9_62_PRIME239V1, "ecc-x9-62-prime239v1"},
    {ALG_ECC_X9_62_PRIME239V2, "ecc-x9-62-prime239v2"},
    {ALG_ECC_X9_62_PRIME239V3, "ecc-x9-62-prime239v3"},
    // ECC private keys, Brainpool curves
    {ALG_ECC_BRAINPOOL_P160R1, "ecc-brainpool-p160r1"},
    {ALG_ECC_BRAINPOOL_P160T1, "ecc-brainpool-p160t1"},
    {ALG_ECC_BRAINPOOL_P192R1, "ecc-brainpool-p192r1"},
    {ALG_ECC_BRAINPOOL_P192T1, "ecc-brainpool-p192t1"},
    {ALG_ECC_BRAINPOOL_P224R1, "ecc-brainpool-p224r1"},
    {ALG_ECC_BRAINPOOL_P224T1, "ecc-brainpool-p224t1"},
    {ALG_ECC_BRAINPOOL_P256R1, "ecc-brainpool-p256r1"},
    {ALG_ECC_BRAINPOOL_P256T1, "ecc-brainpool-p256t1"},
    {ALG_ECC_BRAINPOOL_P320R1, "ecc-brainpool-p320r1"},
    {ALG_ECC_BRAINPOOL_P320T1, "ecc-brainpool-p320t1"},
    {ALG_ECC_BRAINPOOL_P384R1, "ecc-brainpool-p384r1"},
    {ALG_ECC_BRAINPOOL_P384T1, "ecc-brainpool-p384t1"},
    {ALG_ECC_BRAINPOOL_P512R1, "ecc-brainpool-p512r1"},
    {ALG_ECC_BRAINPOOL_P512T1, "ecc-brainpool-p512t1"},
    // Blockchain keys
    {ALG_BLKC_BTC_MINI_KEY, "blkc-btc-mini-key"},
    {ALG_BLKC_BIP32_SXPRIV, "blkc-bip32-sxpriv"},
    {ALG_BLKC_BIP39_SXPRIV, "blkc-bip39-sxpriv"},
    {ALG_BLKC_BIP32_XPRIV, "blkc-bip32-xpriv"},
    {ALG_BLKC_BIP32_ED25519_XPRIV, "blkc-bip32-ed25519-xpriv"},
    {ALG_BLKC_BIP32_P256_XPRIV, "blkc-bip32-p256-xpriv"},
    {ALG_ALT_BN128, "alt-bn128"},
    // Post-quantum private keys
    {ALG_ML_DSA_44, "ml-dsa-44"},
    {ALG_ML_DSA_65, "ml-dsa-65"},
    {ALG_ML_DSA_87, "ml-dsa-87"},
    {ALG_ML_KEM_512, "ml-kem-512"},
    {ALG_ML_KEM_768, "ml-kem-768"},
    {ALG_ML_KEM_1024, "ml-kem-1024"},
    {ALG_SLH_DSA_SHA2_128S, "slh-dsa-sha2-128s"},
    {ALG_SLH_DSA_SHAKE_128S, "slh-dsa-shake-128s"},
    {ALG_SLH_DSA_SHA2_128F, "slh-dsa-sha2-128f"},
    {ALG_SLH_DSA_SHAKE_128F, "slh-dsa-shake-128f"},
    {ALG_SLH_DSA_SHA2_192S, "slh-dsa-sha2-192s"},
    {ALG_SLH_DSA_SHAKE_192S, "slh-dsa-shake-192s"},
    {ALG_SLH_DSA_SHA2_192F, "slh-dsa-sha2-192f"},
    {ALG_SLH_DSA_SHAKE_192F, "slh-dsa-shake-192f"},
    {ALG_SLH_DSA_SHA2_256S, "slh-dsa-sha2-256s"},
    {ALG_SLH_DSA_SHAKE_256S, "slh-dsa-shake-256s"},
    {ALG_SLH_DSA_SHA2_256F, "slh-dsa-sha2-256f"},
    {ALG_SLH_DSA_SHAKE_256F, "slh-dsa-shake-256f"},
    // Data objects
    {ALG_OBJ_BLOB, "blob"},
    {ALG_OBJ_X509, "x509"},
    {ALG_OBJ_PKCS7, "pkcs7"},
    {ALG_OBJ_CRL, "crl"},
    {ALG_OBJ_HOTP, "hotp"},
    {ALG_OBJ_DPGO3, "dpgo3"},
    {ALG_OBJ_MAP, "map"},
    {ALG_OBJ_EXT_MAP_2_OBJ, "ext-map-2-obj"},
    // Public-key blob objects
    {ALG_OBJ_PUBKEY, "pubkey"},
    {ALG_OBJ_PUBKEY_RSA, "pubkey-rsa"},
    {ALG_OBJ_PUBKEY_ECC, "pubkey-ecc"},
    {ALG_OBJ_PUBKEY_SPKI_RSA, "pubkey-spki-rsa"},
    {ALG_OBJ_PUBKEY_ECC_ED, "pubkey-ecc-ed"},
    {ALG_OBJ_PUBKEY_ECC_X, "pubkey-ecc-x"},
    {ALG_OBJ_PUBKEY_DSA, "pubkey-dsa"},
    {ALG_OBJ_PUBKEY_DH, "pubkey-dh"},
    {ALG_OBJ_PUBKEY_ML_DSA, "pubkey-ml-dsa"},
    {ALG_OBJ_PUBKEY_ML_KEM, "pubkey-ml-kem"},
    {ALG_OBJ_PUBKEY_SLH_DSA, "pubkey-slh-dsa"},
    // MAC keys
    {ALG_HMAC_MD5, "hmac-md5"},
    {ALG_HMAC_SHA1, "hmac-sha1"},
    {ALG_HMAC_SHA2_256, "hmac-sha2-256"},
    {ALG_HMAC_SHA2_384, "hmac-sha2-384"},
    {ALG_HMAC_SHA2_512, "hmac-sha2-512"},
    {ALG_HMAC_SHA2_224, "hmac-sha2-224"},
    {ALG_HMAC_SHA3_224, "hmac-sha3-224"},
    {ALG_HMAC_SHA3_256, "hmac-sha3-256"},
    {ALG_HMAC_SHA3_384, "hmac-sha3-384"},
    {ALG_HMAC_SHA3_512, "hmac-sha3-512"},
    {ALG_CMAC_AES, "cmac-aes"},
    {ALG_CMAC_DES, "cmac-des"},
    // PKCS#11 map object
    {ALG_OBJ_P11_MAP, "pkcs11-map"},
    // No type
    {ALG_INVALID_TYPE, "invalid-type"},
    // Public halves
    {Pub(ALG_RSA_512), "rsa-512-pub"},
    {Pub(ALG_RSA_1024), "rsa-1024-pub"},
    {Pub(ALG_RSA_2048), "rsa-2048-pub"},
    {Pub(ALG_RSA_4096), "rsa-4096-pub"},
    {Pub(ALG_RSA_1152), "rsa-1152-pub"},
    {Pub(ALG_RSA_1408), "rsa-1408-pub"},
    {Pub(ALG_RSA_1536), "rsa-1536-pub"},
    {Pub(ALG_RSA_1976), "rsa-1976-pub"},
    {Pub(ALG_RSA_1984), "rsa-1984-pub"},
    {Pub(ALG_RSA_8192), "rsa-8192-pub"},
    {Pub(ALG_RSA_2304), "rsa-2304-pub"},
    {Pub(ALG_RSA_2560), "rsa-2560-pub"},
    {Pub(ALG_RSA_2816), "rsa-2816-pub"},
    {Pub(ALG_RSA_3072), "rsa-3072-pub"},
    {Pub(ALG_ECX_ED25519), "ecx-ed25519-pub"},
    {Pub(ALG_ECX_ED448), "ecx-ed448-pub"},
    {Pub(ALG_ECX_X25519), "ecx-x25519-pub"},
    {Pub(ALG_ECX_X448), "ecx-x448-pub"},
    {Pub(ALG_ECC_SECP112R1), "ecc-secp112r1-pub"},
    {Pub(ALG_ECC_SECP112R2), "ecc-secp112r2-pub"},
    {Pub(ALG_ECC_SECP128R1), "ecc-secp128r1-pub"},
    {Pub(ALG_ECC_SECP128R2), "ecc-secp128r2-pub"},
    {Pub(ALG_ECC_SECP160K1), "ecc-secp160k1-pub"},
    {Pub(ALG_ECC_SECP160R1), "ecc-secp160r1-pub"},
    {Pub(ALG_ECC_SECP160R2), "ecc-secp160r2-pub"},
    {Pub(ALG_ECC_SECP192K1), "ecc-secp192k1-pub"},
    {Pub(ALG_ECC_SECP192R1), "ecc-secp192r1-pub"},
    {Pub(ALG_ECC_SECP224K1), "ecc-secp224k1-pub"},
    {Pub(ALG_ECC_SECP224R1), "ecc-secp224r1-pub"},
    {Pub(ALG_ECC_SECP256K1), "ecc-secp256k1-pub"},
    {Pub(ALG_ECC_SECP256R1), "ecc-secp256r1-pub"},
    {Pub(ALG_ECC_SECP384R1), "ecc-secp384r1-pub"},
    {Pub(ALG_ECC_SECP521R1), "ecc-secp521r1-pub"},
    {Pub(ALG_ECC_X9_62_PRIME192V2), "ecc-x9-62-prime192v2-pub"},
    {Pub(ALG_ECC_X9_62_PRIME192V3), "ecc-x9-62-prime192v3-pub"},
    {Pub(ALG_ECC_X9_62_PRIME239V1), "ecc-x9-62-prime239v1-pub"},
    {Pub(ALG_ECC_X9_62_PRIME239V2), "ecc-x9-62-prime239v2-pub"},
    {Pub(ALG_ECC_X9_62_PRIME239V3), "ecc-x9-62-prime239v3-pub"},
    {Pub(ALG_ECC_BRAINPOOL_P160R1), "ecc-brainpool-p160r1-pub"},
    {Pub(ALG_ECC_BRAINPOOL_P160T1), "ecc-brainpool-p160t1-pub"},
    {Pub(ALG_ECC_BRAINPOOL_P192R1), "ecc-brainpool-p192r1-pub"},
    {Pub(ALG_ECC_BRAINPOOL_P192T1), "ecc-brainpool-p192t1-pub"},
    {Pub(ALG_ECC_BRAINPOOL_P224R1), "ecc-brainpool-p224r1-pub"},
    {Pub(ALG_ECC_BRAINPOOL_P224T1), "ecc-brainpool-p224t1-pub"},
    {Pub(ALG_ECC_BRAINPOOL_P256R1), "ecc-brainpool-p256r1-pub"},
    {Pub(ALG_ECC_BRAINPOOL_P256T1), "ecc-brainpool-p256t1-pub"},
    {Pub(ALG_ECC_BRAINPOOL_P320R1), "ecc-brainpool-p320r1-pub"},
    {Pub(ALG_ECC_BRAINPOOL_P320T1), "ecc-brainpool-p320t1-pub"},
    {Pub(ALG_ECC_BRAINPOOL_P384R1), "ecc-brainpool-p384r1-pub"},
    {Pub(ALG_ECC_BRAINPOOL_P384T1), "ecc-brainpool-p384t1-pub"},
    {Pub(ALG_ECC_BRAINPOOL_P512R1), "ecc-brainpool-p512r1-pub"},
    {Pub(ALG_ECC_BRAINPOOL_P512T1), "ecc-brainpool-p512t1-pub"},
    {Pub(ALG_ML_DSA_44), "ml-dsa-44-pub"},
    {Pub(ALG_ML_DSA_65), "ml-dsa-65-pub"},
    {Pub(ALG_ML_DSA_87), "ml-dsa-87-pub"},
    {Pub(ALG_ML_KEM_512), "ml-kem-512-pub"},
    {Pub(ALG_ML_KEM_768), "ml-kem-768-pub"},
    {Pub(ALG_ML_KEM_1024), "ml-kem-1024-pub"},
    {Pub(ALG_SLH_DSA_SHA2_128S), "slh-dsa-sha2-128s-pub"},
    {Pub(ALG_SLH_DSA_SHAKE_128S), "slh-dsa-shake-128s-pub"},
    {Pub(ALG_SLH_DSA_SHA2_128F), "slh-dsa-sha2-128f-pub"},
    {Pub(ALG_SLH_DSA_SHAKE_128F), "slh-dsa-shake-128f-pub"},
    {Pub(ALG_SLH_DSA_SHA2_192S), "slh-dsa-sha2-192s-pub"},
    {Pub(ALG_SLH_DSA_SHAKE_192S), "slh-dsa-shake-192s-pub"},
    {Pub(ALG_SLH_DSA_SHA2_192F), "slh-dsa-sha2-192f-pub"},
    {Pub(ALG_SLH_DSA_SHAKE_192F), "slh-dsa-shake-192f-pub"},
    {Pub(ALG_SLH_DSA_SHA2_256S), "slh-dsa-sha2-256s-pub"},
    {Pub(ALG_SLH_DSA_SHAKE_256S), "slh-dsa-shake-256s-pub"},
    {Pub(ALG_SLH_DSA_SHA2_256F), "slh-dsa-sha2-256f-pub"},
    {Pub(ALG_SLH_DSA_SHAKE_256F), "slh-dsa-shake-256f-pub"},
};

// Builds the set on the first call and returns the same one afterwards. Being local to the
// function, it is ready even for a static initializer elsewhere that looks up a name before
// kAlgorithmIds has been bound, and the language makes the first call thread-safe.
const AlgorithmSet& Table() {
  static const AlgorithmSet table = [] {
    AlgorithmSet set;
    // An insert of an identifier already present changes nothing, which is how the earlier row of
    // a duplicate keeps its name.
    for (const NamedId& id : kOrderedIds) set.insert(AlgorithmInfo{id.alg, id.name});
    return set;
  }();
  return table;
}

// The lookups return references, so the fallback text needs static storage; a local string would
// leave the caller with a dangling reference.
const std::string& Unknown() {
  static const std::string unknown = "unknown";
  return unknown;
}

}  // namespace

// A second name for the set inside Table(), not a copy. The functions here call Table() instead,
// because this reference is bound only during static initialization.
const AlgorithmSet& kAlgorithmIds = Table();

// The probe carries an empty name, since only the identifier takes part in the match.
bool IsKnownAlgorithm(int alg) { return Table().count(AlgorithmInfo{alg, {}}) != 0; }

// Returns a reference into the table or to the shared "unknown" text; both last as long as the
// program's statics. Use IsKnownAlgorithm where a missing identifier has to be told apart from a
// name.
const std::string& ObjAlgId2String(int alg) {
  const AlgorithmSet& table = Table();
  auto it = table.find(AlgorithmInfo{alg, {}});
  return it == table.end() ? Unknown() : it->name;
}

// Narrows to int so that a public-half identifier held in an unsigned type matches the value Pub()
// stored in the table.
const std::string& ObjAlgId2String(unsigned long alg) { return ObjAlgId2String(static_cast<int>(alg)); }

// Walks the whole table, as the set is not keyed by name. The match is exact and case-sensitive:
// "rsa-2048" is found, "RSA-2048" gives -1. The "unknown" text from ObjAlgId2String gives -1 too,
// so it does not convert back.
int String2AlgId(const std::string& name) {
  for (const AlgorithmInfo& info : Table()) {
    if (info.name == name) return info.alg;
  }
  return -1;
}

// Keeps the order of the request and any repeats in it. Identifiers the table lacks are dropped
// silently, so the result can be shorter than the input and positions need not line up.
std::vector<AlgorithmInfo> GetSelectedAlgorithms(const std::vector<int>& algs) {
  std::vector<AlgorithmInfo> selected;
  const AlgorithmSet& table = Table();
  for (int alg : algs) {
    auto it = table.find(AlgorithmInfo{alg, {}});
    if (it != table.end()) selected.push_back(*it);
  }
  return selected;
}

std::unordered_map<std::string, int> GetSelectedAlgorithmsMap(const std::vector<int>& algs) {
  std::unordered_map<std::string, int> selected;
  // Repeats in the request collapse here, because emplace leaves an existing name alone.
  for (const AlgorithmInfo& info : GetSelectedAlgorithms(algs)) selected.emplace(info.name, info.alg);
  return selected;
}

std::unordered_map<std::string, int> GetSelectedAlgorithmsMap(const std::function<bool(int)>& filter) {
  std::unordered_map<std::string, int> selected;
  // Calling an empty std::function throws, so a missing filter selects nothing.
  if (!filter) return selected;
  for (const AlgorithmInfo& info : Table()) {
    // The filter sees the public halves as well, as identifiers with the flag bit set. A predicate
    // for private keys leaves them out by itself.
    if (filter(info.alg)) selected.emplace(info.name, info.alg);
  }
  return selected;
}

}  // namespace alg_helper

// ---------------------------------------------------------------------------
// Predicates
namespace {

// Both ends are included. The groups below use it on identifiers, so they depend on the numeric
// order of the constants: a new constant numbered inside a range joins that group without any edit
// here.
constexpr bool In(DWORD v, DWORD lo, DWORD hi) { return v >= lo && v <= hi; }
constexpr bool IsPubForm(DWORD alg) { return (alg & ALG_PUB_KEY_FLAG) != 0; }
// Clears only the flag bit, so a public identifier can be tested against the same groups as its
// private half. A private identifier passes through unchanged.
constexpr DWORD PrivOf(DWORD alg) { return alg & ~ALG_PUB_KEY_FLAG; }

// The private-key groups; each takes an identifier without the top bit.
constexpr bool GroupRsa(DWORD a) {
  // The bounds are identifier numbers, not key sizes: the last range runs from ALG_RSA_2304 up to
  // ALG_RSA_1536, which would be empty if the numbers grew with the modulus.
  return In(a, ALG_RSA_512, ALG_RSA_2048) || a == ALG_RSA_4096 || In(a, ALG_RSA_1152, ALG_RSA_8192) ||
         In(a, ALG_RSA_2304, ALG_RSA_1536);
}
// Runs from the first SEC 2 curve to the last Brainpool curve, so the Brainpool group below is the
// upper end of this one and a Brainpool key also counts as ECC.
constexpr bool GroupEcc(DWORD a) { return In(a, ALG_ECC_SECP112R1, ALG_ECC_BRAINPOOL_P512T1); }
constexpr bool GroupBrainpool(DWORD a) { return In(a, ALG_ECC_BRAINPOOL_P160R1, ALG_ECC_BRAINPOOL_P512T1); }
constexpr bool GroupEdDsa(DWORD a) { return a == ALG_ECX_ED25519 || a == ALG_ECX_ED448; }
constexpr bool GroupXEcdh(DWORD a) { return a == ALG_ECX_X25519 || a == ALG_ECX_X448; }
// Covers the signing and the key-agreement curves together; GroupEdDsa and GroupXEcdh split them
// by use.
constexpr bool GroupEcx(DWORD a) { return In(a, ALG_ECX_ED25519, ALG_ECX_X448); }
constexpr bool GroupDsa(DWORD a) { return a == ALG_DSA_2048 || a == ALG_DSA_3072; }
constexpr bool GroupDh(DWORD a) { return In(a, ALG_DH_RFC5114_2048, ALG_DH_RFC7919_3072); }
constexpr bool GroupMlDsa(DWORD a) { return In(a, ALG_ML_DSA_44, ALG_ML_DSA_87); }
constexpr bool GroupMlKem(DWORD a) { return In(a, ALG_ML_KEM_512, ALG_ML_KEM_1024); }
constexpr bool GroupSlhDsa(DWORD a) { return In(a, ALG_SLH_DSA_SHA2_128S, ALG_SLH_DSA_SHAKE_256F); }
// A single span from the first ML-DSA to the last SLH-DSA identifier. Whatever is numbered between
// those two counts as post-quantum, without being listed by family.
constexpr bool GroupPqc(DWORD a) { return In(a, ALG_ML_DSA_44, ALG_SLH_DSA_SHAKE_256F); }

template <bool (*Group)(DWORD)>
constexpr bool Priv(DWORD alg) {
  // The form is checked before the group: ALG_RSA_2048 passes Priv<GroupRsa>, while the same value
  // with the flag bit set does not.
  return !IsPubForm(alg) && Group(alg);
}
template <bool (*Group)(DWORD)>
constexpr bool Pub(DWORD alg) {
  // The flag has to be present and is then stripped, because the groups know only private
  // identifiers. A flagged ALG_RSA_2048 passes; the bare one fails on the first test.
  return IsPubForm(alg) && Group(PrivOf(alg));
}

}  // namespace

bool IsHashIdentityFunc(DWORD h) { return h == ALG_IDENTITY_FUNC; }
bool IsMdSSL(DWORD h) { return h == ALG_SSL3_SHAMD5; }
bool IsMD5(DWORD h) { return h == ALG_MD5; }
bool IsSHA1(DWORD h) { return h == ALG_SHA1; }
// The range ends at SHA2_224 because that identifier is numbered last of the four. The name array
// in LibHashAlg2VSAlg has the same order, with sha2256 at 4 and sha2224 at 7.
bool IsSHA2(DWORD h) { return In(h, ALG_SHA2_256, ALG_SHA2_224); }
bool IsSHA3(DWORD h) { return In(h, ALG_SHA3_224, ALG_SHA3_512); }
bool IsHash(DWORD h) { return In(h, ALG_MD5, ALG_SHA3_512); }
int IsHMACObj(DWORD a) { return In(a, ALG_HMAC_MD5, ALG_HMAC_SHA3_512); }
int IsCMACObj(DWORD a) { return a == ALG_CMAC_AES || a == ALG_CMAC_DES; }
// Key objects for MACs, which are distinct from the digest identifiers that IsHash tests.
bool IsMacObj(DWORD a) { return IsHMACObj(a) || IsCMACObj(a); }
bool IsCspObj(DWORD a) { return a == ALG_OBJ_CSP; }
int IsCertificate(DWORD a) { return a == ALG_OBJ_X509; }

bool IsDES(DWORD a) { return a == ALG_DES; }
int Is3DES(DWORD a) { return a == ALG_3DES_112 || a == ALG_3DES_168; }
bool IsDESX(DWORD a) { return a == ALG_DESX; }
// Groups single DES, both 3DES lengths and DESX. Is3DES is the narrower test where single DES must
// not pass.
int IsAnyDESKey(DWORD a) { return IsDES(a) || Is3DES(a) || IsDESX(a); }
bool IsAESKey(int a) { return a >= ALG_AES_128 && a <= ALG_AES_256; }
int IsARC4Key(DWORD a) { return a == ALG_ARC4; }
bool IsARC5Key(int a) { return a == ALG_ARC5; }
bool IsArcKey(int a) { return a == ALG_ARC4 || a == ALG_ARC5; }
int IsSymKey(DWORD a) { return IsAnyDESKey(a) || IsAESKey(static_cast<int>(a)) || IsArcKey(static_cast<int>(a)); }
// The two Arc key types are the symmetric keys left out here; DES-family and AES keys pass.
bool IsIvSupportedAlg(int a) { return IsSymKey(static_cast<DWORD>(a)) && !IsArcKey(a); }
bool IsRm2SupportedSymAlg(int a) { return IsAESKey(a); }
// Single DES and DESX are symmetric keys too, but are not accepted for this use.
bool IsSupportedTR31KbpkAlg(int a) { return Is3DES(static_cast<DWORD>(a)) || IsAESKey(a); }

int IsRSAPrivKey(DWORD a) { return Priv<GroupRsa>(a); }
// Stops at the last X9.62 curve, so Brainpool keys fail here though IsECCPrivKey accepts them. No
// separate form check is needed: the flag bit lifts a public identifier above the range.
bool IsCommonECCPrivKey(DWORD a) { return In(a, ALG_ECC_SECP112R1, ALG_ECC_X9_62_PRIME239V3); }
int IsECCBrainpoolKey(DWORD a) { return Priv<GroupBrainpool>(a); }
int IsECCBrainpoolPriKey(DWORD a) { return Priv<GroupBrainpool>(a); }
int IsECCPrivKey(DWORD a) { return Priv<GroupEcc>(a); }
bool IsEdDSAPrivKey(DWORD a) { return Priv<GroupEdDsa>(a); }
bool IsXEcdhPrivKey(DWORD a) { return Priv<GroupXEcdh>(a); }
bool IsECXPrivKey(DWORD a) { return Priv<GroupEcx>(a); }
bool IsECPrivKey(DWORD a) { return IsECCPrivKey(a) || IsECXPrivKey(a); }
bool IsDSAPrivKey(DWORD a) { return Priv<GroupDsa>(a); }
bool IsDHPrivKey(DWORD a) { return Priv<GroupDh>(a); }
bool IsMlDsaPrivKey(DWORD a) { return Priv<GroupMlDsa>(a); }
bool IsMlKemPrivKey(DWORD a) { return Priv<GroupMlKem>(a); }
bool IsSlhDsaPrivKey(DWORD a) { return Priv<GroupSlhDsa>(a); }
bool IsPqcSigPrivKey(DWORD a) { return IsMlDsaPrivKey(a) || IsSlhDsaPrivKey(a); }
bool IsPqcPrivKey(DWORD a) { return Priv<GroupPqc>(a); }
// X25519, X448, DH and ML-KEM keys are missing because they agree on or transport secrets and do
// not sign.
bool IsAsymSigPrivKey(DWORD a) {
  return IsECCPrivKey(a) || IsRSAPrivKey(a) || IsEdDSAPrivKey(a) || IsMlDsaPrivKey(a) || IsSlhDsaPrivKey(a) ||
         IsDSAPrivKey(a);
}
// RSA and ECC keys stand in both this list and the signing one, so the two are not exclusive. An
// Ed25519 key is only in the signing list, an X25519 key only in this one.
bool IsAsymSecrecyPrivKey(DWORD a) {
  return IsRSAPrivKey(a) || IsECCPrivKey(a) || IsXEcdhPrivKey(a) || IsMlKemPrivKey(a) || IsDHPrivKey(a);
}
// A union of the two uses: a new private-key family has to enter at least one of the lists above
// to count as asymmetric at all.
bool IsAsymPrivKey(DWORD a) { return IsAsymSigPrivKey(a) || IsAsymSecrecyPrivKey(a); }
bool IsECCBchainPriKey(DWORD a) { return In(a, ALG_BLKC_BTC_MINI_KEY, ALG_BLKC_BIP32_P256_XPRIV); }
// The seed form is tested on its own and the rest as a range, so an identifier numbered between
// ALG_BLKC_BIP32_SXPRIV and ALG_BLKC_BIP32_XPRIV stays out.
bool IsBip32XprivKey(DWORD a) {
  return a == ALG_BLKC_BIP32_SXPRIV || In(a, ALG_BLKC_BIP32_XPRIV, ALG_BLKC_BIP32_P256_XPRIV);
}
// These are ordinary key types, not the blockchain ones that IsECCBchainPriKey tests. Of the
// Edwards curves Ed25519 passes and Ed448 does not.
bool IsBchainCompatiblePrivKey(DWORD a) { return IsECCPrivKey(a) || a == ALG_ECX_ED25519 || a == ALG_ALT_BN128; }

int IsRSAPubKey(DWORD a) { return Pub<GroupRsa>(a); }
int IsECCBrainpoolPubKey(DWORD a) { return Pub<GroupBrainpool>(a); }
int IsECCPubKey(DWORD a) { return Pub<GroupEcc>(a); }
bool IsEdDSAPubKey(DWORD a) { return Pub<GroupEdDsa>(a); }
bool IsXEcdhPubKey(DWORD a) { return Pub<GroupXEcdh>(a); }
bool IsECXPubKey(DWORD a) { return Pub<GroupEcx>(a); }
// Takes Ed25519 and Ed448 but not X25519 or X448, which cannot verify a signature; IsECXPubKey
// accepts all four.
bool IsECSigPubKey(DWORD a) { return IsECCPubKey(a) || IsEdDSAPubKey(a); }
bool IsDSAPubKey(DWORD a) { return Pub<GroupDsa>(a); }
bool IsDHPubKey(DWORD a) { return Pub<GroupDh>(a); }
bool IsMlDsaPubKey(DWORD a) { return Pub<GroupMlDsa>(a); }
bool IsMlKemPubKey(DWORD a) { return Pub<GroupMlKem>(a); }
bool IsSlhDsaPubKey(DWORD a) { return Pub<GroupSlhDsa>(a); }
bool IsPqcSigPubKey(DWORD a) { return IsMlDsaPubKey(a) || IsSlhDsaPubKey(a); }
bool IsPqcPubKey(DWORD a) { return Pub<GroupPqc>(a); }
bool IsAsymSigPubKey(DWORD a) {
  return IsRSAPubKey(a) || IsECCPubKey(a) || IsEdDSAPubKey(a) || IsMlDsaPubKey(a) || IsSlhDsaPubKey(a) ||
         IsDSAPubKey(a);
}
// Tests flagged identifiers only. The ALG_OBJ_PUBKEY objects have identifiers of their own,
// without the flag, and are answered by IsPubKeyBlob.
bool IsAsymPubKey(DWORD a) {
  return IsRSAPubKey(a) || IsECCPubKey(a) || IsDSAPubKey(a) || IsDHPubKey(a) || IsECXPubKey(a) || IsPqcPubKey(a);
}

int IsPubKeyBlobGeneral(DWORD a) { return a == ALG_OBJ_PUBKEY; }
// RSA has two blob types, the plain one and the SPKI one, and both must be tested.
int IsRSAPubKeyBlob(DWORD a) { return a == ALG_OBJ_PUBKEY_RSA || a == ALG_OBJ_PUBKEY_SPKI_RSA; }
int IsECCPubKeyBlob(DWORD a) { return a == ALG_OBJ_PUBKEY_ECC; }
bool IsEdDSAPubKeyBlob(DWORD a) { return a == ALG_OBJ_PUBKEY_ECC_ED; }
bool IsXEcdhPubKeyBlob(DWORD a) { return a == ALG_OBJ_PUBKEY_ECC_X; }
bool IsECXPubKeyBlob(DWORD a) { return IsEdDSAPubKeyBlob(a) || IsXEcdhPubKeyBlob(a); }
bool IsECPubKeyBlob(DWORD a) { return IsECCPubKeyBlob(a) || IsECXPubKeyBlob(a); }
bool IsDSAPubKeyBlob(DWORD a) { return a == ALG_OBJ_PUBKEY_DSA; }
bool IsDHPubKeyBlob(DWORD a) { return a == ALG_OBJ_PUBKEY_DH; }
bool IsMlPubKeyBlob(DWORD a) { return a == ALG_OBJ_PUBKEY_ML_DSA || a == ALG_OBJ_PUBKEY_ML_KEM; }
bool IsSlhPubKeyBlob(DWORD a) { return a == ALG_OBJ_PUBKEY_SLH_DSA; }
bool IsPqcPubKeyBlob(DWORD a) { return IsMlPubKeyBlob(a) || IsSlhPubKeyBlob(a); }
// A range from the general blob type to the SLH-DSA one, so a blob type numbered after
// ALG_OBJ_PUBKEY_SLH_DSA needs the upper bound moved.
int IsPubKeyBlob(DWORD a) { return In(a, ALG_OBJ_PUBKEY, ALG_OBJ_PUBKEY_SLH_DSA); }

// Covers three forms: private key, public half and public-key blob. The DSA, DH and post-quantum
// predicates below leave the blob out, so the family tests cannot be swapped for one another
// blindly.
int IsRSAKey(DWORD a) { return IsRSAPrivKey(a) || IsRSAPubKey(a) || IsRSAPubKeyBlob(a); }
int IsECCKey(DWORD a) { return IsECCPrivKey(a) || IsECCPubKey(a) || IsECCPubKeyBlob(a); }
bool IsEdDSAKey(DWORD a) { return IsEdDSAPrivKey(a) || IsEdDSAPubKey(a); }
// Differs from IsEdDSAKey by the blob: ALG_OBJ_PUBKEY_ECC_ED passes here and fails there.
bool IsECXSigKey(DWORD a) { return IsEdDSAKey(a) || IsEdDSAPubKeyBlob(a); }
bool IsECXKey(DWORD a) { return IsECXPrivKey(a) || IsECXPubKey(a) || IsECXPubKeyBlob(a); }
bool IsECKey(DWORD a) { return IsECPrivKey(a) || IsECCPubKey(a) || IsECXPubKey(a) || IsECPubKeyBlob(a); }
bool IsDSAKey(DWORD a) { return IsDSAPrivKey(a) || IsDSAPubKey(a); }
bool IsDHKey(DWORD a) { return IsDHPrivKey(a) || IsDHPubKey(a); }
bool IsMlDsaKey(DWORD a) { return IsMlDsaPrivKey(a) || IsMlDsaPubKey(a); }
bool IsMlKemKey(DWORD a) { return IsMlKemPrivKey(a) || IsMlKemPubKey(a); }
bool IsMlKey(DWORD a) { return IsMlDsaKey(a) || IsMlKemKey(a); }
bool IsSlhDsaKey(DWORD a) { return IsSlhDsaPrivKey(a) || IsSlhDsaPubKey(a); }
bool IsPqcSigKey(DWORD a) { return IsPqcSigPrivKey(a) || IsPqcSigPubKey(a); }
bool IsPqcKey(DWORD a) { return IsPqcPrivKey(a) || IsPqcPubKey(a); }
bool IsAsymSigKey(DWORD a) { return IsAsymSigPrivKey(a) || IsAsymSigPubKey(a); }
// Private keys and flagged public halves only. An RSA public-key blob satisfies IsRSAKey but not
// this test.
bool IsAsymKey(DWORD a) { return IsAsymPrivKey(a) || IsAsymPubKey(a); }

// p is unsigned, so 0, 1 and 2 are the whole accepted set.
bool IsSymPadding(DWORD p) { return p <= 2; }
// 0 is shared with the symmetric set, while 1 and 2 belong to that set alone and are refused here.
bool IsAsymPadding(DWORD p) { return p == 0 || In(p, 3, 8); }
// 4 to 7 are the values LibAsymPadAlg2VSAlg names pkcs1, pss, x93 and pss_salt_len_md.
bool IsRSASigPadding(DWORD p) { return In(p, 4, 7); }
bool IsOaepPadding(DWORD p) { return p == 3 || p == 8; }
// The asymmetric paddings without the OAEP values 3 and 8, since OAEP is for encryption and leaves
// no signature to verify.
bool IsOfflineVerifyPaddingSupported(DWORD p) { return p == 0 || In(p, 4, 7); }
bool IsSupportedMode(DWORD m) { return m == 1 || m == 2 || m == 4 || m == 16 || m == 32 || m == 64; }
// Not a subset of IsSupportedMode: 8 passes here and fails there, while 1 is supported but takes
// no IV.
bool IsIVCipherMode(int m) { return m == 2 || m == 4 || m == 8 || m == 16 || m == 32 || m == 64; }
bool IsStreamCipherMode(int m) { return m == 8 || m == 16 || m == 32; }
bool IsAnyAesKwMode(BYTE m) { return m == 4 || m == 64; }
// Both ends count, so 12, the usual GCM length, and 16 pass; 11, 17 and any negative length fail.
bool IsValidAesGcmIvLen(int len) { return len >= 12 && len <= 16; }
bool RequiresAutoGeneratedIV(DWORD o) { return o == 1 || o == 2; }
// The modes here and the single one for AES below are separate lists, so the answer for one cipher
// says nothing about the other.
bool Is3DesP8ExportHsmOperationMode(DWORD m) { return m == HSM_MODE_NRM || m == HSM_MODE_RM1 || m == HSM_MODE_RM3; }
bool IsAesP8ExportHsmOperationMode(DWORD m) { return m == HSM_MODE_RM2; }
bool IsKemOptNewKey(BYTE o) { return o == 2 || o == 3; }
// 4 to 6 are the types BchainKeyType2String calls bip32-xprv, bip32-ed25519-xprv and
// bip32-p256-xprv; the two seed forms, 2 and 3, fall below the range.
bool IsSeedlessXPrvKey(DWORD t) { return In(t, 4, 6); }
bool IsEdDsaPbkType(BYTE t) { return t == 4 || t == 5 || In(t, 7, 11); }
bool IsAltBn128PbkType(BYTE t) { return t == 12; }
bool IsSecpCofactor1Curve(DWORD a) {
  // secp112r2 and secp128r2 are left out because their cofactor is 4. That is why two curves are
  // named singly before the range begins.
  return a == ALG_ECC_SECP112R1 || a == ALG_ECC_SECP128R1 || In(a, ALG_ECC_SECP160K1, ALG_ECC_SECP521R1);
}
bool IsX9_62Cofactor1Curve(DWORD a) {
  // secp192r1 and secp256r1 are the X9.62 curves prime192v1 and prime256v1 under their SEC names,
  // so they pass this test as well as the one above.
  return a == ALG_ECC_SECP192R1 || a == ALG_ECC_SECP256R1 || In(a, ALG_ECC_X9_62_PRIME192V2, ALG_ECC_X9_62_PRIME239V3);
}
bool IsEcxCofactor1EquivalentCurve(DWORD a) { return a == ALG_ECX_X25519; }
bool IsEcdhCofactorSupportedCurve(DWORD a) {
  // Every test here works on private identifiers, so a public half has to have its flag removed
  // first or the answer is false. Brainpool curves all have cofactor 1 and need no finer choice.
  return GroupBrainpool(a) || IsSecpCofactor1Curve(a) || IsX9_62Cofactor1Curve(a) || IsEcxCofactor1EquivalentCurve(a);
}

bool IsSuportedKeyAlgPadding(DWORD alg, DWORD padding) {
  // The key's family picks the allowed paddings, and the first family that matches decides.
  // Padding 1 passes for an AES key and fails for an RSA key; padding 4 does the reverse.
  if (IsSymKey(alg)) return IsSymPadding(padding);
  // A certificate is judged by the RSA rules, whatever key it holds.
  if (IsRSAKey(alg) || IsCertificate(alg)) return IsAsymPadding(padding);
  // Elliptic-curve keys take no padding, so any value but 0 is refused.
  if (IsECKey(alg)) return padding == 0;
  // Families not listed above, such as ML-DSA or DH, are refused even with padding 0.
  return false;
}

bool IsSupportedSymAlgInOpMode(int alg, DWORD hsm_mode) {
  // In normal mode the algorithm is not looked at. In every other mode only AES keys pass, so a
  // 3DES key is accepted under HSM_MODE_NRM and refused elsewhere.
  return hsm_mode == HSM_MODE_NRM || IsRm2SupportedSymAlg(alg);
}

bool RequiresAutoGeneratedIvByCipherMode(DWORD iv_gen_option, DWORD mode) {
  // Both conditions must hold: option 1 with mode 2 needs a generated IV, but option 1 with mode 1
  // does not, because that mode takes no IV.
  return RequiresAutoGeneratedIV(iv_gen_option) && IsIVCipherMode(static_cast<int>(mode));
}

bool IsOfflineVerifySupported(DWORD alg, DWORD hash_alg, DWORD padding) {
  const bool rsa = IsRSAKey(alg);
  const bool ecc = IsECCKey(alg);
  // IsECCKey does not cover the Edwards curves, so Ed25519 and Ed448 keys end here, as do the
  // post-quantum ones.
  if (!rsa && !ecc) return false;
  // Only the ECC side excludes SHA-3; an RSA key with a SHA-3 digest goes on to the padding test.
  if (ecc && IsSHA3(hash_alg)) return false;
  return IsOfflineVerifyPaddingSupported(padding);
}

// ---------------------------------------------------------------------------
// Maps and names

BYTE LibAsymPadAlg2AAPAlg(DWORD padding, DWORD& flags) {
  // Paddings 5 and 7 both map to 3 and differ only in the flag bit, so a caller has to use flags
  // along with the result. Bits already in flags are kept, because the one case that touches it
  // uses OR. A return of 0 means there is no mapping, as for the OAEP values 3 and 8.
  switch (padding) {
    case 0: return 1;
    case 4: return 2;
    case 5: return 3;
    case 6: return 4;
    case 7:
      flags |= 0x80000000u;  // PSS with the salt as long as the digest
      return 3;
    default: return 0;
  }
}

const char* LibAsymPadAlg2VSAlg(DWORD padding) {
  // Here 7 has a name of its own instead of a flag. Values without a name give a null pointer,
  // which must be checked before a std::string is built from it.
  switch (padding) {
    case 0: return "no";
    case 4: return "pkcs1";
    case 5: return "pss";
    case 6: return "x93";
    case 7: return "pss_salt_len_md";
    default: return nullptr;
  }
}

const char* LibHashAlg2VSAlg(DWORD hash_alg) {
  // The identifier is the index, so the order is fixed: 4 gives "sha2256" and 11 gives "sha3512".
  static const char* const kNames[] = {nullptr,   "md5",     "sha1",    "sha1md5", "sha2256", "sha2384",
                                       "sha2512", "sha2224", "sha3224", "sha3256", "sha3384", "sha3512"};
  // 0 gives null through the first entry, and 12 or more through the bound. The bound follows the
  // array's size, so a name added at the end is picked up without another edit.
  return hash_alg < sizeof(kNames) / sizeof(kNames[0]) ? kNames[hash_alg] : nullptr;
}

const char* GetKeyBlobString(DWORD blob_type) {
  static const char* const kNames[] = {
      "Unknown",          "PRIVATEKEY_BLOB",        "PUBLICKEY_BLOB",        "SIMPLE_BLOB_PKCS1",
      "PLAINTEXTKEY_BLOB", "RAW_BLOB",              "HOTP_BLOB",             "SIMPLE_BLOB_OAEP",
      "PUBLICKEY_BLOB_X509", "SYM_WRAPPED_KEY_BLOB", "OPAQUE_BLOB",          "PUBLICKEY_BLOB_HSM",
      "PUBLICKEY_RSA_PARTS_HSM", "PRIVATEKEY_BLOB_P8", "PRIVATEKEY_BLOB_STRICT", "SYM_WRAPPED_KEY_BLOB_P11",
      "WRAPPED_KEY_BLOB", "PRIVATE_RSA_KEY_INFO",   "WRAPPED_KEY_BLOB_P8",   "WRAPPED_KEY_KMIP",
      "PUBLICKEY_BLOB_KMIP"};
  // Ties the literal 21 in the return below to the array: adding a name without changing both
  // numbers stops the build.
  static_assert(sizeof(kNames) / sizeof(kNames[0]) == 21, "21 blob names");
  // Never null. Type 20 gives the last name, while 21 and above fall back to "Unknown", the same
  // text as type 0.
  return blob_type < 21 ? kNames[blob_type] : kNames[0];
}

namespace {

template <typename Key>
std::string LookUp(const std::map<Key, std::string>& table, Key key) {
  // find is used because the table is const and a missing key must not be added. The caller gets a
  // copy, or an empty string when the key is absent. Key is deduced from both arguments, so their
  // types have to match exactly.
  auto it = table.find(key);
  return it == table.end() ? std::string() : it->second;
}

}  // namespace

std::string GetBchainPbkType(BYTE pbk_type) {
  // Only three types have names; a type such as 4, which IsEdDsaPbkType accepts, gives an empty
  // string.
  static const std::map<BYTE, std::string> table = {{1, "sec1_uncomp"}, {2, "sec1_comp"}, {3, "bip340"}};
  return LookUp(table, pbk_type);
}

std::string BchainStorageType2String(BYTE storage_type) {
  // 0 is a real entry here, so only an empty result marks an unknown type.
  static const std::map<BYTE, std::string> table = {{0, "Ordinary object"}, {1, "Blockchain object"}};
  return LookUp(table, storage_type);
}

std::string BchainKeyType2String(DWORD key_type) {
  static const std::map<DWORD, std::string> table = {{1, "btc-minikey"},       {2, "bip32-seed-xprv"},
                                                     {3, "bip39-seed-xprv"},   {4, "bip32-xprv"},
                                                     {5, "bip32-ed25519-xprv"}, {6, "bip32-p256-xprv"}};
  return LookUp(table, key_type);
}

namespace {

// Bounded copy that always leaves a terminated text in a non-empty buffer.
void CopyBounded(char* out, size_t out_size, const char* text) {
  // Must come before the length is worked out: with a size of 0, out_size - 1 would wrap round to
  // the largest size_t.
  if (out == nullptr || out_size == 0) return;
  if (text == nullptr) text = "";
  // One byte is held back for the terminator, so "abcdef" into a buffer of 4 becomes "abc".
  size_t len = strnlen(text, out_size - 1);
  memcpy(out, text, len);
  out[len] = '\0';
}

}  // namespace

char* FormatATokenDateTime(int64_t time, char* out, size_t out_size, const char* fallback) {
  // Returns out itself in every case, so the call can stand inside an argument list; a null buffer
  // therefore comes back as null.
  if (out == nullptr || out_size == 0) return out;
  // -1 marks an absent time and is never formatted, although as a time it would be one second
  // before 1970.
  if (time == -1) {
    CopyBounded(out, out_size, fallback);
    return out;
  }
  time_t t = static_cast<time_t>(time);
  struct tm utc {};
  // strftime returns 0 when the text and its terminator do not fit, and the buffer's content is
  // then unspecified, so the fallback has to overwrite it. A four-digit year makes 19 characters
  // and needs an out_size of 20.
  if (gmtime_r(&t, &utc) == nullptr || strftime(out, out_size, "%Y/%m/%d %H:%M:%S", &utc) == 0) {
    CopyBounded(out, out_size, fallback);
  }
  return out;
}

std::string QwordDateTime2String(uint64_t time) {
  char buffer[1024] = {};
  // Values past the signed range of time_t cannot be a date.
  if (time <= static_cast<uint64_t>(INT64_MAX)) {
    time_t t = static_cast<time_t>(time);
    struct tm utc {};
    // gmtime_r fails when the year does not fit an int, so a huge value that passed the range
    // check still reaches the text below. A time of 0 gives "1970-01-01 00:00:00 GMT-0".
    if (gmtime_r(&t, &utc) != nullptr && strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S GMT-0", &utc) != 0) {
      return buffer;
    }
  }
  // The raw value is kept in the text, padded to 16 hex digits, so a bad time can still be
  // recognised: all bits set gives "<invalid time 0xffffffffffffffff>".
  snprintf(buffer, sizeof(buffer), "<invalid time 0x%016llx>", static_cast<unsigned long long>(time));
  return buffer;
}
