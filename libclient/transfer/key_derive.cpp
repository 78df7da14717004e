// SPDX-License-Identifier: Apache-2.0
// key_derive.cpp - a symmetric key made from the value of a hash handle
// (DDeriveKey), and a symmetric key's bytes fed into a hash handle
// (DHashSessionKey): the hash family's value read, then this family's
// import and export. Key material passes only through wiped buffers.
#include <cstring>

#include "core/api_guard.h"
#include "core/lib_log.h"
#include "crypto/hash_ctx.h"
#include "keys/key_handle.h"
#include "transfer/key_derive.h"
#include "transfer/key_import.h"
#include "vq_alg_helper.h"
#include "vq_client_helper_keys.h"
#include "vq_secure.h"

int DeriveKeyImpl(HASH_CTX* hash, char* szKeyId, int nAlgId, DWORD dwFlags, HKEYCTX* phKey) {
  HSESSIONCTX s = hash->hSession;
  if (IsAsymPrivKey(static_cast<DWORD>(nAlgId))) {
    VQ_LOG_ERROR(s, D_INVALID_ALG_ID, "Invalid algorithm. Cannot be an asymmetric algorithm.", "alg_id=%d", nAlgId);
    return D_INVALID_ALG_ID;
  }
  const DWORD key_len = GetKeySize(static_cast<DWORD>(nAlgId));
  DWORD hash_len = 0;
  int rv = GetHashParam(hash, DHP_HASH_VALUE, nullptr, &hash_len);
  if (rv != D_SUCCESS) return rv;
  if (hash_len < key_len) {
    VQ_LOG_ERROR(s, D_MORE_DATA, "Hash too small to fill a key.", "expected_len=%u", key_len);
    return D_MORE_DATA;
  }
  vq::SecureVector value(hash_len == 0 ? 1 : hash_len);
  rv = GetHashParam(hash, DHP_HASH_VALUE, value.data(), &hash_len);
  if (rv != D_SUCCESS) return rv;
  if (hash_len < key_len) {
    VQ_LOG_ERROR(s, D_MORE_DATA, "Hash too small to fill a key.", "expected_len=%u", key_len);
    return D_MORE_DATA;
  }
  rv = ImportKeyBlob(s, szKeyId, nullptr, PLAINTEXTKEY_BLOB, nAlgId, dwFlags, value.data(), key_len, phKey);
  if (rv == D_SUCCESS) VQ_LOG_STEP(s, "New key context.", "key_ptr=%p", *phKey);
  return rv;
}

int HashSessionKeyImpl(tag_KEY_CTX* key, HHASHCTX hHash, DWORD dwFlags) {
  HSESSIONCTX s = key->hSession;
  if (!IsSymKey(key->dwKeyAlgId)) {
    VQ_LOG_ERROR(s, D_INVALID_ALG_ID, "Invalid key algorithm. Must be a symmetric key algorithm.", "alg_id=%u",
                 key->dwKeyAlgId);
    return D_INVALID_ALG_ID;
  }
  DWORD len = key->dwKeySize;
  vq::SecureVector bytes(len == 0 ? 1 : len);
  int rv = ExportKeyBlob(key, nullptr, PLAINTEXTKEY_BLOB, bytes.data(), &len);
  if (rv != D_SUCCESS) return rv;
  if (dwFlags & kReverseBytes) ReverseMemory(bytes.data(), len);
  return HashData(AsHash(hHash), bytes.data(), len);
}

