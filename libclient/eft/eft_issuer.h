// SPDX-License-Identifier: Apache-2.0
// eft_issuer.h - material the HSM makes for a card issuer: signed static
// application data, ICC public key certificates, ICC master keys in an
// envelope, and the issuer's certificate request in a card scheme's layout.
#ifndef VQ_EFT_EFT_ISSUER_H
#define VQ_EFT_EFT_ISSUER_H

#include "velkor.h"

int Mod_Eft_Emv_Sda(HSESSIONCTX session, const char* ik, const BYTE* dac, DWORD data_len, const BYTE* data,
                    DWORD* sig_len, BYTE* sig);
int Mod_Eft_Emv_Dda_Cert(HSESSIONCTX session, BYTE op, const char* ik, const char* pan, DWORD data_len,
                         const BYTE* data, DWORD* sig_len, BYTE* sig);
int Mod_Eft_Emv_Gen_Icc_Mk(HSESSIONCTX session, BYTE op, const char* ik, const char* kek, const char* pan,
                           const BYTE* seq, DWORD* envelope_len, BYTE* envelope);
// Request 30017 in the layout of op (EFT_CSR_OP_*; else 1001, nothing sent);
// the reply by the caller-buffer rules.
int Mod_Eft_Emv_CSR(HSESSIONCTX session, BYTE op, const char* ik, const BYTE* track_num, const BYTE* service_id,
                    const BYTE* issuer_id, const BYTE* exp_date, DWORD* csr_len, BYTE* csr);
// Two requests: the length, then the request itself (a longer second reply
// is 1005). The request goes to a library buffer in *csr (DFree) and, for
// VISA and MasterCard, the hash at its end to hash. Nothing is handed out
// on failure.
int GenerateEmvCsrEx(HSESSIONCTX session, BYTE op, const char* ik, const BYTE* track_num, const BYTE* service_id,
                     const BYTE* issuer_id, const BYTE* exp_date, DBLOB* csr, BYTE* hash);

#endif  // VQ_EFT_EFT_ISSUER_H
