// SPDX-License-Identifier: Apache-2.0
// sig_value.h - the one check of a signature value the HSM answered against
// the key that made it: an RSA signature is a number below the key's
// modulus, the r and s of an ECDSA or DSA signature lie in [1, order - 1]
// of the key's curve or subgroup. A
// value out of that range verifies under no key and is no signature the
// caller may hand on; it is refused with D_INVALID_RESPONSE and logged with
// what was expected. Every signing path of the library calls it.
#ifndef VQ_CRYPTO_SIG_VALUE_H
#define VQ_CRYPTO_SIG_VALUE_H

#include <cstddef>
#include <vector>

#include "keys/key_handle.h"
#include "velkor.h"

// What a signature is checked against: the modulus of an RSA key, or the
// order r and s stay below (an ECDSA key's curve, a DSA key's subgroup).
struct SigBound {
  enum Kind { kNone, kRsa, kOrder } kind = kNone;
  std::vector<BYTE> number;  // modulus or order, big-endian, no leading zero byte
};

// The curve order of an ECDSA key algorithm; empty for other algorithms.
std::vector<BYTE> EcdsaOrderOfAlg(DWORD key_alg);

// The bound of a public key as the HSM exports it (PKCS#1 RSAPublicKey or a
// SubjectPublicKeyInfo of RSA, EC or DSA); kNone for other keys or bytes.
SigBound SigBoundOfPublicKey(const BYTE* der, size_t der_len);

// The bound of a signing key handle: ECDSA from the curve; RSA and DSA from
// the public key, read once through the HSM's public-key export (request 9)
// and kept on the handle. Other keys (EdDSA, ML-DSA, SLH-DSA): kNone, their
// size checks are the whole check.
int SigBoundOfKey(tag_KEY_CTX* key, SigBound* bound);

// RSA: sig (any length up to the modulus's) is a number below the modulus.
// Order: sig is one whole DER ECDSA-Sig-Value / Dss-Sig-Value (or, raw_rs,
// r || s in two equal halves) with r and s in [1, order - 1].
// D_SUCCESS or D_INVALID_RESPONSE.
int CheckSignatureValue(HSESSIONCTX session, const SigBound& bound, const BYTE* sig, size_t sig_len,
                        bool raw_rs = false);

// CheckSignatureValue against the bound SigBoundOfKey gave for key. A value
// out of a bound read from the HSM (RSA, DSA) has the key's public half
// read again once, in case the name now holds another key: *bound becomes
// that key's, and the value is checked against it.
int CheckSignatureOfKey(tag_KEY_CTX* key, SigBound* bound, const BYTE* sig, size_t sig_len, bool raw_rs = false);

// A signature of a block the signer padded (PKCS#1, PSS, EMV's recovery
// format) is never zero: zero is its own power, and every padding leaves a
// non-zero block. Only a raw block the caller formatted may sign to zero.
// D_SUCCESS or D_INVALID_RESPONSE.
int CheckPaddedRsaValue(HSESSIONCTX session, const BYTE* sig, size_t sig_len);

// SigBoundOfKey, then CheckSignatureOfKey.
int CheckKeySignature(tag_KEY_CTX* key, const BYTE* sig, size_t sig_len, bool raw_rs = false);

#endif  // VQ_CRYPTO_SIG_VALUE_H
