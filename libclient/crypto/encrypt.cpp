// encrypt.cpp - DEncrypt and DDecrypt.
#include "crypto/encrypt.h"

#include <cstring>

#include "core/api_guard.h"
#include "core/lib_log.h"
#include "crypto/rsa_ops.h"
#include "crypto/rsa_padding.h"
#include "crypto/sym_op.h"
#include "keys/key_handle.h"
#include "vq_alg_helper.h"

namespace {

const char* KeyIdOf(const tag_KEY_CTX* key) { return key ? key->szKeyId : "NULL"; }

bool IsRawRsa(DWORD flags) { return (flags & RAW_RSA) != 0; }

}  // namespace

DWORD EncFlags2PrivRsaPadding(DWORD flags) { return IsRawRsa(flags) ? kRsaRaw : kRsaBlockType1; }
DWORD EncFlags2PubRsaPadding(DWORD flags) { return IsRawRsa(flags) ? kRsaRaw : kRsaBlockType2; }
DWORD DecFlags2PrivDec(DWORD flags, DWORD key_padding) {
  if (IsRawRsa(flags)) return kRsaBlockType0;
  return IsOaepPadding(key_padding) ? key_padding : kRsaBlockType2;
}
DWORD DecFlags2PubDec(DWORD flags) { return IsRawRsa(flags) ? kRsaRaw : kRsaBlockType1; }

int EncryptImpl(HKEYCTX hKey, HHASHCTX hHash, BOOL bFinal, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen,
                DWORD dwBufLen) {
  tag_KEY_CTX* key = AsKey(hKey);
  const DWORD alg = key->dwKeyAlgId;
  if (IsSymKey(alg)) return SymmetricOperation(hKey, hHash, bFinal, kSymEncrypt, pbData, pdwDataLen, dwBufLen);
  if (IsRSAPrivKey(alg) && (dwFlags & RSA_SIGN_OP)) {
    return RSAPrivateEncrypt(hKey, EncFlags2PrivRsaPadding(dwFlags), pbData, pdwDataLen, dwBufLen, 0);
  }
  if (IsRSAPrivKey(alg) || IsRSAPubKey(alg)) {
    return RSAPublicEncrypt(hKey, EncFlags2PubRsaPadding(dwFlags), pbData, pdwDataLen, dwBufLen);
  }
  VQ_LOG_ERROR(key->hSession, D_INVALID_KEY_ALG, "Wrong key algorithm", "key_alg=%u", alg);
  return D_INVALID_KEY_ALG;
}

int DecryptImpl(HKEYCTX hKey, HHASHCTX hHash, BOOL bFinal, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen) {
  tag_KEY_CTX* key = AsKey(hKey);
  const DWORD alg = key->dwKeyAlgId;
  if (IsSymKey(alg)) return SymmetricOperation(hKey, hHash, bFinal, kSymDecrypt, pbData, pdwDataLen, *pdwDataLen);
  if (IsRSAPrivKey(alg)) return RSAPrivateDecrypt(hKey, DecFlags2PrivDec(dwFlags, key->dwPadding), pbData, pdwDataLen);
  if (IsRSAPubKey(alg) && (dwFlags & RSA_SIGN_OP)) {
    return RSAPublicDecrypt(hKey, DecFlags2PubDec(dwFlags), pbData, pdwDataLen, 0);
  }
  VQ_LOG_ERROR(key->hSession, D_INVALID_KEY_ALG, "Invalid key algorithm.", "key_alg=%u", alg);
  return D_INVALID_KEY_ALG;
}

int DEncrypt(HKEYCTX hKey, HHASHCTX hHash, BOOL bFinal, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen,
             DWORD dwBufLen) {
  tag_KEY_CTX* key = AsKey(hKey);
  HSESSIONCTX session = key ? key->hSession : nullptr;
  VQ_LOG_ENTRY(session,
               "key_ptr=%p key_id=\"%.50s\" hash_ptr=%p final=%d flags=%u data_ptr=%p data_len=%u buffer_len=%u",
               hKey, KeyIdOf(key), hHash, bFinal, dwFlags, pbData, pdwDataLen ? *pdwDataLen : 0, dwBufLen);
  int rv = D_SUCCESS;
  if (key == nullptr) {
    rv = D_INVALID_KEY;
    VQ_LOG_ERROR(session, rv, "Invalid key. Cannot be NULL.", nullptr);
  } else if (pdwDataLen == nullptr) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(session, rv, "Invalid data length. Cannot be NULL.", nullptr);
  } else {
    VQ_LOG_STEP(session, nullptr, "key_type=%u key_attr=%u", key->dwKeyAlgId, key->dwKeyAttr);
    rv = vq::GuardedCall([&] { return EncryptImpl(hKey, hHash, bFinal, dwFlags, pbData, pdwDataLen, dwBufLen); });
    VQ_LOG_STEP(session, nullptr, "data_len=%u", *pdwDataLen);
  }
  VQ_LOG_EXIT(session, rv);
  return rv;
}

int DDecrypt(HKEYCTX hKey, HHASHCTX hHash, BOOL bFinal, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen) {
  tag_KEY_CTX* key = AsKey(hKey);
  HSESSIONCTX session = key ? key->hSession : nullptr;
  VQ_LOG_ENTRY(session, "key_ptr=%p key_id=\"%.50s\" hash_ptr=%p final=%d flags=%u data_ptr=%p data_len=%u",
               hKey, KeyIdOf(key), hHash, bFinal, dwFlags, pbData, pdwDataLen ? *pdwDataLen : 0);
  int rv = D_SUCCESS;
  if (pbData == nullptr) {
    // No size query: the output is never longer than the input.
  } else if (key == nullptr) {
    rv = D_INVALID_KEY;
    VQ_LOG_ERROR(session, rv, "Invalid key. Cannot be NULL.", nullptr);
  } else if (pdwDataLen == nullptr) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(session, rv, "Invalid data length. Cannot be NULL.", nullptr);
  } else {
    VQ_LOG_STEP(session, nullptr, "key_type=%u key_attr=%u", key->dwKeyAlgId, key->dwKeyAttr);
    rv = vq::GuardedCall([&] { return DecryptImpl(hKey, hHash, bFinal, dwFlags, pbData, pdwDataLen); });
  }
  VQ_LOG_EXIT(session, rv);
  return rv;
}
