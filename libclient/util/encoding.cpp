// SPDX-License-Identifier: Apache-2.0
// encoding.cpp - see encoding.h.
#include "util/encoding.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace {

// Turns bytes into Base64 text and back, for caller-supplied buffers and for strings. The encoders
// share one group encoder; the URL forms run it first, then swap the two special characters and
// drop the padding. Decoding takes only the standard padded alphabet and checks the whole text
// before it writes, so text from the URL forms does not generally decode here.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Must stay a multiple of 4, so that a line ends on a whole group and padding appears only in the
// last line.
constexpr size_t kLineLength = 64;

// Length of the padded text without line feeds.
uint64_t EncodedLength(uint64_t data_len) { return (data_len + 2) / 3 * 4; }

// Writes no terminator, and out must have room for EncodedLength(data_len) characters. Three bytes
// become four 6-bit indexes: "Man" is 0x4D616E, split into 19, 22, 5, 46, giving "TWFu".
void EncodeGroups(const BYTE* data, size_t data_len, char* out) {
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= data_len; i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 0x3F];
    out[o++] = kAlphabet[(v >> 12) & 0x3F];
    out[o++] = kAlphabet[(v >> 6) & 0x3F];
    out[o++] = kAlphabet[v & 0x3F];
  }
  const size_t rest = data_len - i;
  if (rest != 0) {
    // With one byte left the second is not read, as it would lie past the input. The byte 0x41
    // gives 0x410000, indexes 16 and 16, and so "QQ==".
    const uint32_t v = (uint32_t{data[i]} << 16) | (rest == 2 ? uint32_t{data[i + 1]} << 8 : 0);
    out[o++] = kAlphabet[(v >> 18) & 0x3F];
    out[o++] = kAlphabet[(v >> 12) & 0x3F];
    out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out[o++] = '=';
  }
}

int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes whole 4-character groups; false for anything that is not exact
// padded Base64. Writes at most out_cap bytes, *out_len receives the count.
bool DecodeStrict(const char* text, size_t len, BYTE* out, size_t out_cap, size_t* out_len) {
  // One line end, LF or CRLF, is dropped from the tail. A line feed elsewhere fails in DecodeChar,
  // so text of several lines is refused.
  if (len != 0 && text[len - 1] == '\n') --len;
  if (len != 0 && text[len - 1] == '\r') --len;
  if (len == 0 || len % 4 != 0) return false;
  size_t written = 0;
  for (size_t g = 0; g < len; g += 4) {
    const bool last = g + 4 == len;
    int values[4];
    size_t pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[g + k];
      // Padding counts only in the last two places of the last group. Elsewhere '=' falls through
      // to DecodeChar and is refused.
      if (c == '=' && last && k >= 2) {
        ++pad;
        values[k] = 0;
        continue;
      }
      if (pad != 0) return false;  // data after padding
      values[k] = DecodeChar(c);
      if (values[k] < 0) return false;
    }
    const uint32_t v = (static_cast<uint32_t>(values[0]) << 18) | (static_cast<uint32_t>(values[1]) << 12) |
                       (static_cast<uint32_t>(values[2]) << 6) | static_cast<uint32_t>(values[3]);
    const BYTE bytes[3] = {static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v)};
    // Each pad character removes one byte: "QQ==" has two, so only 0x41 is written. With out_cap 0
    // nothing is stored, and out may be null.
    for (size_t k = 0; k < 3 - pad && written < out_cap; ++k) out[written++] = bytes[k];
  }
  *out_len = written;
  return true;
}

}  // namespace

char* Byte2Base64(const BYTE* pbData, DWORD dwDataLen, char* szBase64, DWORD* pdwBase64Len, BOOL bNoNewLines) {
  if (pbData == nullptr || pdwBase64Len == nullptr) return nullptr;
  const uint64_t encoded = EncodedLength(dwDataLen);
  // Each line gets a line feed, a short last one too. For 50 bytes: 68 characters, 2 line feeds
  // and the terminator make 71.
  const uint64_t line_feeds = bNoNewLines ? 0 : (encoded + kLineLength - 1) / kLineLength;
  const uint64_t needed = encoded + line_feeds + 1;
  if (needed > std::numeric_limits<DWORD>::max()) return nullptr;
  // Keep the caller's capacity before it is overwritten with the needed size, which is reported
  // even when the buffer is missing or too small.
  const DWORD given = *pdwBase64Len;
  *pdwBase64Len = static_cast<DWORD>(needed);
  if (szBase64 == nullptr || given < needed) return nullptr;

  if (bNoNewLines) {
    EncodeGroups(pbData, dwDataLen, szBase64);
  } else {
    // 48 input bytes make one 64-character line.
    constexpr size_t kBytesPerLine = kLineLength / 4 * 3;
    char* out = szBase64;
    for (size_t done = 0; done < dwDataLen; done += kBytesPerLine) {
      const size_t chunk = std::min<size_t>(kBytesPerLine, dwDataLen - done);
      EncodeGroups(pbData + done, chunk, out);
      out += EncodedLength(chunk);
      *out++ = '\n';
    }
  }
  szBase64[needed - 1] = '\0';
  return szBase64;
}

// A failed call leaves the size for the padded text in *base64_len. On success the length still
// includes the terminator but shrinks by one per '=': a single byte needs 5 and ends with 3.
char* Byte2Base64Url(const BYTE* data, DWORD data_len, char* base64, DWORD* base64_len) {
  if (Byte2Base64(data, data_len, base64, base64_len, TRUE) == nullptr) return nullptr;
  for (char* p = base64; *p != '\0'; ++p) {
    if (*p == '+') {
      *p = '-';
    } else if (*p == '/') {
      *p = '_';
    } else if (*p == '=') {
      *p = '\0';
      --*base64_len;
    }
  }
  return base64;
}

std::string Byte2Base64UrlString(const BYTE* data, DWORD data_len) {
  if (data == nullptr || data_len == 0) return {};
  // Running out of memory gives an empty string, the same result as for empty input.
  try {
    std::string text(EncodedLength(data_len), '\0');
    EncodeGroups(data, data_len, text.data());
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
    return text;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

std::string Byte2Base64UrlString(const std::vector<uint8_t>& data) {
  // The length must fit a DWORD; a larger vector would be cut by the cast below.
  if (data.size() > std::numeric_limits<DWORD>::max()) return {};
  return Byte2Base64UrlString(data.data(), static_cast<DWORD>(data.size()));
}

BYTE* Base642Byte(const char* szBase64, DWORD dwBase64Len, BYTE* pbData, DWORD* pdwDataLen) {
  if (szBase64 == nullptr || pdwDataLen == nullptr || dwBase64Len <= 2) return nullptr;
  // A size query returns null but sets the text length, an upper bound, since decoding never makes
  // the text longer.
  if (pbData == nullptr) {
    *pdwDataLen = dwBase64Len;
    return nullptr;
  }
  size_t decoded = 0;
  // Validate the whole text before the first byte reaches the caller.
  if (!DecodeStrict(szBase64, dwBase64Len, nullptr, 0, &decoded)) return nullptr;
  if (!DecodeStrict(szBase64, dwBase64Len, pbData, *pdwDataLen, &decoded) || decoded == 0) return nullptr;
  *pdwDataLen = static_cast<DWORD>(decoded);
  return pbData;
}
