// SPDX-License-Identifier: Apache-2.0
// agree_secret.h - what a raw shared secret the HSM answers may be, judged
// from the peer's public key the caller sent. The request names the private
// key only, but the HSM agrees with a peer of that key's curve or group: an
// ECDH (or X25519/X448) secret is the shared x coordinate, exactly as long
// as the curve's field; a Diffie-Hellman secret is a number below the
// prime. A secret of another length is no secret of this agreement (an
// empty one, given to a KDF, a key anyone can compute).
#ifndef VQ_AGREE_AGREE_SECRET_H
#define VQ_AGREE_AGREE_SECRET_H

#include <cstddef>

#include "velkor.h"

// ECDH: the peer as a SubjectPublicKeyInfo (EC, X25519, X448), an EC point
// (uncompressed or compressed, bare or in a DER OCTET STRING) or the raw
// 32 or 56 bytes of an X25519 or X448 key; the secret is as long as the
// field of a curve whose peer key the bytes can be. Bytes that are none
// of these leave any field length of the curves the library knows.
bool IsEcdhSecretLenOfPeer(const BYTE* peer, size_t peer_len, size_t secret_len);

// Diffie-Hellman: 1 to the prime's length when the peer is a
// SubjectPublicKeyInfo that carries its group (whether the HSM pads the
// secret to the prime is its own), else 1 to the largest secret.
bool IsDhSecretLenOfPeer(const BYTE* peer, size_t peer_len, size_t secret_len);

#endif  // VQ_AGREE_AGREE_SECRET_H
