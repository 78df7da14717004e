// SPDX-License-Identifier: Apache-2.0
// eft_keyx.h - payment keys moved in and out of the HSM in protected form:
// under a key-encryption key (export 30006, import 30021), as a cryptogram
// under a local master key (32008) and as a terminal's DUKPT key (30008).
#ifndef VQ_EFT_EFT_KEYX_H
#define VQ_EFT_EFT_KEYX_H

#include "velkor.h"

// Check value length of an export reply: 8 in mode 4, 0 in mode 3, else 3.
size_t ExportKcvLen(BYTE mode);

int Mod_Eft_Kek_Export(HSESSIONCTX session, BYTE mode, const char* kek_id, const char* key_id, BYTE* envelope,
                       DWORD* envelope_len, BYTE* kcv);
int Mod_Eft_Kek_Import(HSESSIONCTX session, BYTE op, DWORD alg, const char* kek_id, const char* key_id, DWORD attr,
                       const BYTE* kcv1, const BYTE* kcv2, const BYTE* kcv3, const BYTE* kcv_final,
                       const BYTE* blob);
int ModEftdLmkEncrypt(HSESSIONCTX session, const char* lmk, BYTE variant, const char* key, BYTE ks, char* out,
                      DWORD* out_len);
int Mod_Eft_New_Dukpt(HSESSIONCTX session, const BYTE* ksi, const BYTE* did_ctr, char* dukpt, DWORD flags);

#endif  // VQ_EFT_EFT_KEYX_H
