// SPDX-License-Identifier: Apache-2.0
// number_reader.h - the one parser of numbers the operator types: menu
// choices, list indexes, sizes, counts, ports, dates, hexadecimal values.
//
// The text must be digits only (a leading '-' only where the range has
// negative numbers; no blanks, no sign otherwise), and the range is checked
// while the digits are read, so no text can wrap past the type's end and
// come out as another, smaller number.
#ifndef VKSHELL_NUMBER_READER_H
#define VKSHELL_NUMBER_READER_H

#include <cstdint>
#include <string_view>

// True with *out set when text is a decimal number between min and max.
bool ParseNumber(std::string_view text, int64_t min, int64_t max, int64_t* out);

template <class T>
bool ParseNumberAs(std::string_view text, T min, T max, T* out) {
  int64_t value = 0;
  if (!ParseNumber(text, static_cast<int64_t>(min), static_cast<int64_t>(max), &value)) return false;
  *out = static_cast<T>(value);
  return true;
}

// Hexadecimal digits only (no "0x"), at most max.
bool ParseHexNumber(std::string_view text, uint64_t max, uint64_t* out);

#endif  // VKSHELL_NUMBER_READER_H
