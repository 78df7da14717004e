// SPDX-License-Identifier: Apache-2.0
// string_checks.cpp - see string_checks.h.
#include "util/string_checks.h"

#include <cstring>

namespace {

// C-locale classes, independent of whatever locale the host program set.
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiHex(char c) { return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsAsciiAlnum(char c) { return IsAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Stops at the first character the predicate rejects. An empty text never enters the loop and so
// gives 1; only null is told apart from it.
template <typename Pred>
int AllOf(const char* text, Pred pred) {
  if (text == nullptr) return 0;
  for (; *text != '\0'; ++text) {
    if (!pred(*text)) return 0;
  }
  return 1;
}

}  // namespace

int IsHexString(const char* szString) { return AllOf(szString, IsAsciiHex); }
int IsDigitString(const char* szString) { return AllOf(szString, IsAsciiDigit); }
int IsAlphaNumString(const char* szString) { return AllOf(szString, IsAsciiAlnum); }

int IsNullTerminated(DWORD dwBufferSize, const BYTE* pbBuffer) {
  if (pbBuffer == nullptr) return 0;
  // With a size of 0 nothing is searched, so the answer is 0.
  return std::memchr(pbBuffer, 0, dwBufferSize) != nullptr ? 1 : 0;
}

char* strsafecpy(char* szDest, const char* szSource, size_t nBufferCount) {
  if (szDest == nullptr || nBufferCount == 0) return szDest;
  // At most nBufferCount - 1 characters are taken: "abcdef" into 4 bytes copies "abc".
  const size_t len = szSource != nullptr ? getstrnlen(szSource, nBufferCount - 1) : 0;
  // A null source has len 0, so it never reaches memcpy.
  if (len != 0) std::memcpy(szDest, szSource, len);
  // len is below nBufferCount, so at least one zero is written, which is the terminator.
  std::memset(szDest + len, 0, nBufferCount - len);
  return szDest;
}

size_t getstrnlen(const char* s, size_t max) { return s != nullptr ? strnlen(s, max) : 0; }
