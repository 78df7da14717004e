// SPDX-License-Identifier: Apache-2.0
// eft_iso9797.h - the ISO/IEC 9797-1 DES MAC computed on the workstation:
// padding method 2, single-DES CBC under K1 (MAC algorithm 1) and, for
// type 2, the retail-MAC final step (decipher under K2, encipher under K1:
// MAC algorithm 3).
#ifndef VQ_EFT_EFT_ISO9797_H
#define VQ_EFT_EFT_ISO9797_H

#include "velkor.h"

// key: 16 bytes (K1, K2); alg must be ALG_3DES_112 (else 1012); type 1 or
// 2 (else 1001). The 8-byte MAC goes to mac only on success.
int MacIso9797_1Met2(DWORD type, const BYTE* key, DWORD alg, const BYTE* msg, DWORD msg_len, BYTE* mac);

#endif  // VQ_EFT_EFT_ISO9797_H
