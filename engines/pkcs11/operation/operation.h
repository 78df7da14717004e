// SPDX-License-Identifier: Apache-2.0
// operation.h - one running cryptographic operation of a session: what the
// *Init call chose (mechanism, key, hash, cipher settings, held bytes), kept
// until the operation ends. A session holds one of each kind.
#ifndef VORAXP11_OPERATION_H
#define VORAXP11_OPERATION_H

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

  Operation() = default;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  // Takes over everything other holds (a started operation's state).
  Operation& operator=(Operation&& other) noexcept;

  // Frees the held bytes, the hash and the key copy, and clears the record.
  void End();
};

}  // namespace vp11

#endif  // VORAXP11_OPERATION_H
