#include "operation/mech_class.h"

#include <initializer_list>

#include "log/p11_log.h"

namespace vp11 {
namespace {

bool OneOf(CK_MECHANISM_TYPE m, std::initializer_list<CK_MECHANISM_TYPE> values) {
  for (CK_MECHANISM_TYPE v : values)
    if (v == m) return true;
  return false;
}

struct HashRow {
  CK_MECHANISM_TYPE mechanism;
  int hash;
  const char* text;
};

const HashRow kSignHash[] = {
    {CKM_RSA_PKCS, kHashSha1, "CKM_RSA_PKCS"},
    {CKM_RSA_X_509, kHashSha1, "CKM_RSA_X_509 (RAW MODE)"},
    {CKM_MD5_RSA_PKCS, kHashMd5, "MD5"},
    {CKM_MD5, kHashMd5, "MD5"},
    {CKM_SHA1_RSA_PKCS, kHashSha1, "SHA-1"},
    {CKM_SHA1_RSA_PKCS_PSS, kHashSha1, "SHA-1"},
    {CKM_SHA_1, kHashSha1, "SHA-1"},
    {CKM_ECDSA_SHA1, kHashSha1, "SHA-1"},
    {CKM_SHA256_RSA_PKCS, kHashSha256, "SHA256"},
    {CKM_SHA256_RSA_PKCS_PSS, kHashSha256, "SHA256"},
    {CKM_SHA256, kHashSha256, "SHA256"},
    {CKM_ECDSA_SHA256, kHashSha256, "SHA256"},
    {CKM_SHA384_RSA_PKCS, kHashSha384, "SHA348"},
    {CKM_SHA384_RSA_PKCS_PSS, kHashSha384, "SHA348"},
    {CKM_SHA384, kHashSha384, "SHA348"},
    {CKM_ECDSA_SHA384, kHashSha384, "SHA348"},
    {CKM_SHA512_RSA_PKCS, kHashSha512, "SHA512"},
    {CKM_SHA512, kHashSha512, "SHA512"},
    {CKM_ECDSA_SHA512, kHashSha512, "SHA512"},
    {CKM_SHA224_RSA_PKCS, kHashSha224, "SHA224"},
    {CKM_SHA224_RSA_PKCS_PSS, kHashSha224, "SHA224"},
    {CKM_SHA224, kHashSha224, "SHA224"},
    {CKM_ECDSA_SHA224, kHashSha224, "SHA224"},
    {CKM_SHA3_256_RSA_PKCS_PSS, kHashSha3_256, "SHA3-256"},
    {CKM_SHA3_384_RSA_PKCS_PSS, kHashSha3_384, "SHA3-348"},
    {CKM_SHA3_224_RSA_PKCS_PSS, kHashSha3_224, "SHA3-224"},
    {CKM_MD5_HMAC, kAlgHmacMd5, "HMAC MD5"},
    {CKM_SHA_1_HMAC, kAlgHmacSha1, "HMAC SHA-1"},
    {CKM_SHA256_HMAC, kAlgHmacSha256, "HMAC SHA256"},
    {CKM_SHA224_HMAC, kAlgHmacSha224, "HMAC SHA224"},
    {CKM_SHA384_HMAC, kAlgHmacSha384, "HMAC SHA348"},
    {CKM_SHA512_HMAC, kAlgHmacSha512, "HMAC SHA512"},
    {CKM_ECDSA, kHashSha512, "CKM_ECDSA"},
};

}  // namespace

bool IsHMACMD5Mechanism(CK_MECHANISM_TYPE m) { return m == CKM_MD5_HMAC; }
bool IsHMACSHA1Mechanism(CK_MECHANISM_TYPE m) { return m == CKM_SHA_1_HMAC; }
bool IsHMACSHA2Mechanism(CK_MECHANISM_TYPE m) {
  return OneOf(m, {CKM_SHA256_HMAC, CKM_SHA224_HMAC, CKM_SHA384_HMAC, CKM_SHA512_HMAC});
}
bool IsHMACSHA3Mechanism(CK_MECHANISM_TYPE m) {
  return OneOf(m, {CKM_SHA3_256_HMAC, CKM_SHA3_224_HMAC, CKM_SHA3_384_HMAC, CKM_SHA3_512_HMAC});
}
bool IsHMACMechanism(CK_MECHANISM_TYPE m) {
  return IsHMACMD5Mechanism(m) || IsHMACSHA1Mechanism(m) || IsHMACSHA2Mechanism(m) || IsHMACSHA3Mechanism(m);
}
bool IsECDSAMechanism(CK_MECHANISM_TYPE m) { return m >= CKM_ECDSA && m <= CKM_ECDSA_SHA512; }
bool IsRSAMechanism(CK_MECHANISM_TYPE m) {
  return OneOf(m, {CKM_RSA_PKCS, CKM_RSA_X_509, CKM_MD5_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_RSA_PKCS_PSS,
                   CKM_SHA1_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS,
                   CKM_SHA256_RSA_PKCS_PSS, CKM_SHA384_RSA_PKCS_PSS, CKM_SHA224_RSA_PKCS, CKM_SHA224_RSA_PKCS_PSS,
                   CKM_SHA3_256_RSA_PKCS_PSS, CKM_SHA3_384_RSA_PKCS_PSS, CKM_SHA3_224_RSA_PKCS_PSS});
}
bool IsSignVerifyGenericMechanism(CK_MECHANISM_TYPE m) {
  return OneOf(m, {CKM_MD5, CKM_MD5_HMAC, CKM_SHA_1, CKM_SHA_1_HMAC, CKM_SHA256, CKM_SHA256_HMAC, CKM_SHA224,
                   CKM_SHA224_HMAC, CKM_SHA384, CKM_SHA384_HMAC, CKM_SHA512, CKM_SHA512_HMAC});
}
bool IsSupportedSignVerifyPssMechanism(CK_MECHANISM_TYPE m) {
  return m == CKM_RSA_PKCS_PSS || IsMultipartPssSignMechanism(m);
}
bool IsMultipartPssSignMechanism(CK_MECHANISM_TYPE m) {
  return OneOf(m, {CKM_SHA1_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS, CKM_SHA384_RSA_PKCS_PSS, CKM_SHA224_RSA_PKCS_PSS,
                   CKM_SHA3_256_RSA_PKCS_PSS, CKM_SHA3_384_RSA_PKCS_PSS, CKM_SHA3_224_RSA_PKCS_PSS});
}
bool IsMultipartSignVerify(CK_MECHANISM_TYPE m) {
  if (IsMultipartPssSignMechanism(m)) return true;
  return !OneOf(m, {CKM_RSA_PKCS, CKM_RSA_X_509, CKM_RSA_PKCS_PSS, CKM_ECDSA});
}
bool IsSupportedSymMechanism(CK_MECHANISM_TYPE m) {
  return OneOf(m, {CKM_DES_KEY_GEN, CKM_DES2_KEY_GEN, CKM_DES3_KEY_GEN, CKM_GENERIC_SECRET_KEY_GEN, CKM_AES_KEY_GEN,
                   CKM_SHA3_256_KEY_GEN, CKM_SHA3_224_KEY_GEN, CKM_SHA3_384_KEY_GEN, CKM_SHA3_512_KEY_GEN});
}
bool IsValidOaepHashAndMgf(int hash_id, int mgf_hash_id) {
  return hash_id == mgf_hash_id && (hash_id == kHashSha1 || hash_id == kHashSha256);
}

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
  switch (m) {
    case CKM_SHA1_RSA_PKCS_PSS: return kHashSha1;
    case CKM_SHA256_RSA_PKCS_PSS: return kHashSha256;
    case CKM_SHA384_RSA_PKCS_PSS: return kHashSha384;
    case CKM_SHA224_RSA_PKCS_PSS: return kHashSha224;
    case CKM_SHA3_256_RSA_PKCS_PSS: return kHashSha3_256;
    case CKM_SHA3_384_RSA_PKCS_PSS: return kHashSha3_384;
    case CKM_SHA3_224_RSA_PKCS_PSS: return kHashSha3_224;
    default: return 0;
  }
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
  return HashMechanismType2HsmHashAlg(params->hashAlg);
}

int Mech2SignVerifyHashAlgId(const CK_MECHANISM* mechanism) {
  if (mechanism == nullptr) return 0;
  if (mechanism->mechanism == CKM_RSA_PKCS_PSS) {
    P11_LOG_DEBUG("Hash algorithm: CKM_RSA_PKCS_PSS");
    return GetPSSHsmHashAlg(mechanism);
  }
  for (const HashRow& row : kSignHash) {
    if (row.mechanism == mechanism->mechanism) {
      P11_LOG_DEBUG("Hash algorithm: %s", row.text);
      return row.hash;
    }
  }
  P11_LOG_DEBUG("Mechanism not recognized: 0x%lx", mechanism->mechanism);
  return 0;
}

}  // namespace vp11
