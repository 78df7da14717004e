// SPDX-License-Identifier: Apache-2.0
// key_derive.h - a symmetric key made from the value of a hash handle, and
// a symmetric key's bytes fed into a hash handle (the work of DDeriveKey and
// DHashSessionKey once their arguments are checked).
#ifndef VQ_TRANSFER_KEY_DERIVE_H
#define VQ_TRANSFER_KEY_DERIVE_H

#include "crypto/hash_ctx.h"
#include "keys/key_handle.h"
#include "velkor.h"

// DHashSessionKey's flag: the key's bytes go into the hash reversed.
constexpr DWORD kReverseBytes = 0x1;

int DeriveKeyImpl(HASH_CTX* hash, char* szKeyId, int nAlgId, DWORD dwFlags, HKEYCTX* phKey);
int HashSessionKeyImpl(tag_KEY_CTX* key, HHASHCTX hHash, DWORD dwFlags);

#endif  // VQ_TRANSFER_KEY_DERIVE_H
