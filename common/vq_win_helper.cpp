// SPDX-License-Identifier: Apache-2.0
// vq_win_helper.cpp - see vq_win_helper.h.
#include "vq_win_helper.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Stands in for bad input in both directions, decoding and encoding.
constexpr char32_t kReplacement = 0xFFFD;

// True for code points that UTF-8 may carry: up to 0x10FFFF, without the surrogates 0xD800 to
// 0xDFFF.
bool IsScalarValue(char32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// Decodes UTF-8, replacing every ill-formed sequence by U+FFFD.
std::wstring DecodeUtf8(std::string_view text) {
  std::wstring out;
  // Each pass of the loop consumes at least one byte and adds one character, so this capacity is
  // enough for any input.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    char32_t cp = 0;
    // The smallest code point that needs this sequence length; anything below it is an overlong
    // form. C0 AF, for instance, decodes to 0x2F, below 0x80, and is replaced.
    char32_t min = 0;
    if (lead < 0x80) {
      out.push_back(static_cast<wchar_t>(lead));
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
      out.push_back(static_cast<wchar_t>(kReplacement));
      ++i;
      continue;
    }
    // Counts the bytes accepted so far, including the lead byte, so it is at least 1 and the outer
    // loop moves on even after an error.
    size_t j = 1;
    for (; j <= extra && i + j < text.size(); ++j) {
      const auto cont = static_cast<unsigned char>(text[i + j]);
      if ((cont & 0xC0) != 0x80) break;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (cont & 0x3F);
    }
    // j <= extra means that the text ended or another kind of byte came too early. In E2 82 41, j
    // stops at 2, one replacement is written and decoding resumes at 41, so the valid letter is
    // kept.
    if (j <= extra || cp < min || !IsScalarValue(cp)) {
      out.push_back(static_cast<wchar_t>(kReplacement));
      i += j;  // resume at the first byte that did not belong
      continue;
    }
    out.push_back(static_cast<wchar_t>(cp));
    i += extra + 1;
  }
  return out;
}

// Writes one code point as one to four bytes; 0xE9 becomes C3 A9. Values that are not valid code
// points are replaced first, so the output is well-formed UTF-8.
void AppendUtf8(std::string& out, char32_t cp) {
  if (!IsScalarValue(cp)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsUtf8CodePage(uint32_t code_page) {
  return code_page == VQ_CP_ACP || code_page == VQ_CP_OEMCP || code_page == VQ_CP_UTF8;
}

// Any other code page through iconv; false when iconv does not know it or
// the text does not convert.
bool DecodeWithIconv(std::string_view text, uint32_t code_page, std::wstring& out) {
  const std::string from = "CP" + std::to_string(code_page);
  iconv_t cd = iconv_open("WCHAR_T", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // Allows one wide character per input byte. If a conversion needed more, iconv would report an
  // error and the function return false. The extra element keeps the buffer from being empty for
  // empty text.
  std::vector<wchar_t> buffer(text.size() + 1);
  // iconv takes a non-const pointer but only reads the input.
  char* in_ptr = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char* out_ptr = reinterpret_cast<char*>(buffer.data());
  size_t out_left = buffer.size() * sizeof(wchar_t);
  const size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(cd);
  // Strict, unlike DecodeUtf8: one byte that does not convert fails the whole text instead of
  // being replaced.
  if (rc == static_cast<size_t>(-1) || in_left != 0) return false;
  // iconv has moved out_ptr past the last character written, so the difference is the length.
  out.assign(buffer.data(), reinterpret_cast<wchar_t*>(out_ptr) - buffer.data());
  return true;
}

// The UTF-8 branch cannot report bad input, as it replaces it; false comes only from iconv.
bool Decode(std::string_view text, uint32_t code_page, std::wstring& out) {
  if (IsUtf8CodePage(code_page)) {
    out = DecodeUtf8(text);
    return true;
  }
  return DecodeWithIconv(text, code_page, out);
}

}  // namespace

std::wstring Ansi2Wide(std::string_view text) {
  // Running out of memory gives an empty result, which callers cannot tell from empty input.
  try {
    return text.empty() ? std::wstring() : DecodeUtf8(text);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

std::string WString2Utf8String(const wchar_t* text) {
  // Building a std::wstring from a null pointer is undefined, so null is handled first.
  if (text == nullptr) return {};
  return WString2Utf8String(std::wstring(text));
}

std::string WString2Utf8String(const std::wstring& text) {
  try {
    std::string out;
    // A lower bound only: characters beyond ASCII take more bytes and the string grows.
    out.reserve(text.size());
    for (wchar_t c : text) AppendUtf8(out, static_cast<char32_t>(c));
    return out;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

wchar_t* Multi2Wide(const char* text, uint32_t code_page) {
  if (text == nullptr) return nullptr;
  try {
    std::wstring wide;
    if (!Decode(text, code_page, wide)) return nullptr;
    // The extra element holds the terminator, which the copy below includes. Empty text therefore
    // gives an array with just the terminator, and null is left to mean null input or failure.
    auto* out = new wchar_t[wide.size() + 1];
    std::wmemcpy(out, wide.c_str(), wide.size() + 1);
    return out;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::wstring Multi2WideString(const char* text, uint32_t code_page) {
  if (text == nullptr) return {};
  try {
    std::wstring wide;
    return Decode(text, code_page, wide) ? wide : std::wstring();
  } catch (const std::bad_alloc&) {
    return {};
  }
}

std::wstring Utf82WString(const char* text) { return Multi2WideString(text, VQ_CP_UTF8); }

std::string GetLastErrorString() {
  // Read before anything else, since later library calls may change errno.
  const int error = errno;
  if (error == 0) return {};
  char buffer[256];
  // GNU strerror_r may return a static text instead of filling the buffer.
  const char* message = strerror_r(error, buffer, sizeof(buffer));
  // Uses the returned pointer and not buffer, which may have been left unfilled.
  return message != nullptr ? std::string(message) : std::string();
}
