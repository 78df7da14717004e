// SPDX-License-Identifier: Apache-2.0
// pubkey_alg_id.h - which algorithm identifier a DER public key (or a DER
// named-curve OID) belongs to, and the RSA public-key numbers.
//
// The family functions answer the private identifier (0 when unknown);
// PubKeyDER2AlgId answers the public one (private | ALG_PUB_KEY_FLAG).
#ifndef VQ_KEYS_PUBKEY_ALG_ID_H
#define VQ_KEYS_PUBKEY_ALG_ID_H

#include <openssl/evp.h>

#include "velkor.h"

// The public-key identifier of any supported SubjectPublicKeyInfo (or PKCS#1
// RSAPublicKey); 0 when none matches.
int PubKeyDER2AlgId(const BYTE* der, DWORD der_len);

// By the exact first bytes of the SubjectPublicKeyInfo (the outer length is
// among them, so a key of the wrong size does not match).
int MlPubKeyDer2AlgId(const BYTE* der, DWORD der_len);
int SlhPubKeyDer2AlgId(const BYTE* der, DWORD der_len);

// By the modulus size; *alg_id is 0 when the key does not decode or its size
// has no identifier. Returns the decoding result.
int RSAPubKeyDer2AlgId(const BYTE* der, DWORD der_len, int* alg_id);

// EC keys (id-ecPublicKey followed by a named curve), then Edwards and
// Montgomery keys.
int ECPubKeyDER2AlgID(const BYTE* der, DWORD der_len);
int ECCPubKeyDER2AlgID(const BYTE* der, DWORD der_len);
int ECXPubKeyDER2AlgID(const BYTE* der, DWORD der_len);

// The curve whose whole DER OBJECT IDENTIFIER equals the input; 0 when none.
int ECParamNamedCurve2AlgId(const BYTE* param, DWORD param_len);

// DSA and DH keys by the size of their prime.
int DSADHPubKeyDER2AlgId(const BYTE* der, DWORD der_len);
int DSAPubKeyDER2AlgId(const EVP_PKEY* key);
int DHPubKeyDER2AlgId(int key_type, const EVP_PKEY* key);

// Output types of GetDERRSAPubKeyInfo.
constexpr DWORD kRsaInfoPubExponent = 1;
constexpr DWORD kRsaInfoModulus = 2;
constexpr DWORD kRsaInfoWhole = 3;

// An RSA public key (PKCS#1 or SubjectPublicKeyInfo DER) as big-endian
// numbers. Types 1 and 2: a null out asks for the size (written to *out_len,
// result 0); a short *out_len gives 1005 with the size written back. Type 3
// fills a VQ_RSA_PUB_KEY_INFO (out_len may be null); a number longer than its
// 1024-byte field is refused with 1015. 1015 for a key that does not decode,
// 1001 for another type or a missing pointer.
int GetDERRSAPubKeyInfo(const BYTE* key, DWORD key_len, DWORD out_type, void* out, DWORD* out_len);

// The key as PKCS#1 RSAPublicKey DER: a PKCS#1 input is copied unchanged, an
// RSA SubjectPublicKeyInfo re-encoded. 1011 when *out_len is too small, 1015
// when the input is neither; *out_len becomes the bytes written.
int TranslateToHSMRSAPubkeyFormat(const BYTE* key, DWORD key_len, BYTE* out, DWORD* out_len);

#endif  // VQ_KEYS_PUBKEY_ALG_ID_H
