// SPDX-License-Identifier: Apache-2.0
// csp_der.h - the little DER the key blob translation needs: PKCS#1
// RSAPublicKey and RSAPrivateKey, read with every length checked against the
// input (definite lengths only) and written in minimal form.
#ifndef VORAXCSP_CSP_DER_H
#define VORAXCSP_CSP_DER_H

#include <cstddef>
#include <vector>

#include "win_types.h"

using DerBytes = std::vector<BYTE>;

struct DerSpan {
  const BYTE* p = nullptr;
  size_t len = 0;
};

// RSAPublicKey: modulus and exponent, each without a single leading 0x00.
// With exact, the structure must fill the input; *used gets its length.
bool decode_pub_key(const BYTE* der, size_t len, bool exact, DerSpan* modulus, DerSpan* exponent, size_t* used);
bool get_pub_key_der_size(const BYTE* der, size_t len, size_t* used);
// RSAPrivateKey: version, n, e, d, p, q, dp, dq, qinv; the structure must fill
// the input. Numbers longer than one byte lose a single leading 0x00.
bool decode_priv_key(const BYTE* der, size_t len, DerSpan out[9]);

// Minimal big-endian numbers: leading zero bytes dropped, one 0x00 added when
// the top bit is set.
void der_put_int(DerBytes& out, const BYTE* be, size_t len);
DerBytes der_sequence(const DerBytes& body);
DerBytes encode_pub_key(const BYTE* modulus, size_t mod_len, DWORD exponent);
// numbers: n, e, d, p, q, dp, dq, qinv, big-endian.
DerBytes encode_priv_key(const DerSpan numbers[8]);

#endif  // VORAXCSP_CSP_DER_H
