// SPDX-License-Identifier: Apache-2.0
// Exported hash functions: log, check, call the internal code, log the exit.
#include "core/api_guard.h"
#include "core/lib_log.h"
#include "crypto/hash_ctx.h"

// Wraps the internal hash functions for callers outside the library: each wrapper logs its
// arguments, runs the internal call inside GuardedCall and logs the result. Functions that work on
// an existing handle take the session from it for logging, and all of these but DDestroyHash
// refuse a null handle with D_INVALID_HASH. State checks and hashing itself are left to the
// internal functions.
int DCreateHash(HSESSIONCTX hSession, int nAlgId, HKEYCTX hKey, DWORD dwFlags, HHASHCTX* phHash) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p alg_id=%d alg_name=\"%s\" key_ptr=%p flags=%u", hSession, nAlgId,
               GetHashAlgName(nAlgId, Logger::kDebug), hKey, dwFlags);
  int rv = vq::GuardedCall([&] { return CreateHash(hSession, nAlgId, hKey, dwFlags, phHash); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DHashData(HHASHCTX hHash, BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
  HASH_CTX* hash = AsHash(hHash);
  // A null handle has no session, so the entry is logged with a null one before the handle is
  // refused.
  HSESSIONCTX s = hash ? hash->hSession : nullptr;
  VQ_LOG_ENTRY(s, "hash_ptr=%p data_ptr=%p data_len=%u flags=%u state=%u", hHash, static_cast<void*>(pbData),
               dwDataLen, dwFlags, hash ? hash->byState : 0u);
  if (hash == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_HASH, "The hash cannot be NULL.", nullptr);
    return D_INVALID_HASH;
  }
  int rv = vq::GuardedCall([&] { return HashData(hash, pbData, dwDataLen); });
  VQ_LOG_EXIT(s, rv);
  return rv;
}

int DSetHashParam(HHASHCTX hHash, DWORD dwParam, BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
  HASH_CTX* hash = AsHash(hHash);
  HSESSIONCTX s = hash ? hash->hSession : nullptr;
  VQ_LOG_ENTRY(s, "hash_ptr=%p param=%u data_ptr=%p data_len=%u flags=%u", hHash, dwParam,
               static_cast<void*>(pbData), dwDataLen, dwFlags);
  if (hash == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_HASH, "The hash cannot be NULL.", nullptr);
    return D_INVALID_HASH;
  }
  int rv = vq::GuardedCall([&] { return SetHashParam(hash, dwParam, pbData, dwDataLen); });
  VQ_LOG_EXIT(s, rv);
  return rv;
}

// dwFlags is only logged; it does not reach GetHashParam.
int DGetHashParam(HHASHCTX hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  HASH_CTX* hash = AsHash(hHash);
  HSESSIONCTX s = hash ? hash->hSession : nullptr;
  VQ_LOG_ENTRY(s, "hash_ptr=%p param=%u data_ptr=%p data_len=%u flags=%u", hHash, dwParam,
               static_cast<void*>(pbData), pdwDataLen ? *pdwDataLen : 0u, dwFlags);
  if (hash == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_HASH, "The hash cannot be NULL.", nullptr);
    return D_INVALID_HASH;
  }
  int rv = vq::GuardedCall([&] { return GetHashParam(hash, dwParam, pbData, pdwDataLen); });
  VQ_LOG_EXIT(s, rv);
  return rv;
}

int DDestroyHash(HHASHCTX* phHash) {
  // Both a null phHash and a null handle behind it end up as null here. Neither is an error:
  // DestroyHash answers D_SUCCESS for both.
  HASH_CTX* hash = phHash ? AsHash(*phHash) : nullptr;
  // Read the session now, because DestroyHash deletes the record and the exit log still needs it.
  HSESSIONCTX s = hash ? hash->hSession : nullptr;
  VQ_LOG_ENTRY(s, "hash_ptr=%p", static_cast<void*>(hash));
  int rv = vq::GuardedCall([&] { return DestroyHash(phHash); });
  VQ_LOG_EXIT(s, rv);
  return rv;
}

int DDuplicateHash(HHASHCTX hHash, DWORD dwFlags, HHASHCTX* phHash) {
  HASH_CTX* hash = AsHash(hHash);
  HSESSIONCTX s = hash ? hash->hSession : nullptr;
  VQ_LOG_ENTRY(s, "hash_ptr=%p flags=%u", hHash, dwFlags);
  if (hash == nullptr) {
    // Clears the output on this early return too, as DuplicateHash does for its own failures, so
    // the caller is not left with a stale handle.
    if (phHash != nullptr) *phHash = nullptr;
    VQ_LOG_ERROR(nullptr, D_INVALID_HASH, "The hash cannot be NULL.", nullptr);
    return D_INVALID_HASH;
  }
  int rv = vq::GuardedCall([&] { return DuplicateHash(hash, phHash); });
  // After a failure this logs null, since DuplicateHash clears *phHash before its other checks.
  VQ_LOG_STEP(s, nullptr, "hash_new_ptr=%p", phHash ? *phHash : nullptr);
  VQ_LOG_EXIT(s, rv);
  return rv;
}
