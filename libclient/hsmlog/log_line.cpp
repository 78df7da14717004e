// SPDX-License-Identifier: Apache-2.0
#include "hsmlog/log_line.h"

#include <cstdio>
#include <cstring>

#include "core/lib_log.h"
#include "velkor.h"
#include "vq_client_helper.h"

namespace {

// Tells the form of a raw line by where its separators stand, then copies the fixed-width fields
// over a blank display line. A separator at 20 means a two-digit year, one at 21 a three-digit
// year counted from 1900, and one at 46 alone a line already in display layout. The caller's
// buffer is written only after the form is known.
constexpr char kTemplate[] = "0000/00/00 00:00:00 00000000 00000000 00000000 ";
static_assert(sizeof(kTemplate) - 1 == LOG_LINE_DISPLAY_MIN);
constexpr char kSeparator = '|';

// Positions are tested only where the line reaches, so a short line is
// never read past its end.
bool SeparatorAt(const char* line, size_t len, size_t pos) { return pos < len && line[pos] == kSeparator; }

}  // namespace

int LogLineFormat(const char* in, char* out) {
  if (in == nullptr || out == nullptr) return D_INVALID_PARAM;
  const size_t len = std::strlen(in);

  if (SeparatorAt(in, len, 46) && !SeparatorAt(in, len, 20) && !SeparatorAt(in, len, 21)) {
    std::memcpy(out, in, len + 1);
    out[46] = ' ';
    return D_SUCCESS;
  }

  int year_offset = 0;
  int year_base = 0;
  size_t message_at = 0;
  bool has_counter = false;
  if (SeparatorAt(in, len, 20)) {
    // A two-digit year moves each later field one place left: "24" gives 2000 + 24, where the
    // longer form has "124" and 1900 + 124.
    year_offset = -1;
    year_base = 2000;
    message_at = 21;
  } else if (SeparatorAt(in, len, 21)) {
    year_base = 1900;
    has_counter = SeparatorAt(in, len, 38);
    message_at = has_counter ? 39 : 22;
  } else {
    VQ_LOG_ERROR(nullptr, D_BAD_DATA, "Log line not recognized.", "line_len=%zu", len);
    return D_BAD_DATA;
  }

  std::memcpy(out, kTemplate, LOG_LINE_DISPLAY_MIN);

  char year_text[5] = {};
  const size_t year_digits = static_cast<size_t>(3 + year_offset);
  std::memcpy(year_text, in, year_digits);
  char year[16];
  std::snprintf(year, sizeof(year), "%04d", DigitStr2Int(year_text) + year_base);
  std::memcpy(out, year, 4);
  out[4] = '/';

  constexpr size_t kFrom[] = {3, 5, 7, 9, 11};
  constexpr size_t kTo[] = {5, 8, 11, 14, 17};
  // The separator found at 20 or 21 ensures that the line is long enough for these fixed
  // positions.
  for (size_t i = 0; i < 5; ++i) std::memcpy(out + kTo[i], in + kFrom[i] + year_offset, 2);
  std::memcpy(out + 20, in + 13 + year_offset, 8);

  size_t out_at = 29;
  if (has_counter) {
    std::memcpy(out + 29, in + 22, 8);
    std::memcpy(out + 38, in + 30, 8);
    out_at = 47;
  }
  // The + 1 brings the terminator along. With a counter the output takes 47 + len - 39 + 1 = len +
  // 9 bytes; without one the message starts at 29, over the template's zeros.
  std::memcpy(out + out_at, in + message_at, len - message_at + 1);
  return D_SUCCESS;
}
