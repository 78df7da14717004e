// SPDX-License-Identifier: Apache-2.0
// skeep.h - secret keeping: the HSM holds a named secret, hands it out as
// N custodian shares of which any M recover it, and checks or recovers it
// from shares (requests 150001 to 150005); and the four-digit checksum a
// custodian uses to confirm a share was typed back correctly.
#ifndef VQ_SKEEP_SKEEP_H
#define VQ_SKEEP_SKEEP_H

#include "velkor.h"

// Authorization type: a mask of bits 1, 2 and 4 (0: not limited).
bool IsValidSKeepType(WORD type);
// Security level 1 (64 bits) to 5 (160 bits).
bool IsValidSKeepSecLevel(BYTE sec_level);

// Type, then level (1001), then an id of 1 to 49 characters (1035).
int CheckSKeepSSpecParams(const char* id, BYTE sec_level, WORD type);
// 2 <= m <= 16, 2 <= n <= 16, n >= m; else 1001.
int CheckMofNParams(BYTE m, BYTE n);
int CheckSKeepSplitSecretParams(const char* id, BYTE sec_level, WORD type, BYTE m, BYTE n, const SKeepShare* shares);
// Non-null shares, 2 to 16 of them; else 1001.
int CheckSKeepSsScheme(const SKeepShare* shares, DWORD count);

int ModSKeepNewSecret(HSESSIONCTX session, const char* id, BYTE sec_level, WORD type);
int ModSKeepDelSecret(HSESSIONCTX session, const char* id, BYTE sec_level, WORD type);
// shares has room for n shares; the reply must be exactly n terminated shares.
int ModSKeepSplitSecret(HSESSIONCTX session, const char* id, BYTE sec_level, WORD type, BYTE m, BYTE n,
                        SKeepShare* shares);
int ModSKeepProbeSecret(HSESSIONCTX session, const char* id, SKeepProbeInfo* info);
// recover: the HSM answers the secret into recover_info; else a status only.
int ModSKeepMatchSecret(HSESSIONCTX session, const char* id, const SKeepShare* shares, DWORD count, bool recover,
                        SKeepRecoverInfo* recover_info);

// The share's checksum: SHA-256 of its text, the first four bytes as a
// big-endian number, modulo 9973, as four digits and a terminator.
int CalcSKeepCks(const char* share, char* cks);

#endif  // VQ_SKEEP_SKEEP_H
