// SPDX-License-Identifier: Apache-2.0
#include "object/hw_clock.h"

#include <cstdio>
#include <cstring>

#include "log/p11_log.h"
#include "module_state.h"
#include "session/session.h"

namespace vp11 {
namespace {

// Answers attribute queries and search templates for the clock object, whose class and type are
// constants and whose value is formatted from a time reading. GetHwClockAttributes wraps
// GetHsmCurrentTime in a reader for GetHwClockAttributesEx, which calls it at most once per query
// and turns the seconds into text through FormatP11UtcTime and CivilFromDays. The template checks
// use ReadULongAttr, so a number of the wrong length never matches. Nothing is cached between
// calls.
constexpr uint64_t kSecondsPerDay = 86400;

bool Is(const CK_ATTRIBUTE& a, CK_ATTRIBUTE_TYPE type, CK_ULONG expected) {
  CK_ULONG value = 0;
  return a.type == type && ReadULongAttr(a, &value) && value == expected;
}

// Fills one number-valued attribute of the clock.
CK_RV FillULong(CK_ATTRIBUTE& a, CK_ULONG value) {
  if (a.pValue == nullptr) {
    a.ulValueLen = sizeof(CK_ULONG);
    return CKR_OK;
  }
  if (a.ulValueLen < sizeof(CK_ULONG)) {
    a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(a.pValue, &value, sizeof(value));
  a.ulValueLen = sizeof(CK_ULONG);
  return CKR_OK;
}

}  // namespace

bool ReadULongAttr(const CK_ATTRIBUTE& attribute, CK_ULONG* value) {
  if (attribute.pValue == nullptr || attribute.ulValueLen != sizeof(CK_ULONG)) return false;
  std::memcpy(value, attribute.pValue, sizeof(CK_ULONG));
  return true;
}

// One matching entry is enough here and the rest are ignored, whereas HwClockMatchesTemplate fails
// on the first entry that fits neither attribute.
bool HwFeatureTemplateHasClass(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
  if (attributes == nullptr) return false;
  for (CK_ULONG i = 0; i < count; ++i)
    if (Is(attributes[i], CKA_CLASS, CKO_HW_FEATURE)) return true;
  return false;
}

bool HwClockMatchesTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
  // Tested before the pointer, so an empty template matches even when it is null.
  if (count == 0) return true;
  if (attributes == nullptr) return false;
  for (CK_ULONG i = 0; i < count; ++i)
    if (!Is(attributes[i], CKA_CLASS, CKO_HW_FEATURE) && !Is(attributes[i], CKA_HW_FEATURE_TYPE, CKH_CLOCK))
      return false;
  return true;
}

void CivilFromDays(uint64_t days, uint64_t* year, unsigned* month, unsigned* day) {
  // Counting from 0000-03-01 puts the leap day at the end of a year. Day 11016 gives z 730484, era
  // 4, doe 146096, yoe 399, doy 365 and mp 11, hence 2000-02-29.
  const uint64_t z = days + 719468;
  const uint64_t era = z / 146097;
  const uint64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365, which keeps yoe within 0 to 399 even on the
  // era's last day.
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

bool FormatP11UtcTime(uint64_t seconds, char field[kClockValueLen]) {
  uint64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(seconds / kSecondsPerDay, &year, &month, &day);
  // Checked before field is written: a fifth year digit would push the other digits along.
  if (year > 9999) return false;
  const uint64_t in_day = seconds % kSecondsPerDay;
  char text[40];
  std::snprintf(text, sizeof(text), "%04u%02u%02u%02u%02u%02u00", static_cast<unsigned>(year), month, day,
                static_cast<unsigned>(in_day / 3600), static_cast<unsigned>(in_day / 60 % 60),
                static_cast<unsigned>(in_day % 60));
  std::memcpy(field, text, kClockValueLen);
  return true;
}

CK_RV GetHsmCurrentTime(P11Session* session, uint64_t* seconds) {
  P11_LOG_ENTRY("pSession: %p", static_cast<void*>(session));
  if (session == nullptr || session->ctx == nullptr) {
    P11_LOG_RETURN(kLogError, CKR_SESSION_HANDLE_INVALID, "Invalid session.");
    return CKR_SESSION_HANDLE_INVALID;
  }
  uint64_t value = 0;
  int code = 0;
  CK_RV rv = AutoReconnect(&code, session, nullptr, "Failed to retrieve HSM current date.", [&] {
    BOOL final_flag = FALSE;
    DWORD len = sizeof(value);
    return DGetHsmInfo(session->ctx, &final_flag, HI_CURRENT_DATE, reinterpret_cast<BYTE*>(&value), &len, 0);
  });
  // A library error left in code overrides an OK result, so *seconds is written only when both
  // report success.
  if (rv == CKR_OK && code != 0) rv = CKR_DEVICE_ERROR;
  if (rv == CKR_OK) *seconds = value;
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

CK_RV GetHwClockAttributesEx(CK_ATTRIBUTE* attributes, CK_ULONG count, const ClockReader& reader) {
  if (attributes == nullptr && count > 0) return CKR_ARGUMENTS_BAD;
  CK_RV result = CKR_OK;
  bool have_time = false;
  char value[kClockValueLen];
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& a = attributes[i];
    CK_RV rv = CKR_OK;
    switch (a.type) {
      case CKA_VALUE:
        if (a.pValue == nullptr) {
          a.ulValueLen = kClockValueLen;
        } else if (a.ulValueLen >= kClockValueLen) {
          // The clock is read only once a large enough buffer needs it, so size queries and short
          // buffers cost no request. Repeated CKA_VALUE entries share one reading and agree.
          if (!have_time) {
            uint64_t seconds = 0;
            const CK_RV read_rv = reader(&seconds);
            if (read_rv != CKR_OK) {
              P11_LOG_ERROR(read_rv, "Failed to read HSM clock.");
              // A failed reading ends the query at once and replaces any earlier error; entries
              // before this one stay filled, later ones are untouched.
              return read_rv;
            }
            if (!FormatP11UtcTime(seconds, value)) {
              P11_LOG_ERROR(CKR_DEVICE_ERROR, "Invalid HSM clock value: %llu", static_cast<unsigned long long>(seconds));
              return CKR_DEVICE_ERROR;
            }
            have_time = true;
          }
          std::memcpy(a.pValue, value, kClockValueLen);
          a.ulValueLen = kClockValueLen;
        } else {
          a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
          rv = CKR_BUFFER_TOO_SMALL;
        }
        break;
      case CKA_CLASS:
        rv = FillULong(a, CKO_HW_FEATURE);
        break;
      case CKA_HW_FEATURE_TYPE:
        rv = FillULong(a, CKH_CLOCK);
        break;
      default:
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_ATTRIBUTE_TYPE_INVALID;
        break;
    }
    // The first error is kept while the loop goes on, so entries after an unknown type are still
    // filled.
    if (result == CKR_OK) result = rv;
  }
  return result;
}

CK_RV GetHwClockAttributes(P11Session* session, CK_ATTRIBUTE* attributes, CK_ULONG count) {
  P11_LOG_ENTRY("pSession: %p pTemplate: %p Count: %lu", static_cast<void*>(session), static_cast<void*>(attributes),
                count);
  // The session is checked only when the reader runs, so a query that needs no time never looks at
  // it.
  const CK_RV rv = GetHwClockAttributesEx(attributes, count,
                                          [session](uint64_t* seconds) { return GetHsmCurrentTime(session, seconds); });
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

}  // namespace vp11
