// SPDX-License-Identifier: Apache-2.0
// crypto_api.cpp - exported encryption, verification and RSA padding calls: log, check, hand over.
#include "core/api_guard.h"
#include "core/lib_log.h"
#include "crypto/encrypt.h"
#include "crypto/rsa_padding.h"
#include "crypto/verify.h"
#include "keys/key_handle.h"
#include "vq_alg_helper.h"

namespace {

// Gives the entry logs a printable string for a null handle, since those lines are written before
// the null checks run.
const char* KeyIdOf(const tag_KEY_CTX* key) { return key ? key->szKeyId : "NULL"; }

}  // namespace

// The session is taken from the key, so a call with a null key is still logged, under a null
// session. The first failing check decides the code: hash, then key, then key algorithm. Signature
// pointer and length are not checked here but go to VerifySignatureImpl as given.
int DVerifySignature(HHASHCTX hHash, BYTE* pbSignature, DWORD dwSigLen, HKEYCTX hPubKey, DWORD dwFlags) {
  tag_KEY_CTX* key = AsKey(hPubKey);
  HSESSIONCTX session = key ? key->hSession : nullptr;
  VQ_LOG_ENTRY(session, "hash_ptr=%p signature_ptr=%p signature_len=%u key_ptr=%p flags=%u", hHash, pbSignature,
               dwSigLen, hPubKey, dwFlags);
  VQ_LOG_STEP(session, nullptr, "no_hash_oid=%d", (dwFlags & NO_HASH_OID) ? 1 : 0);
  int rv = D_SUCCESS;
  if (hHash == nullptr) {
    rv = D_INVALID_HASH;
    VQ_LOG_ERROR(session, rv, "Invalid hash. Cannot be NULL.", nullptr);
  } else if (key == nullptr) {
    rv = D_INVALID_KEY;
    VQ_LOG_ERROR(session, rv, "Invalid key. Cannot be NULL.", nullptr);
  } else if (!IsAsymSigKey(key->dwKeyAlgId)) {
    rv = D_INVALID_KEY_ALG;
    VQ_LOG_ERROR(session, rv, "Invalid key algorithm.", "key_alg=%u", key->dwKeyAlgId);
  } else {
    rv = vq::GuardedCall([&] { return VerifySignatureImpl(hHash, pbSignature, dwSigLen, hPubKey, dwFlags); });
  }
  VQ_LOG_EXIT(session, rv);
  return rv;
}

// The result is a bare TRUE or FALSE, so an exception is turned into FALSE here to keep it from
// crossing the exported call. The arguments are passed on unchecked; pdwDataLen is tested just for
// the log line.
BOOL DDoRSAPadding(HSESSIONCTX hSession, DWORD dwPadding, BYTE* pbBlock, BYTE* pbData, DWORD* pdwDataLen,
                   DWORD dwBlockSize, DWORD dwFlag) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p padding=%u block_ptr=%p data_ptr=%p data_len=%u block_len=%u flag=%u",
               hSession, dwPadding, static_cast<void*>(pbBlock), static_cast<void*>(pbData),
               pdwDataLen ? *pdwDataLen : 0u, dwBlockSize, dwFlag);
  BOOL ok = FALSE;
  try {
    ok = DoRSAPadding(hSession, dwPadding, pbBlock, pbData, pdwDataLen, dwBlockSize, dwFlag);
  } catch (...) {
    ok = FALSE;
  }
  // The BOOL carries no reason, so the log shows D_BAD_DATA whatever the failure was.
  VQ_LOG_EXIT(hSession, ok ? D_SUCCESS : D_BAD_DATA);
  return ok;
}

// The key and the length pointer are checked here, in that order, while a null pbData is passed on
// for EncryptImpl to judge.
int DEncrypt(HKEYCTX hKey, HHASHCTX hHash, BOOL bFinal, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen,
             DWORD dwBufLen) {
  tag_KEY_CTX* key = AsKey(hKey);
  HSESSIONCTX session = key ? key->hSession : nullptr;
  VQ_LOG_ENTRY(session,
               "key_ptr=%p key_id=\"%.50s\" hash_ptr=%p final=%d flags=%u data_ptr=%p data_len=%u buffer_len=%u", hKey,
               KeyIdOf(key), hHash, bFinal, dwFlags, pbData, pdwDataLen ? *pdwDataLen : 0, dwBufLen);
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
    // Reached after a failure too, so the log shows the length the caller gets back; the branch
    // has already ruled out a null pointer.
    VQ_LOG_STEP(session, nullptr, "data_len=%u", *pdwDataLen);
  }
  VQ_LOG_EXIT(session, rv);
  return rv;
}

// The test for null data comes first, so such a call returns D_SUCCESS even when the key or the
// length pointer is null, and leaves *pdwDataLen as it was. DEncrypt differs: there null data
// reaches the implementation.
int DDecrypt(HKEYCTX hKey, HHASHCTX hHash, BOOL bFinal, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen) {
  tag_KEY_CTX* key = AsKey(hKey);
  HSESSIONCTX session = key ? key->hSession : nullptr;
  VQ_LOG_ENTRY(session, "key_ptr=%p key_id=\"%.50s\" hash_ptr=%p final=%d flags=%u data_ptr=%p data_len=%u", hKey,
               KeyIdOf(key), hHash, bFinal, dwFlags, pbData, pdwDataLen ? *pdwDataLen : 0);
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
