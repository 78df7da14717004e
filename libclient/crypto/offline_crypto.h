// SPDX-License-Identifier: Apache-2.0
// offline_crypto.h - work that never reaches the HSM: signature checks with
// a DER public key, and the local digests of offline hash handles.
#ifndef VQ_CRYPTO_OFFLINE_CRYPTO_H
#define VQ_CRYPTO_OFFLINE_CRYPTO_H

#include <openssl/evp.h>

#include "velkor.h"

// OfflineSignatureVerify flag: the ECDSA signature is r || s, not DER.
constexpr DWORD kVerifyEccP11Format = 0x2;

// Checks an RSA, ECDSA or EdDSA signature with a DER public key (PKCS#1
// RSAPublicKey or SubjectPublicKeyInfo). EdDSA verifies over the data
// itself. 0 valid, 1037 invalid.
int OfflineSignatureVerify(DWORD hash_alg, DWORD pubkey_alg, DWORD padding_alg, const BYTE* public_key,
                           DWORD public_key_len, const BYTE* hash, DWORD hash_len, const BYTE* signature,
                           DWORD signature_len, DWORD flags);

int VerifySignature(EVP_PKEY* key, DWORD hash_alg, DWORD padding_alg, const BYTE* signature, DWORD signature_len,
                    const BYTE* hash, DWORD hash_len);
int VerifyEdDsaSignature(EVP_PKEY* key, const BYTE* signature, DWORD signature_len, const BYTE* data,
                         DWORD data_len);
// The caller frees the key with EVP_PKEY_free.
int RSADer2Evp(EVP_PKEY** out, const BYTE* der, DWORD der_len);
int ECDer2Evp(EVP_PKEY** out, const BYTE* der, DWORD der_len);

// Digest of a hash id for verification (MD5, SHA-1, SHA-2, SHA-3), or null.
const EVP_MD* GetEVP_MD(DWORD hash_alg);
// Digest of an offline hash (MD5, SHA-1, SHA-2 only), by the low 8 bits.
const EVP_MD* GetEVPMDFromAlgId(DWORD hash_alg);
// OpenSSL RSA padding mode of a padding id, or -1.
int PaddingAlg2OsslPaddingMode(DWORD padding_alg);

// Offline hash contexts: started, fed, finished (which releases the
// context and nulls the pointer; a null context is left alone).
int InitiOfflineHash(BYTE hash_alg, EVP_MD_CTX** offline_hash);
int UpdateOfflineHash(EVP_MD_CTX* ctx, const BYTE* data, DWORD data_len);
int EndOfflineHash(EVP_MD_CTX** ctx, BYTE* out_hash, DWORD* out_hash_len);

#endif  // VQ_CRYPTO_OFFLINE_CRYPTO_H
