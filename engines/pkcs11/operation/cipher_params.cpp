// SPDX-License-Identifier: Apache-2.0
#include <cstring>

#include "log/p11_log.h"
#include "operation/cipher_ops.h"
#include "operation/mech_class.h"
#include "operation/mechanisms.h"

namespace vp11 {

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
  // The only source the standard defines is CKZ_DATA_SPECIFIED, and a
  // length without its data describes no label at all. Common tools send a
  // zero source with no data for "no label": that one is taken as such.
  const bool no_source_no_label = params.source == 0 && params.pSourceData == nullptr && params.ulSourceDataLen == 0;
  if ((params.source != CKZ_DATA_SPECIFIED && !no_source_no_label) ||
      (params.pSourceData == nullptr && params.ulSourceDataLen != 0)) {
    P11_LOG_ERROR(CKR_MECHANISM_PARAM_INVALID, "Invalid OAEP source. source: %lu ulSourceDataLen: %lu",
                  params.source, params.ulSourceDataLen);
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
  const MechanismRow* row = FindMechanism(mechanism->mechanism);
  if (row == nullptr || (row->cipher & kCipherOn) == 0) {
    P11_LOG_ERROR(CKR_MECHANISM_INVALID, "Mechanism not supported: %lu", mechanism->mechanism);
    return CKR_MECHANISM_INVALID;
  }
  P11_LOG_DEBUG("%s", row->cipher_text);
  if ((row->cipher & kCipherOaep) != 0) {
    const CK_RV rv = GetOaepParamsFromMechanism(mechanism, &params->padding);
    if (rv != CKR_OK) P11_LOG_ERROR(rv, "Failed to get OAEP parameters from mechanism.");
    return rv;
  }
  params->mode = row->cipher_mode;
  params->padding = row->cipher_padding;
  params->flags = row->cipher_flags;
  params->symmetric_cbc = (row->cipher & kCipherCbc) != 0;
  return CKR_OK;
}

}  // namespace vp11
