// SPDX-License-Identifier: Apache-2.0
// encoding.h - Base64 (RFC 4648 section 4) and Base64url (section 5).
//
// Byte2Base64 writes what OpenSSL's Base64 filter writes: '=' padding and,
// unless told otherwise, lines of 64 characters each ended by a line feed
// (the last line too). The decoder is strict: a text that is not whole
// Base64 (a character outside the alphabet, an incomplete last group, data
// after the padding) is refused rather than half decoded.
#ifndef VQ_UTIL_ENCODING_H
#define VQ_UTIL_ENCODING_H

#include <cstdint>
#include <string>
#include <vector>

#include "velkor.h"

// Encodes pbData. needed = text length + 1 (the terminator) is always written
// to *pdwBase64Len; the text is copied into szBase64 only when it is given
// and holds needed bytes. Returns szBase64 when the text was copied, null
// otherwise (null data or length pointer, a size query with szBase64 null, a
// buffer too small, or a text longer than 4 GiB).
char* Byte2Base64(const BYTE* pbData, DWORD dwDataLen, char* szBase64, DWORD* pdwBase64Len, BOOL bNoNewLines);

// Byte2Base64 without line feeds, then '+' -> '-', '/' -> '_' and the padding
// cut off (each '=' becomes a NUL). The length written back is that of the
// padded text plus its terminator. Null when Byte2Base64 gives null.
char* Byte2Base64Url(const BYTE* data, DWORD data_len, char* base64, DWORD* base64_len);

// Unpadded Base64url text; empty for empty input.
std::string Byte2Base64UrlString(const BYTE* data, DWORD data_len);
std::string Byte2Base64UrlString(const std::vector<uint8_t>& data);

// Decodes dwBase64Len characters of Base64 given as one line (a single
// trailing line break is tolerated) into pbData, at most *pdwDataLen bytes.
// Null for a null text or length pointer or dwBase64Len below 3. A null
// pbData is a size query: *pdwDataLen = dwBase64Len (an upper bound), null.
// On success (at least one byte) *pdwDataLen = bytes written, returns pbData;
// malformed text gives null and writes nothing.
BYTE* Base642Byte(const char* szBase64, DWORD dwBase64Len, BYTE* pbData, DWORD* pdwDataLen);

#endif  // VQ_UTIL_ENCODING_H
