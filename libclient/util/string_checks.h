// SPDX-License-Identifier: Apache-2.0
// string_checks.h - character-class checks of caller texts and bounded
// copies into fixed fields. Null texts never pass a check.
#ifndef VQ_UTIL_STRING_CHECKS_H
#define VQ_UTIL_STRING_CHECKS_H

#include <cstddef>

#include "velkor.h"

// 1 when every character up to the terminator is a hexadecimal digit, a
// decimal digit, or a letter or digit (C locale); the empty text gives 1,
// null gives 0.
int IsHexString(const char* szString);
int IsDigitString(const char* szString);
int IsAlphaNumString(const char* szString);

// 1 when a zero byte occurs among the first dwBufferSize bytes.
int IsNullTerminated(DWORD dwBufferSize, const BYTE* pbBuffer);

// Copies at most nBufferCount - 1 characters, zero-fills the rest of the
// nBufferCount bytes and always terminates; returns szDest. A null source
// copies the empty text; a null destination or a count of 0 copies nothing.
char* strsafecpy(char* szDest, const char* szSource, size_t nBufferCount);

// Characters before the first NUL, at most max (0 for null).
size_t getstrnlen(const char* s, size_t max);

#endif  // VQ_UTIL_STRING_CHECKS_H
