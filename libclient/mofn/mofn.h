// SPDX-License-Identifier: Apache-2.0
// mofn.h - M-of-N secret splitting in the HSM (requests 78 and 79) and the
// server-master-key shadows made from it (versions 1 and 2; requests 89
// and 90 for version 2). All splitting and recombination is the HSM's; here
// the arguments are checked, requests framed, replies checked for size and
// parts repacked into shadows.
#ifndef VQ_MOFN_MOFN_H
#define VQ_MOFN_MOFN_H

#include <cstddef>

#include "velkor.h"

// 2 <= m <= n <= 16.
bool IsValidMofN(BYTE m, BYTE n);
// Shadow versions 1 and 2.
bool IsValidScShadowType(int type);

// Parts in a request-78 reply of reply_len bytes: the 56-byte head then
// whole 27-byte parts, at most 16. D_INVALID_RESPONSE for any other length.
int MofNSplitPartCount(size_t reply_len, DWORD* part_count);

// Request 78. data: 24 bytes or null (sent as zeros, the HSM makes the
// secret). The split info is filled only from a reply of a valid size.
int ModCoreMofNSplit(HSESSIONCTX session, BYTE m, BYTE n, const BYTE* data, DWORD data_len,
                     VQ_M_OF_N_SPLIT_INFO* split_info);
// Request 79: 2 to 16 parts; secret receives exactly 24 bytes.
int ModCoreMofNRecover(HSESSIONCTX session, const VQ_M_OF_N_PART* parts, DWORD part_count, BYTE* secret);

int CheckCoreMofNSplit2(int type, const BYTE* key, BYTE m, BYTE n, const VQ_SC_M_OF_N_SHADOW* shadows);
int CheckCoreMofNRecover2Params(const VQ_SC_M_OF_N_SHADOW* shadows, DWORD shadow_count, const BYTE* key);
int CheckRecoverSvmkParams(const VQ_SC_M_OF_N_SHADOW* shadows, DWORD shadow_count, const BYTE* key, DWORD reserved);

// Request 89: n shadows of version 2 from a reply of exactly n x 59 bytes.
int ModCoreMofNSplit2(HSESSIONCTX session, int type, const BYTE* key, BYTE m, BYTE n, VQ_SC_M_OF_N_SHADOW* shadows);
// Request 90: key receives exactly 56 bytes.
int ModCoreMofNRecover2(HSESSIONCTX session, const VQ_SC_M_OF_N_SHADOW* shadows, DWORD shadow_count, BYTE* key);

// Version-1 shadows from the parts of a split: shadow i gets version 1 and
// part i in its first 27 bytes (its other bytes are left alone).
int SplitInfo2Shadow(const VQ_M_OF_N_SPLIT_INFO* split_info, VQ_SC_M_OF_N_SHADOW* shadows, DWORD shadow_count);

// Bodies of the exported functions.
int MofNSplit(HSESSIONCTX session, BYTE m, BYTE n, const BYTE* secret, DWORD secret_len,
              VQ_M_OF_N_SPLIT_INFO* split_info);
int MofNRecover(HSESSIONCTX session, const VQ_M_OF_N_PART* parts, DWORD part_count, BYTE* secret);
int GenerateSVMK(HSESSIONCTX session, int version, const BYTE* key, BYTE m, BYTE n, VQ_SC_M_OF_N_SHADOW* shadows,
                 DWORD reserved);
int RecoverSVMK(HSESSIONCTX session, const VQ_SC_M_OF_N_SHADOW* shadows, BYTE shadow_count, BYTE* key,
                DWORD reserved);

#endif  // VQ_MOFN_MOFN_H
