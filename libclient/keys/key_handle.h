// SPDX-License-Identifier: Apache-2.0
// key_handle.h - the record behind HKEYCTX and its one constructor.
//
// Two plain records tie a key to its session: tag_KEY_CTX for asymmetric
// keys (RSA, EC, post-quantum) and tag_SYM_KEY_CTX (tag_KEY_CTX followed by
// the symmetric operation state) for everything else. Both come from the
// library heap (Malloc) zero-filled and are released with FreeKeyHandle; the
// handle owns KeyData.pbData. The session is not owned.
#ifndef VQ_KEYS_KEY_HANDLE_H
#define VQ_KEYS_KEY_HANDLE_H

#include <cstddef>
#include <cstdint>

#include "velkor.h"

// Key bytes held locally: the public key of a public-key object, or the key
// of an offline handle.
struct tag_KEY_DATA {
  DWORD dwLength;
  BYTE* pbData;
};

// Signing options of ML-DSA and SLH-DSA handles.
struct PQC_KEY_INFO {
  BYTE det;
  BYTE ph;
  BYTE ctx[255];
  BYTE ctx_len;
};

constexpr size_t kKeyIdFieldLen = 50;  // szKeyId: up to 50 characters, terminated when shorter
constexpr size_t kMaxIvLen = 64;

struct tag_KEY_CTX {
  HSESSIONCTX hSession;
  DWORD dwKeyAlgId;
  DWORD dwKeyAttr;
  DWORD dwKeySize;
  DWORD dwPadding;
  BOOL bIsRSAKey;
  BOOL bTempKey;
  PQC_KEY_INFO pqc;
  tag_KEY_DATA KeyData;
  char szKeyId[kKeyIdFieldLen];
  int nKeyIdLen;
  // What this key's signatures are checked against (RSA modulus, DSA
  // subgroup order), taken on the first signature from the process's table
  // of them (crypto/sig_value.h); the entry lives as long as the process,
  // so a copy of the handle may share it. Read and set atomically.
  const struct KeptSigBound* pSigLimit;
};

struct tag_SYM_KEY_CTX {
  tag_KEY_CTX keyCtx;
  BYTE byMode;
  int16_t nTicket;
  BOOL bContext;
  BYTE bIsIvAutoGen;
  int16_t nIVlen;
  BYTE pbIV[kMaxIvLen];

  // The IV buffer for the next operation. For an encryption with automatic
  // IVs on, it first draws nIVlen fresh bytes from the HSM; on that failure
  // ret holds the code and the result is null.
  BYTE* GetIV(int& ret, bool is_encryption);
};

// Symmetric cipher mode a new symmetric handle starts with (CBC).
constexpr BYTE kDefaultSymMode = 2;
// Padding ids a new handle starts with.
constexpr DWORD kRsaDefaultPadding = 4;  // PKCS#1 v1.5
constexpr DWORD kSymDefaultPadding = 1;  // PKCS#5

inline tag_KEY_CTX* AsKey(HKEYCTX h) { return static_cast<tag_KEY_CTX*>(h); }

bool IsAsymKeyHandle(bool is_ec, bool is_rsa, bool is_pqc);
// True when a handle of this algorithm has the plain (asymmetric) record.
bool IsAsymKeyHandle(DWORD alg_id);
// Size of the record a handle of this algorithm has.
size_t KeyHandleRecordSize(DWORD alg_id);

// Key name as stored in a handle: at most 50 characters, read bounded.
size_t KeyIdLen(const tag_KEY_CTX* key);

// The handle's key id as a terminated text (szKeyId may fill its field
// without a terminator), for the request writer's id field.
class HandleKeyId {
 public:
  explicit HandleKeyId(const tag_KEY_CTX* key);
  const char* c_str() const { return text_; }

 private:
  char text_[kKeyIdFieldLen + 1] = {};
};

// Builds a new handle. key_id may be null; a name longer than the handle's
// 50-character field is refused with 1035 (a cut name can address another
// object). key_bytes may be null. On failure *phKey is null and nothing
// stays allocated.
int GenKeyHandle(HSESSIONCTX hSession, const char* key_id, int alg_id, DWORD attributes,
                 int temporary, const BYTE* key_bytes, DWORD key_len, HKEYCTX* phKey);

// What DGetUserKey does for a named object once its arguments are checked:
// asks the HSM (or the session's engine) for the object's information and
// builds the handle. For callers inside the library; release the handle
// with FreeKeyHandle.
int GetUserKeyImpl(HSESSIONCTX hSession, const char* szKeyId, DWORD dwFlags, HKEYCTX* phKey);

// Copies bytes into a new library buffer; null bytes give a null buffer,
// length 0 and 0.
int SetKeyInHandle(HSESSIONCTX hSession, const BYTE* bytes, DWORD len, BYTE** out, DWORD* out_len);

// Releases the key bytes and the record (both wiped by Free).
void FreeKeyHandle(tag_KEY_CTX* key);
// DGetUserKey's work for a key in the HSM (with its checks), and
// DDestroyKey's without REMOVE_FROM_HSM (null handles ignored), for the
// families above.
int OpenUserKey(HSESSIONCTX session, const char* key_id, DWORD flags, HKEYCTX* key);
void CloseKeyHandle(HKEYCTX* key);

// Odd parity on every byte (DES key parity).
void SetParity(BYTE* buffer, size_t len);
// Reverses the bytes in place.
void ReverseMemory(BYTE* buffer, size_t len);

// Block size of an algorithm: 8 for the DES family, arc4 and arc5, 16 for
// AES, the digest length of an HMAC key, the modulus bytes of an RSA key.
DWORD GetObjBlockSize(DWORD alg_id);

#endif  // VQ_KEYS_KEY_HANDLE_H
