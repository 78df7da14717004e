#include <cstring>

#include "log/p11_log.h"
#include "operation/cipher_ops.h"
#include "operation/mech_class.h"

namespace vp11 {
namespace {

constexpr DWORD kModeEcb = 1;
constexpr DWORD kModeCbc = 2;
constexpr DWORD kPadBlock = 1;
constexpr DWORD kPadPkcs1 = 4;
constexpr DWORD kPadOaepSha1 = 3;
constexpr DWORD kPadOaepSha256 = 8;

}  // namespace

CK_RV GetOaepParamsFromMechanism(const CK_MECHANISM* mechanism, DWORD* padding) {
  if (mechanism->pParameter == nullptr || mechanism->ulParameterLen == 0) {
    *padding = kPadOaepSha1;
    return CKR_OK;
  }
  if (mechanism->ulParameterLen != sizeof(CK_RSA_PKCS_OAEP_PARAMS)) {
    P11_LOG_ERROR(CKR_MECHANISM_PARAM_INVALID, "Invalid mechanism parameters for OAEP.");
    return CKR_MECHANISM_PARAM_INVALID;
  }
  CK_RSA_PKCS_OAEP_PARAMS params;
  std::memcpy(&params, mechanism->pParameter, sizeof(params));
  const int hash = HashMechanismType2HsmHashAlg(params.hashAlg);
  if (!IsValidOaepHashAndMgf(hash, RsaPkcsMgfType2HsmHashAlg(params.mgf))) {
    P11_LOG_ERROR(CKR_MECHANISM_PARAM_INVALID, "Unsupported hash/mgf1 algorithm for OAEP. hashAlg: %lu mgf: %lu",
                  params.hashAlg, params.mgf);
    return CKR_MECHANISM_PARAM_INVALID;
  }
  if (params.pSourceData != nullptr && params.ulSourceDataLen > 0) {
    // The library's OAEP takes no label: one would be left out of the
    // padding, and every ciphertext made with it would fail to decrypt.
    P11_LOG_ERROR(CKR_MECHANISM_PARAM_INVALID, "OAEP labels are not supported. ulSourceDataLen: %lu",
                  params.ulSourceDataLen);
    return CKR_MECHANISM_PARAM_INVALID;
  }
  *padding = hash == kHashSha256 ? kPadOaepSha256 : kPadOaepSha1;
  return CKR_OK;
}

CK_RV GetEncDecMechanism2LibParams(const CK_MECHANISM* mechanism, CipherParams* params) {
  *params = CipherParams{};
  switch (mechanism->mechanism) {
    case CKM_RSA_PKCS:
      P11_LOG_DEBUG("Mode: RSA PKCS#1 v1.5 padding");
      params->padding = kPadPkcs1;
      return CKR_OK;
    case CKM_RSA_X_509:
      P11_LOG_DEBUG("Mode: RSA no padding");
      params->flags = RAW_RSA;
      return CKR_OK;
    case CKM_RSA_PKCS_OAEP: {
      P11_LOG_DEBUG("Mode: RSA OAEP padding");
      const CK_RV rv = GetOaepParamsFromMechanism(mechanism, &params->padding);
      if (rv != CKR_OK) P11_LOG_ERROR(rv, "Failed to get OAEP parameters from mechanism.");
      return rv;
    }
    case CKM_DES_ECB:
    case CKM_DES3_ECB:
    case CKM_AES_ECB:
      P11_LOG_DEBUG("Mode: ECB no padding");
      params->mode = kModeEcb;
      return CKR_OK;
    case CKM_DES_CBC:
    case CKM_DES3_CBC:
    case CKM_AES_CBC:
      P11_LOG_DEBUG("Mode: CBC no padding");
      params->mode = kModeCbc;
      params->symmetric_cbc = true;
      return CKR_OK;
    case CKM_DES_CBC_PAD:
    case CKM_DES3_CBC_PAD:
    case CKM_AES_CBC_PAD:
      P11_LOG_DEBUG("Mode: CBC with padding");
      params->mode = kModeCbc;
      params->padding = kPadBlock;
      params->symmetric_cbc = true;
      return CKR_OK;
    default:
      P11_LOG_ERROR(CKR_MECHANISM_INVALID, "Mechanism not supported: %lu", mechanism->mechanism);
      return CKR_MECHANISM_INVALID;
  }
}

}  // namespace vp11
