// SPDX-License-Identifier: Apache-2.0
// pubkey_alg_id.cpp - public-key algorithm identification from DER.
//
// RSA numbers are read through the PKCS#1 structure codecs, which OpenSSL 3
// marks deprecated but still provides unchanged.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "keys/pubkey_alg_id.h"

#include <openssl/bn.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "core/lib_log.h"
#include "vq_client_helper_keys.h"
#include "vq_ossl_helper.h"

namespace {

// Finds the algorithm id of a DER public key and reads the numbers of RSA keys. PubKeyDER2AlgId
// tries one recognizer after another until one gives a nonzero id: fixed prefixes for ML and SLH
// keys, an RSA decode, a byte search for curve identifiers, and a full OpenSSL parse for DSA and
// DH. The RSA path first brings either accepted encoding to PKCS#1, then works on the decoded
// modulus and exponent. In the recognizers 0 means not recognized; the RSA functions return D_
// codes instead. The tables are constant, so calls share no changing state here.
struct RsaFree {
  void operator()(RSA* r) const { RSA_free(r); }
};
// Lets the unique_ptr release the key on each early return of the functions below.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using RsaPtr = std::unique_ptr<RSA, RsaFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// der is as wide as the longest identifier. Shorter ones are filled up with zeros, so comparisons
// must use der_size and not sizeof(der).
struct NamedCurve {
  int alg_id;
  BYTE der[11];
  int der_size;
};

// DER of each curve's OBJECT IDENTIFIER, tag and length included.
constexpr NamedCurve kNamedCurves[] = {
    {ALG_ECC_SECP112R1, {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x06}, 7},
    {ALG_ECC_SECP112R2, {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x07}, 7},
    {ALG_ECC_SECP128R1, {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x1c}, 7},
    {ALG_ECC_SECP128R2, {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x1d}, 7},
    {ALG_ECC_SECP160K1, {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x09}, 7},
    {ALG_ECC_SECP160R1, {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x08}, 7},
    {ALG_ECC_SECP160R2, {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x1e}, 7},
    {ALG_ECC_SECP192K1, {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x1f}, 7},
    {ALG_ECC_SECP224K1, {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x20}, 7},
    {ALG_ECC_SECP224R1, {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x21}, 7},
    {ALG_ECC_SECP256K1, {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x0a}, 7},
    {ALG_ECC_SECP384R1, {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22}, 7},
    {ALG_ECC_SECP521R1, {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x23}, 7},
    {ALG_ECC_SECP192R1, {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x01}, 10},
    {ALG_ECC_X9_62_PRIME192V2, {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x02}, 10},
    {ALG_ECC_X9_62_PRIME192V3, {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x03}, 10},
    {ALG_ECC_X9_62_PRIME239V1, {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x04}, 10},
    {ALG_ECC_X9_62_PRIME239V2, {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x05}, 10},
    {ALG_ECC_X9_62_PRIME239V3, {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x06}, 10},
    {ALG_ECC_SECP256R1, {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07}, 10},
    {ALG_ECC_BRAINPOOL_P160R1, {0x06, 0x09, 0x2b, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x01}, 11},
    {ALG_ECC_BRAINPOOL_P160T1, {0x06, 0x09, 0x2b, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x02}, 11},
    {ALG_ECC_BRAINPOOL_P192R1, {0x06, 0x09, 0x2b, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x03}, 11},
    {ALG_ECC_BRAINPOOL_P192T1, {0x06, 0x09, 0x2b, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x04}, 11},
    {ALG_ECC_BRAINPOOL_P224R1, {0x06, 0x09, 0x2b, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x05}, 11},
    {ALG_ECC_BRAINPOOL_P224T1, {0x06, 0x09, 0x2b, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x06}, 11},
    {ALG_ECC_BRAINPOOL_P256R1, {0x06, 0x09, 0x2b, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07}, 11},
    {ALG_ECC_BRAINPOOL_P256T1, {0x06, 0x09, 0x2b, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x08}, 11},
    {ALG_ECC_BRAINPOOL_P320R1, {0x06, 0x09, 0x2b, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x09}, 11},
    {ALG_ECC_BRAINPOOL_P320T1, {0x06, 0x09, 0x2b, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0a}, 11},
    {ALG_ECC_BRAINPOOL_P384R1, {0x06, 0x09, 0x2b, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0b}, 11},
    {ALG_ECC_BRAINPOOL_P384T1, {0x06, 0x09, 0x2b, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0c}, 11},
    {ALG_ECC_BRAINPOOL_P512R1, {0x06, 0x09, 0x2b, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0d}, 11},
    {ALG_ECC_BRAINPOOL_P512T1, {0x06, 0x09, 0x2b, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0e}, 11},
    {ALG_ECX_ED25519, {0x06, 0x03, 0x2b, 0x65, 0x70}, 5},
    {ALG_ECX_ED448, {0x06, 0x03, 0x2b, 0x65, 0x71}, 5},
    {ALG_ECX_X25519, {0x06, 0x03, 0x2b, 0x65, 0x6e}, 5},
    {ALG_ECX_X448, {0x06, 0x03, 0x2b, 0x65, 0x6f}, 5},
};

// size says how many bytes of prefix count. Rows of 15 bytes leave two zero bytes at the end that
// must not be compared.
struct DerPrefix {
  int alg_id;
  BYTE prefix[17];
  DWORD size;
};

// The rows have equal size and differ from each other, so at most one can match and their order is
// free. A new row must keep this or be placed with care, because the first match wins.
constexpr DerPrefix kMlPrefixes[] = {
    {ALG_ML_DSA_44, {0x30, 0x82, 0x05, 0x32, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x11}, 17},
    {ALG_ML_DSA_65, {0x30, 0x82, 0x07, 0xb2, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x12}, 17},
    {ALG_ML_DSA_87, {0x30, 0x82, 0x0a, 0x32, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x13}, 17},
    {ALG_ML_KEM_512, {0x30, 0x82, 0x03, 0x32, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04, 0x01}, 17},
    {ALG_ML_KEM_768, {0x30, 0x82, 0x04, 0xb2, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04, 0x02}, 17},
    {ALG_ML_KEM_1024, {0x30, 0x82, 0x06, 0x32, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04, 0x03}, 17},
};

constexpr DerPrefix kSlhPrefixes[] = {
    {ALG_SLH_DSA_SHA2_128S, {0x30, 0x30, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x14}, 15},
    {ALG_SLH_DSA_SHAKE_128S, {0x30, 0x30, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x1a}, 15},
    {ALG_SLH_DSA_SHA2_128F, {0x30, 0x30, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x15}, 15},
    {ALG_SLH_DSA_SHAKE_128F, {0x30, 0x30, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x1b}, 15},
    {ALG_SLH_DSA_SHA2_192S, {0x30, 0x40, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x16}, 15},
    {ALG_SLH_DSA_SHAKE_192S, {0x30, 0x40, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x1c}, 15},
    {ALG_SLH_DSA_SHA2_192F, {0x30, 0x40, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x17}, 15},
    {ALG_SLH_DSA_SHAKE_192F, {0x30, 0x40, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x1d}, 15},
    {ALG_SLH_DSA_SHA2_256S, {0x30, 0x50, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x18}, 15},
    {ALG_SLH_DSA_SHAKE_256S, {0x30, 0x50, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x1e}, 15},
    {ALG_SLH_DSA_SHA2_256F, {0x30, 0x50, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x19}, 15},
    {ALG_SLH_DSA_SHAKE_256F, {0x30, 0x50, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x1f}, 15},
};

// The table length is deduced from the array, so one body serves both prefix tables. Only the
// start of the key is compared: a match does not show that the rest is complete or well formed.
template <size_t N>
int MatchPrefix(const DerPrefix (&table)[N], const BYTE* der, DWORD der_len) {
  if (der == nullptr) return 0;
  for (const DerPrefix& row : table) {
    // The length test comes first so that memcmp does not read past a key shorter than the row.
    if (der_len >= row.size && memcmp(der, row.prefix, row.size) == 0) return row.alg_id;
  }
  return 0;
}

// id-ecPublicKey, 1.2.840.10045.2.1.
constexpr BYTE kEcPublicKeyOid[] = {0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
// The common start of the Edwards and Montgomery key OIDs, 1.3.101.
constexpr BYTE kEcxOidStart[] = {0x06, 0x03, 0x2b, 0x65};

// The largest PKCS#1 public key the HSM form holds.
constexpr DWORD kRsaWorkBufferLen = 2048;

// Copies bn big-endian into out (capacity cap); false when it does not fit.
bool CopyBn(const BIGNUM* bn, BYTE* out, DWORD cap, DWORD* written) {
  // BN_bn2bin takes no capacity, so the size has to be checked before it writes. A zero number
  // takes 0 bytes and succeeds.
  const int len = BN_num_bytes(bn);
  if (len < 0 || static_cast<DWORD>(len) > cap) return false;
  *written = static_cast<DWORD>(BN_bn2bin(bn, out));
  return true;
}

}  // namespace

int MlPubKeyDer2AlgId(const BYTE* der, DWORD der_len) { return MatchPrefix(kMlPrefixes, der, der_len); }

int SlhPubKeyDer2AlgId(const BYTE* der, DWORD der_len) { return MatchPrefix(kSlhPrefixes, der, der_len); }

// Takes the bare curve identifier, not a whole key. The length must be equal, so a known
// identifier followed by one more byte gives 0.
int ECParamNamedCurve2AlgId(const BYTE* param, DWORD param_len) {
  if (param == nullptr) return 0;
  for (const NamedCurve& row : kNamedCurves) {
    if (param_len == static_cast<DWORD>(row.der_size) && memcmp(param, row.der, param_len) == 0) return row.alg_id;
  }
  return 0;
}

// Searches the bytes for the EC key identifier and expects the curve's identifier right behind it,
// without parsing the structure around them. In a usual P-256 SubjectPublicKeyInfo the key
// identifier starts at offset 4 and is 9 bytes long, so the curve is compared at offset 13.
int ECCPubKeyDER2AlgID(const BYTE* der, DWORD der_len) {
  // The loop bound subtracts 9 from an unsigned length; without this test a shorter input would
  // wrap to a huge bound.
  if (der == nullptr || der_len <= sizeof(kEcPublicKeyOid)) return 0;
  for (DWORD i = 0; i < der_len - sizeof(kEcPublicKeyOid); ++i) {
    if (memcmp(der + i, kEcPublicKeyOid, sizeof(kEcPublicKeyOid)) != 0) continue;
    // Only the first occurrence counts.
    const DWORD curve_at = i + sizeof(kEcPublicKeyOid);
    for (const NamedCurve& row : kNamedCurves) {
      const DWORD size = static_cast<DWORD>(row.der_size);
      // The sum is tested first because a curve identifier may be cut off by the end of the input.
      if (curve_at + size <= der_len && memcmp(der + curve_at, row.der, size) == 0) return row.alg_id;
    }
    // An EC key with a curve not in the table, or with explicit parameters, ends here as not
    // recognized.
    return 0;
  }
  return 0;
}

// Finds the Edwards and Montgomery keys by the four bytes their identifiers share, then tells them
// apart by the fifth. In a usual Ed25519 key the identifier starts at offset 4, so the deciding
// byte is at offset 8.
int ECXPubKeyDER2AlgID(const BYTE* der, DWORD der_len) {
  if (der == nullptr || der_len <= 3) return 0;
  // Starting at 2 passes over the outer tag and its first length byte. The upper bound leaves room
  // for the four bytes compared, and the length test above keeps the subtraction from wrapping.
  for (DWORD i = 2; i < der_len - 3; ++i) {
    if (memcmp(der + i, kEcxOidStart, sizeof(kEcxOidStart)) != 0) continue;
    const DWORD last = i + sizeof(kEcxOidStart);
    // The bound covers four bytes, not the fifth: a match at the very end would otherwise read one
    // byte too far.
    if (last >= der_len) break;
    switch (der[last]) {
      case 0x6e: return ALG_ECX_X25519;
      case 0x6f: return ALG_ECX_X448;
      case 0x70: return ALG_ECX_ED25519;
      case 0x71: return ALG_ECX_ED448;
      default: break;  // another 1.3.101 OID: keep scanning
    }
  }
  return 0;
}

// The curve search goes first; the second search runs just when the first gives 0.
int ECPubKeyDER2AlgID(const BYTE* der, DWORD der_len) {
  int alg = ECCPubKeyDER2AlgID(der, der_len);
  return alg != 0 ? alg : ECXPubKeyDER2AlgID(der, der_len);
}

// Classifies by the size of the prime, rounded up to bytes. The steps are upper bounds: 2048 bits
// give 256 bytes and the first id, 3072 bits give 384 and the second, 4096 bits give 512 and no
// id.
int DSAPubKeyDER2AlgId(const EVP_PKEY* key) {
  if (key == nullptr) return 0;
  const int p_bytes = (EVP_PKEY_get_bits(key) + 7) / 8;
  if (p_bytes <= 0) return 0;
  if (p_bytes <= 256) return ALG_DSA_2048;
  if (p_bytes <= 384) return ALG_DSA_3072;
  return 0;
}

int DHPubKeyDER2AlgId(int key_type, const EVP_PKEY* key) {
  if (key == nullptr) return 0;
  const int p_bytes = (EVP_PKEY_get_bits(key) + 7) / 8;
  if (p_bytes <= 0) return 0;
  // The key type matters at this step alone, where it separates the two 2048-bit groups; the
  // group's actual numbers are not compared.
  if (p_bytes <= 256) return key_type == EVP_PKEY_DHX ? ALG_DH_RFC5114_2048 : ALG_DH_RFC7919_2048;
  if (p_bytes <= 384) return ALG_DH_RFC7919_3072;
  return 0;
}

// Decodes the whole SubjectPublicKeyInfo and then chooses by key type. Other types that OpenSSL
// can read, such as RSA, give 0 here.
int DSADHPubKeyDER2AlgId(const BYTE* der, DWORD der_len) {
  // The upper limit keeps the length positive when it is cast to long, which has 32 bits on some
  // platforms.
  if (der == nullptr || der_len == 0 || der_len > static_cast<DWORD>(INT32_MAX)) return 0;
  const unsigned char* p = der;
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der_len)));
  if (!key) return 0;
  const int type = EVP_PKEY_get_base_id(key.get());
  if (type == EVP_PKEY_DSA) return DSAPubKeyDER2AlgId(key.get());
  if (type == EVP_PKEY_DH || type == EVP_PKEY_DHX) return DHPubKeyDER2AlgId(type, key.get());
  return 0;
}

// Accepts a PKCS#1 RSAPublicKey or a SubjectPublicKeyInfo and writes the PKCS#1 form. *out_len is
// the capacity on entry and the written length on success. There is no size query: a null out is
// refused, and a short buffer gives D_INVALID_DATA_LENGTH with *out_len unchanged.
int TranslateToHSMRSAPubkeyFormat(const BYTE* key, DWORD key_len, BYTE* out, DWORD* out_len) {
  if (key == nullptr || out == nullptr || out_len == nullptr) return D_INVALID_PARAM;
  if (key_len == 0 || key_len > static_cast<DWORD>(INT32_MAX)) return D_BAD_DATA;
  const unsigned char* p = key;
  RsaPtr pkcs1(d2i_RSAPublicKey(nullptr, &p, static_cast<long>(key_len)));
  if (pkcs1) {
    if (*out_len < key_len) return D_INVALID_DATA_LENGTH;
    // Input that is already PKCS#1 is copied as it came and not encoded again.
    memcpy(out, key, key_len);
    *out_len = key_len;
    return D_SUCCESS;
  }
  // The decoder may move p, so the second attempt has to start from the beginning of the key
  // again.
  p = key;
  RsaPtr spki(d2i_RSA_PUBKEY(nullptr, &p, static_cast<long>(key_len)));
  if (!spki) return D_BAD_DATA;
  // With a null output this call just measures, so the capacity can be checked before anything is
  // written.
  const int needed = i2d_RSAPublicKey(spki.get(), nullptr);
  if (needed <= 0) return D_BAD_DATA;
  if (*out_len < static_cast<DWORD>(needed)) return D_INVALID_DATA_LENGTH;
  // The encoder moves the pointer it is given past the written bytes; w takes that, and out stays
  // at the start.
  unsigned char* w = out;
  const int written = i2d_RSAPublicKey(spki.get(), &w);
  if (written <= 0) return D_BAD_DATA;
  *out_len = static_cast<DWORD>(written);
  return D_SUCCESS;
}

// Gives both RSA numbers in one structure, or one of them as big-endian bytes. For the whole form
// out must have room for a VQ_RSA_PUB_KEY_INFO, and out_len is neither checked nor set. For a
// single number a null out is a size query.
int GetDERRSAPubKeyInfo(const BYTE* key, DWORD key_len, DWORD out_type, void* out, DWORD* out_len) {
  VQ_LOG_STEP(nullptr, nullptr, "pub_key_ptr=%p pub_key_len=%u out_info_type=%u out_info_ptr=%p out_info_len=%u",
              static_cast<const void*>(key), key_len, out_type, out, out_len != nullptr ? *out_len : 0u);
  BYTE pkcs1[kRsaWorkBufferLen] = {};
  DWORD pkcs1_len = sizeof(pkcs1);
  RsaPtr rsa;
  // Whatever stops the conversion, a null key included, leaves rsa empty and is reported below as
  // D_BAD_DATA.
  if (TranslateToHSMRSAPubkeyFormat(key, key_len, pkcs1, &pkcs1_len) == D_SUCCESS) {
    const unsigned char* p = pkcs1;
    rsa.reset(d2i_RSAPublicKey(nullptr, &p, static_cast<long>(pkcs1_len)));
  }
  if (!rsa) {
    VQ_LOG_ERROR(nullptr, D_BAD_DATA, "Failed to decode public key.", nullptr);
    return D_BAD_DATA;
  }
  const BIGNUM* n = nullptr;
  const BIGNUM* e = nullptr;
  // n and e still belong to rsa: they must not be freed and are valid as long as rsa lives.
  RSA_get0_key(rsa.get(), &n, &e, nullptr);

  if (out_type == kRsaInfoWhole) {
    if (out == nullptr) {
      VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Output cannot be NULL.", nullptr);
      return D_INVALID_PARAM;
    }
    // Filled locally and copied at the end, so a number that is too long leaves the caller's
    // structure untouched. The zero start keeps unused field bytes at 0.
    VQ_RSA_PUB_KEY_INFO info{};
    // Fields hold at most 1024 bytes: a longer number is refused, never cut.
    if (!CopyBn(n, info.bnModulus.pbData, sizeof(info.bnModulus.pbData), &info.bnModulus.dwDataLen) ||
        !CopyBn(e, info.bnPubExponent.pbData, sizeof(info.bnPubExponent.pbData), &info.bnPubExponent.dwDataLen)) {
      VQ_LOG_ERROR(nullptr, D_BAD_DATA, "Public key number too long.", "modulus_len=%d pub_exp_len=%d",
                   BN_num_bytes(n), BN_num_bytes(e));
      return D_BAD_DATA;
    }
    memcpy(out, &info, sizeof(info));
    return D_SUCCESS;
  }
  if (out_type != kRsaInfoPubExponent && out_type != kRsaInfoModulus) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid output type.", "out_type=%u", out_type);
    return D_INVALID_PARAM;
  }
  if (out_len == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Output length cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  const BIGNUM* bn = out_type == kRsaInfoPubExponent ? e : n;
  // Rounds bits up to whole bytes: the common exponent 65537 has 17 bits, so (17 + 7) / 8 = 3; a
  // 2048-bit modulus needs 256.
  const DWORD needed = static_cast<DWORD>((BN_num_bits(bn) + 7) / 8);
  if (out == nullptr) {
    *out_len = needed;
    return D_SUCCESS;
  }
  // The needed length is handed back with the error, so the caller can repeat the call with a
  // larger buffer.
  if (*out_len < needed) {
    *out_len = needed;
    VQ_LOG_ERROR(nullptr, D_MORE_DATA, "More data needed..", "expected_data_len=%u", needed);
    return D_MORE_DATA;
  }
  *out_len = static_cast<DWORD>(BN_bn2bin(bn, static_cast<BYTE*>(out)));
  return D_SUCCESS;
}

// Clears *alg_id before decoding, so after a failure the caller reads 0 and not an old value.
int RSAPubKeyDer2AlgId(const BYTE* der, DWORD der_len, int* alg_id) {
  if (alg_id == nullptr) return D_INVALID_PARAM;
  *alg_id = 0;
  DWORD modulus_len = 0;
  // A null output makes this a size query: the key is decoded, but no modulus bytes are copied. A
  // 2048-bit key gives 256, which the lookup below receives as 256 * 8 = 2048.
  int rv = GetDERRSAPubKeyInfo(der, der_len, kRsaInfoModulus, nullptr, &modulus_len);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(nullptr, rv, "Failed retrieve public key modulus.", nullptr);
    return rv;
  }
  // The table is by modulus bytes; the bit form of the lookup takes bytes * 8.
  *alg_id = GetRSAKeyAlgByLen(static_cast<int>(modulus_len * 8));
  return D_SUCCESS;
}

// Returns the id with ALG_PUB_KEY_FLAG set, or 0 when no recognizer takes the key. Each step runs
// only while alg is still 0, so the first match wins.
int PubKeyDER2AlgId(const BYTE* der, DWORD der_len) {
  // Each form tried and not taken leaves OpenSSL lines on the caller's queue.
  OsslErrorMark mark;
  // The cheap prefix comparisons come first. The mark is declared above them because it has to
  // stay alive through all the decoding attempts.
  int alg = MlPubKeyDer2AlgId(der, der_len);
  if (alg == 0) alg = SlhPubKeyDer2AlgId(der, der_len);
  // The return code is not needed, since a failure leaves alg at 0 and the search goes on. For a
  // key that is not RSA the error lines logged on this path are a normal part of the search.
  if (alg == 0) RSAPubKeyDer2AlgId(der, der_len, &alg);
  if (alg == 0) alg = ECPubKeyDER2AlgID(der, der_len);
  if (alg == 0) alg = DSADHPubKeyDER2AlgId(der, der_len);
  // The flag is not added to 0, so callers can still test the result against 0.
  return alg == 0 ? 0 : static_cast<int>(ALG_PUB_KEY_FLAG | static_cast<DWORD>(alg));
}
