// SPDX-License-Identifier: Apache-2.0
// eft_kcv.h - key check values: asked of the HSM for a key it holds, or
// computed here from a clear key (type 1: the first bytes of the ECB
// encryption of a zero block; type 2: of the CMAC of 16 zero bytes).
#ifndef VQ_EFT_EFT_KCV_H
#define VQ_EFT_EFT_KCV_H

#include <vector>

#include "velkor.h"

bool IsValidKcvType(DWORD type);
bool IsValidKcvOfflineAlg(int alg);
DWORD GetOfflineKcvLen(DWORD type);

// Request 30028. A null kcv with a length pointer is a size query (3),
// answered before any other check and without traffic.
int Mod_Eft_Get_Kcv(HSESSIONCTX session, BYTE type, const char* key_id, BYTE* kcv, DWORD* kcv_len);

// DEFTGenKCVOffline's work: a null kcv with a length pointer and a valid
// type is a size query (3); else the checks, then 3 bytes and the length.
int GenKcvOffline(DWORD type, int alg, const BYTE* key, DWORD key_len, BYTE* kcv, DWORD* kcv_len);
int CheckGenKcvOfflineParams(int alg, DWORD type, const BYTE* key, DWORD key_len, const BYTE* kcv,
                             DWORD* kcv_len);
// 3 check-value bytes to kcv; 0 or 1059 (D_INTERNAL_ERROR).
int GenEftKcvOffline(int alg, DWORD type, const BYTE* key, DWORD key_len, BYTE* kcv);
int GenEcbKcv(int alg, const BYTE* key, BYTE* kcv);
int GenCmacKcv(int alg, const BYTE* key, DWORD key_len, BYTE* kcv);

// Single DES, 3DES and AES on the workstation, through the library's own
// OpenSSL context (default and legacy providers; the process's default
// context is left as it is). Empty on failure, with the code in rv.
std::vector<BYTE> OfflineEcbEncrypt(int alg, const BYTE* key, const BYTE* data, size_t data_len, int& rv);
std::vector<BYTE> OfflineEcbDecrypt(int alg, const BYTE* key, const BYTE* data, size_t data_len, int& rv);
std::vector<BYTE> OfflineEcb(int alg, const BYTE* key, const BYTE* data, size_t data_len, bool encrypt, int& rv);
// CBC without padding (data a multiple of the block size).
std::vector<BYTE> OfflineCbcEncrypt(int alg, const BYTE* key, const BYTE* iv, const BYTE* data, size_t data_len,
                                    int& rv);
std::vector<BYTE> OfflineCmac(int alg, const BYTE* key, DWORD key_len, const BYTE* data, size_t data_len, int& rv);

#endif  // VQ_EFT_EFT_KCV_H
