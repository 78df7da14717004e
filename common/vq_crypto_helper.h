// SPDX-License-Identifier: Apache-2.0
// vq_crypto_helper.h - recognising a post-quantum private key by the fixed
// opening bytes of its PKCS#8 encoding (ML-DSA and ML-KEM in seed form,
// SLH-DSA). The whole recognition, RSA and elliptic curves included, is
// PrivKeyDer2AlgId in client/helpers/vq_client_crypto_helper.h.
#ifndef VQ_CRYPTO_HELPER_H
#define VQ_CRYPTO_HELPER_H

#include <cstdint>
#include <vector>

// One row of a prefix table: the algorithm id and the exact bytes its DER
// encoding begins with.
struct Bytes2AlgInfo {
  int alg;
  std::vector<uint8_t> data;
};

// The algorithm of the first row, in table order, whose prefix the DER
// begins with; 0 when none matches, for a null DER or a negative length.
int FirstBytes2Alg(const uint8_t* der, int length, const std::vector<Bytes2AlgInfo>& table);

// ML-DSA-44/65/87 and ML-KEM-512/768/1024 keys holding only their seed.
int MlPrivKeyDer2AlgId(const uint8_t* der, int length);
// The twelve SLH-DSA parameter sets.
int SlhPrivKeyDer2AlgId(const uint8_t* der, int length);

#endif  // VQ_CRYPTO_HELPER_H
