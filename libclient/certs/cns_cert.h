// SPDX-License-Identifier: Apache-2.0
// cns_cert.h - the fixed 192-byte user certificate: an ISO 9796 signature
// of the HSM over a user's RSA public key, user id and user name, dated
// with the local time.
#ifndef VQ_CERTS_CNS_CERT_H
#define VQ_CERTS_CNS_CERT_H

#include <ctime>

#include "velkor.h"

constexpr DWORD kCnsCertLen = sizeof(CNS_HL_CERTIFICATE);
constexpr DWORD kCnsSignatureRoom = sizeof(CNS_HL_CERTIFICATE::certificate);

// Asks the HSM for the signature (request 43). sig_len: room in, the
// signature's length out (also with 1005 when the room is short).
int Mod_Core_P_Iso_9796_Sign_Cert(HSESSIONCTX session, const char* key_id, const char* user_id,
                                  const char* user_name, WORD modulus_len, const BYTE* modulus, BYTE exponent_len,
                                  const BYTE* exponent, DWORD* sig_len, BYTE* sig);

// The certificate record around a signature of at most 128 bytes, dated
// with the broken-down time given.
void FillCnsCertificate(const BYTE* sig, DWORD sig_len, const std::tm& when, CNS_HL_CERTIFICATE* out);

// The whole certificate into cert_out (room for kCnsCertLen checked by the
// caller), dated now; *cert_len becomes kCnsCertLen.
int GenerateCnsCert(HSESSIONCTX session, const char* key_id, const char* user_id, const char* user_name,
                    WORD modulus_len, const BYTE* modulus, BYTE exponent_len, const BYTE* exponent, DWORD* cert_len,
                    BYTE* cert_out);

#endif  // VQ_CERTS_CNS_CERT_H
