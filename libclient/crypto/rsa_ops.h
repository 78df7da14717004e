// SPDX-License-Identifier: Apache-2.0
// rsa_ops.h - the HSM's raw RSA operations (request 7 with a private key it
// holds, request 8 with a public key carried in the request) and the four
// key-handle operations that wrap them in PKCS#1 encodings.
#ifndef VQ_CRYPTO_RSA_OPS_H
#define VQ_CRYPTO_RSA_OPS_H

#include "keys/key_handle.h"
#include "keys/public_key.h"
#include "velkor.h"

// Request 7 on dwBlockCount blocks of dwBlockLen bytes; results replace the
// blocks. Attached form: pbData starts with VQ_ASYM_ENC_ATTACHED_HEADER bytes
// of room for header and 50-byte key id, then the blocks. A reply of another
// length than the blocks is refused with wrong_size_code (signing passes
// D_MALFORMED_SIGNATURE: the result is a signature, one of the wrong length).
int Mod_Core_Asym_Enc(HSESSIONCTX session, const char* szKeyId, DWORD dwBlockLen, DWORD dwBlockCount, BYTE* pbData,
                      BOOL bIsAttachedHeader, int wrong_size_code = D_INVALID_RESPONSE);

// Request 8: raw public-key operation on one RSA-sized block, in place.
int RSAPublic(HSESSIONCTX session, const BYTE* pbPubKey, WORD wPubKeyLen, BYTE* pbData, WORD wDataLen);

int RSAPrivateEncrypt(HKEYCTX hKey, DWORD dwPadding, BYTE* pbData, DWORD* pdwDataLen, DWORD dwBufLen,
                      DWORD dwFlag);
int RSAPrivateDecrypt(HKEYCTX hKey, DWORD dwPadding, BYTE* pbData, DWORD* pdwDataLen);
int RSAPublicEncrypt(HKEYCTX hKey, DWORD dwPadding, BYTE* pbData, DWORD* pdwDataLen, DWORD dwBuffLen);
int RSAPublicDecrypt(HKEYCTX hKey, DWORD dwPadding, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlag);

// CheckRSAPubkeyFormat and ExportPlainTextKey: keys/public_key.h.

#endif  // VQ_CRYPTO_RSA_OPS_H
