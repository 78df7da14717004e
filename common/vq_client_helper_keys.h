// SPDX-License-Identifier: Apache-2.0
// vq_client_helper_keys.h - fixed sizes by algorithm, hash and blockchain
// hash-mode identifier, and conversions between private-key, public-key and
// public-key blob identifiers.
//
// Sizes are in bytes; 0 means "unknown" or "not applicable" and is never an
// error. The RSA, elliptic-curve, Edwards/Montgomery and ML-KEM ciphertext
// lookups clear the top bit first, so a public-key identifier gives the size
// of its private twin; every other lookup takes the identifier as given.
#ifndef VQ_CLIENT_HELPER_KEYS_H
#define VQ_CLIENT_HELPER_KEYS_H

#include "velkor.h"

DWORD GetKeySize(DWORD key_alg);
DWORD GetDESKeySize(DWORD key_alg);
DWORD GetAESKeySize(DWORD key_alg);
DWORD GetARC4KeySize(DWORD key_alg);
DWORD GetARC5KeySize(int key_alg);
DWORD GetRSAKeySize(DWORD key_alg);
DWORD GetECXKeySize(DWORD key_alg);
DWORD GetECCKeySize(DWORD key_alg);
DWORD GetHMACKeySize(DWORD key_alg);
int GetKeyBitSize(DWORD key_alg);
DWORD GetSymKeyBlockSize(DWORD key_alg);
DWORD GetCMACBlockSize(DWORD key_alg);
DWORD GetMACBlockSize(DWORD key_alg);
DWORD GetEstimatedFormPubKeySize(DWORD key_alg);
DWORD GetEstimatedRsaP8PrivKeySize(DWORD key_alg);
DWORD GetMlKemCiphertextSize(DWORD pub_alg);
DWORD GetHashLen(int hash_alg);
DWORD GetBchainHashLen(BYTE hash_mode);
// DigestInfo type of the RSA signing path; 0 for hashes without one.
DWORD GetHashOIDFromAlgId(int hash_alg);

// RSA identifier whose modulus is key_size_bits / 8 bytes (truncated), else 0.
int GetRSAKeyAlgByLen(int key_size_bits);
// ML-KEM public identifier from the size of its SubjectPublicKeyInfo, else 0.
DWORD MlKemPubDerSize2Alg(DWORD pub_der_size);
// Public-key blob identifier (351 ... 360) of a private-key identifier, else 0.
DWORD PriKeyAlg2HSMPubKeyBlobAlg(DWORD pri_alg);
// The two PSS paddings (5 and 7).
bool IsPSSPadding(DWORD padding);

#endif  // VQ_CLIENT_HELPER_KEYS_H
