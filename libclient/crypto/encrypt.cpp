// SPDX-License-Identifier: Apache-2.0
// encrypt.cpp - what DEncrypt and DDecrypt do: symmetric and RSA operations by key type.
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

// Picks the operation for a key handle by its algorithm id: symmetric keys go to
// SymmetricOperation, RSA keys to a private or public RSA call, and other ids end in
// D_INVALID_KEY_ALG. Small helpers turn the caller's flags into the padding selector for the RSA
// call. RSA_SIGN_OP swaps the usual roles, so that a private key encrypts and a public key
// decrypts.
bool IsRawRsa(DWORD flags) { return (flags & RAW_RSA) != 0; }

}  // namespace

DWORD EncFlags2PrivRsaPadding(DWORD flags) { return IsRawRsa(flags) ? kRsaRaw : kRsaBlockType1; }
DWORD EncFlags2PubRsaPadding(DWORD flags) { return IsRawRsa(flags) ? kRsaRaw : kRsaBlockType2; }
// RAW_RSA wins over the key's own padding. Without it an OAEP key_padding is passed on, and other
// values fall back to block type 2.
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
  // Has to precede the next test, which accepts private keys too: without RSA_SIGN_OP a private
  // key handle does the public operation.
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
  // The output replaces the input in pbData, and the input length doubles as the room for it.
  if (IsSymKey(alg)) return SymmetricOperation(hKey, hHash, bFinal, kSymDecrypt, pbData, pdwDataLen, *pdwDataLen);
  if (IsRSAPrivKey(alg)) return RSAPrivateDecrypt(hKey, DecFlags2PrivDec(dwFlags, key->dwPadding), pbData, pdwDataLen);
  if (IsRSAPubKey(alg) && (dwFlags & RSA_SIGN_OP)) {
    return RSAPublicDecrypt(hKey, DecFlags2PubDec(dwFlags), pbData, pdwDataLen, 0);
  }
  VQ_LOG_ERROR(key->hSession, D_INVALID_KEY_ALG, "Invalid key algorithm.", "key_alg=%u", alg);
  return D_INVALID_KEY_ALG;
}
