// SPDX-License-Identifier: Apache-2.0
// vq_public_parts.h - the public parts of what an import brings into the HSM
// (a key's public half, a certificate), taken from the file it came from, and
// their comparison with what an object holds now. A program that takes back
// an import removes an object only when it still holds these: another
// program may have put its own object under the name in between.
//
// Nothing here needs an HSM; no secret leaves these functions.
#ifndef VQ_PUBLIC_PARTS_H
#define VQ_PUBLIC_PARTS_H

#include <cstddef>
#include <cstdint>
#include <vector>

// What a PKCS#12 file holds that is not secret: its private key's public
// half as a DER SubjectPublicKeyInfo and the key's certificate as DER. The
// file is read in a library context of our own that also holds the legacy
// provider, so older files (RC2-40, 3DES, SHA-1 MAC) open too. The private
// key is decoded only to take its public half and is freed (wiped) at once.
// False when the file does not open with the password or holds no key or
// no certificate; the outputs are then empty.
bool Pkcs12PublicParts(const uint8_t* data, size_t len, const char* password, std::vector<uint8_t>* key_spki,
                       std::vector<uint8_t>* cert_der);

// The DER SubjectPublicKeyInfo of a certificate given as DER or PEM; empty
// when it does not decode.
std::vector<uint8_t> CertPublicKeyInfo(const uint8_t* data, size_t len);

// Whether two DER public keys are one key: each a SubjectPublicKeyInfo or a
// PKCS#1 RSAPublicKey (the form an HSM gives an RSA key's public half in).
// False when either is empty or does not decode.
bool SamePublicKey(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len);

#endif  // VQ_PUBLIC_PARTS_H
