// SPDX-License-Identifier: Apache-2.0
// vq_ossl_helper.h - certificates, chains, CRLs and public keys given as DER
// or PEM, normalised to DER (or a certificate to PEM); the curve of a DER EC
// private key as an OpenSSL NID or an algorithm identifier.
//
// Format detection is the order of attempts: DER before PEM for each type,
// and the type order given with each function. An empty vector means the
// input could not be converted; nothing is logged and no code is produced.
#ifndef VQ_OSSL_HELPER_H
#define VQ_OSSL_HELPER_H

#include <openssl/err.h>
#include <openssl/pkcs7.h>

#include <cstdint>
#include <vector>

using ByteVector = std::vector<uint8_t>;

// A certificate (DER or PEM) as PEM text, without a terminating zero.
ByteVector Convert2Pem(const uint8_t* data, int len);
ByteVector Convert2Pem(const ByteVector& data);

// chain true: ConvertCertChain2Der. chain false: the first of certificate,
// PKCS#7 and CRL that converts.
ByteVector Convert2Der(const uint8_t* data, int len, bool chain);
ByteVector Convert2Der(const ByteVector& data, bool chain);

// The PKCS#7 DER of BuffCertChain2OsslReader.
ByteVector ConvertCertChain2Der(const uint8_t* data, int len);

// A DER PKCS#7 as read; otherwise a certificates-only SignedData holding the
// PEM certificates of the text in reading order (possibly none). Null on
// failure. The caller releases the result with PKCS7_free.
PKCS7* BuffCertChain2OsslReader(const uint8_t* data, int len);

// A public key in the structure it came in: SubjectPublicKeyInfo (RSA, EC,
// DSA or any other type) as SubjectPublicKeyInfo, PKCS#1 RSAPublicKey as
// PKCS#1.
ByteVector ConvertPubKey2Der(const uint8_t* data, int len);

// NID of the named curve of a SEC 1 ECPrivateKey; 0 when it does not decode.
int GetECCPrivKeyDerNid(const uint8_t* data, int len);
// Key type of an X25519, Ed25519, X448 or Ed448 private key; 0 otherwise.
int GetECXPrivKeyDerNid(const uint8_t* data, int len);
// GetECCPrivKeyDerNid, else GetECXPrivKeyDerNid.
int GetECPrivKeyDerNid(const uint8_t* data, int len);

// NID to algorithm identifier; 0 for NIDs without one.
int ECCNid2AlgId(int nid);
int ECXNid2AlgId(int nid);
int ECNid2AlgId(int nid);

// The calling thread's OpenSSL error queue is the application's: lines that
// forms tried and not taken leave inside this scope are dropped at its end,
// and what was queued before stays.
class OsslErrorMark {
 public:
  OsslErrorMark() { ERR_set_mark(); }
  ~OsslErrorMark() { ERR_pop_to_mark(); }
  OsslErrorMark(const OsslErrorMark&) = delete;
  OsslErrorMark& operator=(const OsslErrorMark&) = delete;
};

#endif  // VQ_OSSL_HELPER_H
