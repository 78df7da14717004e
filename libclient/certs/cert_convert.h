// SPDX-License-Identifier: Apache-2.0
// cert_convert.h - X.509 certificates between DER and PEM, PEM private keys
// and the DER OCTET STRING wrapper used for EC points.
#ifndef VQ_CERTS_CERT_CONVERT_H
#define VQ_CERTS_CERT_CONVERT_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "velkor.h"

constexpr DWORD kCertFormatDer = 1;
constexpr DWORD kCertFormatPem = 2;

// PEM when the bytes begin with "-----BEGIN CERTIFICATE-----", DER otherwise;
// 1001 when no certificate is read. The caller releases *out with X509_free.
int Bin2X509(const BYTE* data, DWORD data_len, X509** out);

// The certificate as DER or PEM (no terminator counted) in a DAlloc buffer.
int ConvertX509(X509* cert, DWORD out_format, BYTE** out, DWORD* out_len);

// Bin2X509 then ConvertX509.
int ConvertCert(const BYTE* data, DWORD data_len, DWORD out_format, BYTE** out, DWORD* out_len);

// A PEM private key, encrypted or not. The caller releases *out.
int ReadPEMKey(const BYTE* pem, DWORD pem_len, EVP_PKEY** out, const char* password);

// DER of an OCTET STRING holding the bytes, in a DAlloc buffer.
int CreateASN1OctetString(const BYTE* data, DWORD data_len, BYTE** out, DWORD* out_len);

#endif  // VQ_CERTS_CERT_CONVERT_H
