// SPDX-License-Identifier: Apache-2.0
// verify.h - signature verification: locally with the public key, by the
// bare-hash RSA check, or in the HSM by a request chosen by the key's class
// (69 RSA, 70 ECDSA, 81 DSA, 72 EdDSA, 92 ML-DSA, 96 SLH-DSA).
//
// A signature that does not match is a result code: 1037 (local checks),
// 1015 (no valid PKCS#1 block) or the HSM's 5107.
#ifndef VQ_CRYPTO_VERIFY_H
#define VQ_CRYPTO_VERIFY_H

#include "keys/key_handle.h"
#include "velkor.h"

constexpr DWORD kVerifyMaxHashLen = 64;
constexpr DWORD kVerifyMaxSigLen = 1024;      // the signature field of requests 69, 70, 81
constexpr DWORD kVerifyMaxEccSigLen = 320;
constexpr DWORD kEdDsaVerifyMaxSigLen = 256;
constexpr DWORD kVerifyMaxMessageLen = 4194304;
constexpr DWORD kPqcVerifyMaxSigLen = 49856;

int VerifySignatureImpl(HHASHCTX hHash, const BYTE* signature, DWORD signature_len, HKEYCTX hPubKey, DWORD flags);

int VerifyOfflineSignature(const tag_KEY_CTX* key, int hash_alg, const BYTE* message, DWORD message_len,
                           const BYTE* signature, DWORD signature_len, DWORD flags);
int VerifyOnlineSignature(tag_KEY_CTX* key, int hash_alg, const BYTE* message, DWORD message_len,
                          const BYTE* signature, DWORD signature_len, DWORD flags);
int VerifyRSANoOIDSignature(tag_KEY_CTX* key, const BYTE* hash, DWORD hash_len, const BYTE* signature,
                            DWORD signature_len);
int VerifyPqcDsaSignature(const tag_KEY_CTX* key, DWORD aap, int hash_alg, const BYTE* message, DWORD message_len,
                          const BYTE* signature, DWORD signature_len, DWORD flags);

// Request senders; each checks its arguments before anything is sent.
int ModCoreRsaEccVerify(HSESSIONCTX session, DWORD aap, const char* key_id, DWORD padding, BYTE hash_alg,
                        const BYTE* hash, DWORD hash_len, const BYTE* signature, DWORD signature_len);
int ModCoreEdDsaVerify(HSESSIONCTX session, const char* key_id, BYTE hash_alg, const BYTE* signature,
                       DWORD signature_len, const BYTE* message, DWORD message_len);
int ModCorePqcVerify(HSESSIONCTX session, DWORD aap, BYTE det, BYTE ph, BYTE ctx_len, const BYTE* ctx,
                     const char* key_id, DWORD message_len, const BYTE* message, DWORD signature_len,
                     const BYTE* signature);

int CheckCoreRsaEccVerifyParams(HSESSIONCTX session, DWORD aap, const char* key_id, DWORD padding, BYTE hash_alg,
                                const BYTE* hash, DWORD hash_len, const BYTE* signature, DWORD signature_len);
int CheckCoreEdDsaVerifyParams(HSESSIONCTX session, const char* key_id, BYTE hash_alg, const BYTE* signature,
                               DWORD signature_len, const BYTE* message, DWORD message_len);
int CheckCorePqcVerifyParams(HSESSIONCTX session, DWORD aap, BYTE det, BYTE ph, BYTE ctx_len, const BYTE* ctx,
                             const char* key_id, DWORD message_len, const BYTE* message, DWORD signature_len,
                             const BYTE* signature);
int CheckPqcVerifySigParam(DWORD signature_len, const BYTE* signature);
bool IsValidPqcVerifyAap(DWORD aap);
// Longest signature a request carries: 320 for 70, 1024 (its field) otherwise.
DWORD MaxSigLenFromVerifyAap(DWORD aap);
// Request code and API padding (mapped to the wire later) for an RSA, ECC
// or DSA key; false for other classes.
bool VerifyAapFromKeyAlgId(DWORD key_alg, DWORD key_padding, DWORD& aap, DWORD& padding);

// The road choice.
bool IsUnnamedObj(const tag_KEY_CTX* key);
bool IsVerifyHashIdentityHash(const tag_KEY_CTX* key, int hash_alg);
bool IsOfflineVerifyOp(const tag_KEY_CTX* key, DWORD flags);
bool IsVerifyOnlineKeySupported(const tag_KEY_CTX* key, DWORD flags);
bool IsVerifyLegacyHashWithNoOid(const tag_KEY_CTX* key, DWORD flags);

#endif  // VQ_CRYPTO_VERIFY_H
