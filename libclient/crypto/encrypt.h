// SPDX-License-Identifier: Apache-2.0
// encrypt.h - DEncrypt and DDecrypt: the choice between the symmetric driver,
// the RSA private-key operations in the HSM and the RSA public-key
// operations, and the padding each one applies.
#ifndef VQ_CRYPTO_ENCRYPT_H
#define VQ_CRYPTO_ENCRYPT_H

#include "velkor.h"

// Padding selectors of the RSA operations (rsa_ops.h numbering) for the
// caller's flags.
DWORD EncFlags2PrivRsaPadding(DWORD flags);
DWORD EncFlags2PubRsaPadding(DWORD flags);
DWORD DecFlags2PrivDec(DWORD flags, DWORD key_padding);
DWORD DecFlags2PubDec(DWORD flags);

int EncryptImpl(HKEYCTX hKey, HHASHCTX hHash, BOOL bFinal, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen,
                DWORD dwBufLen);
int DecryptImpl(HKEYCTX hKey, HHASHCTX hHash, BOOL bFinal, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen);

#endif  // VQ_CRYPTO_ENCRYPT_H
