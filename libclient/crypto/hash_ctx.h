// SPDX-License-Identifier: Apache-2.0
// hash_ctx.h - the record behind HHASHCTX and the HSM hash requests (10, 11,
// 12). A handle hashes in the HSM, locally (OFFLINE_HASH) or not at all (the
// identity id 255, which collects the data as its value).
#ifndef VQ_CRYPTO_HASH_CTX_H
#define VQ_CRYPTO_HASH_CTX_H

#include <openssl/evp.h>

#include <cstdint>

#include "velkor.h"
#include "vq_secure.h"

constexpr BYTE kHashStateCreated = 1;
constexpr BYTE kHashStateRunning = 2;
constexpr BYTE kHashStateFinished = 3;
constexpr size_t kMaxHashValueLen = 64;
constexpr size_t kIdentityReserve = 2048;

struct HASH_CTX {
  HSESSIONCTX hSession = nullptr;
  BYTE byAlgId = 0;
  BYTE byState = kHashStateCreated;
  int16_t nContext = 0;
  DWORD dwHashLen = 0;
  BYTE pbHashData[kMaxHashValueLen] = {};
  HKEYCTX hKey = nullptr;
  BOOL bIsOfflineHash = FALSE;
  EVP_MD_CTX* pOfflineHashCtx = nullptr;
  bool bIsIdentityHash = false;
  vq::SecureVector vecIdentityBuffer;
  // The code of a failed update: what was absorbed is unknown, so the
  // handle refuses every later use with it (only destroying it is left).
  int nFailed = 0;

  HASH_CTX() = default;
  HASH_CTX(const HASH_CTX&) = delete;
  HASH_CTX& operator=(const HASH_CTX&) = delete;
  ~HASH_CTX();

  // Back to "created": no context, zero value, empty identity buffer (and
  // its length 0); a local handle gets a fresh digest context.
  int Reset();
};

inline HASH_CTX* AsHash(HHASHCTX h) { return static_cast<HASH_CTX*>(h); }

// Appends to an identity handle's buffer; nothing for other handles.
int SetIdentityHashValue(HASH_CTX* hash, const BYTE* data, DWORD len);

int Mod_Core_Hash_Start(HASH_CTX* hash, DWORD flags);
int Mod_Core_Hash_Cont(HASH_CTX* hash, const BYTE* data, DWORD data_len, DWORD flags);
int Mod_Core_Hash_End(HASH_CTX* hash);

// Internal bodies of the exported hash functions.
int CreateHash(HSESSIONCTX hSession, int nAlgId, HKEYCTX hKey, DWORD dwFlags, HHASHCTX* phHash);
int HashData(HASH_CTX* hash, const BYTE* data, DWORD data_len);
int SetHashParam(HASH_CTX* hash, DWORD param, const BYTE* data, DWORD data_len);
int GetHashParam(HASH_CTX* hash, DWORD param, BYTE* data, DWORD* data_len);
int DestroyHash(HHASHCTX* phHash);
int DuplicateHash(HASH_CTX* hash, HHASHCTX* phHash);

#endif  // VQ_CRYPTO_HASH_CTX_H
