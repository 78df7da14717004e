// SPDX-License-Identifier: Apache-2.0
// cert_info.h - the certificate summary of a certificate object
// (tag_CERT_X509_INFO, read through DKP_CERT_X509_INFO) and the X.509
// field readers it is made of.
#ifndef VQ_KEYS_CERT_INFO_H
#define VQ_KEYS_CERT_INFO_H

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>

#include "velkor.h"

constexpr int kCertOptSubject = 1;
constexpr int kCertOptIssuer = 2;

// Subject (1) or issuer (2) name as DER, pointing into the certificate.
int GetCertOptDER(int which, X509* cert, const BYTE** out, DWORD* out_len);
// The same in a new library buffer (release with Free).
int GetCertOptDERInAlloc(int which, X509* cert, BYTE** out, DWORD* out_len);
// Serial number as big-endian bytes without leading zeros; null out is a
// size query, a short buffer 1005.
int GetSerialBinary(X509* cert, BYTE* out, DWORD* out_len);

// ASN.1 UTCTime or GeneralizedTime to UTC calendar time; 1 or 0.
int ASN1UTCTimeToTm(const ASN1_TIME* time, struct tm* out);
int ASN1GeneralizedTimeToTm(const ASN1_TIME* time, struct tm* out);
int ASN1DateToTm(const ASN1_TIME* time, struct tm* out);
bool ASN1DateToP11Date(const ASN1_TIME* time, P11_DATE* out);

// Fills the summary from a DER certificate; on failure the record is
// cleaned. The blobs are released with DCleanCERT_X509_INFO.
int X509ToCERT_X509_INFO(const BYTE* der, DWORD der_len, CERT_X509_INFO* info);

// Releases the record's blobs and zeroes it (DCleanCERT_X509_INFO).
void CleanCertX509Info(CERT_X509_INFO* pstCert);

#endif  // VQ_KEYS_CERT_INFO_H
