// SPDX-License-Identifier: Apache-2.0
// key_info.h - local conversions between the encodings callers hold EC and
// RSA keys in and the public key-information records of velkor.h. Nothing
// here talks to the HSM. The exported D* shells are in key_info_api.cpp.
#ifndef VQ_KEYS_KEY_INFO_H
#define VQ_KEYS_KEY_INFO_H

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include "velkor.h"

// Output forms of the big-number records.
constexpr DWORD kBnBinary = VQ_EC_OUT_BINARY;
constexpr DWORD kBnHex = VQ_EC_OUT_HEX;

// Clears the record, then stores the number: binary (at most 1024 bytes) or
// upper-case hex text, always terminated inside the field (at most 511
// bytes of number). False for a number that does not fit or another form.
bool CopyOsslBN2VQ_BN(const BIGNUM* bn, VQ_EC_BIG_NUMBER* out, DWORD out_format);

// Field type, p, a, b, generator, cofactor and order of a group; 1014 on
// failure. The record is cleared first.
int GetEC_GroupProperty(const EC_GROUP* group, VQ_EC_GROUP_INFO* info, DWORD bn_out_format);

// EC SubjectPublicKeyInfo to the record (forms 1 -> 1 and 1 -> 2).
int GetECPublic_DERProperty(const BYTE* der, DWORD der_len, VQ_EC_PUB_KEY_INFO* info, DWORD bn_out_format);
// EC SubjectPublicKeyInfo to its uncompressed point as a DER OCTET STRING in
// a DAlloc buffer (form 1 -> 3).
int GetECPublic_DERECPoint(const BYTE* der, DWORD der_len, DBLOB* point);
// Raw point octets plus the SPKI of a key on the same curve to an SPKI
// (form 2 -> 4).
int ConvertECOctetStringToSPKI(const VQ_EC_RAW_OCTET_WITH_HINT& in, DBLOB* spki);
// PKCS#11 point and named-curve OID to an SPKI (form 3 -> 4).
int ConvertECPubKeyPartsToSPKI(const EC_PUB_KEY_PARTS& in, DBLOB* spki);
// SEC 1 ECPrivateKey to the record.
int GetECPrivate_DERProperty(const BYTE* der, DWORD der_len, VQ_EC_PRIV_KEY_INFO* info, DWORD bn_out_format);

// Writes bn big-endian; 1011 when buffer_len is too small, else buffer_len
// becomes the byte count.
int CopyBn2Buffer(const BIGNUM* bn, BYTE* buffer, DWORD& buffer_len);
// A DER RSA private key (PKCS#1 or PKCS#8) to its eight numbers.
int ConvertRsaPrivateKey2DecodedPrivateKey(const BYTE* der, DWORD der_len, VQ_RSA_PRIVATE_KEY_INFO* info);
// An RSA key rebuilt from the record; null when a length does not fit its
// field or the key fails OpenSSL's check. The caller frees it with RSA_free.
RSA* ToRsa(const VQ_RSA_PRIVATE_KEY_INFO& info);

#endif  // VQ_KEYS_KEY_INFO_H
