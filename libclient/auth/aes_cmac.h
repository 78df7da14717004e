// SPDX-License-Identifier: Apache-2.0
// aes_cmac.h - AES-CMAC (RFC 4493, NIST SP 800-38B).
#ifndef VQ_AUTH_AES_CMAC_H
#define VQ_AUTH_AES_CMAC_H

#include <cstddef>

#include "velkor.h"

inline constexpr size_t kCmacLen = 16;

// MAC of msg under an AES key of 16, 24 or 32 bytes into mac[16]. Returns 0,
// or D_INVALID_PARAM for another key length or a null key/mac (a null msg
// is allowed when msg_len is 0), or D_INTERNAL_ERROR when the cipher library
// fails; mac is then zeroed so a failure never yields a usable tag.
int FIPS_AES_cmac(const BYTE* key, size_t key_len, const BYTE* msg, size_t msg_len, BYTE* mac);

#endif  // VQ_AUTH_AES_CMAC_H
