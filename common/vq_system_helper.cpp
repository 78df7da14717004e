// SPDX-License-Identifier: Apache-2.0
// vq_system_helper.cpp - see vq_system_helper.h.
#include "vq_system_helper.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <new>

#include "vq_number.h"
#include "files/atomic_file.h"
#include "files/file_reader.h"
#include "vq_win_helper.h"

namespace {

// Wraps process, user and file queries of a Linux system and converts date texts of the form
// YYYYMMDD, optionally followed by a space and HHMMSS. Date checking and conversion are separate:
// IsATokenDateTime validates, while TextDate2tm and StrDate2Timet64 take whatever digits they
// find. The calendar arithmetic is done by hand in 64-bit integers on the UTC calendar, without
// the process time zone. The file functions read a whole file up to a fixed limit, or write one
// through the platform helper.
constexpr char kHexDigits[] = "0123456789ABCDEF";

constexpr int kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month0 counts from 0 and indexes the table unchecked, so callers must keep it within 0 to 11.
int DaysInMonth(int64_t year, int month0) { return kDaysInMonth[month0] + (month0 == 1 && IsLeapYear(year) ? 1 : 0); }

// For March 2024 (month0 2) this gives 31 + 29 = 60.
int DaysBeforeMonth(int64_t year, int month0) {
  int days = 0;
  for (int m = 0; m < month0; ++m) days += DaysInMonth(year, m);
  return days;
}

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  // Years are counted from March, which puts the leap day last, so January and February belong to
  // the year before.
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year becomes 1969, era 4 and yoe 369; doy is 306 and doe 135080, so 584388
  // + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// C++ division rounds toward zero; this rounds down, so FloorDiv(-1, 12) is -1 and not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace

int GetIntEnvVar(const char* name, int default_value) {
  if (name == nullptr) return default_value;
  const char* value = std::getenv(name);
  // The default applies only when the variable is unset; one that is set goes through the number
  // reader whatever it holds.
  return value != nullptr ? static_cast<int>(vq::ReadLeadingNumber(value, INT_MIN, INT_MAX).value) : default_value;
}

char* GetFormattedThreadId(char* buffer, size_t size) {
  // Eight digits and the terminator need nine bytes.
  if (buffer == nullptr || size <= 8) return nullptr;
  const auto tid = static_cast<uint32_t>(gettid());
  for (int i = 0; i < 4; ++i) {
    // The lowest byte comes first, so thread id 0x1234 is written as "34120000".
    const auto byte = static_cast<uint8_t>(tid >> (8 * i));
    buffer[2 * i] = kHexDigits[byte >> 4];
    buffer[2 * i + 1] = kHexDigits[byte & 0x0F];
  }
  buffer[8] = '\0';
  return buffer;
}

std::wstring GetCurrentSidUser() {
  long pw_size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when there is no fixed limit, hence the fallback size. The strings in pw
  // point into this buffer, so it must outlive their use.
  std::vector<char> pw_buffer(pw_size > 0 ? static_cast<size_t>(pw_size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r can return 0 and still find no entry, which shows only as a null found.
  if (getpwuid_r(geteuid(), &pw, pw_buffer.data(), pw_buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr) {
    return {};
  }
  char host[HOST_NAME_MAX + 1] = {};
  // Holding back the last byte keeps the zero from the initialiser there, so the name is
  // terminated even if it was cut.
  if (gethostname(host, sizeof(host) - 1) != 0) return {};
  const std::string account = std::string(host) + "\\" + found->pw_name;
  return Utf82WString(account.c_str());
}

std::wstring VQ_GetCurrentUser() { return GetCurrentSidUser(); }

char* VQ_GetModulePath(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return nullptr;
  char path[PATH_MAX + 1];
  const ssize_t len = readlink("/proc/self/exe", path, PATH_MAX);
  if (len <= 0) return nullptr;
  // readlink adds no terminator, so one byte is reserved for it. A path longer than the buffer is
  // cut without any sign to the caller.
  const size_t copy = std::min(static_cast<size_t>(len), size - 1);
  std::memcpy(buffer, path, copy);
  buffer[copy] = '\0';
  return buffer;
}

std::string VQ_GetModuleDir() {
  // Large enough for the longest path VQ_GetModulePath reads plus its terminator, so nothing is
  // cut here.
  char path[PATH_MAX + 1];
  if (VQ_GetModulePath(path, sizeof(path)) == nullptr) return {};
  const std::string full(path);
  const size_t last = full.find_last_of("/\\");
  return last == std::string::npos ? std::string(".") : full.substr(0, last);
}

uint32_t VQ_GetProcessId() { return static_cast<uint32_t>(getpid()); }

// Tests only the characters and the length, so "99999999" passes; null counts as acceptable.
// IsATokenDateTime checks the actual ranges.
int CheckATokenDateTime(const char* text) {
  if (text == nullptr) return 1;
  const size_t len = std::strlen(text);
  for (size_t i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!std::isdigit(c) && c != ' ') return 0;
  }
  return len == 6 || len == 8 || len == 15 ? 1 : 0;
}

namespace {

// The field of width digits at pos, as "%Nd" would read it from a
// well-formed text; 0 when it is missing or not all digits.
int DateField(std::string_view text, size_t pos, size_t width) {
  // Also protects substr, which throws when pos lies beyond the end of the text.
  if (pos + width > text.size()) return 0;
  int value = 0;
  return vq::ParseNumberAs<int>(text.substr(pos, width), 0, 9999, &value) ? value : 0;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

bool IsATokenDateTime(const char* text) {
  if (text == nullptr) return false;
  const std::string_view t(text);
  // The length decides the form: 8 for a date alone, or 15 with a space between date and time.
  if (t.size() != 8 && !(t.size() == 15 && t[8] == ' ')) return false;
  int year = 0, month = 0, day = 0;
  // The month has to be proven to lie in 1 to 12 before it indexes the day table.
  if (!vq::ParseNumberAs<int>(t.substr(0, 4), 1970, 9999, &year) ||
      !vq::ParseNumberAs<int>(t.substr(4, 2), 1, 12, &month))
    return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Makes "20240229" valid and "20230229" invalid.
  const int last_day = kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
  if (!vq::ParseNumberAs<int>(t.substr(6, 2), 1, last_day, &day)) return false;
  if (t.size() == 8) return true;
  int hour = 0, minute = 0, second = 0;
  return vq::ParseNumberAs<int>(t.substr(9, 2), 0, 23, &hour) &&
         vq::ParseNumberAs<int>(t.substr(11, 2), 0, 59, &minute) &&
         vq::ParseNumberAs<int>(t.substr(13, 2), 0, 59, &second);
}

// Reports no errors: a missing or bad field counts as 0, so an unreadable date leaves tm_year at
// -1900, tm_mon at -1 and tm_mday at 0. "20240315 101530" gives year 124, month 2, day 15 and
// 10:15:30.
void TextDate2tm(const char* text, struct tm* tm) {
  if (tm == nullptr) return;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (text != nullptr) {
    const std::string_view t(text);
    year = DateField(t, 0, 4);
    month = DateField(t, 4, 2);
    day = DateField(t, 6, 2);
    if (t.size() > 8 && t[8] == ' ') {
      hour = DateField(t, 9, 2);
      minute = DateField(t, 11, 2);
      second = DateField(t, 13, 2);
    }
  }
  *tm = {};
  tm->tm_year = year - 1900;
  tm->tm_mon = month - 1;
  tm->tm_mday = day;
  tm->tm_hour = hour;
  tm->tm_min = minute;
  tm->tm_sec = second;
  tm->tm_isdst = 0;
}

// The result is a number of whole hours, positive when local time is ahead of UTC; minutes are not
// considered.
int GetTimezoneDifferenceInSec() {
  const time_t now = std::time(nullptr);
  struct tm local {};
  struct tm utc {};
  if (localtime_r(&now, &local) == nullptr || gmtime_r(&now, &utc) == nullptr) return 0;
  int diff = local.tm_hour - utc.tm_hour;
  // When the dates differ, the hour difference is off by a day: 01:00 local against 23:00 UTC the
  // day before gives 1 - 23 + 24 = 2. The year is compared first because tm_yday restarts in
  // January.
  if (local.tm_year != utc.tm_year || local.tm_yday != utc.tm_yday) {
    const bool local_later = local.tm_year != utc.tm_year ? local.tm_year > utc.tm_year : local.tm_yday > utc.tm_yday;
    diff += local_later ? 24 : -24;
  }
  return diff;
}

int64_t StrDate2Timet64(const char* text) {
  if (text == nullptr) return -1;
  struct tm tm {};
  TextDate2tm(text, &tm);
  // Carry months into years first, then let days, hours, minutes and seconds
  // overflow linearly, as mktime would, but on the UTC calendar.
  const int64_t months = (static_cast<int64_t>(tm.tm_year) + 1900) * 12 + tm.tm_mon;
  // Rounding down matters for a missing year and month: months is then -1, which becomes month 11
  // of year -1 and keeps month0 within 0 to 11.
  const int64_t year = FloorDiv(months, 12);
  const int64_t month0 = months - year * 12;
  // Starting from the first of the month lets a day past its end run on, so "20230230" becomes 2
  // March 2023.
  const int64_t days = DaysFromCivil(year, month0 + 1, 1) + (static_cast<int64_t>(tm.tm_mday) - 1);
  return ((days * 24 + tm.tm_hour) * 60 + tm.tm_min) * 60 + tm.tm_sec;
}

// On success the caller owns *out and releases it with free, which is what DestroyLocalMemory
// calls. On failure neither output is touched.
bool ReadFile2Buffer(const char* name, uint8_t** out, size_t* out_len) {
  if (name == nullptr || out == nullptr || out_len == nullptr) return false;
  std::string text;
  if (vq::platform::ReadWholeFile(name, kReadFile2BufferLimit, &text) != 0) return false;
  // One byte more than needed so an empty file still yields a valid pointer.
  auto* buffer = static_cast<uint8_t*>(std::malloc(text.size() + 1));
  if (buffer == nullptr) return false;
  std::memcpy(buffer, text.data(), text.size());
  *out = buffer;
  *out_len = text.size();
  return true;
}

bool ReadFile2Buffer(const char* name, std::vector<uint8_t>& out) {
  if (name == nullptr) return false;
  std::string text;
  // Reading into a separate string first leaves out unchanged when the read fails.
  if (vq::platform::ReadWholeFile(name, kReadFile2BufferLimit, &text) != 0) return false;
  try {
    out.assign(text.begin(), text.end());
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// An empty result can mean an empty file or a failed read; the bool overloads tell them apart.
std::vector<uint8_t> ReadFile2Buffer(const char* name) {
  std::vector<uint8_t> bytes;
  if (!ReadFile2Buffer(name, bytes)) bytes.clear();
  return bytes;
}

bool WriteBufferToFile(const char* name, const uint8_t* bytes, size_t count) {
  // A null pointer is accepted with count 0 and then writes an empty file.
  if (name == nullptr || (bytes == nullptr && count != 0)) return false;
  return vq::platform::WriteFileAtomically(
      name, std::string_view(reinterpret_cast<const char*>(bytes), bytes != nullptr ? count : 0), 0600);
}

// Strict counterpart of StrDate2Timet64: out-of-range fields are refused, not carried over. On
// success it also fills in tm_wday, tm_yday and tm_isdst. The -1 for failure is also the value of
// the last second of 1969.
int64_t aix_timegm(struct tm* tm) {
  if (tm == nullptr) return -1;
  const int64_t year = static_cast<int64_t>(tm->tm_year) + 1900;
  // The month check must come before DaysInMonth, which uses it as an index.
  if (year < 0 || year > 9999 || tm->tm_mon < 0 || tm->tm_mon > 11) return -1;
  if (tm->tm_mday < 1 || tm->tm_mday > DaysInMonth(year, tm->tm_mon)) return -1;
  if (tm->tm_hour < 0 || tm->tm_hour > 23 || tm->tm_min < 0 || tm->tm_min > 59 || tm->tm_sec < 0 || tm->tm_sec > 59) {
    return -1;
  }
  // y counts the complete years before this one, shifted by 10000 so the
  // leap-day divisions stay non-negative from year 0 on; the constant is the
  // same count for 1970.
  const int64_t y = static_cast<int64_t>(tm->tm_year) + 11899;
  const int64_t year_day = DaysBeforeMonth(year, tm->tm_mon) + tm->tm_mday - 1;
  // For 1970 y is 11969, and 4368685 + 2992 + 29 - 119 - 4371587 = 0, so 1 January is day 0.
  const int64_t days = y * 365 + y / 4 + y / 400 - y / 100 - 4371587 + year_day;
  // Day 0 was a Thursday, hence + 4. The second modulo lifts negative remainders: day -5 gives -1,
  // then 6, a Saturday.
  tm->tm_wday = static_cast<int>(((days + 4) % 7 + 7) % 7);
  tm->tm_yday = static_cast<int>(year_day);
  tm->tm_isdst = 0;
  return ((days * 24 + tm->tm_hour) * 60 + tm->tm_min) * 60 + tm->tm_sec;
}

// Only for blocks that came from malloc, such as the one ReadFile2Buffer hands out; null is
// allowed.
void DestroyLocalMemory(void* p) { std::free(p); }
