// SPDX-License-Identifier: Apache-2.0
// sym_padding.h - block padding of symmetric operations, applied and removed
// on this side; the HSM only sees whole blocks.
#ifndef VQ_CRYPTO_SYM_PADDING_H
#define VQ_CRYPTO_SYM_PADDING_H

#include "velkor.h"

// Padding schemes of a symmetric key handle (DKP_PADDING).
constexpr DWORD kSymNoPadding = 0;
constexpr DWORD kSymPkcs5Padding = 1;
constexpr DWORD kSymZeroPadding = 2;

// Pads pbData (length *pdwDataLen, room dwBufLen) to a multiple of the block
// size, a power of two. Scheme 1 adds 1 to b bytes of value p, scheme 2 adds
// zeros up to the next multiple, scheme 0 only checks the multiple (1011).
// When the padded data does not fit (or pbData is null), schemes 1 and 2
// write the needed length back and answer 1005; scheme 0 answers 1005 with
// the length unchanged. Another scheme: 1013.
int DoSymmetricPadding(DWORD dwKeyBlockSize, DWORD dwPaddingType, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwBufLen);

// Removes the padding in place. Scheme 1 requires 1 <= v <= block size,
// v <= length and every pad byte equal to v (1015 otherwise); scheme 2 drops
// at most one block of trailing zeros; scheme 0 changes nothing.
int UndoSymmetricPadding(DWORD dwKeyBlockSize, DWORD dwPaddingType, BYTE* pbData, DWORD* pdwDataLen);

#endif  // VQ_CRYPTO_SYM_PADDING_H
