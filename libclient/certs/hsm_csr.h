// SPDX-License-Identifier: Apache-2.0
// hsm_csr.h - PKCS#10 certificate requests made and signed by the HSM with
// one of its private keys, handed out as DER or PEM.
#ifndef VQ_CERTS_HSM_CSR_H
#define VQ_CERTS_HSM_CSR_H

#include <vector>

#include "velkor.h"

// The sender behind DGeneratePKCS10CSR (hash: the HSM's hash selector).
int Mod_Core_P10_Csr(HSESSIONCTX session, const char* key_name, BYTE version, BYTE hash, const char* dn,
                     DWORD out_type, DWORD* out_len, BYTE** out);

// A DER certificate request as PEM text (no terminator); 1015 when the DER
// is not one request.
int CsrDerToPem(const std::vector<BYTE>& der, std::vector<BYTE>* pem);

#endif  // VQ_CERTS_HSM_CSR_H
