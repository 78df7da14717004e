// SPDX-License-Identifier: Apache-2.0
// vq_client_helper_kcv.h - key check values as byte vectors: computed here
// from a clear key, asked of the HSM by key name, or taken from the HSM's
// ECB encryption of a zero block under an open key handle.
//
// Vector-returning helpers take the library's result code in ret; their
// vector is empty (or meaningless) unless ret is 0.
#ifndef VQ_CLIENT_HELPER_KCV_H
#define VQ_CLIENT_HELPER_KCV_H

#include <cstdint>
#include <vector>

#include "velkor.h"

// DEFTGenKCVOffline of the clear key, taken as long as alg's key size.
std::vector<uint8_t> GenKcvOffline(int alg, DWORD type, const std::vector<uint8_t>& key, int& ret);
// True when the computed check value equals the first bytes of kcv. A null
// kcv gives false and leaves ret as it was; a failed computation false.
bool CheckKcvOffline(int alg, DWORD type, const std::vector<uint8_t>& key, const uint8_t* kcv, int& ret);

// The first EFT_KCV_LEN bytes of the HSM's ECB encryption of one zero block
// under hKey, into pbKcv. Leaves the handle in ECB mode without padding for
// good, also when the encryption fails.
int GenKeyKCV(HKEYCTX hKey, BYTE* pbKcv);
// DEFTGetKcv of the key named id.
std::vector<uint8_t> GenKeyKCV(HSESSIONCTX session, BYTE kcv_type, const char* id, int& ret);

#endif  // VQ_CLIENT_HELPER_KCV_H
