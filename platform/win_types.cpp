// SPDX-License-Identifier: Apache-2.0
#include "win_types.h"

namespace vq::platform {

namespace {

// Calls emit(code point) for each character of a UTF-8 text; false at the
// first byte that is not well-formed UTF-8 (over-long forms, surrogates and
// values past U+10FFFF included).
template <class Emit>
bool DecodeUtf8(std::string_view in, Emit emit) {
  // The lead byte fixes the sequence length n and the top bits of cp, and each following byte
  // shifts in six more. E2 82 AC gives 2, then 0x82, then 0x20AC. Text emitted before a bad byte
  // has already reached the caller, so callers must discard it on false.
  size_t i = 0;
  while (i < in.size()) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) { n = 1; cp = c; }
    else if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
    else return false;
    // Must precede the inner loop, which reads up to in[i + n - 1].
    if (i + n > in.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const unsigned char cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point that needs n bytes, indexed by n. C0 AF decodes to 0x2F, below kMin[2],
    // so it is refused.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    emit(cp);
    i += n;
  }
  return true;
}

}  // namespace

bool Utf8ToUtf16(std::string_view in, std::u16string* out) {
  out->clear();
  const bool ok = DecodeUtf8(in, [out](uint32_t cp) {
    if (cp >= 0x10000) {
      // U+1F511 leaves 0xF511, whose upper ten bits give D83D and lower ten DD11.
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
  });
  // Drops the characters emitted before the bad byte.
  if (!ok) out->clear();
  return ok;
}

long Utf16Length(std::string_view in) {
  long units = 0;
  return DecodeUtf8(in, [&units](uint32_t cp) { units += cp >= 0x10000 ? 2 : 1; }) ? units : -1;
}

bool Utf16ToUtf8(std::u16string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate counts only with a low one right after it; the size test keeps in[i + 1]
      // inside the text.
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) { out->clear(); return false; }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      // Skips the low surrogate just consumed, which would otherwise be refused as a lone one on
      // the next turn.
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      out->clear();
      return false;
    }
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return true;
}

}  // namespace vq::platform
