// SPDX-License-Identifier: Apache-2.0
#include "number_reader.h"

namespace {

// Turns typed text into bounded integers without ever overflowing. ParseNumber takes off a leading
// minus and works out the largest magnitude its range allows, then Magnitude builds the value
// digit by digit through DigitValue; ParseHexNumber goes straight there in base 16. Empty text,
// signs left over, blanks and prefixes such as 0x are refused, and out is written only on success.
int DigitValue(char c, unsigned base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') v = c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v;
}

// The magnitude of digits, refused as soon as it passes limit.
bool Magnitude(std::string_view digits, unsigned base, uint64_t limit, uint64_t* out) {
  if (digits.empty()) return false;
  uint64_t value = 0;
  for (char c : digits) {
    const int d = DigitValue(c, base);
    if (d < 0) return false;
    // Tested before multiplying, so value never passes limit or wraps. With limit 25 in base 10,
    // "26" stops at the 6: 2 > (25 - 6) / 10 = 1.
    if (static_cast<uint64_t>(d) > limit || value > (limit - static_cast<uint64_t>(d)) / base) return false;
    value = value * base + static_cast<uint64_t>(d);
  }
  *out = value;
  return true;
}

}  // namespace

bool ParseNumber(std::string_view text, int64_t min, int64_t max, int64_t* out) {
  if (min > max) return false;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) {
    if (min >= 0) return false;
    text.remove_prefix(1);
    uint64_t m = 0;
    // The most negative allowed is min: its magnitude, computed without
    // overflow even for INT64_MIN.
    const uint64_t limit = static_cast<uint64_t>(-(min + 1)) + 1;
    if (!Magnitude(text, 10, limit, &m)) return false;
    // Negating m - 1 and then subtracting 1 reaches INT64_MIN, whose magnitude does not fit an
    // int64_t. Zero is set apart because m - 1 would wrap for "-0".
    const int64_t value = m == 0 ? 0 : -static_cast<int64_t>(m - 1) - 1;
    if (value > max) return false;
    *out = value;
    return true;
  }
  if (max < 0) return false;
  uint64_t m = 0;
  if (!Magnitude(text, 10, static_cast<uint64_t>(max), &m)) return false;
  const int64_t value = static_cast<int64_t>(m);
  if (value < min) return false;
  *out = value;
  return true;
}

bool ParseHexNumber(std::string_view text, uint64_t max, uint64_t* out) {
  return Magnitude(text, 16, max, out);
}
