// SPDX-License-Identifier: Apache-2.0
// vq_string_helper.cpp - see vq_string_helper.h.
#include "vq_string_helper.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Converts between bytes and hexadecimal text, formats printf-style text and checks, splits or
// escapes strings. The encoders take their digits from one shared table, and the decoders go
// through HexValue, so a bad digit stops decoding. Formatting runs vsnprintf twice, first to
// measure and then to write into storage of that size. VisibleText walks its input byte by byte
// and asks Utf8SequenceLength whether a non-ASCII byte starts a character that may be kept.
constexpr char kHexDigits[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Needs room for 2 * count + 1 characters in out, because the terminator is written even when
// count is 0.
void WriteHex(const uint8_t* bytes, size_t count, char* out) {
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
  }
  out[2 * count] = '\0';
}

// Spelled out as ranges rather than isalnum, so the answer does not depend on the C locale.
bool AsciiLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string FormatV(const char* format, va_list args) {
  if (format == nullptr) return {};
  va_list probe;
  // Measuring consumes an argument list, so it works on a copy and args stays usable for the
  // second pass.
  va_copy(probe, args);
  const int needed = std::vsnprintf(nullptr, 0, format, probe);
  va_end(probe);
  if (needed <= 0) return {};
  // vsnprintf also writes a terminator, so the string is one longer than the text until the resize
  // below drops it.
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  if (std::vsnprintf(text.data(), text.size(), format, args) != needed) return {};
  text.resize(static_cast<size_t>(needed));
  return text;
}

}  // namespace

bool ConvertHexStrToByteVector(const char* text, uint8_t* buffer) {
  if (text == nullptr || buffer == nullptr) return false;
  const size_t len = std::strlen(text);
  if (len % 2 != 0) return false;
  for (size_t i = 0; i < len; i += 2) {
    const int hi = HexValue(text[i]);
    // The even length checked above guarantees that text[i + 1] is a digit position and not the
    // terminator.
    const int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    buffer[i / 2] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return true;
}

// An empty result stands for failure as well as for empty text; the overload with a buffer tells
// the two apart.
std::vector<uint8_t> ConvertHexStrToByteVector(const char* text) {
  if (text == nullptr) return {};
  std::vector<uint8_t> bytes(std::strlen(text) / 2);
  // A valid empty text still needs a writable buffer pointer.
  uint8_t dummy = 0;
  if (!ConvertHexStrToByteVector(text, bytes.empty() ? &dummy : bytes.data())) return {};
  return bytes;
}

// 'f' becomes 'F' and gives 70 - 65 + 10 = 15. Other characters give a number too, such as 16 for
// 'G', so callers must pass a checked digit.
int TO_I(char c) {
  const int upper = std::toupper(static_cast<unsigned char>(c));
  return upper >= 'A' ? upper - 'A' + 10 : upper - '0';
}

char* ConvertByteVectorToHexStr(const uint8_t* bytes, size_t count, char* out) {
  if (out == nullptr) return nullptr;
  if (bytes == nullptr) count = 0;
  WriteHex(bytes, count, out);
  return out;
}

std::string Buff2HexString(const std::vector<uint8_t>& bytes) {
  return Buff2HexString(bytes.data(), bytes.size());
}

std::string Buff2HexString(const uint8_t* bytes, size_t count) {
  if (bytes == nullptr || count == 0) return {};
  std::string text(2 * count, '\0');
  for (size_t i = 0; i < count; ++i) {
    text[2 * i] = kHexDigits[bytes[i] >> 4];
    text[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
  }
  return text;
}

// The returned pointer and *out are the same block, so it must be freed once. Either output
// argument may be null.
char* Buff2HexString(const uint8_t* bytes, size_t count, char** out, size_t* out_len) {
  char* text = nullptr;
  size_t len = 0;
  // The upper bound keeps 2 * count + 1 from wrapping round to a small allocation.
  if (bytes != nullptr && count != 0 && count <= (SIZE_MAX - 1) / 2) {
    text = static_cast<char*>(std::malloc(2 * count + 1));
    if (text != nullptr) {
      WriteHex(bytes, count, text);
      len = 2 * count + 1;
    }
  }
  if (out != nullptr) *out = text;
  if (out_len != nullptr) *out_len = len;
  return text;
}

int snprintf_nonull(char* field, size_t size, const char* format, ...) {
  if (field == nullptr || format == nullptr) return 0;
  va_list args;
  va_start(args, format);
  va_list probe;
  va_copy(probe, args);
  const int needed = std::vsnprintf(nullptr, 0, format, probe);
  va_end(probe);
  // A text of exactly size characters fits because the field has no terminator: "2025" fills four
  // bytes, while "12345" is refused.
  if (needed < 0 || static_cast<size_t>(needed) > size) {
    va_end(args);
    return 0;
  }
  // Formatting goes to a scratch string because vsnprintf would need a byte for its terminator.
  // The field is overwritten only after success, which keeps it untouched on failure.
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  const int written = std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  if (written != needed) return 0;
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), static_cast<size_t>(needed));
  // An empty text also returns 0, but unlike a failure it has zeroed the field.
  return needed;
}

std::string StringFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  return text;
}

int PrintStringBuffer(const uint8_t* bytes, size_t count) {
  if (bytes != nullptr) {
    for (size_t i = 0; i < count; ++i) std::putchar(bytes[i]);
  }
  return static_cast<int>(count);
}

int GetZeroPaddedStringLen(const char* field, size_t size) {
  if (field == nullptr) return 0;
  // The search is bounded by size, so a field filled to its last byte needs no terminator.
  const void* zero = std::memchr(field, 0, size);
  return static_cast<int>(zero != nullptr ? static_cast<const char*>(zero) - field : size);
}

bool StrICompare(std::string_view a, std::string_view b) {
  // Equal lengths also make b[i] valid for each index of a.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string ToStringWorkaround(int value) { return std::to_string(value); }

bool IsSafeAddressString(const char* text, size_t max_len) {
  if (text == nullptr) return false;
  // Looking one character past the limit is enough to tell that a text is too long, without
  // scanning the rest of it.
  const size_t len = strnlen(text, max_len + 1);
  if (len > max_len) return false;
  for (size_t i = 0; i < len; ++i) {
    const char c = text[i];
    if (!AsciiLetterOrDigit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::vector<std::string> StrSplit(std::string_view text, std::string_view delimiter) {
  std::vector<std::string> pieces;
  // An empty delimiter would match at start without moving it, and the loop below would not end.
  if (delimiter.empty()) {
    pieces.emplace_back(text);
    return pieces;
  }
  size_t start = 0;
  for (size_t pos = text.find(delimiter); pos != std::string_view::npos; pos = text.find(delimiter, start)) {
    pieces.emplace_back(text.substr(start, pos - start));
    // The search resumes after the whole delimiter, so matches do not overlap: "x--y----z" split
    // at "--" gives "x", "y", "" and "z".
    start = pos + delimiter.size();
  }
  pieces.emplace_back(text.substr(start));
  return pieces;
}

namespace {

// Length of the valid UTF-8 sequence of at least two bytes that starts at
// text[i], 0 when there is none (a stray, overlong, surrogate or past
// U+10FFFF form).
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  // Bytes are read as unsigned, since a plain char may be negative and would fail the range
  // checks.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t len = 0;
  // low and high bound the second byte only; some lead bytes narrow them below, while later bytes
  // take the full 0x80 to 0xBF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  // Must come before the continuation bytes are read, or a character cut off at the end would be
  // read past the text.
  if (text.size() - i < len) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

void AppendEscaped(std::string& out, unsigned char c) {
  static const char kDigits[] = "0123456789ABCDEF";
  out += "\\x";
  out += kDigits[c >> 4];
  out += kDigits[c & 0x0F];
}

}  // namespace

std::string VisibleText(std::string_view text, TextLines lines) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x80) {
      if (lines == TextLines::kKept && (c == '\n' || c == '\t')) {
        out += static_cast<char>(c);
      } else {
        AppendEscaped(out, c);
      }
      ++i;
    } else if (const size_t len = Utf8SequenceLength(text, i); len == 0) {
      AppendEscaped(out, c);
      // Only the lead byte is consumed, so the bytes after it are judged afresh: E6 97 at the end
      // of a text becomes \xE6 and then \x97.
      ++i;
    } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F: the C1 controls, CSI among them.
      AppendEscaped(out, c);
      // Reading text[i + 1] is valid here because a non-zero sequence length has already confirmed
      // the second byte.
      AppendEscaped(out, static_cast<unsigned char>(text[i + 1]));
      i += 2;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}
