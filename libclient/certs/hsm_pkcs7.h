// SPDX-License-Identifier: Apache-2.0
// hsm_pkcs7.h - PKCS#7 signatures made by the HSM with one of its keys and
// its certificate object.
#ifndef VQ_CERTS_HSM_PKCS7_H
#define VQ_CERTS_HSM_PKCS7_H

#include "velkor.h"

// The sender behind DPKCS7Sign. chain_id: null or empty for none.
int Mod_Core_P7_Sign(HSESSIONCTX session, const char* key_id, const char* cert_id, const char* chain_id,
                     DWORD attrib, const BYTE* content, DWORD content_len, DWORD* sig_len, BYTE** sig);

#endif  // VQ_CERTS_HSM_PKCS7_H
