// SPDX-License-Identifier: Apache-2.0
#include "crypto/sym_padding.h"

#include <cstdint>
#include <cstring>

#include "core/lib_log.h"

namespace {

// Pads and unpads symmetric data in the caller's buffer. DoSymmetricPadding works out how many
// bytes the scheme needs and leaves the size check and the writing to AddPadding, while
// UndoSymmetricPadding shortens the length and leaves the bytes themselves alone. Both must be
// given the same scheme and block size for the data to come back.
bool IsPowerOfTwo(DWORD v) { return v != 0 && (v & (v - 1)) == 0; }

int AddPadding(DWORD pad, BYTE value, BYTE* pbData, DWORD* pdwDataLen, DWORD dwBufLen, const char* what) {
  // Summed in 64 bits so that a length near the 32-bit limit is refused instead of wrapping to a
  // small value that would pass the room check.
  const uint64_t needed = static_cast<uint64_t>(*pdwDataLen) + pad;
  if (needed > UINT32_MAX) {
    VQ_LOG_FN(Logger::kError, "DoSymmetricPadding", nullptr, Logger::kMid, D_INVALID_DATA_LENGTH, true,
              "Data too long to pad.", "data_len=%u", *pdwDataLen);
    return D_INVALID_DATA_LENGTH;
  }
  // A null buffer serves as a size query and is not logged as an error. For 20 bytes and a pad of
  // 12, the caller gets 32 back.
  if (pbData == nullptr || dwBufLen < needed) {
    if (pbData != nullptr)
      VQ_LOG_FN(Logger::kError, "DoSymmetricPadding", nullptr, Logger::kMid, D_MORE_DATA, true, what,
                "data_len=%u expected_data_len=%u", *pdwDataLen, static_cast<DWORD>(needed));
    *pdwDataLen = static_cast<DWORD>(needed);
    return D_MORE_DATA;
  }
  memset(pbData + *pdwDataLen, value, pad);
  *pdwDataLen = static_cast<DWORD>(needed);
  return D_SUCCESS;
}

}  // namespace

int DoSymmetricPadding(DWORD dwKeyBlockSize, DWORD dwPaddingType, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwBufLen) {
  // The mask below works only for powers of two, and the pad length must fit in one byte, so 128
  // is the largest block size accepted.
  if (pdwDataLen == nullptr || !IsPowerOfTwo(dwKeyBlockSize) || dwKeyBlockSize > 255) return D_INVALID_PARAM;
  const DWORD b = dwKeyBlockSize;
  const DWORD rest = *pdwDataLen & (b - 1);
  switch (dwPaddingType) {
    case kSymPkcs5Padding: {
      // Data that already fills its blocks gets a whole extra block, so the last byte is a pad
      // count in every case: with b = 16, 20 bytes get 12 bytes of value 12, and 32 bytes get 16
      // of value 16.
      const DWORD pad = b - rest;
      return AddPadding(pad, static_cast<BYTE>(pad), pbData, pdwDataLen, dwBufLen,
                        "Invalid padding size(PKCS#5 Padding).");
    }
    case kSymZeroPadding: {
      const DWORD pad = rest == 0 ? 0 : b - rest;
      return AddPadding(pad, 0, pbData, pdwDataLen, dwBufLen, "Invalid padding size(Zero Padding).");
    }
    case kSymNoPadding:
      if (rest != 0) {
        VQ_LOG_FN(Logger::kError, "DoSymmetricPadding", nullptr, Logger::kMid, D_INVALID_DATA_LENGTH, true,
                  "Invalid block size(No Padding). Must be multiple of block size.",
                  "data_len=%u block_len=%u", *pdwDataLen, b);
        return D_INVALID_DATA_LENGTH;
      }
      if (pbData == nullptr || dwBufLen < *pdwDataLen) {
        if (pbData != nullptr)
          VQ_LOG_FN(Logger::kError, "DoSymmetricPadding", nullptr, Logger::kMid, D_MORE_DATA, true,
                    "Invalid padding size(No Padding).", "data_len=%u buffer_len=%u", *pdwDataLen, dwBufLen);
        return D_MORE_DATA;
      }
      return D_SUCCESS;
    default:
      return D_INVALID_PADDING;
  }
}

int UndoSymmetricPadding(DWORD dwKeyBlockSize, DWORD dwPaddingType, BYTE* pbData, DWORD* pdwDataLen) {
  if (pdwDataLen == nullptr || (pbData == nullptr && *pdwDataLen != 0)) return D_INVALID_PARAM;
  const DWORD len = *pdwDataLen;
  switch (dwPaddingType) {
    case kSymPkcs5Padding: {
      // Empty input yields 0, which fails the range check below and ends as bad data.
      const DWORD v = len == 0 ? 0 : pbData[len - 1];
      // The check against len must come before the loop, which reads v bytes back from the end and
      // would otherwise run past the start of the buffer.
      bool ok = v >= 1 && v <= dwKeyBlockSize && v <= len;
      for (DWORD i = 0; ok && i < v; ++i) ok = pbData[len - 1 - i] == v;
      if (!ok) {
        VQ_LOG_FN(Logger::kError, "UndoSymmetricPadding", nullptr, Logger::kMid, D_BAD_DATA, true,
                  "Invalid PKCS#5 padding.", "data_len=%u block_len=%u", len, dwKeyBlockSize);
        return D_BAD_DATA;
      }
      *pdwDataLen = len - v;
      return D_SUCCESS;
    }
    // With 16-byte blocks, 20 data bytes and 12 zeros shrink from 32 to 20 if the last data byte
    // is not zero. A buffer of 32 zeros stops at 16, because the loop ends after one block.
    case kSymZeroPadding: {
      DWORD n = len;
      while (n > 0 && len - n < dwKeyBlockSize && pbData[n - 1] == 0) --n;
      *pdwDataLen = n;
      return D_SUCCESS;
    }
    case kSymNoPadding:
      return D_SUCCESS;
    default:
      return D_INVALID_PADDING;
  }
}
