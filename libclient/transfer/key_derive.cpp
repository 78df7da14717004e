// key_derive.cpp - a symmetric key made from the value of a hash handle
// (DDeriveKey), and a symmetric key's bytes fed into a hash handle
// (DHashSessionKey): the hash family's value read, then this family's
// import and export. Key material passes only through wiped buffers.
#include <cstring>

#include "core/api_guard.h"
#include "core/lib_log.h"
#include "crypto/hash_ctx.h"
#include "keys/key_handle.h"
#include "transfer/key_import.h"
#include "vq_alg_helper.h"
#include "vq_client_helper_keys.h"
#include "vq_secure.h"

namespace {

constexpr DWORD kReverseBytes = 0x1;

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

}  // namespace

int DDeriveKey(HHASHCTX hHash, char* szKeyId, int nAlgId, DWORD dwFlags, HKEYCTX* phKey) {
  HASH_CTX* hash = AsHash(hHash);
  HSESSIONCTX s = hash ? hash->hSession : nullptr;
  VQ_LOG_ENTRY(s, "hash_ptr=%p key_id=\"%.50s\" alg_id=%d flags=%u", hHash, szKeyId ? szKeyId : "NULL", nAlgId,
               dwFlags);
  VQ_LOG_STEP(s, nullptr, "temporary_key=%u exportable_key=%u no_crypto=%u", (dwFlags & TEMPORARY_KEY) ? 1u : 0u,
              (dwFlags & EXPORTABLE_KEY) ? 1u : 0u, (dwFlags & NO_CRYPTO) ? 1u : 0u);
  int rv = D_SUCCESS;
  if (phKey == nullptr) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(s, rv, "Key handle pointer cannot be NULL.", nullptr);
  } else if (hash == nullptr) {
    *phKey = nullptr;
    rv = D_INVALID_HASH;
    VQ_LOG_ERROR(s, rv, "Invalid hash.", nullptr);
  } else {
    *phKey = nullptr;
    rv = vq::GuardedCall([&] { return DeriveKeyImpl(hash, szKeyId, nAlgId, dwFlags, phKey); });
  }
  VQ_LOG_EXIT(s, rv);
  return rv;
}

int DHashSessionKey(HKEYCTX hKey, HHASHCTX hHash, DWORD dwFlags) {
  tag_KEY_CTX* key = AsKey(hKey);
  HSESSIONCTX s = key ? key->hSession : nullptr;
  VQ_LOG_ENTRY(s, "key_ptr=%p hash_ptr=%p flags=%u dhs_little_endian=%d", hKey, hHash, dwFlags,
               (dwFlags & kReverseBytes) ? 1 : 0);
  int rv = D_SUCCESS;
  if (key == nullptr) {
    rv = D_INVALID_KEY;
    VQ_LOG_ERROR(s, rv, "Invalid key.", nullptr);
  } else if (hHash == nullptr) {
    rv = D_INVALID_HASH;
    VQ_LOG_ERROR(s, rv, "Invalid hash.", nullptr);
  } else if (dwFlags != 0 && dwFlags != kReverseBytes) {
    rv = D_INVALID_FLAG;
    VQ_LOG_ERROR(s, rv, "Invalid flags.", nullptr);
  } else {
    rv = vq::GuardedCall([&] { return HashSessionKeyImpl(key, hHash, dwFlags); });
  }
  VQ_LOG_EXIT(s, rv);
  return rv;
}
