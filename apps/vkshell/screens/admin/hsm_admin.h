// SPDX-License-Identifier: Apache-2.0
// hsm_admin.h - helpers of the HSM administration screens that the
// replication screens and the unit tests share.
#ifndef VKSHELL_SCREENS_HSM_ADMIN_H
#define VKSHELL_SCREENS_HSM_ADMIN_H

#include <ctime>

#include "velkor.h"

// HSM network tools run inside the HSM (VIRITool options).
inline constexpr int kHsmToolPing = 1;
inline constexpr int kHsmToolTraceroute = 2;
inline constexpr int kHsmToolCrossCheck = 100;

// Runs one HSM tool; ping and traceroute ask their target first, the
// cross-check prints the nodes' report.
int ExecuteHSMTool(HSESSIONCTX session, int tool);

// ---- log periods ------------------------------------------------------------
// Which bound a typed date stands for.
inline constexpr int kDateStart = 1;
inline constexpr int kDateEnd = 2;

// Days of month (1..12) of year.
int GetDaysInMonth(int year, int month);
// "jan".."dec" in any case: 0..11; anything else -1.
int MonthStr2tm(const char* text);
// 0 with year, month and day in *out (all else zero); -1 for a text that is
// not a date of the calendar.
int ParseDate2tm(const char* text, struct tm* out, int type);
// Asks the two bounds of a log period; 1 valid, 0 a refused date.
BOOL GetFilterDateRange(struct tm* start, struct tm* end);

// Moves the cursor up over count lines, blanking each.
void ClearLastLines(int count);

#endif  // VKSHELL_SCREENS_HSM_ADMIN_H
