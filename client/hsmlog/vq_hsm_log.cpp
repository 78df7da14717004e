// SPDX-License-Identifier: Apache-2.0
#include "hsmlog/vq_hsm_log.h"

#include <unistd.h>

#include <climits>

#include "vq_number.h"

#include <minizip/unzip.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "files/atomic_file.h"
#include "files/file_reader.h"

namespace {

// Reads the HSM's log over a session, finds lines in it by day, and downloads, inflates and
// reformats it into files. Library calls go through a table of function pointers that SetHsmLogOps
// can replace. WalkLinesBackward reads pages from the end and yields the newest line first, from
// the HSM or from a file, while LTFindHSMLogLineRange bisects over byte offsets. The date helpers
// reduce a line to its day, so the time of day plays no part in comparisons. Functions that take
// an output file name wrap the FILE versions in WriteNamedOutput.
int LibGetSize(HSESSIONCTX s, DWORD* size) { return DGetStatLogSize(s, size); }
int LibGetSlice(HSESSIONCTX s, DWORD start, DWORD offset, DWORD* len, BYTE** data) {
  return DGetStatLog(s, start, offset, len, data);
}
int LibStreamInit(HSESSIONCTX s, DWORD start, DWORD offset, void** ctx, DWORD param) {
  return DGetHSMLogInit(s, start, offset, ctx, param);
}
int LibStreamCont(void* ctx, BYTE* buf, DWORD* len) { return DGetHSMLogCont(ctx, buf, len); }
int LibStreamEnd(void** ctx) { return DGetHSMLogEnd(ctx); }
int LibLineFormat(char* in, char* out) { return DLogLineFormat(in, out); }
void LibFree(void* p) { DFree(p); }

const HsmLogOps kLibraryOps = {LibGetSize, LibGetSlice, LibStreamInit, LibStreamCont,
                               LibStreamEnd, LibLineFormat, LibFree};
std::atomic<const HsmLogOps*> g_ops{&kLibraryOps};

// The pointer is loaded anew at each use, so replacing the table while a log stream is open would
// send the stream's later calls to a different table.
const HsmLogOps& Ops() { return *g_ops.load(); }

constexpr const char* kLogMember = "vor_appliance.log";
constexpr size_t kFwrdLineMax = 2048;
constexpr size_t kFormatGrowth = 9;  // a rewritten line is at most 8 characters longer, plus the terminator

struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The downloaded log, read in pieces (it may be large); only a regular file
// is opened, so a FIFO or a device at the name never holds the formatter.
FILE* OpenLogToFormat(const char* name) {
  int fd = -1;
  if (name == nullptr || vq::platform::OpenRegularFileForReading(name, &fd) != 0) return nullptr;
  FILE* f = fdopen(fd, "r");
  // fdopen takes over the descriptor only when it succeeds; otherwise it still has to be closed
  // here.
  if (f == nullptr) close(fd);
  return f;
}

// A named output goes through the product's file writer: owner-only (a log
// names addresses and users), and put in place whole once the step that
// fills it has ended (a step that stops at a line it cannot read still
// hands over the lines before it); a write that failed leaves the old file,
// or none.
template <typename Step>
int WriteNamedOutput(const char* out_name, int open_failed, int succeeded, Step step) {
  // open_failed and succeeded carry the caller's own convention: 1 and D_SUCCESS for the download
  // and format functions, 0 and 1 for LTInflateLog.
  if (out_name == nullptr) return open_failed;
  vq::platform::AtomicFileWriter writer;
  if (writer.Open(out_name, 0600) != 0) return open_failed;
  FILE* out = writer.Stream();
  if (out == nullptr) return open_failed;
  int rv = step(out);
  if (std::fflush(out) != 0 || writer.Commit() != 0) {
    writer.Abandon();
    // A write failure replaces only a success, so an error already reported by step is kept. The
    // failure value follows the convention: 0 where success is 1, otherwise -1.
    if (rv == succeeded) rv = succeeded == 1 ? 0 : -1;
  }
  return rv;
}

// Columns count from 0, and a line too short to reach col has no separator there rather than being
// read past its end.
bool SepAt(const char* line, size_t len, size_t col) { return col < len && line[col] == '|'; }

// The characters are copied out first because compact dates run their fields together: parsing
// "0309" in place would give 309 instead of month 3. At most 7 characters are used, and p must
// have n readable bytes.
int Field(const char* p, size_t n) {
  char buf[8] = {};
  std::memcpy(buf, p, std::min(n, sizeof(buf) - 1));
  return static_cast<int>(vq::ReadLeadingNumber(buf, INT_MIN, INT_MAX).value);
}

time_t DayOf(const struct tm& date) {
  // The copy keeps the caller's time of day intact. mktime works in local time, which does no harm
  // as long as both sides of a comparison come through here.
  struct tm copy = date;
  LTRemoveTime(&copy);
  return std::mktime(&copy);
}

time_t LineDay(const char* line) {
  // A line too short to hold a date is no error: it gets the day of a zeroed tm.
  struct tm date{};
  LTGetLogLineDate(line, &date);
  return DayOf(date);
}

// Reads [start, start + len) of the HSM log into `out`.
int ReadHsmSlice(HSESSIONCTX session, DWORD start, DWORD len, std::string* out) {
  BYTE* page = nullptr;
  DWORD page_len = 0;
  int rv = LTGetHSMLogPage(session, start, len, &page, &page_len);
  if (rv != D_SUCCESS) return rv;
  // The bytes are copied so that the library's buffer can be released at once, through the same
  // table that supplied it. page_len may differ from the length asked for, so callers go by the
  // string's size. On failure out keeps its old content.
  out->assign(reinterpret_cast<char*>(page), page_len);
  if (page != nullptr) Ops().free_slice(page);
  return D_SUCCESS;
}

enum class LineAction { kNext, kStop };

// Walks the complete lines of a byte source from its end to its start,
// newest first. Text after the last line break is an unfinished line and
// skipped; the bytes before a page's first line break belong to a line cut
// by the page start and are read again with the earlier page. At the start
// of the source the first line counts as complete.
int WalkLinesBackward(DWORD size, DWORD page_size,
                      const std::function<int(DWORD start, DWORD len, std::string* out)>& read,
                      const std::function<LineAction(char* line)>& on_line, const std::function<void()>& on_page) {
  // end is the offset up to which lines are still to be delivered, and window is how far back from
  // it the next read reaches. A read that holds no whole line leaves end alone and doubles window;
  // a read that delivers lines sets window back to page_size.
  DWORD end = size;
  bool first_page = true;
  DWORD window = page_size;
  while (end > 0) {
    const DWORD start = end > window ? end - window : 0;
    std::string page;
    int rv = read(start, end - start, &page);
    if (rv != D_SUCCESS) return rv;
    // Runs after each successful read, including one that is then repeated with a larger window,
    // so it counts reads rather than distinct pages.
    if (on_page) on_page();
    size_t usable = page.size();
    if (first_page) {
      const size_t last_nl = page.rfind('\n');
      if (last_nl == std::string::npos) {
        if (start == 0) return D_SUCCESS;  // no complete line at all
        window = std::min<DWORD>(size, window * 2);
        continue;
      }
      // Only the first page can end in an unfinished line. Later pages end at a position just
      // after a line break, because end is set that way below.
      usable = last_nl + 1;
    }
    size_t cut = 0;
    if (start > 0) {
      const size_t first_nl = page.find('\n');
      // The second test catches a page whose only line break is its last byte: the line it ends
      // began before the page.
      if (first_nl == std::string::npos || first_nl + 1 >= usable) {
        // One line longer than the page: read a larger one.
        if (window >= size) return D_SUCCESS;
        window = std::min<DWORD>(size, window * 2);
        continue;
      }
      cut = first_nl + 1;
    }
    page.resize(usable);
    size_t pos = usable;
    size_t line = 0;
    // The cut part is already excluded, so the first line left is whole and true is passed for
    // at_log_start. Positions from the call count from cut, hence the addition below. When pos
    // comes down to cut the length is 0, and the null result ends the loop.
    while (char* text = LTReadHSMLogLineBack(page.data() + cut, pos - cut, true, &line)) {
      if (on_line(text) == LineAction::kStop) return D_SUCCESS;
      pos = cut + line;
    }
    // The next page ends at the first whole line of this one, not at start, so the cut line is
    // read again with its beginning. With end 1000 and window 400 the page starts at 600; if its
    // first line break is at offset 49, cut is 50 and the next page covers 250 to 650.
    end = start + static_cast<DWORD>(cut);
    first_page = false;
    window = page_size;
  }
  return D_SUCCESS;
}

std::atomic<unsigned> g_progress{0};

}  // namespace

// Null brings back the library's own table. Only the pointer is stored, so a replacement must stay
// alive for as long as it is in use.
void SetHsmLogOps(const HsmLogOps* ops) { g_ops.store(ops != nullptr ? ops : &kLibraryOps); }

void PrintProgressStatus(int n) {
  // One counter serves all callers, and the value before the increment is tested: with n at 25,
  // dots come at counts 0, 25 and 50. With n at 0 or below the call is counted but prints nothing.
  const unsigned count = g_progress.fetch_add(1);
  if (n > 0 && count % static_cast<unsigned>(n) == 0) {
    std::fputs(".", stdout);
    std::fflush(stdout);
  }
}

// ------------------------------------------------------------------ lines

int LTGetLogLineDate(const char* line, struct tm* date) {
  // The result is 0 even when no date can be read; the caller then finds an all-zero tm, which is
  // why it is cleared first.
  std::memset(date, 0, sizeof(*date));
  if (line == nullptr) return 0;
  const size_t len = std::strlen(line);
  if (len < 12) return 0;
  // A '|' at column 46 and none at column 20 marks the long layout, with a four-digit year and one
  // character between fields: "2024-03-09 14:05:06" gives tm_year 124, tm_mon 2 and tm_mday 9.
  if (SepAt(line, len, 46) && !SepAt(line, len, 20) && len >= 19) {
    date->tm_year = Field(line, 4) - 1900;
    date->tm_mon = Field(line + 5, 2) - 1;
    date->tm_mday = Field(line + 8, 2);
    date->tm_hour = Field(line + 11, 2);
    date->tm_min = Field(line + 14, 2);
    date->tm_sec = Field(line + 17, 2);
  } else {
    // Two-digit years are of this century; three digits count from 1900.
    const bool two_digit = SepAt(line, len, 20);
    // y is the width of the year, and the remaining fields are found from it. "240309140506" has
    // its month at 2 and "1240309140506" at 3, and both give tm_year 124 and tm_mon 2. The seconds
    // end at y + 10, hence the length test.
    const size_t y = two_digit ? 2 : 3;
    if (len < y + 10) return 0;
    date->tm_year = two_digit ? 100 + Field(line, 2) : Field(line, 3);
    date->tm_mon = Field(line + y, 2) - 1;
    date->tm_mday = Field(line + y + 2, 2);
    date->tm_hour = Field(line + y + 4, 2);
    date->tm_min = Field(line + y + 6, 2);
    date->tm_sec = Field(line + y + 8, 2);
  }
  date->tm_isdst = 0;
  return 0;
}

void LTRemoveTime(struct tm* date) {
  date->tm_hour = 0;
  date->tm_min = 0;
  date->tm_sec = 0;
  date->tm_wday = 0;
  date->tm_yday = 0;
  // A fixed value keeps mktime from choosing daylight saving by itself, so all days are converted
  // by one rule.
  date->tm_isdst = 0;
}

const char* LTGetHSMLogLastLine(const char* buffer, size_t length) {
  if (buffer == nullptr || length == 0) return nullptr;
  // In "ab\ncd\nef" the "ef" is dropped and the result points at "cd", offset 3. The line is not
  // terminated, and one cut by the buffer's start looks like any other, so callers have to check
  // for that.
  size_t end = length;
  while (end > 0 && buffer[end - 1] != '\n') --end;  // drop the unfinished line
  if (end == 0) return nullptr;
  size_t start = end - 1;
  while (start > 0 && buffer[start - 1] != '\n') --start;
  return buffer + start;
}

char* LTReadHSMLogLineBack(char* buffer, size_t position, bool at_log_start, size_t* line) {
  // position must lie just after a line break. In "A\nB\n", position 4 gives "B" and sets *line to
  // 2, which is the position for the next call; that one gives "A" only if at_log_start is true.
  if (buffer == nullptr || position == 0 || buffer[position - 1] != '\n') return nullptr;
  size_t start = position - 1;
  while (start > 0 && buffer[start - 1] != '\n') --start;
  if (start == 0 && !at_log_start) return nullptr;  // cut by the buffer's start
  // The line break is overwritten, so the returned text is a C string inside the caller's buffer
  // and that buffer is changed. A carriage return before it goes too.
  buffer[position - 1] = '\0';
  if (position >= 2 && buffer[position - 2] == '\r') buffer[position - 2] = '\0';
  *line = start;
  return buffer + start;
}

int LTCompareLogLineDateSel(const char* line, int selector, const struct tm* date) {
  const time_t day = LineDay(line);
  const time_t ref = DayOf(*date);
  bool match;
  if (selector == kLTSelAfter)
    match = day > ref;
  else if (selector == kLTSelBefore)
    match = day < ref;
  else
    match = day == ref;
  // 0 means a match and -1 none, as in a comparison function, so callers test for 0. A selector
  // other than the two named above asks for the same day.
  return match ? 0 : -1;
}

int LTCompareLogLineDateRange(const char* line, const struct tm* from, const struct tm* to) {
  const time_t day = LineDay(line);
  // Both ends of the range are inclusive. The sign says where the range lies from this line: 1 for
  // later in the log, -1 for earlier.
  if (day < DayOf(*from)) return 1;
  if (day > DayOf(*to)) return -1;
  return 0;
}

int LTCompareLogLineDate(const char* line, const struct tm* date) { return LTCompareLogLineDateRange(line, date, date); }

int LTComparePageLogLineDateRange(const char* page, size_t length, int selector, const struct tm* from,
                                  const struct tm* to, size_t* line) {
  const char* end = static_cast<const char*>(std::memchr(page, '\n', length));
  if (end == nullptr) return kLTNoCompleteLine;
  size_t pos = static_cast<size_t>(end - page) + 1;  // the text before is a cut line
  bool any = false;
  // For the before and after selectors the result is the line ahead of the first match: with lines
  // at 1, 11 and 21 and the match at 21, *line becomes 11. If the first line matches there is none
  // ahead, and its own position is given.
  size_t previous = pos;
  while (pos < length) {
    const char* nl = static_cast<const char*>(std::memchr(page + pos, '\n', length - pos));
    if (nl == nullptr) break;  // unfinished
    any = true;
    std::string text(page + pos, static_cast<size_t>(nl - (page + pos)));
    const bool match = selector == kLTSelAfter || selector == kLTSelBefore
                           ? LTCompareLogLineDateSel(text.c_str(), selector, from) == 0
                           : LTCompareLogLineDateRange(text.c_str(), from, to) == 0;
    if (match) {
      *line = (selector == kLTSelAfter || selector == kLTSelBefore) ? previous : pos;
      return 0;
    }
    previous = pos;
    pos = static_cast<size_t>(nl - page) + 1;
  }
  // Lines that were read but did not match give -1, so that the bisection can tell them from a
  // page without a single whole line.
  return any ? -1 : kLTNoCompleteLine;
}

int LTComparePageLogLineDate(const char* page, size_t length, const struct tm* date, size_t* line) {
  return LTComparePageLogLineDateRange(page, length, 0, date, date, line);
}

// ---------------------------------------------------------- session level

int LTGetHSMLogSize(HSESSIONCTX session, DWORD* size) { return Ops().get_size(session, size); }

int LTGetHSMLogPage(HSESSIONCTX session, DWORD start, DWORD length, BYTE** page, DWORD* page_len) {
  *page = nullptr;
  *page_len = 0;
  // The outputs are cleared above in case the call fails without touching them. A page that comes
  // back belongs to the caller, who releases it with free_slice as ReadHsmSlice does.
  return Ops().get_slice(session, start, length, page_len, page);
}

int LTGetHSMLogInitDate(HSESSIONCTX session, struct tm* date) {
  DWORD size = 0;
  int rv = LTGetHSMLogSize(session, &size);
  if (rv != D_SUCCESS) return rv;
  if (size == 0) return D_NO_MORE_OBJECT;  // an empty log has no first line
  std::string page;
  rv = ReadHsmSlice(session, 0, std::min(size, kLTFirstLinePage), &page);
  if (rv != D_SUCCESS) return rv;
  if (page.empty()) return D_NO_MORE_OBJECT;
  // The date sits in fixed columns at the start of the text, so the page can be passed without
  // cutting it at the first line break.
  return LTGetLogLineDate(page.c_str(), date);
}

int LTGetHSMLogFinDate(HSESSIONCTX session, struct tm* date) {
  DWORD size = 0;
  int rv = LTGetHSMLogSize(session, &size);
  if (rv != D_SUCCESS) return rv;
  if (size == 0) return D_NO_MORE_OBJECT;
  const DWORD len = std::min(size, kLTLastLinePage);
  std::string page;
  rv = ReadHsmSlice(session, size - len, len, &page);
  if (rv != D_SUCCESS) return rv;
  const char* last = LTGetHSMLogLastLine(page.data(), page.size());
  if (last == nullptr) return D_SUCCESS;  // no complete line in the tail: the date stays
  // A line cut by the tail's start has no readable date.
  if (last == page.data() && size > len) return D_SUCCESS;
  std::string line(last, static_cast<size_t>(page.data() + page.size() - last));
  // find cannot miss here, because LTGetHSMLogLastLine returns only lines that end in a line
  // break.
  line.resize(line.find('\n'));
  return LTGetLogLineDate(line.c_str(), date);
}

int LTReadHSMLogBack2File(HSESSIONCTX session, const struct tm* limit, FILE* file, bool progress) {
  DWORD size = 0;
  int rv = LTGetHSMLogSize(session, &size);
  if (rv != D_SUCCESS) return rv;
  // The walk reports success when a callback stops it, so a failed write has to be carried out in
  // a variable of its own.
  int write_rv = D_SUCCESS;
  rv = WalkLinesBackward(
      size, kLTStreamPage,
      [&](DWORD start, DWORD len, std::string* out) { return ReadHsmSlice(session, start, len, out); },
      [&](char* line) {
        // The walk ends at the first line older than limit, which relies on the log being in date
        // order. Lines of the limit day itself are still written.
        if (LTCompareLogLineDateSel(line, kLTSelBefore, limit) == 0) return LineAction::kStop;
        if (std::fputs(line, file) < 0 || std::fputc('\n', file) == EOF) {
          write_rv = -1;
          return LineAction::kStop;
        }
        if (progress) PrintProgressStatus(288000);
        return LineAction::kNext;
      },
      [&] {
        if (progress) PrintProgressStatus(25);
      });
  if (rv != D_SUCCESS) return rv;
  std::fflush(file);
  return write_rv;
}

int LTFilterLastDaysPage2File(HSESSIONCTX session, int days, FILE* file, bool progress) {
  if (file == nullptr || days < 0) return D_INVALID_PARAM;
  // The limit is a UTC day and is included: 0 days gives the lines from today on, 1 day adds
  // yesterday.
  const time_t then = std::time(nullptr) - static_cast<time_t>(days) * 86400;
  struct tm limit{};
  gmtime_r(&then, &limit);
  LTRemoveTime(&limit);
  return LTReadHSMLogBack2File(session, &limit, file, progress);
}

int LTFilterLastDaysPage2FileName(HSESSIONCTX session, int days, const char* file_name, bool progress) {
  return WriteNamedOutput(file_name, 1, D_SUCCESS,
                          [&](FILE* out) { return LTFilterLastDaysPage2File(session, days, out, progress); });
}

int LTReadFullLogs(HSESSIONCTX session, FILE* file, int type, bool progress) {
  // The offset argument of the stream call also selects the kind of download: 0 for the text and
  // two values at the top of the range for the zips.
  DWORD offset;
  switch (type) {
    case kLTFullLogZip: offset = 0xFFFFFFFF; break;
    case kLTFullLogText: offset = 0; break;
    case kLTHardwareLogZip: offset = 0xFFFFFFFE; break;
    default: return D_INVALID_PARAM;  // nothing to download: not an empty file
  }
  if (file == nullptr) return D_INVALID_PARAM;
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kLTStreamPage]);
  if (!buffer) return D_MEMORY_ALLOC;
  void* ctx = nullptr;
  int rv = Ops().stream_init(session, 0, offset, &ctx, 0);
  if (rv != D_SUCCESS) return rv;
  while (true) {
    // len is both input and output, so the buffer size has to be set again for each round; the
    // last call left its own byte count there. A count of 0 ends the download.
    DWORD len = kLTStreamPage;
    rv = Ops().stream_cont(ctx, buffer.get(), &len);
    if (rv != D_SUCCESS || len == 0) break;
    if (std::fwrite(buffer.get(), 1, len, file) != len) {
      rv = -1;
      break;
    }
    if (progress) PrintProgressStatus(25);
  }
  // The stream is ended after a failed read or write too, and that earlier error wins over the
  // result of ending it.
  int end_rv = Ops().stream_end(&ctx);
  std::fflush(file);
  return rv != D_SUCCESS ? rv : end_rv;
}

int LTReadFullLogsFileName(HSESSIONCTX session, const char* file_name, int type, bool progress) {
  // The type is checked before the output is opened, because WriteNamedOutput commits even when
  // its step fails and an unknown type would then replace the old file with an empty one.
  if (type != kLTFullLogZip && type != kLTFullLogText && type != kLTHardwareLogZip) return D_INVALID_PARAM;
  return WriteNamedOutput(file_name, 1, D_SUCCESS,
                          [&](FILE* out) { return LTReadFullLogs(session, out, type, progress); });
}

// Bisection over the log for the first line of [from, to]; *start becomes
// a line position at or before it from which a reader filtering by day can
// begin, *end the start of the last line of the range.
int LTFindHSMLogLineRange(HSESSIONCTX session, const struct tm* from, const struct tm* to, DWORD* start, DWORD* end) {
  if (from == nullptr || to == nullptr || start == nullptr) return D_INVALID_PARAM;
  DWORD size = 0;
  int rv = LTGetHSMLogSize(session, &size);
  if (rv != D_SUCCESS) return rv;
  struct tm first{};
  rv = LTGetHSMLogInitDate(session, &first);
  if (rv != D_SUCCESS) return rv;
  *start = DayOf(first) >= DayOf(*from) ? 0 : 1;
  // *start and *end serve as flags at first: 0 means that edge of the log will do, 1 that the
  // position has to be searched for. On success *end at 0 therefore means up to the end of the
  // log. A non-zero result leaves no usable position in them.
  if (end != nullptr) {
    struct tm last{};
    rv = LTGetHSMLogFinDate(session, &last);
    if (rv != D_SUCCESS) return rv;
    *end = DayOf(*to) >= DayOf(last) ? 0 : 1;
    if (*start == 0 && *end == 0) return D_SUCCESS;
  } else if (*start == 0) {
    return D_SUCCESS;
  }

  constexpr DWORD kHalf = kLTSearchPage / 2;
  DWORD low = 0;
  DWORD high = size - 1;
  DWORD middle = (low + high) / 2;
  // A log of at most one search page is read whole; otherwise the window is one page centred on
  // middle. For a log of ten pages it covers 4.5 to 5.5 pages.
  DWORD win_start = high - low <= kLTSearchPage ? low : (middle > kHalf ? middle - kHalf : 0);
  DWORD win_end = high - low <= kLTSearchPage ? size : std::min<DWORD>(size, middle + kHalf);
  int result = -1;
  // The bounds are byte offsets, and the loop ends when middle meets one of them. result remembers
  // the last window's side: -1 if the range would lie before it, 1 if after it.
  while (low < middle && middle < high) {
    std::string page;
    rv = ReadHsmSlice(session, win_start, win_end - win_start, &page);
    if (rv != D_SUCCESS) return rv;
    // The window's complete lines (the first counts when the window starts the log).
    std::string scan = win_start == 0 ? "\n" + page : page;
    const size_t shift = win_start == 0 ? 1 : 0;
    size_t found = 0;
    int cmp = LTComparePageLogLineDateRange(scan.data(), scan.size(), 0, from, to, &found);
    if (cmp == 0) {
      // p is the first matching line of this window, but the range may have begun in an earlier
      // one, so *start is searched for backwards from here. shift takes out the line break that
      // was put in front.
      const DWORD p = win_start + static_cast<DWORD>(found - shift);
      if (*start == 1) {
        // Back from p to a line before the range.
        bool located = false;
        DWORD page_end = p;
        while (page_end > 0 && !located) {
          const DWORD ps = page_end > kLTSearchPage ? page_end - kLTSearchPage : 0;
          std::string back;
          rv = ReadHsmSlice(session, ps, page_end - ps, &back);
          if (rv != D_SUCCESS) return rv;
          std::string text = ps == 0 ? "\n" + back : back;
          const size_t off = ps == 0 ? 1 : 0;
          // The last complete line before `from` in this page.
          size_t pos = text.find('\n');
          while (pos != std::string::npos && pos + 1 < text.size()) {
            const size_t nl = text.find('\n', pos + 1);
            if (nl == std::string::npos) break;
            std::string line = text.substr(pos + 1, nl - pos - 1);
            // There is no stop at the first hit: each later line before the range overwrites
            // *start, so the last one in the page remains.
            if (LTCompareLogLineDateSel(line.c_str(), kLTSelBefore, from) == 0) {
              *start = ps + static_cast<DWORD>(pos + 1 - off);
              located = true;
            }
            pos = nl;
          }
          // A line that crosses this boundary is seen whole in neither page. *start may then fall
          // on an earlier line, which a reader filtering by day skips.
          page_end = ps;
        }
        if (!located) return -1;
      }
      if (end != nullptr && *end == 1) {
        bool located = false;
        DWORD ps = p;
        DWORD prev_last = p;  // start of the last complete line of the previous page
        while (ps < size && !located) {
          const DWORD pe = std::min<DWORD>(size, ps + kLTSearchPage);
          std::string fwd;
          rv = ReadHsmSlice(session, ps, pe - ps, &fwd);
          if (rv != D_SUCCESS) return rv;
          std::string text = "\n" + fwd;  // each page starts at a line start
          size_t at = 0;
          if (LTComparePageLogLineDateRange(text.data(), text.size(), kLTSelAfter, to, to, &at) == 0) {
            // The first line after the range opens this page: the range ended
            // with the previous page's last line.
            const size_t first_nl = text.find('\n', 1);
            const bool first_line = first_nl != std::string::npos &&
                                    LTCompareLogLineDateSel(text.substr(1, first_nl - 1).c_str(), kLTSelAfter, to) == 0;
            *end = first_line ? prev_last : ps + static_cast<DWORD>(at - 1);
            located = true;
            break;
          }
          const size_t last_nl = fwd.rfind('\n');
          if (last_nl == std::string::npos || pe == size) break;
          // The search begins before the last line break to find the one ahead of it. In
          // "A\nB\nhalf" these are at 3 and 1, so prev_last becomes ps + 2, the start of "B".
          const size_t last_start = fwd.rfind('\n', last_nl == 0 ? 0 : last_nl - 1);
          prev_last = ps + static_cast<DWORD>(last_start == std::string::npos || last_nl == 0 ? 0 : last_start + 1);
          // The next page begins after the last line break rather than at pe, so an unfinished
          // line is read again whole.
          ps += static_cast<DWORD>(last_nl + 1);
        }
        if (!located) return -1;
      }
      return D_SUCCESS;
    }
    // No line of the range here: which side of it is the window?
    const char* last = LTGetHSMLogLastLine(scan.data(), scan.size());
    bool after = cmp == kLTNoCompleteLine || last == nullptr;
    if (!after) {
      std::string line(last, scan.data() + scan.size() - last);
      line.resize(line.find('\n'));
      // No line here is in the range, so the window's last line decides: if it is later than the
      // range the search goes back, otherwise forward. A window without a whole line also sends it
      // back.
      after = LTCompareLogLineDateRange(line.c_str(), from, to) == -1;
    }
    if (after) {
      result = -1;
      if (win_start == 0) break;
      if (middle >= kLTSearchPage) {
        // The bound moves past the whole window and not just past middle, since every line in it
        // has been ruled out.
        high = win_start - 1;
        middle = (low + high) / 2;
        win_start = middle > kHalf ? middle - kHalf : 0;
        win_end = std::min<DWORD>(size, middle + kHalf);
      } else {
        // Near the start, what is left before the window becomes the next window in one piece.
        low = 0;
        high = win_start;
        middle = (low + high) / 2;
        win_end = win_start;
        win_start = 0;
      }
    } else {
      result = 1;
      if (win_end >= size) break;
      // Likewise at the end: less than a page is left, so it is read as one last window.
      if (size - win_end < kLTSearchPage) {
        low = win_end;
        high = size;
        middle = (low + high) / 2;
        win_start = win_end;
        win_end = size;
      } else {
        low = win_end + 1;
        middle = (low + high) / 2;
        win_start = middle > kHalf ? middle - kHalf : 0;
        win_end = std::min<DWORD>(size, middle + kHalf);
      }
    }
  }
  return result;
}

int LTFindHSMLogLine(HSESSIONCTX session, const struct tm* date, DWORD* start) {
  // The null end skips the search for the last line of the range.
  return LTFindHSMLogLineRange(session, date, date, start, nullptr);
}

// ------------------------------------------------------------- file level

int LTInflateLogTo(const char* zip_name, FILE* out) {
  // The result is 1 for success and 0 for failure, unlike the download and format functions, where
  // D_SUCCESS is the good answer.
  if (zip_name == nullptr || out == nullptr) return 0;
  unzFile zip = unzOpen64(zip_name);
  if (zip == nullptr) return 0;
  struct CloseZip {
    unzFile z;
    // Ties the archive to the scope, so each return below closes it.
    ~CloseZip() { unzClose(z); }
  } close_zip{zip};
  // The 1 makes the member name compare case-sensitively.
  if (unzLocateFile(zip, kLogMember, 1) != UNZ_OK) return 0;
  if (unzOpenCurrentFile(zip) != UNZ_OK) return 0;
  std::vector<char> buf(1 << 16);
  int n;
  bool ok = true;
  while ((n = unzReadCurrentFile(zip, buf.data(), static_cast<unsigned>(buf.size()))) > 0) {
    if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
      ok = false;
      break;
    }
  }
  // A CRC mismatch or a damaged member shows in the last read or the close.
  if (n < 0) ok = false;
  if (unzCloseCurrentFile(zip) != UNZ_OK) ok = false;
  // Written bytes may still sit in the stream's buffer, so a full disk can first show here.
  if (std::fflush(out) != 0) ok = false;
  return ok ? 1 : 0;
}

int LTInflateLog(const char* zip_name, const char* out_name) {
  if (zip_name == nullptr) return 0;
  return WriteNamedOutput(out_name, 0, 1, [&](FILE* out) { return LTInflateLogTo(zip_name, out); });
}

int LTFormatLogsFwrdRange(FILE* in, const struct tm* from, const struct tm* to, FILE* out, bool progress) {
  if (in == nullptr || out == nullptr) return D_INVALID_PARAM;
  std::fflush(in);
  // Reading starts at the beginning wherever the caller left the stream. rewind also clears an old
  // error flag, so the ferror test at the end speaks of this pass alone.
  std::rewind(in);
  char line[kFwrdLineMax];
  char formatted[kFwrdLineMax + kFormatGrowth + 16];
  while (std::fgets(line, sizeof(line), in) != nullptr) {
    // The filter needs both dates; with one of them null every line is taken. Lines outside the
    // range are skipped without ending the loop, so this pass does not depend on the order of the
    // log.
    if (from != nullptr && to != nullptr && LTCompareLogLineDateRange(line, from, to) != 0) continue;
    int rv = Ops().line_format(line, formatted);
    // A rejected line ends this pass, with the lines before it already in out; LTFormatLogsBkwrd
    // drops such a line and goes on.
    if (rv != D_SUCCESS) {
      std::fflush(out);
      return rv;
    }
    // No line break is added, because fgets leaves the line's own in the text given to the
    // formatter. The backward walk strips it and writes a new one.
    if (std::fputs(formatted, out) < 0) return -1;
    if (progress) PrintProgressStatus(288000);
  }
  std::fflush(out);
  // fgets returns null both at the end and on a read error; ferror separates the two.
  return std::ferror(in) ? -1 : D_SUCCESS;
}

int LTFormatLogsFwrd(FILE* in, FILE* out, bool progress) { return LTFormatLogsFwrdRange(in, nullptr, nullptr, out, progress); }

int LTFormatLogsFwrdFileNameRange(const char* in_name, const struct tm* from, const struct tm* to,
                                  const char* out_name, bool progress) {
  FilePtr in(OpenLogToFormat(in_name));
  if (!in) return 1;
  // in_buf is declared after in and would be destroyed first, hence the explicit reset below.
  // setvbuf has to come before the first read.
  std::vector<char> in_buf(kLTStreamPage);
  std::setvbuf(in.get(), in_buf.data(), _IOFBF, in_buf.size());
  int rv = WriteNamedOutput(out_name, 1, D_SUCCESS,
                            [&](FILE* out) { return LTFormatLogsFwrdRange(in.get(), from, to, out, progress); });
  in.reset();  // closed before its buffer goes
  return rv;
}

int LTFormatLogsFwrdFileName(const char* in_name, const char* out_name, bool progress) {
  return LTFormatLogsFwrdFileNameRange(in_name, nullptr, nullptr, out_name, progress);
}

int LTFormatLogsBkwrd(FILE* in, FILE* out, bool progress) {
  if (in == nullptr || out == nullptr) return D_INVALID_PARAM;
  if (std::fseek(in, 0, SEEK_END) != 0) return -1;
  const long size = std::ftell(in);
  // The walk counts in DWORD offsets, so a file beyond 32 bits is refused rather than wrapped. A
  // negative size means the position could not be read.
  if (size < 0 || size > 0xFFFFFFFFL) return -1;
  int write_rv = D_SUCCESS;
  std::vector<char> formatted(3072);
  int rv = WalkLinesBackward(
      static_cast<DWORD>(size), kLTSearchPage,
      [&](DWORD start, DWORD len, std::string* page) {
        // The string gets its full length first, so that fread can fill it in place. A short read
        // is an error, since the walk places lines by offset.
        page->assign(len, '\0');
        if (std::fseek(in, static_cast<long>(start), SEEK_SET) != 0) return -1;
        if (std::fread(page->data(), 1, len, in) != len) return -1;
        return 0;
      },
      [&](char* line) {
        const size_t need = std::strlen(line) + kFormatGrowth + 1;
        // Lines from the walk have no fixed limit, so the buffer grows to fit: a line of 5000
        // characters needs 5010 bytes and enlarges the first 3072.
        if (formatted.size() < need) formatted.resize(need);
        // A line the formatter rejects is dropped; the lines before it still come.
        if (Ops().line_format(line, formatted.data()) != D_SUCCESS) return LineAction::kNext;
        if (std::fputs(formatted.data(), out) < 0 || std::fputc('\n', out) == EOF) {
          write_rv = -1;
          return LineAction::kStop;
        }
        if (progress) PrintProgressStatus(288000);
        return LineAction::kNext;
      },
      nullptr);
  std::fflush(out);
  return rv != D_SUCCESS ? rv : write_rv;
}

int LTFormatLogsBkwrdFileName(const char* in_name, const char* out_name, bool progress) {
  FilePtr in(OpenLogToFormat(in_name));
  if (!in) return 1;
  return WriteNamedOutput(out_name, 1, D_SUCCESS,
                          [&](FILE* out) { return LTFormatLogsBkwrd(in.get(), out, progress); });
}
