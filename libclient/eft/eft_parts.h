// SPDX-License-Identifier: Apache-2.0
// eft_parts.h - payment keys as clear parts with check values: the parts'
// check values verified here, keys built from parts in the HSM (DES/3DES in
// the VISA layout, AES, or the X9.24 XOR of part keys the HSM holds) and
// keys handed out as parts.
#ifndef VQ_EFT_EFT_PARTS_H
#define VQ_EFT_EFT_PARTS_H

#include "velkor.h"

// 0, 1017 for an algorithm other than 1 to 3, or 1052 to 1054 for the first
// part whose 3-byte check value does not match.
int CheckMKVisaDESKeys(int alg, const EFT_VISA_KEY_PARTS* parts);

// DEFTImportKey's work: AES ids (flags 0, or 1 for CMAC check values) to
// request 30027, DES/3DES to 30005.
int ImportKeyParts(HSESSIONCTX session, const char* key_id, int alg, const void* parts, DWORD flags);
int Mod_Eft_Zcmk_Import(HSESSIONCTX session, int alg, const char* key_id, const EFT_VISA_KEY_PARTS* parts);
int Mod_Eft_Aes_Import(HSESSIONCTX session, DWORD alg, const char* key_id, const EFT_AES_KEY_PARTS_DATA* parts,
                       DWORD flags);
// Request 30007. The outputs are written only on success; a null parts
// record asks for nothing (the exchange still happens).
int Mod_Eft_Zpk_Export(HSESSIONCTX session, const char* key_id, int* alg, int* key_size, void* parts, bool full_cks);
int Mod_Eft_Aes_Export(HSESSIONCTX session, BYTE kcv_type, const char* key_id, EFT_AES_KEY_PARTS* parts);
int ModEftX9_24XorGen(HSESSIONCTX session, const char* dest, DWORD attr, const char* part1, const char* part2,
                      const char* part3, const BYTE* expected_kcv, DWORD expected_kcv_len);

#endif  // VQ_EFT_EFT_PARTS_H
