// SPDX-License-Identifier: Apache-2.0
// csp_text.h - text into a fixed character field of the provider's records.
#ifndef VORAXCSP_CSP_TEXT_H
#define VORAXCSP_CSP_TEXT_H

#include <cstddef>
#include <cstring>

// The field is zeroed, then takes at most size - 1 characters of the text
// (null: none), so it always ends with a terminator.
inline void CopyText(char* field, size_t size, const char* text) {
  std::memset(field, 0, size);
  if (text == nullptr) return;
  size_t n = 0;
  while (n + 1 < size && text[n] != '\0') ++n;
  std::memcpy(field, text, n);
}

#endif  // VORAXCSP_CSP_TEXT_H
