// SPDX-License-Identifier: Apache-2.0
// vq_client_crypto_helper.h - digests computed on this machine through the
// library's offline hash (no session, no HSM), and the algorithm id of a
// private key given as DER.
#ifndef VQ_CLIENT_CRYPTO_HELPER_H
#define VQ_CLIENT_CRYPTO_HELPER_H

#include <cstddef>
#include <cstdint>

#include "velkor.h"
#include "vq_crypto_helper.h"

// The digest of length bytes into out, which must hold the hash's digest
// length (GetHashLen: 16 MD5, 20 SHA-1, 28/32/48/64 SHA-2). 0 or the
// library's code; out is written only when the digest was made. A null
// out, null data with a length, or a length past 32 bits (a negative one
// converted) gives D_INVALID_PARAM. Only MD5, SHA-1 and SHA-2 hash offline.
int VQHashData(unsigned long hash_id, const uint8_t* data, size_t length, uint8_t* out);
int VQMd5(const uint8_t* data, size_t length, uint8_t* out);
int VQSha1(const uint8_t* data, size_t length, uint8_t* out);
int VQSha256(const uint8_t* data, size_t length, uint8_t* out);

// The library's algorithm id of a DER private key (RSA by modulus size, the
// elliptic and Edwards/Montgomery curves, ML-DSA/ML-KEM in seed form,
// SLH-DSA), or 0 when it is not recognised.
int PrivKeyDer2AlgId(const uint8_t* der, int length);

#endif  // VQ_CLIENT_CRYPTO_HELPER_H
