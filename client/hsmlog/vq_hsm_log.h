// SPDX-License-Identifier: Apache-2.0
// vq_hsm_log.h - readers of the HSM's audit log (functions named LT...):
// the dates of its first and last line, the lines of the last N days
// newest first, the whole log saved to a file, the log taken out of a
// downloaded zip, the rewrite of a saved raw log into readable form
// (oldest or newest first, optionally limited to a range of days), and a
// positional search for the part of the log that covers a range of days.
//
// A log line starts with its date in one of three forms, told apart by
// where the separator "|" stands (columns from 0):
//   "|" at 46, not at 20: readable, "YYYY/MM/DD hh:mm:ss ..."
//   "|" at 20:            compact, "YYMMDDhhmmss...", year 2000 + YY
//   otherwise:            compact, "YYYMMDDhhmmss...", year 1900 + YYY
// Dates are compared by day (time of day cleared, local time).
//
// The HSM is reached through the library's exported log functions; tests
// hand in their own (SetHsmLogOps).
#ifndef VQ_CLIENT_VQ_HSM_LOG_H
#define VQ_CLIENT_VQ_HSM_LOG_H

#include <cstdio>
#include <ctime>

#include "velkor.h"

constexpr DWORD kLTFirstLinePage = 16384;
constexpr DWORD kLTLastLinePage = 4096;
constexpr DWORD kLTSearchPage = 32768;
constexpr DWORD kLTStreamPage = 1048576;

// Selectors of LTCompareLogLineDateSel and LTComparePageLogLineDateRange.
constexpr int kLTSelAfter = 2;
constexpr int kLTSelBefore = 4;
constexpr int kLTNoCompleteLine = -9;

// Types of LTReadFullLogs.
constexpr int kLTFullLogZip = 1;
constexpr int kLTFullLogText = 2;
constexpr int kLTHardwareLogZip = 3;

// The HSM side of the readers; every member must be set.
struct HsmLogOps {
  int (*get_size)(HSESSIONCTX session, DWORD* size);
  int (*get_slice)(HSESSIONCTX session, DWORD start, DWORD offset, DWORD* len, BYTE** data);
  int (*stream_init)(HSESSIONCTX session, DWORD start, DWORD offset, void** ctx, DWORD param);
  int (*stream_cont)(void* ctx, BYTE* buffer, DWORD* len);
  int (*stream_end)(void** ctx);
  int (*line_format)(char* in, char* out);
  void (*free_slice)(void* data);
};
// Null: the library's exported functions (D_NOT_IMPLEMENTED while they are
// not part of the build).
void SetHsmLogOps(const HsmLogOps* ops);

// Session level.
int LTGetHSMLogSize(HSESSIONCTX session, DWORD* size);
int LTGetHSMLogPage(HSESSIONCTX session, DWORD start, DWORD length, BYTE** page, DWORD* page_len);
int LTGetHSMLogInitDate(HSESSIONCTX session, struct tm* date);
int LTGetHSMLogFinDate(HSESSIONCTX session, struct tm* date);
int LTFilterLastDaysPage2FileName(HSESSIONCTX session, int days, const char* file_name, bool progress);
int LTFilterLastDaysPage2File(HSESSIONCTX session, int days, FILE* file, bool progress);
int LTReadHSMLogBack2File(HSESSIONCTX session, const struct tm* limit, FILE* file, bool progress);
int LTReadFullLogsFileName(HSESSIONCTX session, const char* file_name, int type, bool progress);
int LTReadFullLogs(HSESSIONCTX session, FILE* file, int type, bool progress);
int LTFindHSMLogLine(HSESSIONCTX session, const struct tm* date, DWORD* start);
int LTFindHSMLogLineRange(HSESSIONCTX session, const struct tm* from, const struct tm* to, DWORD* start, DWORD* end);

// File level.
// Named outputs are written whole through the product's file writer
// (owner-only), or left as they were. An output in place whose folder could
// not be synced is written; the writer's thread record
// (vq::platform::TakeFolderSyncFailure) names it for a caller that tells a
// person.
int LTInflateLog(const char* zip_name, const char* out_name);  // 1 done, 0 not
int LTInflateLogTo(const char* zip_name, FILE* out);           // 1 done, 0 not
int LTFormatLogsFwrdFileName(const char* in_name, const char* out_name, bool progress);
int LTFormatLogsFwrdFileNameRange(const char* in_name, const struct tm* from, const struct tm* to,
                                  const char* out_name, bool progress);
int LTFormatLogsFwrd(FILE* in, FILE* out, bool progress);
int LTFormatLogsFwrdRange(FILE* in, const struct tm* from, const struct tm* to, FILE* out, bool progress);
int LTFormatLogsBkwrdFileName(const char* in_name, const char* out_name, bool progress);
int LTFormatLogsBkwrd(FILE* in, FILE* out, bool progress);

// Line level.
int LTGetLogLineDate(const char* line, struct tm* date);
void LTRemoveTime(struct tm* date);
const char* LTGetHSMLogLastLine(const char* buffer, size_t length);
// The complete line ending just before `position` (its line break replaced
// by a terminator), its start in *line; null when there is none.
char* LTReadHSMLogLineBack(char* buffer, size_t position, bool at_log_start, size_t* line);
int LTCompareLogLineDateSel(const char* line, int selector, const struct tm* date);
int LTCompareLogLineDateRange(const char* line, const struct tm* from, const struct tm* to);
int LTCompareLogLineDate(const char* line, const struct tm* date);
// Offset of the matching complete line of the page in *line (see the
// selectors); kLTNoCompleteLine when the page holds none, -1 no match.
int LTComparePageLogLineDateRange(const char* page, size_t length, int selector, const struct tm* from,
                                  const struct tm* to, size_t* line);
int LTComparePageLogLineDate(const char* page, size_t length, const struct tm* date, size_t* line);
void PrintProgressStatus(int n);

#endif  // VQ_CLIENT_VQ_HSM_LOG_H
