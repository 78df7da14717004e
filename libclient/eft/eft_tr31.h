// SPDX-License-Identifier: Apache-2.0
// eft_tr31.h - TR-31 key blocks carried to and from the HSM, which builds,
// opens and checks them; the library carries names, header fields and the
// block itself.
#ifndef VQ_EFT_EFT_TR31_H
#define VQ_EFT_EFT_TR31_H

#include "velkor.h"

constexpr DWORD kMaxOutBlockLen = EFT_TR31_MAX_BLOCK_LEN;

int Mod_Eft_TR31_Import(HSESSIONCTX session, const char* kbpk, const char* key, DWORD attributes,
                        const BYTE* key_block, DWORD key_block_len);
// A null out_block is a size query: kMaxOutBlockLen, nothing sent.
int Mod_Eft_TR31_Export(HSESSIONCTX session, const char* kbpk, const char* key, WORD usage, BYTE mode,
                        BYTE export_type, BYTE* out_block, DWORD* out_block_len);

#endif  // VQ_EFT_EFT_TR31_H
