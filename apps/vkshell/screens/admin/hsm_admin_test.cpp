// SPDX-License-Identifier: Apache-2.0
// The log-period parsing of the HSM log screen.
#include "screens/admin/hsm_admin.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Table-driven tests of the date helpers, run without an HSM session. A row gives a text, the
// bound it stands for and the date expected in struct tm terms, or a refusal; one loop runs all
// rows through ParseDate2tm. The remaining tests check the month lengths and month names directly.
struct DateCase {
  const char* text;
  int type;
  // Full calendar year; the loop subtracts 1900 before comparing it with tm_year.
  int year;  // -1: refused
  // Counted from zero as in tm_mon, so "2024/02" expects 1.
  int month;
  int day;
};

TEST(ParseDate2tm, AcceptsTheFormsOfThePeriodAndRefusesTheRest) {
  const DateCase cases[] = {
      {"2024", kDateStart, 2024, 0, 1},
      {"2024", kDateEnd, 2024, 11, 31},
      {"2024/02", kDateEnd, 2024, 1, 29},
      {"2023/02", kDateEnd, 2023, 1, 28},
      {"2023-feb", kDateEnd, 2023, 1, 28},
      {"2024/02", kDateStart, 2024, 1, 1},
      {"2024-Mar-05", kDateStart, 2024, 2, 5},
      {"2024-DEC", kDateEnd, 2024, 11, 31},
      {"1900/02", kDateEnd, 1900, 1, 28},
      {"2000/02/29", kDateStart, 2000, 1, 29},
      {"2024/2/01", kDateStart, -1, 0, 0},
      {"2024/13/01", kDateStart, -1, 0, 0},
      {"2024/00", kDateStart, -1, 0, 0},
      {"2024-xyz", kDateStart, -1, 0, 0},
      {"2023/02/29", kDateStart, -1, 0, 0},
      {"2024/04/31", kDateEnd, -1, 0, 0},
      {"2024/04/00", kDateEnd, -1, 0, 0},
      {"2024/04/1", kDateEnd, -1, 0, 0},
      {"2024/04/01/02", kDateEnd, -1, 0, 0},
      {"2024.04", kDateEnd, -1, 0, 0},
      {"24/04/01", kDateEnd, -1, 0, 0},
      {"abcd", kDateEnd, -1, 0, 0},
      {"202", kDateEnd, -1, 0, 0},
      {"", kDateEnd, -1, 0, 0},
  };
  for (const DateCase& c : cases) {
    struct tm out;
    // Filled with a pattern so that a field the parser forgets to set shows up: an untouched
    // tm_hour would not be 0.
    memset(&out, 0x55, sizeof(out));
    const int r = ParseDate2tm(c.text, &out, c.type);
    if (c.year < 0) {
      EXPECT_EQ(r, -1) << c.text;
      // A refused row says nothing about the contents of out.
      continue;
    }
    ASSERT_EQ(r, 0) << c.text;
    EXPECT_EQ(out.tm_year, c.year - 1900) << c.text;
    EXPECT_EQ(out.tm_mon, c.month) << c.text;
    EXPECT_EQ(out.tm_mday, c.day) << c.text;
    EXPECT_EQ(out.tm_hour, 0) << c.text;
  }
}

TEST(GetDaysInMonth, LeapYears) {
  EXPECT_EQ(GetDaysInMonth(2024, 2), 29);
  // 1900 divides by 100 but not by 400, so it is no leap year; 2000 divides by 400 and is one.
  EXPECT_EQ(GetDaysInMonth(1900, 2), 28);
  EXPECT_EQ(GetDaysInMonth(2000, 2), 29);
  EXPECT_EQ(GetDaysInMonth(2023, 2), 28);
  EXPECT_EQ(GetDaysInMonth(2023, 4), 30);
  EXPECT_EQ(GetDaysInMonth(2023, 12), 31);
}

TEST(MonthStr2tm, AbbreviationsInAnyCase) {
  EXPECT_EQ(MonthStr2tm("jan"), 0);
  EXPECT_EQ(MonthStr2tm("DEC"), 11);
  EXPECT_EQ(MonthStr2tm("Sep"), 8);
  EXPECT_EQ(MonthStr2tm("sept"), -1);
  EXPECT_EQ(MonthStr2tm("ja"), -1);
  EXPECT_EQ(MonthStr2tm(nullptr), -1);
}

}  // namespace
