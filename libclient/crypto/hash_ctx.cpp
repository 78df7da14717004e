// SPDX-License-Identifier: Apache-2.0
#include "crypto/hash_ctx.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "core/lib_log.h"
#include "crypto/offline_crypto.h"
#include "keys/key_handle.h"
#include "ossl_gate.h"
#include "transport/wire.h"
#include "vq_aap.h"
#include "vq_alg_helper.h"
#include "vq_client_helper_keys.h"

namespace {

// Implements hash handles that move from Created through Running to Finished. CreateHash fixes the
// kind of handle, HashData feeds it, and GetHashParam closes the digest on the first read of the
// value and serves later reads from the stored copy. HSM handles open their context at the first
// update through Mod_Core_Hash_Start, local ones use an OpenSSL digest context, and identity ones
// just collect the bytes. A failed update is remembered in nFailed, which blocks further use until
// DestroyHash.
bool IsMacId(DWORD id) { return IsHMACObj(id) || IsCMACObj(id); }

// The range test relies on the SHA-2 ids being adjacent, from ALG_SHA2_256 up to ALG_SHA2_224. Ids
// accepted here must also be known to GetEVPMDFromAlgId, or InitiOfflineHash fails later.
bool IsOfflineCapable(int id) {
  return id == ALG_MD5 || id == ALG_SHA1 || (id >= ALG_SHA2_256 && id <= ALG_SHA2_224);
}

}  // namespace

// Frees local resources only and sends no request, so a running HSM context has to be ended
// beforehand, as DestroyHash does.
HASH_CTX::~HASH_CTX() {
  if (pOfflineHashCtx != nullptr) {
    vq::platform::OsslCall gate;
    EVP_MD_CTX_free(pOfflineHashCtx);
  }
  // The buffer may hold a MAC or digest of private data, so it is wiped before the memory is
  // released.
  vq::SecureZero(pbHashData, sizeof(pbHashData));
}

// dwHashLen is kept for handles other than identity ones, because Mod_Core_Hash_End and
// SetHashParam compare lengths against it. nFailed is not touched: SetHashParam turns a failed
// handle away before it gets here.
int HASH_CTX::Reset() {
  byState = kHashStateCreated;
  nContext = 0;
  memset(pbHashData, 0, sizeof(pbHashData));
  vecIdentityBuffer.clear();
  if (bIsIdentityHash) dwHashLen = 0;
  if (bIsOfflineHash) {
    if (pOfflineHashCtx != nullptr) {
      vq::platform::OsslCall gate;
      EVP_MD_CTX_free(pOfflineHashCtx);
      // InitiOfflineHash leaves its output alone when it fails. Without this null the destructor
      // would then free the old context a second time.
      pOfflineHashCtx = nullptr;
    }
    return InitiOfflineHash(byAlgId, &pOfflineHashCtx);
  }
  return D_SUCCESS;
}

int SetIdentityHashValue(HASH_CTX* hash, const BYTE* data, DWORD len) {
  if (!hash->bIsIdentityHash) return D_SUCCESS;
  // Returns before the pointer arithmetic below, so null data with length 0 is accepted.
  if (len == 0) return D_SUCCESS;
  try {
    hash->vecIdentityBuffer.insert(hash->vecIdentityBuffer.end(), data, data + len);
  } catch (...) {
    VQ_LOG_ERROR(hash->hSession, D_MEMORY_ALLOC, "Failed to insert data into identity buffer.", "mem_size=%u", len);
    return D_MEMORY_ALLOC;
  }
  // The value of an identity handle is everything collected so far: updates of 10 and 6 bytes give
  // a length of 16.
  hash->dwHashLen = static_cast<DWORD>(hash->vecIdentityBuffer.size());
  return D_SUCCESS;
}

// Opens the HSM context for a handle. The state becomes Running only after a good reply, so a
// failed start leaves no context id behind in the record.
int Mod_Core_Hash_Start(HASH_CTX* hash, DWORD flags) {
  VQ_LOG_ENTRY(hash->hSession, "hash_ptr=%p flags=%u", static_cast<void*>(hash), flags);
  vq::wire::Request req(VQ_REQ_HASH_START);
  req.U8(hash->byAlgId);
  if (IsMacId(hash->byAlgId)) {
    const tag_KEY_CTX* key = AsKey(hash->hKey);
    if (key == nullptr) {
      VQ_LOG_ERROR(hash->hSession, D_INVALID_PARAM,
                   "Invalid HMAC/CMAC key(NULL). A HMAC/CMAC operation must have a HMAC/CMAC key.", nullptr);
      return D_INVALID_PARAM;
    }
    // A MAC request carries the key's id after the algorithm byte; a plain digest request ends
    // with the algorithm byte.
    req.IdField(key->szKeyId, VQ_OBJ_ID_FIELD);
  }
  int16_t context = 0;
  // The context id is 2 bytes; any other reply is no context.
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(hash->hSession, req, vq::wire::Exact<int16_t>{&context}));
  hash->nContext = context;
  hash->byState = kHashStateRunning;
  return D_SUCCESS;
}

// Sends the data in pieces of at most VQ_HASH_MAX_CHUNK bytes. With a limit of L, 2L + 1 bytes go
// out as L, L and 1. Zero bytes send nothing and succeed. The context must already be open.
int Mod_Core_Hash_Cont(HASH_CTX* hash, const BYTE* data, DWORD data_len, DWORD flags) {
  VQ_LOG_ENTRY(hash->hSession, "hash_ptr=%p data_ptr=%p data_len=%u flags=%u", static_cast<void*>(hash),
               static_cast<const void*>(data), data_len, flags);
  DWORD sent = 0;
  while (sent < data_len) {
    const DWORD chunk = std::min<DWORD>(data_len - sent, VQ_HASH_MAX_CHUNK);
    vq::wire::Request req(VQ_REQ_HASH_CONT);
    // The piece length travels in 16 bits, so VQ_HASH_MAX_CHUNK must not exceed 65535. The cast of
    // nContext keeps its bits: an id stored as -2 is sent as 65534.
    req.U16(static_cast<uint16_t>(hash->nContext)).U16(static_cast<uint16_t>(chunk)).Bytes(data + sent, chunk);
    // A chunk's reply carries nothing; data behind it is no answer to a chunk.
    VQ_RETURN_IF_ERROR(vq::wire::Exchange(hash->hSession, req, vq::wire::ExactSize{nullptr, 0}));
    sent += chunk;
    VQ_LOG_AGGRESSIVE(hash->hSession, nullptr, "sent_bytes=%d total_sent_bytes=%d bytes_to_sen_bytes=%d",
                      static_cast<int>(chunk), static_cast<int>(sent), static_cast<int>(data_len - sent));
  }
  return D_SUCCESS;
}

// Closes the HSM context and stores its value. GetHashParam uses it to fetch the result,
// DestroyHash merely to release the context.
int Mod_Core_Hash_End(HASH_CTX* hash) {
  VQ_LOG_STEP(hash->hSession, "Ending hash session.", "hash_ctx=%d", hash->nContext);
  vq::wire::Request req(VQ_REQ_HASH_END);
  req.U16(static_cast<uint16_t>(hash->nContext));
  // A digest or MAC has its algorithm's length; any other reply is no value of this hash.
  const size_t expected = std::min<size_t>(hash->dwHashLen, kMaxHashValueLen);
  // The reply lands in a local buffer first, so a failed exchange leaves pbHashData and the state
  // as they were.
  BYTE value[kMaxHashValueLen];
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(hash->hSession, req, vq::wire::ExactSize{value, expected}));
  memcpy(hash->pbHashData, value, expected);
  hash->byState = kHashStateFinished;
  hash->dwHashLen = static_cast<DWORD>(expected);
  VQ_LOG_STEP(hash->hSession, "Hash calculation finished.", nullptr);
  return D_SUCCESS;
}

// Checks the algorithm, key and session, then builds the record. No request is sent here; an HSM
// context is opened only when data arrives.
int CreateHash(HSESSIONCTX hSession, int nAlgId, HKEYCTX hKey, DWORD dwFlags, HHASHCTX* phHash) {
  if (phHash == nullptr) return D_INVALID_PARAM;
  *phHash = nullptr;
  const bool offline = (dwFlags & OFFLINE_HASH) != 0;
  if (offline && !IsOfflineCapable(nAlgId)) {
    VQ_LOG_ERROR(hSession, D_INVALID_PARAM, "Offline hash is only supported with MD5, SHA1 or SHA2 algorithms.",
                 nullptr);
    return D_INVALID_PARAM;
  }
  // Only a local hash can do without a session, as the other kinds are tied to one.
  if (hSession == nullptr && !offline) return D_INVALID_CONTEXT;
  DWORD hash_len = 0;
  // A negative id is kept out of the cast: -1 would become 4294967295 and be tested as an
  // algorithm id.
  if (nAlgId >= 0 && IsMacId(static_cast<DWORD>(nAlgId))) {
    const tag_KEY_CTX* key = AsKey(hKey);
    if (key == nullptr) {
      VQ_LOG_ERROR(hSession, D_INVALID_PARAM, "Invalid key(NULL). HMAC/CMAC must receive a key.", nullptr);
      return D_INVALID_PARAM;
    }
    // An HMAC key must carry exactly the id of the requested HMAC. A CMAC id names no single
    // cipher here, so either a 3DES or an AES key will do.
    const bool match = IsHMACObj(static_cast<DWORD>(nAlgId))
                           ? key->dwKeyAlgId == static_cast<DWORD>(nAlgId)
                           : (Is3DES(key->dwKeyAlgId) || IsAESKey(static_cast<int>(key->dwKeyAlgId)));
    if (!match) {
      VQ_LOG_ERROR(hSession, D_INVALID_TYPE,
                   "Invalid Key Type or Algorithm Type. HMAC/CMAC key type and algorithm must match.",
                   "key_type=%u alg_id=%d", key->dwKeyAlgId, nAlgId);
      return D_INVALID_TYPE;
    }
    // Taken from the key and not from nAlgId, because one CMAC id can go with different ciphers.
    hash_len = GetMACBlockSize(key->dwKeyAlgId);
  } else {
    hash_len = GetHashLen(nAlgId);
  }
  // Length 0 marks an unknown algorithm, except for the identity function, whose length starts at
  // 0 and grows with the data.
  if (hash_len == 0 && nAlgId != ALG_IDENTITY_FUNC) {
    VQ_LOG_ERROR(hSession, D_INVALID_ALG_ID, "Not a valid hash algorithm.", "alg_id=%d", nAlgId);
    return D_INVALID_ALG_ID;
  }
  // The smart pointer owns the record until release() at the end, so each early return below also
  // frees the digest context through the destructor.
  std::unique_ptr<HASH_CTX> hash(new (std::nothrow) HASH_CTX());
  if (!hash) {
    VQ_LOG_ERROR(hSession, D_MEMORY_ALLOC, "Can't allocate memory.", nullptr);
    return D_MEMORY_ALLOC;
  }
  hash->byAlgId = static_cast<BYTE>(nAlgId);
  hash->byState = kHashStateCreated;
  hash->hSession = hSession;
  hash->dwHashLen = hash_len;
  // The handle is stored as given and read again when the HSM context is opened, so a MAC key has
  // to outlive its hash up to that point.
  hash->hKey = hKey;
  hash->bIsIdentityHash = nAlgId == ALG_IDENTITY_FUNC;
  hash->bIsOfflineHash = offline ? TRUE : FALSE;
  if (offline) {
    int rv = InitiOfflineHash(hash->byAlgId, &hash->pOfflineHashCtx);
    if (rv != D_SUCCESS) {
      VQ_LOG_ERROR(hSession, rv, "Failed to init offline hash.", nullptr);
      return rv;
    }
  }
  if (hash->bIsIdentityHash) {
    try {
      // Room for the first 2048 bytes is taken now, which spares small inputs a reallocation and
      // reports lack of memory at creation.
      hash->vecIdentityBuffer.reserve(kIdentityReserve);
    } catch (...) {
      VQ_LOG_ERROR(hSession, D_MEMORY_ALLOC, "Memory allocation error in identity buffer.", "mem_size=%u",
                   static_cast<unsigned>(kIdentityReserve));
      return D_MEMORY_ALLOC;
    }
  }
  *phHash = hash.release();
  return D_SUCCESS;
}

namespace {

// Returns the code of the original failure, so later calls on the handle report the same cause.
int RefuseFailedHash(const HASH_CTX* hash) {
  if (hash->nFailed == D_SUCCESS) return D_SUCCESS;
  VQ_LOG_ERROR(hash->hSession, hash->nFailed, "The hash failed earlier and cannot be used.", nullptr);
  return hash->nFailed;
}

int UpdateHash(HASH_CTX* hash, const BYTE* data, DWORD data_len);

}  // namespace

// Zero bytes are a valid update and move a new handle to Running. This is how a caller gets the
// digest of empty input, since GetHashParam refuses to read a value in the Created state.
int HashData(HASH_CTX* hash, const BYTE* data, DWORD data_len) {
  VQ_RETURN_IF_ERROR(RefuseFailedHash(hash));
  // Refused before anything is absorbed, so this error is not recorded in nFailed and the handle
  // stays usable.
  if (data == nullptr && data_len != 0) return D_INVALID_PARAM;
  // Noted before the update, because the result code alone does not tell a refused update from a
  // broken one: both can be D_INVALID_HASH_STATE.
  const bool finished = hash->byState == kHashStateFinished;
  const int rv = UpdateHash(hash, data, data_len);
  // A finished hash refuses the update and keeps its value; any other
  // failure leaves the digest's input unknown.
  if (rv != D_SUCCESS && !finished) hash->nFailed = rv;
  return rv;
}

namespace {

int UpdateHash(HASH_CTX* hash, const BYTE* data, DWORD data_len) {
  if (hash->byState == kHashStateFinished) {
    VQ_LOG_ERROR(hash->hSession, D_INVALID_HASH_STATE, "The hash is already finished.", nullptr);
    return D_INVALID_HASH_STATE;
  }
  int rv = D_SUCCESS;
  if (hash->bIsOfflineHash) {
    rv = UpdateOfflineHash(hash->pOfflineHashCtx, data, data_len);
    if (rv != D_SUCCESS) {
      VQ_LOG_ERROR(hash->hSession, D_INVALID_HASH_STATE, "Failed to update offline hash.", nullptr);
      return D_INVALID_HASH_STATE;
    }
    hash->byState = kHashStateRunning;
    return D_SUCCESS;
  }
  if (hash->bIsIdentityHash) {
    rv = SetIdentityHashValue(hash, data, data_len);
    if (rv != D_SUCCESS) {
      VQ_LOG_ERROR(hash->hSession, rv, "Failed to set identity hash value.", nullptr);
      return rv;
    }
    hash->byState = kHashStateRunning;
    return D_SUCCESS;
  }
  // Only the first update opens a context. Mod_Core_Hash_Start sets Running, so later updates go
  // straight to sending data.
  if (hash->byState == kHashStateCreated) VQ_RETURN_IF_ERROR(Mod_Core_Hash_Start(hash, 0));
  return Mod_Core_Hash_Cont(hash, data, data_len, 0);
}

}  // namespace

// Reads the algorithm id, the length or the value. Only reading the value into a buffer changes
// the state: it finishes a running hash, after which HashData is refused.
int GetHashParam(HASH_CTX* hash, DWORD param, BYTE* data, DWORD* data_len) {
  VQ_RETURN_IF_ERROR(RefuseFailedHash(hash));
  if (data_len == nullptr) return D_INVALID_PARAM;
  VQ_LOG_STEP(hash->hSession, nullptr, "dhp_algid=%d dhp_hash_size=%d dhp_hash_value=%d", param == DHP_ALGID,
              param == DHP_HASH_SIZE, param == DHP_HASH_VALUE);
  switch (param) {
    case DHP_ALGID:
    case DHP_HASH_SIZE: {
      if (data == nullptr || *data_len < sizeof(DWORD)) {
        *data_len = sizeof(DWORD);
        VQ_LOG_ERROR(hash->hSession, D_MORE_DATA, "Buffer too small.", nullptr);
        return D_MORE_DATA;
      }
      const DWORD value = param == DHP_ALGID ? hash->byAlgId : hash->dwHashLen;
      memcpy(data, &value, sizeof(value));
      *data_len = sizeof(DWORD);
      return D_SUCCESS;
    }
    case DHP_HASH_VALUE: {
      // A size query works in any state and does not finish the hash. For an identity handle it
      // gives the number of bytes collected so far.
      if (data == nullptr) {
        *data_len = hash->dwHashLen;
        return D_SUCCESS;
      }
      if (hash->byState == kHashStateCreated) {
        VQ_LOG_ERROR(hash->hSession, D_INVALID_HASH_STATE, "Invalid hash state (not initialized).", nullptr);
        return D_INVALID_HASH_STATE;
      }
      // Checked before finishing, so a short buffer costs nothing: with 20 bytes offered for a
      // 32-byte SHA-256 value, the caller gets D_MORE_DATA and 32, and the hash is still running.
      if (*data_len < hash->dwHashLen) {
        VQ_LOG_ERROR(hash->hSession, D_MORE_DATA, "Buffer too small.", nullptr);
        *data_len = hash->dwHashLen;
        return D_MORE_DATA;
      }
      if (hash->byState == kHashStateRunning) {
        int rv = D_SUCCESS;
        if (hash->bIsOfflineHash) {
          DWORD len = sizeof(hash->pbHashData);
          rv = EndOfflineHash(&hash->pOfflineHashCtx, hash->pbHashData, &len);
          if (rv != D_SUCCESS) {
            VQ_LOG_ERROR(hash->hSession, rv, "Failed to finalize offline hash.", nullptr);
            return rv;
          }
          hash->dwHashLen = len;
        } else if (!hash->bIsIdentityHash) {
          VQ_RETURN_IF_ERROR(Mod_Core_Hash_End(hash));
        }
        // Reached only when finishing worked. Later reads skip this block and copy the stored
        // value, so the HSM or OpenSSL context is ended just once.
        hash->byState = kHashStateFinished;
      }
      const BYTE* src = hash->bIsIdentityHash ? hash->vecIdentityBuffer.data() : hash->pbHashData;
      // Finishing can change dwHashLen, so the room is tested again. The value is stored by now,
      // and a second call with a larger buffer still gets it.
      if (hash->dwHashLen > *data_len) {
        *data_len = hash->dwHashLen;
        return D_MORE_DATA;
      }
      // An empty identity buffer may have a null data pointer, which memcpy must not be given even
      // for length 0.
      if (hash->dwHashLen) memcpy(data, src, hash->dwHashLen);
      *data_len = hash->dwHashLen;
      VQ_LOG_STEP(hash->hSession, nullptr, "state=%u", hash->byState);
      return D_SUCCESS;
    }
    default:
      VQ_LOG_ERROR(hash->hSession, D_INVALID_TYPE, "Invalid parameter.", "param=%u", param);
      return D_INVALID_TYPE;
  }
}

int SetHashParam(HASH_CTX* hash, DWORD param, const BYTE* data, DWORD data_len) {
  VQ_RETURN_IF_ERROR(RefuseFailedHash(hash));
  switch (param) {
    case DHP_HASH_VALUE: {
      VQ_LOG_STEP(hash->hSession, "DHP_HASH_VALUE", nullptr);
      // A value can only be set before data has been hashed. The handle then jumps to Finished
      // without an HSM context having been opened.
      if (hash->byState != kHashStateCreated) {
        VQ_LOG_ERROR(hash->hSession, D_INVALID_HASH_STATE, "Invalid hash state.", nullptr);
        return D_INVALID_HASH_STATE;
      }
      if (data == nullptr && data_len != 0) return D_INVALID_PARAM;
      if (hash->bIsIdentityHash) {
        int rv = SetIdentityHashValue(hash, data, data_len);
        if (rv != D_SUCCESS) {
          VQ_LOG_ERROR(hash->hSession, rv, "Failed to set identity hash value.", nullptr);
          return rv;
        }
      } else {
        // The length must match the algorithm exactly, for example 32 bytes for SHA-256. The
        // second test keeps the copy inside the 64-byte array whatever dwHashLen says.
        if (data_len != hash->dwHashLen || data_len > sizeof(hash->pbHashData)) {
          VQ_LOG_ERROR(hash->hSession, D_INVALID_DATA_LENGTH, "Invalid buffer len.", "expected_len=%u",
                       hash->dwHashLen);
          return D_INVALID_DATA_LENGTH;
        }
        if (data_len) memcpy(hash->pbHashData, data, data_len);
      }
      hash->byState = kHashStateFinished;
      return D_SUCCESS;
    }
    case DHP_RESET:
      VQ_LOG_STEP(hash->hSession, "DHP_RESET", nullptr);
      return hash->Reset();
    default:
      VQ_LOG_ERROR(hash->hSession, D_INVALID_TYPE, "Invalid parameter.", "param=%u", param);
      return D_INVALID_TYPE;
  }
}

// Destroys the record and clears the caller's handle even when ending the hash fails; the returned
// code then tells of that failure only. A null handle counts as success.
int DestroyHash(HHASHCTX* phHash) {
  if (phHash == nullptr || *phHash == nullptr) return D_SUCCESS;
  HASH_CTX* hash = AsHash(*phHash);
  int rv = D_SUCCESS;
  // Only a running hash has something left to end. Created handles have not opened a context, and
  // finished ones have closed theirs or never had one.
  if (hash->byState == kHashStateRunning) {
    if (hash->bIsOfflineHash) {
      // The digest is computed only to close the context, so it goes to a scratch buffer that is
      // wiped right away.
      BYTE value[kMaxHashValueLen];
      DWORD len = sizeof(value);
      rv = EndOfflineHash(&hash->pOfflineHashCtx, value, &len);
      vq::SecureZero(value, sizeof(value));
      if (rv != D_SUCCESS) VQ_LOG_ERROR(hash->hSession, rv, "Failed to finalize offline hash.", nullptr);
    } else if (!hash->bIsIdentityHash) {
      // The handle goes away even when the HSM cannot end its context: the
      // caller gets the code, and a handle kept alive would only leak.
      rv = Mod_Core_Hash_End(hash);
    }
  }
  delete hash;
  *phHash = nullptr;
  return rv;
}

// Copies a handle field by field. Local and identity hashes can be split halfway, after which each
// copy takes its own further data; an HSM hash can be copied only before its first update or once
// finished.
int DuplicateHash(HASH_CTX* hash, HHASHCTX* phHash) {
  if (phHash == nullptr) return D_INVALID_PARAM;
  *phHash = nullptr;
  VQ_RETURN_IF_ERROR(RefuseFailedHash(hash));
  // Two handles on one HSM context would each end it; refuse instead.
  if (!hash->bIsOfflineHash && !hash->bIsIdentityHash && hash->byState == kHashStateRunning) {
    VQ_LOG_ERROR(hash->hSession, D_INVALID_HASH_STATE, "A running HSM hash cannot be duplicated.", nullptr);
    return D_INVALID_HASH_STATE;
  }
  std::unique_ptr<HASH_CTX> copy(new (std::nothrow) HASH_CTX());
  if (!copy) {
    VQ_LOG_ERROR(hash->hSession, D_MEMORY_ALLOC, "Can't allocate memory.", nullptr);
    return D_MEMORY_ALLOC;
  }
  copy->hSession = hash->hSession;
  copy->byAlgId = hash->byAlgId;
  copy->byState = hash->byState;
  copy->nContext = hash->nContext;
  copy->dwHashLen = hash->dwHashLen;
  memcpy(copy->pbHashData, hash->pbHashData, sizeof(hash->pbHashData));
  // Both records refer to the same key, which is not duplicated.
  copy->hKey = hash->hKey;
  copy->bIsOfflineHash = hash->bIsOfflineHash;
  copy->bIsIdentityHash = hash->bIsIdentityHash;
  copy->vecIdentityBuffer = hash->vecIdentityBuffer;
  // Null for HSM and identity handles, and for a local hash whose value has been read, because
  // EndOfflineHash clears the pointer.
  if (hash->pOfflineHashCtx != nullptr) {
    // The copy gets its own digest state, so each handle finishes its own.
    bool copied = false;
    {
      vq::platform::OsslCall gate;
      copy->pOfflineHashCtx = EVP_MD_CTX_new();
      copied = copy->pOfflineHashCtx != nullptr &&
               EVP_MD_CTX_copy_ex(copy->pOfflineHashCtx, hash->pOfflineHashCtx) == 1;
    }
    if (!copied) {
      VQ_LOG_ERROR(hash->hSession, D_MEMORY_ALLOC, "Can't copy offline hash.", nullptr);
      // The half-built copy is freed here by its smart pointer, along with any digest context it
      // had allocated.
      return D_MEMORY_ALLOC;
    }
  }
  *phHash = copy.release();
  return D_SUCCESS;
}
