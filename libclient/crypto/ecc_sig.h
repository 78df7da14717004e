// SPDX-License-Identifier: Apache-2.0
// ecc_sig.h - ECDSA signing and verification requests (31, 32), the two
// ECDSA signature forms (DER and the r || s form of PKCS#11), and the
// signature size estimates callers size their buffers with.
#ifndef VQ_CRYPTO_ECC_SIG_H
#define VQ_CRYPTO_ECC_SIG_H

#include <cstddef>

#include "velkor.h"

// Flag of Mod_Core_Ecc_Sign: answer in the r || s form.
constexpr DWORD kEccSigP11Format = 0x4;

// Request 31. The key name must fit the 33-byte field (1 to 32
// characters, else 1035). flags 4 converts the DER reply to r || s.
int Mod_Core_Ecc_Sign(HSESSIONCTX session, const char* key_id, DWORD key_alg, WORD hash_mode, const BYTE* hash,
                      DWORD hash_len, DWORD flags, BYTE* data, DWORD* data_len);

// Request 32: verification with the public key carried in the request.
int Mod_Core_Ecc_Verify(HSESSIONCTX psessionCtx, WORD wSigDataLen, const BYTE* pbSigData, WORD wPubKeyLen,
                        const BYTE* pbPubKey, BYTE bHashMode, DWORD dwHashLen, const BYTE* pbHash);

// The shortest DER ECDSA-Sig-Value: SEQUENCE of two one-byte INTEGERs.
constexpr DWORD kMinEcdsaDerLen = 8;
// One whole DER ECDSA-Sig-Value and nothing behind it, r and s non-zero and
// no longer than order_len bytes (0: any length).
bool IsWholeEcdsaSignatureOfOrder(const BYTE* der, size_t der_len, size_t order_len);

// r and s of one whole DER ECDSA-Sig-Value with nothing behind it, as
// magnitudes without leading zero bytes (zero is an empty value); false for
// bytes that are not one (BER lengths, negative or padded INTEGERs).
bool ReadEcdsaDerValues(const BYTE* der, size_t der_len, const BYTE** r, size_t* r_len, const BYTE** s,
                        size_t* s_len);

// DER ECDSA-Sig-Value to r || s (each key_order_len bytes) and back.
int ECCSig2LegacyP11Sig(const BYTE* ecc_sig, int ecc_sig_len, int key_order_len, BYTE* out_sig, int* out_sig_len);
int LegacyP11Sig2ECCSig(const BYTE* ecc_sig, int ecc_sig_len, int key_order_len, BYTE* out_sig, int* out_sig_len);

DWORD GetAsymEstimatedSigSize(DWORD alg_id);
int GetMlDsaSignatureSize(DWORD alg_id);
int GetSlhDsaSignatureSize(DWORD alg_id);
int GetECCSignatureSize(DWORD alg_id);
int GetECXSignatureSize(DWORD alg_id);
// RSA algorithm id of a modulus length in bytes; 0 for other lengths.
int GetRSAKeyAlgFromByteSize(DWORD modulus_bytes);

#endif  // VQ_CRYPTO_ECC_SIG_H
