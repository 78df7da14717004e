// SPDX-License-Identifier: Apache-2.0
// The PKCS#1 v1.5 and raw RSA mechanisms: the module builds (or checks) the
// block and the HSM (or the library, for the public key) does the bare RSA
// operation.
#include <cstring>
#include <vector>

#include "log/p11_log.h"
#include "operation/crypto_common.h"
#include "operation/sign_verify.h"
#include "status.h"
#include "vq_alg_helper.h"
#include "vq_client_helper_keys.h"
#include "helpers/vq_client_helper_params.h"

namespace vp11 {
namespace {

constexpr DWORD kRawRsa = RAW_RSA;
constexpr CK_ULONG kPkcs1Overhead = 11;

// The bare private-key operation here makes a signature: a reply of another
// length than the modulus (1006 from the library, which sees a decryption)
// is the device's fault, as any malformed signature.
CK_RV SigningRv(int code) { return LibRv(code, {{D_INVALID_RESPONSE, CKR_DEVICE_ERROR}}); }

CK_RV RawPrivateOperation(HKEYCTX key, std::vector<CK_BYTE>& block, CK_BYTE_PTR signature,
                          CK_ULONG_PTR signature_len) {
  DWORD len = static_cast<DWORD>(block.size());
  const int code = DDecrypt(key, nullptr, TRUE, kRawRsa, block.data(), &len);
  if (code != 0) {
    P11_LOG_LIB_ERROR(kLogError, code, "Error in DDecrypt.");
    return SigningRv(code);
  }
  if (len != block.size()) return MalformedRsaSignature(len, static_cast<DWORD>(block.size()));
  if (*signature_len < len) {
    *signature_len = len;
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(signature, block.data(), len);
  *signature_len = len;
  return CKR_OK;
}

bool IsAllZero(const CK_BYTE* p, size_t len) {
  for (size_t i = 0; i < len; ++i)
    if (p[i] != 0) return false;
  return true;
}

DWORD ModulusLen(HKEYCTX key) {
  int ignored = 0;
  return GetKeySize(GetKeyAlgId(key, ignored));
}

// The bare public-key operation on a signature; its block in *out.
CK_RV DecryptRawRsa(HKEYCTX key, const CK_BYTE* signature, CK_ULONG signature_len, std::vector<CK_BYTE>* out) {
  out->assign(signature, signature + signature_len);
  DWORD len = static_cast<DWORD>(signature_len);
  const int code = DEncrypt(key, nullptr, TRUE, kRawRsa, out->data(), &len, static_cast<DWORD>(signature_len));
  if (code != 0) {
    P11_LOG_LIB_ERROR(kLogError, code, "Error in DEncrypt.");
    P11_LOG_LIB_ERROR(kLogError, code, "Failed to decrypt data.");
    // The block is the caller's signature, of the modulus' length: a payload
    // the HSM refuses is a value not below the modulus, which no signature is.
    return LibRv(code, {{D_ERR_INVALID_PAYLOAD, CKR_SIGNATURE_INVALID}});
  }
  out->resize(len);
  return CKR_OK;
}

}  // namespace

CK_RV MalformedRsaSignature(DWORD got, DWORD modulus_len) {
  P11_LOG_ERROR(CKR_DEVICE_ERROR, "The HSM's RSA signature is not as long as the modulus. len: %u modulus_len: %u", got,
                modulus_len);
  return CKR_DEVICE_ERROR;
}

CK_RV CheckRsaSignatureLen(DWORD alg, CK_BYTE_PTR signature, CK_ULONG_PTR got) {
  const DWORD k = IsRSAKey(alg) ? GetRSAKeySize(alg) : 0;
  if (k == 0 || *got == k) return CKR_OK;
  const CK_RV rv = MalformedRsaSignature(*got > 0xFFFFFFFFUL ? 0xFFFFFFFFUL : static_cast<DWORD>(*got), k);
  std::memset(signature, 0, *got);
  *got = 0;
  return rv;
}

CK_RV SignRawRsaPKCS(HKEYCTX key, DWORD modulus_len, const CK_BYTE* data, CK_ULONG data_len, CK_BYTE_PTR signature,
                     CK_ULONG_PTR signature_len) {
  DWORD k = modulus_len;
  if (k == 0) {
    DWORD k_len = sizeof(k);
    const int code = DGetKeyParam(key, DKP_KEYLEN, reinterpret_cast<BYTE*>(&k), &k_len, 0);
    if (code != 0) {
      P11_LOG_LIB_ERROR(kLogError, code, "Error recovering key length.");
      return LibRv(code);
    }
  }
  if (k < kPkcs1Overhead || data_len > k - kPkcs1Overhead) {
    P11_LOG_DEBUG("Data do be signed too long!");
    return CKR_DATA_LEN_RANGE;
  }
  if (*signature_len < k) {
    *signature_len = k;
    return CKR_BUFFER_TOO_SMALL;
  }
  // The block is built in the caller's buffer, which the private-key
  // operation turns into the signature in place: no copy, no allocation.
  CK_BYTE* block = signature;
  // Data that shares the caller's buffer is kept apart before the block
  // overwrites it.
  std::vector<CK_BYTE> kept;
  if (data_len > 0 && data < signature + k && signature < data + data_len) {
    kept.assign(data, data + data_len);
    data = kept.data();
  }
  std::memset(block, 0xFF, k);
  block[0] = 0x00;
  block[1] = 0x01;
  block[k - data_len - 1] = 0x00;
  if (data_len > 0) std::memcpy(block + (k - data_len), data, data_len);
  DWORD len = k;
  const int code = DDecrypt(key, nullptr, TRUE, kRawRsa, block, &len);
  if (code != 0) {
    P11_LOG_LIB_ERROR(kLogError, code, "Error in DDecrypt.");
    return SigningRv(code);
  }
  *signature_len = len;
  if (len != k) {
    std::memset(signature, 0, k);
    *signature_len = 0;
    return MalformedRsaSignature(len, k);
  }
  // The raw operation keeps zero, which a bare block may sign to; a PKCS#1
  // block is never zero, and neither is any power of it below the modulus.
  if (IsAllZero(signature, k)) {
    *signature_len = 0;
    P11_LOG_ERROR(CKR_DEVICE_ERROR, "The HSM's RSA signature of a PKCS#1 block is zero. modulus_len: %u", k);
    return CKR_DEVICE_ERROR;
  }
  return CKR_OK;
}

CK_RV SignRawRsaX509(HKEYCTX key, const CK_BYTE* data, CK_ULONG data_len, CK_BYTE_PTR signature,
                     CK_ULONG_PTR signature_len) {
  const DWORD k = ModulusLen(key);
  if (k == 0 || data_len > k) {
    P11_LOG_ERROR(CKR_DATA_LEN_RANGE, "Data length is invalid. Is bigger than the key.");
    return CKR_DATA_LEN_RANGE;
  }
  std::vector<CK_BYTE> block(k, 0);
  if (data_len > 0) std::memcpy(block.data() + (k - data_len), data, data_len);
  return RawPrivateOperation(key, block, signature, signature_len);
}

CK_RV VerifyRawRsaX509(HKEYCTX key, const CK_BYTE* data, CK_ULONG data_len, const CK_BYTE* signature,
                       CK_ULONG signature_len) {
  const DWORD k = ModulusLen(key);
  if (data_len > k) {
    P11_LOG_ERROR(CKR_DATA_LEN_RANGE, "Data length is invalid. Is bigger than the signature.");
    return CKR_DATA_LEN_RANGE;
  }
  if (signature_len != k) {
    P11_LOG_ERROR(CKR_SIGNATURE_LEN_RANGE, "Invalid signature.");
    return CKR_SIGNATURE_LEN_RANGE;
  }
  std::vector<CK_BYTE> block;
  CK_RV rv = DecryptRawRsa(key, signature, signature_len, &block);
  if (rv != CKR_OK) return rv;
  if (block.size() != k) {
    P11_LOG_ERROR(CKR_SIGNATURE_LEN_RANGE, "Invalid signature.");
    return CKR_SIGNATURE_LEN_RANGE;
  }
  for (size_t i = 0; i < k - data_len; ++i)
    if (block[i] != 0) rv = CKR_SIGNATURE_INVALID;
  if (data_len > 0 && std::memcmp(block.data() + (k - data_len), data, data_len) != 0) rv = CKR_SIGNATURE_INVALID;
  if (rv != CKR_OK) P11_LOG_ERROR(rv, "Invalid signature.");
  return rv;
}

CK_RV VerifyRsaPkcs(HKEYCTX key, const CK_BYTE* data, CK_ULONG data_len, const CK_BYTE* signature,
                    CK_ULONG signature_len) {
  const DWORD k = ModulusLen(key);
  if (k < kPkcs1Overhead || data_len > k - kPkcs1Overhead) {
    P11_LOG_ERROR(CKR_DATA_LEN_RANGE, "Data length is invalid. Is bigger than expected. KeyLen: %lu DataLen: %lu",
                  static_cast<CK_ULONG>(k), data_len);
    return CKR_DATA_LEN_RANGE;
  }
  if (signature_len != k) {
    P11_LOG_ERROR(CKR_SIGNATURE_LEN_RANGE, "Invalid signature.");
    return CKR_SIGNATURE_LEN_RANGE;
  }
  std::vector<CK_BYTE> block;
  const CK_RV rv = DecryptRawRsa(key, signature, signature_len, &block);
  if (rv != CKR_OK) return rv;
  if (block.size() != k) {
    P11_LOG_ERROR(CKR_SIGNATURE_LEN_RANGE, "Invalid signature.");
    return CKR_SIGNATURE_LEN_RANGE;
  }
  bool padding_ok = block[0] == 0x00 && block[1] == 0x01 && block[k - data_len - 1] == 0x00;
  for (size_t i = 2; i + 1 < k - data_len; ++i) padding_ok = padding_ok && block[i] == 0xFF;
  if (!padding_ok) {
    P11_LOG_ERROR(CKR_SIGNATURE_INVALID, "Invalid signature. Bad padding.");
    return CKR_SIGNATURE_INVALID;
  }
  if (data_len > 0 && std::memcmp(block.data() + (k - data_len), data, data_len) != 0) {
    P11_LOG_ERROR(CKR_SIGNATURE_INVALID, "Invalid signature.");
    return CKR_SIGNATURE_INVALID;
  }
  return CKR_OK;
}

}  // namespace vp11
