// SPDX-License-Identifier: Apache-2.0
// operation.h - one running cryptographic operation of a session: what the
// *Init call chose (mechanism, key, hash, cipher settings, held bytes), kept
// until the operation ends. A session holds one of each kind.
#ifndef VORAXP11_OPERATION_H
#define VORAXP11_OPERATION_H

#include <cstdint>

#include "p11_types.h"
#include "velkor.h"

namespace vp11 {

class CipherBuffer;

enum class OpKind { kEncrypt, kDecrypt, kDigest, kSign, kVerify };

struct Operation {
  CK_MECHANISM_TYPE mechanism = 0;
  CK_OBJECT_HANDLE key_handle = 0;  // the object the key copy came from
  HKEYCTX key = nullptr;            // the operation's own library key handle
  HHASHCTX hash = nullptr;          // digest, signing and verification hash
  int hash_id = 0;                  // signing and verification
  DWORD alg = 0;                    // the key's algorithm
  DWORD flags = 0;                  // library flags of the cipher
  DWORD block = 0;                  // cipher block size
  CipherBuffer* buffer = nullptr;   // bytes a multi-part cipher holds back
  uint64_t key_generation = 0;      // of key_handle when the copy was made
  uint32_t ctx_epoch = 0;           // of the session when the copy was bound
  unsigned sign_traits = 0;         // signing and verification: the mechanism's kSv* traits

  Operation() = default;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  // Takes over everything other holds (a started operation's state).
  Operation& operator=(Operation&& other) noexcept;

  // Frees the held bytes, the hash and the key copy, and clears the record.
  void End();
};

// The key copy of the last signing or verification that ended on a session,
// kept for the next start on the same object: a copy costs the library an
// allocation, a copy and a wiped free on every signature otherwise. Only a
// copy whose parameters no mechanism changed is kept. The handle's
// generation tells the same object from a later one that reuses the handle.
struct SpareKey {
  CK_OBJECT_HANDLE handle = 0;
  uint64_t generation = 0;
  HKEYCTX key = nullptr;
  DWORD alg = 0;
  // The library session the copy is bound to. The copy is dropped whenever
  // the session's library session is replaced, so the same pointer means
  // the same session and the binding stands.
  HSESSIONCTX bound = nullptr;

  SpareKey() = default;
  SpareKey(const SpareKey&) = delete;
  SpareKey& operator=(const SpareKey&) = delete;
  ~SpareKey() { Drop(); }
  // Keeps the operation's key copy, bound to session (and frees the one held
  // before).
  void Keep(Operation& operation, HSESSIONCTX session);
  void Drop();
};

}  // namespace vp11

#endif  // VORAXP11_OPERATION_H
