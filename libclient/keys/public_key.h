// SPDX-License-Identifier: Apache-2.0
// public_key.h - public keys out of the HSM (request 9, or the stored
// object of a public-key blob) and plain key bytes into it (request 19),
// with the RSA public-key forms the HSM stores: PKCS#1 RSAPublicKey DER.
#ifndef VQ_KEYS_PUBLIC_KEY_H
#define VQ_KEYS_PUBLIC_KEY_H

#include <openssl/types.h>

#include "keys/key_handle.h"
#include "velkor.h"

// Room for a converted public key (RSA keys up to 8192 bits, in DER).
constexpr DWORD kPubKeyWorkLen = 2048;

// The public key of a handle in a new DAlloc buffer (release with DFree).
// A public-key handle exports its object (request 20); a private-key handle
// asks for its public half (request 9).
int GetPubKey(HKEYCTX hKey, BYTE** out, DWORD* out_len);

// Request 9 into the caller's buffer; flags are OR-ed into the length word.
// A buffer shorter than the reply gives 1005 and the needed length.
// 0 when the bytes are a DER PKCS#1 RSAPublicKey, else 1015.
int CheckRSAPubkeyFormat(const BYTE* pbData, DWORD dwDataLen);

// Key bytes of a handle: the stored secret of a symmetric/HMAC key
// (is_sym), or the public key of a private key. Null data is a size query.
int ExportPlainTextKey(HKEYCTX key, BYTE* data, DWORD* data_len, BOOL is_sym, DWORD flags);

int ModCoreAsymExp(HSESSIONCTX session, const char* key_id, BYTE* out, DWORD* out_len, DWORD flags);

// Request 19 and a new key handle. A null name makes a temporary key with a
// generated name. DES-family keys travel with their parity bits set.
int ImportUnwrappedKey(HSESSIONCTX session, const char* key_name, int alg_id, DWORD attributes,
                       const BYTE* key, DWORD key_len, HKEYCTX* phKey);

// A public key (DER or PEM; SubjectPublicKeyInfo or PKCS#1; or, for blob
// type PUBLICKEY_RSA_PARTS_HSM, one RSA_PUB_KEY_PARTS) stored as an object
// under the public-key blob id alg_id (350 to 360).
int ImportPubKey(HSESSIONCTX session, const char* key_name, const BYTE* key, DWORD key_len, int alg_id,
                 DWORD attributes, DWORD blob_type, HKEYCTX* phKey);

// A local handle holding an RSA or ECC public key; nothing reaches the HSM.
int ImportPubKeyOffline(HSESSIONCTX session, const BYTE* key, DWORD key_len, int alg_id, HKEYCTX* phKey);

// RSA numbers to PKCS#1 RSAPublicKey DER. A null out is a size query; a
// short *out_len gives 1011 and is left as it was.
int RSAPubKeyParts2DER(const RSA_PUB_KEY_PARTS* parts, BYTE* out, DWORD* out_len);
int RSA2DER(const RSA* rsa, BYTE* out, DWORD* out_len);

#endif  // VQ_KEYS_PUBLIC_KEY_H
