// SPDX-License-Identifier: Apache-2.0
// vq_number.h - the one reader of numbers that come from outside the
// program: typed answers, settings, fields, bind strings.
//
// The range is checked while the digits are read, so no text can run past
// the type's end and come out as another, smaller number. A refusal leaves
// *out as it was.
#ifndef VQ_NUMBER_H
#define VQ_NUMBER_H

#include <cstdint>
#include <string_view>
#include <type_traits>

namespace vq {

// The whole text is decimal digits (a leading '-' only where min is
// negative; no blanks, no '+') and the value lies in [min, max].
bool ParseNumber(std::string_view text, int64_t min, int64_t max, int64_t* out);

// As ParseNumber for unsigned values: the range may reach past INT64_MAX.
// A '-' is never accepted.
bool ParseUnsignedNumber(std::string_view text, uint64_t min, uint64_t max, uint64_t* out);

// Any integer type: unsigned types read through the unsigned form, so the
// whole width of uint64_t (and unsigned long) is served.
template <class T>
bool ParseNumberAs(std::string_view text, T min, T max, T* out) {
  static_assert(std::is_integral_v<T> && sizeof(T) <= 8, "an integer of at most 64 bits");
  if constexpr (std::is_unsigned_v<T>) {
    uint64_t value = 0;
    if (!ParseUnsignedNumber(text, static_cast<uint64_t>(min), static_cast<uint64_t>(max), &value)) return false;
    *out = static_cast<T>(value);
  } else {
    int64_t value = 0;
    if (!ParseNumber(text, static_cast<int64_t>(min), static_cast<int64_t>(max), &value)) return false;
    *out = static_cast<T>(value);
  }
  return true;
}

// The whole text is hexadecimal digits (no "0x") and the value is at most max.
bool ParseHexNumber(std::string_view text, uint64_t max, uint64_t* out);

// As ParseNumber, with blanks (space, tab, line ends) allowed around the
// number: settings files and environment values carry them.
bool ParseTrimmedNumber(std::string_view text, int64_t min, int64_t max, int64_t* out);

// The reading of settings documented as "the integer at the start of the
// text": blanks, an optional sign, then the decimal digits up to the first
// other character. Text without digits reads as 0 (has_digits false). A
// value past [min, max] reads as the nearer end, never as a wrapped value.
struct LeadingNumber {
  int64_t value = 0;
  bool has_digits = false;
  bool clamped = false;
};
LeadingNumber ReadLeadingNumber(std::string_view text, int64_t min, int64_t max);

// A switch that keeps connections encrypted (TLS): off only when the text is
// a whole decimal number of 32 bits equal to 0 (blanks around it allowed).
// Unset (null), empty, words such as "yes" or "off", "0x0" and numbers past
// 32 bits keep it on: text that is not a number never turns TLS off.
bool EncryptionSwitchOn(const char* text);

}  // namespace vq

#endif  // VQ_NUMBER_H
