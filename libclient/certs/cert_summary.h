// SPDX-License-Identifier: Apache-2.0
// cert_summary.h - the public summary records of a certificate
// (CERT_X509_BASIC_INFO, SPB_CERT_X509_INFO) and the field readers they are
// made of.
#ifndef VQ_CERTS_CERT_SUMMARY_H
#define VQ_CERTS_CERT_SUMMARY_H

#include <openssl/bn.h>
#include <openssl/x509.h>

#include <cstddef>
#include <ctime>

#include "velkor.h"

// Serial in upper-case hexadecimal; release with OPENSSL_free. Null on failure.
char* GetSerialString(X509* cert);
// Serial as a big number; release with BN_free. Null on failure.
BIGNUM* GetSerialBigNum(X509* cert);
// Subject e-mail address (PKCS#9 emailAddress), NUL-terminated within size;
// empty when there is none.
void GetSubjectEmail(X509* cert, char* out, size_t size);

// Version, signature algorithm, one-line subject and issuer, validity. Any
// output may be null. Texts are NUL-terminated within their size.
int GetX509CertCommonInfo(X509* cert, DWORD* version, char* alg, size_t alg_size, char* subject,
                          size_t subject_size, char* issuer, size_t issuer_size, struct tm* not_before,
                          struct tm* not_after);

// RSA public key as a "PUBLIC KEY" PEM text in a DAlloc buffer.
int GetX509CertPEMPublicKey(X509* cert, DBLOB* out);
// Any public key as SubjectPublicKeyInfo DER in a DAlloc buffer.
int GetX509CertDERPublicKey(X509* cert, DBLOB* out);

// Fills SPB_CERT_X509_INFO (P2C_SPB_CERT_INFO) or CERT_X509_BASIC_INFO
// (P2C_CERT_BASIC_INFO) from a DER certificate. On failure nothing stays
// allocated in the record.
int X509_2_CERT_INFO(const BYTE* der, DWORD der_len, DWORD out_type, void* out);

#endif  // VQ_CERTS_CERT_SUMMARY_H
