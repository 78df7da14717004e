// SPDX-License-Identifier: Apache-2.0
// kem.h - ML-KEM encapsulation and decapsulation done by the HSM: the
// shared secret comes back to the caller or becomes a new HSM object.
#ifndef VQ_KEM_KEM_H
#define VQ_KEM_KEM_H

#include "velkor.h"

bool IsValidKemInfoOp(BYTE op);
// 0, or the code for a record that cannot be sent (null, operation, the
// destination id of operations 2 and 3: 1..49 characters, never cut, and
// its object type).
int CheckKemInfo(const VQ_KEM_INFO* info);
int CheckKemEncapsParams(DWORD opt, const void* in, const BYTE* key, DWORD key_len, const void* out, DWORD reserved);
int CheckKemDecapsParams(DWORD opt, const void* in, const char* key_name, const BYTE* ciphertext, DWORD ct_len,
                         const void* out, DWORD reserved);

// Fills the result from an encapsulation reply (the 64-byte secret field,
// then the ciphertext): the ciphertext length is what arrived, and must be
// the parameter set's when the key's size names one (else 1006).
int SetKemEncapsResult(BYTE op, DWORD key_len, const BYTE* reply, size_t reply_len, VQ_KEM_ENCAPS_RESULT* out);
// The same for a decapsulation reply of operation 1.
int SetKemDecapsResult(const BYTE* reply, size_t reply_len, VQ_KEM_DECAPS_RESULT* out);

int ModCoreKemEncaps(HSESSIONCTX session, DWORD opt, void* in, const BYTE* key, DWORD key_len, void* out,
                     DWORD reserved);
int ModCoreKemDecaps(HSESSIONCTX session, DWORD opt, void* in, const char* key_name, const BYTE* ciphertext,
                     DWORD ct_len, void* out, DWORD reserved);

#endif  // VQ_KEM_KEM_H
