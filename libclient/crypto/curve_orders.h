// SPDX-License-Identifier: Apache-2.0
// curve_orders.h - the group order of every curve the HSM's ECDSA keys use,
// as constants: a signature's r and s are checked against them on every
// signature, and a constant costs nothing to build on the first one.
#ifndef VQ_CRYPTO_CURVE_ORDERS_H
#define VQ_CRYPTO_CURVE_ORDERS_H

#include <cstddef>

#include "velkor.h"

struct CurveOrder {
  DWORD alg;          // ALG_ECC_* (private key id)
  BYTE oid_len;
  BYTE order_len;
  BYTE oid[9];        // the named curve's object identifier, DER contents
  BYTE order[66];     // big-endian, no leading zero byte
};

// The curve of an ECDSA key algorithm (its public id too); nullptr for
// other algorithms.
const CurveOrder* CurveOfAlg(DWORD key_alg);

// The curve a named-curve identifier (DER contents of the OID) stands for;
// nullptr for one not in the table.
const CurveOrder* CurveOfOid(const BYTE* oid, size_t oid_len);

// Every curve of the table, for a check that walks them.
const CurveOrder* CurveOrdersBegin();
const CurveOrder* CurveOrdersEnd();

#endif  // VQ_CRYPTO_CURVE_ORDERS_H
