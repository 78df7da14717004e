// SPDX-License-Identifier: Apache-2.0
// shared_utils.h - small helpers several families share: text and address
// conversions, buffer operations, a version comparison, a TOTP moving factor
// and a file size.
#ifndef VQ_UTIL_SHARED_UTILS_H
#define VQ_UTIL_SHARED_UTILS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "velkor.h"

// Upper-cases len bytes in place (C toupper).
void ArrayToUpper(BYTE* data, DWORD len);

// The dotted form of an IPv4 address given in network order, as inet_ntoa
// writes it, copied bounded and terminated into out. With flag 1 the
// addresses 0.0.0.0 and 255.255.255.255 give an empty text. Returns out.
char* ServerIPToLocalStr(DWORD ip_network_order, char* out, size_t out_size, int flag);

// out[i] = a[i] ^ b[i] for len bytes; out may be a or b.
void XOR_BUFFERS(const BYTE* a, const BYTE* b, BYTE* out, DWORD len);

// Compares two four-part versions (most significant part first) as unsigned
// numbers: -1 when a is lower, 0 when equal, 1 when a is higher.
int LibVersionCmp(const DWORD* a, const DWORD* b);

// Size of an open file from its status; 0 when the status cannot be read.
uint64_t VQ_GetFileSize(FILE* file);

// TOTP moving factor: (now - start) / step - 5, never below zero (an earlier
// time, or fewer than five steps, gives 0). A step of 0 is refused with 1001
// (D_INVALID_PARAM) and leaves *moving_factor untouched.
int TotpInfo2Mf(uint64_t now, uint64_t start, uint64_t step, uint64_t* moving_factor);

#endif  // VQ_UTIL_SHARED_UTILS_H
