// SPDX-License-Identifier: Apache-2.0
// random.h - random bytes drawn from the HSM.
#ifndef VQ_KEYS_RANDOM_H
#define VQ_KEYS_RANDOM_H

#include "velkor.h"

// dwDataLen bytes into pbData, in requests of at most VQ_RANDOM_MAX_CHUNK.
int GetRandomImpl(HSESSIONCTX hSession, BYTE* pbData, DWORD dwDataLen);

#endif  // VQ_KEYS_RANDOM_H
