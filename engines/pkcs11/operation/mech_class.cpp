// SPDX-License-Identifier: Apache-2.0
#include "operation/mech_class.h"

#include <initializer_list>

#include "log/p11_log.h"
#include "operation/mechanisms.h"

namespace vp11 {
namespace {

bool OneOf(CK_MECHANISM_TYPE m, std::initializer_list<CK_MECHANISM_TYPE> values) {
  for (CK_MECHANISM_TYPE v : values)
    if (v == m) return true;
  return false;
}

}  // namespace

// Looks up the signing flags in the mechanism table. An unknown mechanism gives 0, which makes the
// tests for a set flag below answer false.
unsigned SignTraitsOf(CK_MECHANISM_TYPE m) {
  const MechanismRow* row = FindMechanism(m);
  return row != nullptr ? row->sign : 0;
}

bool IsHMACMD5Mechanism(CK_MECHANISM_TYPE m) { return m == CKM_MD5_HMAC; }
bool IsHMACSHA1Mechanism(CK_MECHANISM_TYPE m) { return m == CKM_SHA_1_HMAC; }
// The family tests compare against fixed lists, while IsHMACMechanism reads the table. A new HMAC
// mechanism therefore needs both places changed.
bool IsHMACSHA2Mechanism(CK_MECHANISM_TYPE m) {
  return OneOf(m, {CKM_SHA256_HMAC, CKM_SHA224_HMAC, CKM_SHA384_HMAC, CKM_SHA512_HMAC});
}
bool IsHMACSHA3Mechanism(CK_MECHANISM_TYPE m) {
  return OneOf(m, {CKM_SHA3_256_HMAC, CKM_SHA3_224_HMAC, CKM_SHA3_384_HMAC, CKM_SHA3_512_HMAC});
}
bool IsHMACMechanism(CK_MECHANISM_TYPE m) { return (SignTraitsOf(m) & kSvHmac) != 0; }
bool IsECDSAMechanism(CK_MECHANISM_TYPE m) { return (SignTraitsOf(m) & kSvEcdsa) != 0; }
bool IsRSAMechanism(CK_MECHANISM_TYPE m) { return (SignTraitsOf(m) & kSvRsa) != 0; }
bool IsSignVerifyGenericMechanism(CK_MECHANISM_TYPE m) { return (SignTraitsOf(m) & kSvGeneric) != 0; }
bool IsSupportedSignVerifyPssMechanism(CK_MECHANISM_TYPE m) { return (SignTraitsOf(m) & kSvPss) != 0; }
bool IsMultipartPssSignMechanism(CK_MECHANISM_TYPE m) {
  // Masks both flags and compares with kSvPss alone, so PSS must be set and single-part clear. A
  // row with both flags fails the comparison.
  return (SignTraitsOf(m) & (kSvPss | kSvSinglePart)) == kSvPss;
}
// Tests for a clear flag, so a mechanism without a table row also gives true. Callers need to know
// beforehand that the mechanism signs.
bool IsMultipartSignVerify(CK_MECHANISM_TYPE m) { return (SignTraitsOf(m) & kSvSinglePart) == 0; }
// Matches key generation mechanisms only: CKM_AES_KEY_GEN passes, while a cipher such as
// CKM_AES_ECB does not.
bool IsSupportedSymMechanism(CK_MECHANISM_TYPE m) {
  return OneOf(m, {CKM_DES_KEY_GEN, CKM_DES2_KEY_GEN, CKM_DES3_KEY_GEN, CKM_GENERIC_SECRET_KEY_GEN, CKM_AES_KEY_GEN,
                   CKM_SHA3_256_KEY_GEN, CKM_SHA3_224_KEY_GEN, CKM_SHA3_384_KEY_GEN, CKM_SHA3_512_KEY_GEN});
}
// The two hashes must be equal and be SHA-1 or SHA-256. SHA-384 for both is refused, and so is
// SHA-256 with an MGF on SHA-1.
bool IsValidOaepHashAndMgf(int hash_id, int mgf_hash_id) {
  return hash_id == mgf_hash_id && (hash_id == kHashSha1 || hash_id == kHashSha256);
}

// Returns 0 for an unsupported hash and logs an error, whereas the MGF mapping below returns 0
// silently.
int HashMechanismType2HsmHashAlg(CK_MECHANISM_TYPE m) {
  switch (m) {
    case CKM_SHA_1: return kHashSha1;
    case CKM_SHA256: return kHashSha256;
    case CKM_SHA224: return kHashSha224;
    case CKM_SHA384: return kHashSha384;
    case CKM_SHA512: return kHashSha512;
    case CKM_SHA3_256: return kHashSha3_256;
    case CKM_SHA3_224: return kHashSha3_224;
    case CKM_SHA3_384: return kHashSha3_384;
    case CKM_SHA3_512: return kHashSha3_512;
    default:
      Log(kLogError, __func__, "   ", nullptr, nullptr, "Unsupported hash algorithm: 0x%x", static_cast<unsigned>(m));
      return 0;
  }
}

int PssMechanismType2HsmHashAlg(CK_MECHANISM_TYPE m) {
  // The lookup cannot give null here, because the PSS flag can only have come from a row that was
  // found.
  return IsMultipartPssSignMechanism(m) ? FindMechanism(m)->sign_hash : 0;
}

int RsaPkcsMgfType2HsmHashAlg(CK_RSA_PKCS_MGF_TYPE mgf) {
  switch (mgf) {
    case CKG_MGF1_SHA1: return kHashSha1;
    case CKG_MGF1_SHA256: return kHashSha256;
    case CKG_MGF1_SHA384: return kHashSha384;
    case CKG_MGF1_SHA512: return kHashSha512;
    case CKG_MGF1_SHA224: return kHashSha224;
    case CKG_MGF1_SHA3_224: return kHashSha3_224;
    case CKG_MGF1_SHA3_256: return kHashSha3_256;
    case CKG_MGF1_SHA3_384: return kHashSha3_384;
    case CKG_MGF1_SHA3_512: return kHashSha3_512;
    default: return 0;
  }
}

int GetPSSHsmHashAlg(const CK_MECHANISM* mechanism) {
  // The parameter must hold at least hashAlg and mgf; a shorter one is
  // refused rather than read past.
  if (mechanism == nullptr || mechanism->pParameter == nullptr ||
      mechanism->ulParameterLen < sizeof(CK_RSA_PKCS_PSS_PARAMS))
    return 0;
  const auto* params = static_cast<const CK_RSA_PKCS_PSS_PARAMS*>(mechanism->pParameter);
  // Only hashAlg is used. The MGF and the salt length are not compared with it here.
  return HashMechanismType2HsmHashAlg(params->hashAlg);
}

// Finds the hash for a signature. CKM_RSA_PKCS_PSS names none itself, so its parameter decides;
// other mechanisms take theirs from the table. 0 means no hash was found, which covers a null
// mechanism, a missing row and a row without a hash.
int Mech2SignVerifyHashAlgId(const CK_MECHANISM* mechanism) {
  if (mechanism == nullptr) return 0;
  if (mechanism->mechanism == CKM_RSA_PKCS_PSS) {
    P11_LOG_DEBUG("Hash algorithm: CKM_RSA_PKCS_PSS");
    return GetPSSHsmHashAlg(mechanism);
  }
  const MechanismRow* row = FindMechanism(mechanism->mechanism);
  if (row != nullptr && row->sign_hash != 0) {
    P11_LOG_DEBUG("Hash algorithm: %s", row->sign_text);
    return row->sign_hash;
  }
  P11_LOG_DEBUG("Mechanism not recognized: 0x%lx", mechanism->mechanism);
  return 0;
}

}  // namespace vp11
