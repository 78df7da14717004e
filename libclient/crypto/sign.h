// SPDX-License-Identifier: Apache-2.0
// sign.h - signatures with private keys that stay in the HSM: the dispatcher
// behind DSignHash and DSignHashedData, the request senders of each key
// family (68 RSA, 80 DSA, 71 EdDSA, 91 ML-DSA, 95 SLH-DSA; ECDSA is
// ecc_sig.h), the older RSA road (local PKCS#1 v1.5 and raw request 7), and
// the post-quantum message encoding.
#ifndef VQ_CRYPTO_SIGN_H
#define VQ_CRYPTO_SIGN_H

#include "keys/key_handle.h"
#include "velkor.h"

constexpr DWORD kMaxSignMessageLen = 4194304;  // EdDSA and post-quantum messages
constexpr DWORD kPqcMsgWorkLen = 340;

int SignHash(HKEYCTX hKey, DWORD hash_alg, const BYTE* hash, DWORD hash_len, BYTE* signature, DWORD* signature_len,
             DWORD flags);
int SignRsa(tag_KEY_CTX* key, DWORD hash_alg, const BYTE* hash, DWORD hash_len, BYTE* signature,
            DWORD* signature_len, DWORD flags);

// The native engine's RSA-sign operation (request 68).
int ModCoreRsaSign(HSESSIONCTX session, const char* key_id, DWORD padding, BYTE hash_id, BYTE* hash,
                   DWORD hash_len, BYTE* signature, DWORD* signature_len);
int ModCoreDsaSign(HSESSIONCTX session, const char* key_id, DWORD hash_id, const BYTE* hash, DWORD hash_len,
                   BYTE* signature, DWORD* signature_len);
int ModCorePkiSign(HSESSIONCTX session, DWORD code, const char* key_id, DWORD padding, DWORD hash_id,
                   const BYTE* hash, DWORD hash_len, BYTE* signature, DWORD* signature_len);
int Mod_Core_Eddsa_Sign(HSESSIONCTX session, const char* key_id, const BYTE* data, DWORD data_len,
                        BYTE* signature, DWORD* signature_len);
int ModCorePqcSign(HSESSIONCTX session, DWORD aap, DWORD key_alg, BYTE det, BYTE ph, BYTE ctx_len, const BYTE* ctx,
                   const char* key_id, const BYTE* data, DWORD data_len, BYTE* signature, DWORD* signature_len);

// The message a post-quantum signature covers: the data itself for the
// identity id 255, else ph || ctx_len || ctx || hash OID (DER) || hash in
// work. *msg points to it and *work_len is its length.
int CalcPqcDsaMsgBuffer(BYTE ph, const BYTE* ctx, BYTE ctx_len, DWORD hash_alg, const BYTE* data, DWORD data_len,
                        BYTE* work, DWORD* work_len, const BYTE** msg);

// An EdDSA key (any hash id), or an ML-DSA/SLH-DSA key with the identity id,
// signs the collected message rather than a digest.
bool IsSignHashIdentityHash(DWORD key_alg, DWORD hash_alg);

// Internal bodies of the exported functions.
int SignHashHandle(HHASHCTX hHash, HKEYCTX hKey, DWORD flags, BYTE* signature, DWORD* signature_len);
int SignHashedData(HKEYCTX hKey, const BYTE* hash, DWORD hash_len, int hash_alg, DWORD flags, BYTE* signature,
                   DWORD* signature_len);
int BatchSign(HKEYCTX hKey, BYTE* blocks, DWORD block_count);
int PowerSignHash(HSESSIONCTX hSession, const char* key_id, int hash_alg, DWORD data_len, const BYTE* data,
                  DWORD* signature_len, BYTE** signature);

#endif  // VQ_CRYPTO_SIGN_H
