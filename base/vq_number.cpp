// SPDX-License-Identifier: Apache-2.0
#include "vq_number.h"

namespace vq {
namespace {

// Turns text into integers by building an unsigned magnitude digit by digit against a limit, and
// only then applying the sign and the rest of the range. The strict parsers all end in Magnitude,
// which refuses at the first bad digit, so their outputs are written only on success.
// ReadLeadingNumber has its own digit loop because it clamps where the others refuse. Nothing is
// shared between calls.
int DigitValue(char c, unsigned base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The magnitude of digits, refused as soon as it passes limit.
bool Magnitude(std::string_view digits, unsigned base, uint64_t limit, uint64_t* out) {
  if (digits.empty()) return false;
  uint64_t value = 0;
  for (char c : digits) {
    const int d = DigitValue(c, base);
    if (d < 0) return false;
    // Rearranges value * base + d > limit so that nothing can overflow. With limit 255 and base
    // 10, value 25 and digit 6 give (255 - 6) / 10 = 24, so 256 is refused; digit 5 gives 25 and
    // passes. The first test keeps limit - d from wrapping.
    if (static_cast<uint64_t>(d) > limit || value > (limit - static_cast<uint64_t>(d)) / base) return false;
    value = value * base + static_cast<uint64_t>(d);
  }
  *out = value;
  return true;
}

// The magnitude of the most negative value min, without overflow even for
// INT64_MIN.
uint64_t NegativeMagnitude(int64_t min) { return static_cast<uint64_t>(-(min + 1)) + 1; }

// Taking 1 off before the cast keeps a magnitude of 2^63 inside int64_t; it comes out as
// INT64_MIN. Zero is handled apart because magnitude - 1 would wrap.
int64_t Negate(uint64_t magnitude) { return magnitude == 0 ? 0 : -static_cast<int64_t>(magnitude - 1) - 1; }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

bool ParseNumber(std::string_view text, int64_t min, int64_t max, int64_t* out) {
  if (min > max || out == nullptr) return false;
  if (!text.empty() && text[0] == '-') {
    if (min >= 0) return false;
    uint64_t m = 0;
    if (!Magnitude(text.substr(1), 10, NegativeMagnitude(min), &m)) return false;
    const int64_t value = Negate(m);
    if (value > max) return false;
    *out = value;
    return true;
  }
  // Without this a max of -1 would be cast to UINT64_MAX and serve as the limit.
  if (max < 0) return false;
  uint64_t m = 0;
  if (!Magnitude(text, 10, static_cast<uint64_t>(max), &m)) return false;
  const auto value = static_cast<int64_t>(m);
  if (value < min) return false;
  *out = value;
  return true;
}

bool ParseUnsignedNumber(std::string_view text, uint64_t min, uint64_t max, uint64_t* out) {
  if (min > max || out == nullptr) return false;
  uint64_t m = 0;
  if (!Magnitude(text, 10, max, &m) || m < min) return false;
  *out = m;
  return true;
}

bool ParseHexNumber(std::string_view text, uint64_t max, uint64_t* out) {
  if (out == nullptr) return false;
  return Magnitude(text, 16, max, out);
}

bool ParseTrimmedNumber(std::string_view text, int64_t min, int64_t max, int64_t* out) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return ParseNumber(text, min, max, out);
}

LeadingNumber ReadLeadingNumber(std::string_view text, int64_t min, int64_t max) {
  LeadingNumber r;
  if (min > max) return r;
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Past this magnitude the value is out of [min, max] on its side, however
  // many digits follow; reading stops growing there.
  const uint64_t cap = negative ? (min < 0 ? NegativeMagnitude(min) : 0) + 1
                                : (max >= 0 ? static_cast<uint64_t>(max) : 0) + 1;
  uint64_t m = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    r.has_digits = true;
    // Once m reaches cap, further digits are consumed but not added. With max 16, cap is 17 and
    // "18" stops at 17, still above the limit. If the digit exceeds cap, the subtraction wraps and
    // m takes a value above cap, which clamps just the same.
    if (m < cap) m = m > (cap - static_cast<uint64_t>(text[i] - '0')) / 10 ? cap : m * 10 + (text[i] - '0');
  }
  if (!r.has_digits) {
    r.value = 0 < min ? min : (0 > max ? max : 0);
    r.clamped = r.value != 0;
    return r;
  }
  if (negative) {
    const uint64_t limit = min < 0 ? NegativeMagnitude(min) : 0;
    if (m > limit) {
      r.value = min;
      r.clamped = true;
    } else {
      r.value = Negate(m);
    }
  } else {
    const uint64_t limit = max >= 0 ? static_cast<uint64_t>(max) : 0;
    // A negative max leaves limit at 0, which a magnitude of 0 would pass, so it needs its own
    // test: "0" in [-10, -6] gives -6.
    if (m > limit || max < 0) {
      r.value = max;
      r.clamped = true;
    } else {
      r.value = static_cast<int64_t>(m);
    }
  }
  // The sign branches compare only with the far end. "5" in [6, 10] is raised to 6 here, and "-5"
  // in [-10, -6] is lowered to -6 by the next test.
  if (r.value < min) {
    r.value = min;
    r.clamped = true;
  }
  if (r.value > max) {
    r.value = max;
    r.clamped = true;
  }
  return r;
}

bool EncryptionSwitchOn(const char* text) {
  int64_t value = 0;
  // The null test must come first, since a string_view cannot be built from a null pointer.
  return text == nullptr || !ParseTrimmedNumber(text, INT32_MIN, INT32_MAX, &value) || value != 0;
}

}  // namespace vq
