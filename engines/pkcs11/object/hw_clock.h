// SPDX-License-Identifier: Apache-2.0
// hw_clock.h - the token's clock as a hardware-feature object (class
// CKO_HW_FEATURE, type CKH_CLOCK) whose CKA_VALUE is the HSM's current time.
#ifndef VORAXP11_HW_CLOCK_H
#define VORAXP11_HW_CLOCK_H

#include <cstdint>
#include <functional>

#include "p11_types.h"

namespace vp11 {

struct P11Session;

inline constexpr size_t kClockValueLen = 16;

bool HwFeatureTemplateHasClass(const CK_ATTRIBUTE* attributes, CK_ULONG count);
bool ReadULongAttr(const CK_ATTRIBUTE& attribute, CK_ULONG* value);
bool HwClockMatchesTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count);

// Proleptic Gregorian date of a day count since 1970-01-01.
void CivilFromDays(uint64_t days, uint64_t* year, unsigned* month, unsigned* day);
// YYYYMMDDhhmmss00 (no terminator); false, field untouched, past year 9999.
bool FormatP11UtcTime(uint64_t seconds, char field[kClockValueLen]);

// The HSM's date (seconds since 1970 UTC) through the session's library session.
CK_RV GetHsmCurrentTime(P11Session* session, uint64_t* seconds);

using ClockReader = std::function<CK_RV(uint64_t*)>;
CK_RV GetHwClockAttributesEx(CK_ATTRIBUTE* attributes, CK_ULONG count, const ClockReader& reader);
CK_RV GetHwClockAttributes(P11Session* session, CK_ATTRIBUTE* attributes, CK_ULONG count);

}  // namespace vp11

#endif  // VORAXP11_HW_CLOCK_H
