// SPDX-License-Identifier: Apache-2.0
// sym_op.h - one encryption or decryption call with a symmetric key handle:
// a single request for short final data (26), or a context opened in the
// HSM (5) and fed in chunks (6). Padding is added and removed here; the HSM
// works on whole blocks.
#ifndef VQ_CRYPTO_SYM_OP_H
#define VQ_CRYPTO_SYM_OP_H

#include "keys/key_handle.h"
#include "velkor.h"

constexpr int kSymEncrypt = 0;
constexpr int kSymDecrypt = 128;

// Largest final data (after padding) that travels in one request 26.
constexpr DWORD kFastSymOpMaxData = 1192;
// GCM output carries a tag of this length.
constexpr DWORD kGcmTagLen = 16;
constexpr BYTE kModeGcm = 32;

// In place on pbData: *pdwDataLen is the input length on entry and the
// output length on return; dwBufLen is the room of pbData. Output that
// would not fit is refused with 1005 and the needed length; ECB or CBC
// output that is not whole blocks is refused with 1006. Three steps: open
// (request 26, or request 5 for a new context), feed (request 6 chunks) and
// finish (unpadding, the hash, closing the context on a final call).
int SymmetricOperation(HKEYCTX hKey, HHASHCTX hHash, BOOL bFinal, int nDirection, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwBufLen);

int CanWeUseFastSymOp(HKEYCTX hKey, BOOL bFinal, DWORD dwDataLen);
int IsFastSymOp(HKEYCTX hKey, BOOL bFinal, DWORD dwDataLen);
bool IsSymmetricKey(HKEYCTX hKey);
// False only for an encryption in an operation mode that demands HSM IVs
// when the handle does not ask for them and its mode takes an IV.
bool CheckEncryptIvDefinitionSupport(const tag_SYM_KEY_CTX* key, bool is_encrypt);
// *supported: the HSM's firmware is at least 6.2.0.0. A failed version read
// answers its code and leaves *supported false.
int SupportsHsmIvAutoGen(HSESSIONCTX session, bool* supported);

#endif  // VQ_CRYPTO_SYM_OP_H
