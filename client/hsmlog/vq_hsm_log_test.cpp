// SPDX-License-Identifier: Apache-2.0
#include "hsmlog/vq_hsm_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// ------------------------------------------------------------ a fake HSM

struct FakeLog {
  std::string text;      // what the slices and the text stream give
  std::string zip;       // what the zip streams give
  // Counted from 0 since conts was last cleared: 1 lets the first call through and fails the
  // second, while -1 matches no call.
  int fail_cont_at = -1;  // the n-th continuation fails
  int conts = 0;
  // Streams closed so far; the tests expect exactly one per download, a failed download included.
  int ends = 0;
  // Kept by FakeInit so that a test can see which offset the reader sent for a log type.
  DWORD last_offset = 0;
  size_t slices = 0;
};
// The members of HsmLogOps carry no user pointer, so the fakes reach the running test's log
// through this global. It is set in SetUp and cleared in TearDown.
FakeLog* g_fake = nullptr;

// One open stream with its own copy of the bytes, so later changes to the FakeLog do not reach it.
// FakeInit allocates it and FakeEnd deletes it; pos never passes data.size().
struct StreamCtx {
  std::string data;
  size_t pos = 0;
};

int FakeSize(HSESSIONCTX, DWORD* size) {
  *size = static_cast<DWORD>(g_fake->text.size());
  return D_SUCCESS;
}
// Here offset is a byte count from start, cut at the end of the log: with 100 bytes of text, start
// 90 and offset 16 give 10 bytes. A start equal to the size succeeds with length 0 and a null
// pointer; only a start beyond it is refused. The block comes from malloc and must be released
// through FakeFree.
int FakeSlice(HSESSIONCTX, DWORD start, DWORD offset, DWORD* len, BYTE** data) {
  ++g_fake->slices;
  if (start > g_fake->text.size()) return D_INVALID_PARAM;
  const size_t n = std::min<size_t>(offset, g_fake->text.size() - start);
  *len = static_cast<DWORD>(n);
  *data = nullptr;
  if (n == 0) return D_SUCCESS;
  *data = static_cast<BYTE*>(std::malloc(n));
  std::memcpy(*data, g_fake->text.data() + start, n);
  return D_SUCCESS;
}
int FakeInit(HSESSIONCTX, DWORD start, DWORD offset, void** ctx, DWORD) {
  g_fake->last_offset = offset;
  auto* s = new StreamCtx;
  // Offset 0 streams the text from start on; any other offset streams the zip bytes, whatever
  // start is.
  s->data = offset == 0 ? g_fake->text.substr(start) : g_fake->zip;
  *ctx = s;
  return D_SUCCESS;
}
int FakeCont(void* ctx, BYTE* buf, DWORD* len) {
  // The failing call is counted too. It leaves the stream open and *len unchanged, so the reader
  // still has to end the stream.
  if (g_fake->conts++ == g_fake->fail_cont_at) return -14;
  auto* s = static_cast<StreamCtx*>(ctx);
  // Once the data is used up this gives length 0 with D_SUCCESS, which is how a reader learns that
  // the stream is over.
  const size_t n = std::min<size_t>(*len, s->data.size() - s->pos);
  std::memcpy(buf, s->data.data() + s->pos, n);
  s->pos += n;
  *len = static_cast<DWORD>(n);
  return D_SUCCESS;
}
int FakeEnd(void** ctx) {
  ++g_fake->ends;
  delete static_cast<StreamCtx*>(*ctx);
  *ctx = nullptr;
  return D_SUCCESS;
}
// The readable layout as the library writes it: date, then the rest.
int FakeFormat(char* in, char* out) {
  const size_t len = std::strlen(in);
  auto sep = [&](size_t c) { return c < len && in[c] == '|'; };
  // An already readable line keeps its text, and only the separator at column 46 turns into a
  // space: "CCCCCCCC|three" becomes "CCCCCCCC three".
  if (sep(46) && !sep(20) && !sep(21)) {
    std::strcpy(out, in);
    out[46] = ' ';
    return D_SUCCESS;
  }
  // Without a separator at 20 or 21 there is no date to trust, and this code is what the rewrite
  // tests provoke with their garbage lines.
  if (!sep(20) && !sep(21)) return D_BAD_DATA;
  struct tm d{};
  LTGetLogLineDate(in, &d);
  // Skips the date, the eight-character field and the separator. Two year digits give 12 + 8 = 20
  // for the separator, so the text starts at 21; three year digits move both by one.
  const size_t rest = sep(20) ? 21 : 22;
  // The new date part takes 20 characters in place of the 21 or 22 dropped, so with a four-digit
  // year the result is never longer than the input line.
  std::snprintf(out, len + 40, "%04d/%02d/%02d %02d:%02d:%02d %s", d.tm_year + 1900, d.tm_mon + 1, d.tm_mday,
                d.tm_hour, d.tm_min, d.tm_sec, in + rest);
  return D_SUCCESS;
}
void FakeFree(void* p) { std::free(p); }

const HsmLogOps kFakeOps = {FakeSize, FakeSlice, FakeInit, FakeCont, FakeEnd, FakeFormat, FakeFree};
// None of the fakes looks at the session, so this handle is never dereferenced by them.
HSESSIONCTX const kSession = reinterpret_cast<HSESSIONCTX>(0x1);

// Compact line with a three-digit year at local time t.
std::string Compact3(time_t t, const std::string& text) {
  struct tm d{};
  localtime_r(&t, &d);
  char buf[64];
  // The eight characters of FIELD001 after 13 date digits place the separator at column 21, which
  // selects the three-digit year.
  std::snprintf(buf, sizeof(buf), "%03d%02d%02d%02d%02d%02dFIELD001|", d.tm_year, d.tm_mon + 1, d.tm_mday, d.tm_hour,
                d.tm_min, d.tm_sec);
  return buf + text + "\n";
}

// Puts the readers on the fake functions and gives each test its own FakeLog and temporary folder.
// A test fills fake_ or writes a raw file with Write, calls a reader, and compares the output
// through Read and Lines. TearDown hands the readers back to the library's functions before fake_
// goes away.
class HsmLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    // localtime_r need not notice a changed TZ by itself, so the zone is loaded here. UTC has no
    // clock changes: stepping by 86400 seconds always moves one calendar day, and gmtime_r agrees
    // with local time.
    tzset();
    g_fake = &fake_;
    SetHsmLogOps(&kFakeOps);
    // mkdtemp writes the chosen name into its argument, so this must be a writable array and not a
    // literal.
    char tmpl[] = "/tmp/vq_hsm_log_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    SetHsmLogOps(nullptr);
    g_fake = nullptr;
    std::filesystem::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void Write(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // reader opens it.
    std::ofstream(path, std::ios::binary) << text;
  }
  // A last piece without a line break is dropped: "a\nb\nc" gives "a" and "b". Tests that need to
  // see such a rest compare the whole text instead.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) break;
      out.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return out;
  }
  // One line per `step` seconds from `days` days ago until now.
  static std::vector<std::string> MakeLog(int days, int step) {
    const time_t now = std::time(nullptr);
    std::vector<std::string> lines;
    int n = 0;
    // Both ends count, so MakeLog(3, 60) gives 3 * 1440 + 1 = 4321 lines, oldest first, each with
    // its own number.
    for (time_t t = now - days * 86400L; t <= now; t += step)
      lines.push_back(Compact3(t, "event " + std::to_string(n++) + " of the audit trail"));
    return lines;
  }

  FakeLog fake_;
  std::string dir_;
};

// ------------------------------------------------------------------ dates

TEST_F(HsmLogTest, LineDatesInTheThreeForms) {
  struct Case {
    const char* line;
    int year, mon, day, hour, min, sec;
  };
  // Only columns 20 and 46 are special: the row with its separator at column 37 is read with a
  // three-digit year just like the one at 21. That is also why 99 with two digits is 2099, while
  // 099 with three digits is 1999.
  const Case cases[] = {
      {"2024/03/05 06:07:08 AAAAAAAA BBBBBBBB CCCCCCCC|text", 2024, 3, 5, 6, 7, 8},
      {"1240305060708FIELD001|text", 2024, 3, 5, 6, 7, 8},
      {"1240305060708FIELD00100000001CID00001|text", 2024, 3, 5, 6, 7, 8},
      {"240305060708FIELD001|text", 2024, 3, 5, 6, 7, 8},  // two digits: this century
      {"990305060708FIELD001|text", 2099, 3, 5, 6, 7, 8},
      {"0991231235959FIELD001|text", 1999, 12, 31, 23, 59, 59},
  };
  for (const Case& c : cases) {
    struct tm d{};
    EXPECT_EQ(LTGetLogLineDate(c.line, &d), 0);
    EXPECT_EQ(d.tm_year + 1900, c.year) << c.line;
    EXPECT_EQ(d.tm_mon + 1, c.mon) << c.line;
    EXPECT_EQ(d.tm_mday, c.day) << c.line;
    EXPECT_EQ(d.tm_hour, c.hour) << c.line;
    EXPECT_EQ(d.tm_min, c.min) << c.line;
    EXPECT_EQ(d.tm_sec, c.sec) << c.line;
  }
  struct tm d{};
  // A line too short to hold a date still returns 0. The 5 shows that the struct is cleared and
  // not left as it was.
  d.tm_year = 5;
  EXPECT_EQ(LTGetLogLineDate("short", &d), 0);
  EXPECT_EQ(d.tm_year, 0);
}

TEST_F(HsmLogTest, DayComparisons) {
  struct tm day{};
  LTGetLogLineDate("240305000000FIELD001|x", &day);
  struct tm next{};
  LTGetLogLineDate("240306000000FIELD001|x", &next);
  const char* same = "1240305235959FIELD001|late the same day";
  const char* before = "1240304235959FIELD001|the day before";
  const char* after = "2024/03/06 00:00:01 AAAAAAAA BBBBBBBB CCCCCCCC|the day after";
  // The result tells where the line lies: 0 on the day, 1 before it, -1 after it. The time of day
  // plays no part, so 23:59:59 still matches a day given as midnight.
  EXPECT_EQ(LTCompareLogLineDate(same, &day), 0);
  EXPECT_EQ(LTCompareLogLineDate(before, &day), 1);
  EXPECT_EQ(LTCompareLogLineDate(after, &day), -1);
  // Both ends of a range belong to it: this line falls on the day of `next`.
  EXPECT_EQ(LTCompareLogLineDateRange(after, &day, &next), 0);
  // The selectors are strict: a line of the day itself is neither after nor before it. Selector 0
  // asks for the same day.
  EXPECT_EQ(LTCompareLogLineDateSel(after, kLTSelAfter, &day), 0);
  EXPECT_EQ(LTCompareLogLineDateSel(same, kLTSelAfter, &day), -1);
  EXPECT_EQ(LTCompareLogLineDateSel(before, kLTSelBefore, &day), 0);
  EXPECT_EQ(LTCompareLogLineDateSel(same, 0, &day), 0);
  // A two-digit year compares as this century, not as 1924.
  struct tm y2024{};
  LTGetLogLineDate("1240305000000FIELD001|x", &y2024);
  EXPECT_EQ(LTCompareLogLineDate("240305101010FIELD001|x", &y2024), 0);
}

TEST_F(HsmLogTest, FirstAndLastDates) {
  fake_.text = "1240101120000FIELD001|first\n1240102120000FIELD001|second\n1240103120000FIELD001|unfinished";
  struct tm d{};
  ASSERT_EQ(LTGetHSMLogInitDate(kSession, &d), 0);
  EXPECT_EQ(d.tm_mday, 1);
  ASSERT_EQ(LTGetHSMLogFinDate(kSession, &d), 0);
  EXPECT_EQ(d.tm_mday, 2) << "the unfinished last line is skipped";
  fake_.text.clear();
  EXPECT_NE(LTGetHSMLogInitDate(kSession, &d), 0) << "an empty log has no first line";
  EXPECT_NE(LTGetHSMLogFinDate(kSession, &d), 0);
}

TEST_F(HsmLogTest, LastLineAndLineBack) {
  std::string buf = "cut line\nfull one\nfull two\nunfinished";
  // The result points into the buffer and the line is not cut off there, so the string runs on
  // into "unfinished"; only its first eight characters are compared.
  EXPECT_EQ(std::string(LTGetHSMLogLastLine(buf.data(), buf.size())).substr(0, 8), "full two");
  EXPECT_EQ(LTGetHSMLogLastLine("no break", 8), nullptr);
  // Starts just behind the last line break, which leaves "unfinished" out. Each found line's start
  // is the next position, so the walk goes back line by line until null. With at_log_start false,
  // the text at offset 0 may be the tail of a cut line and is not returned; with true, it counts
  // as a line.
  size_t pos = buf.rfind('\n') + 1, line = 0;
  std::vector<std::string> got;
  while (char* l = LTReadHSMLogLineBack(buf.data(), pos, false, &line)) {
    got.push_back(l);
    pos = line;
  }
  EXPECT_EQ(got, (std::vector<std::string>{"full two", "full one"})) << "the cut first line is not complete";
  std::string start = "first\nsecond\n";
  pos = start.size();
  got.clear();
  while (char* l = LTReadHSMLogLineBack(start.data(), pos, true, &line)) {
    got.push_back(l);
    pos = line;
  }
  EXPECT_EQ(got, (std::vector<std::string>{"second", "first"}));
}

// --------------------------------------------------------- last N days

TEST_F(HsmLogTest, LastDaysNewestFirstAcrossPages) {
  // About 2.5 MB: several 1 MiB pages, lines cut by page starts.
  std::vector<std::string> lines = MakeLog(12, 40);
  for (const auto& l : lines) fake_.text += l;
  // Its year 199 means 2099, later than every limit used below, so only the missing line break can
  // keep this line out of the result.
  fake_.text += "1991231235959FIELD001|unfinished";
  const time_t now = std::time(nullptr);
  // 0 keeps today alone, 3 keeps today and the three days before it, and 30 reaches past the 12
  // days held, so the reader has to stop at the start of the log.
  for (int days : {0, 3, 30}) {
    const std::string out = Path("days" + std::to_string(days));
    ASSERT_EQ(LTFilterLastDaysPage2FileName(kSession, days, out.c_str(), false), 0) << days;
    struct tm limit{};
    time_t then = now - days * 86400L;
    gmtime_r(&then, &limit);
    LTRemoveTime(&limit);
    std::vector<std::string> want;
    // The expected lines are built from the newest back and end at the first one dated before the
    // limit day; lines of the limit day itself stay in.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      std::string l = it->substr(0, it->size() - 1);
      if (LTCompareLogLineDateSel(l.c_str(), kLTSelBefore, &limit) == 0) break;
      want.push_back(l);
    }
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(Lines(Read(out)), want) << days;
  }
  EXPECT_GT(fake_.slices, 3u);
  // An output that cannot be created gives 1, not one of the library's codes.
  EXPECT_EQ(LTFilterLastDaysPage2FileName(kSession, 1, (dir_ + "/no/such/dir").c_str(), false), 1);
}

// ------------------------------------------------------------- whole log

TEST_F(HsmLogTest, WholeLogByType) {
  fake_.text = "1240101120000FIELD001|a\n1240102120000FIELD001|b\n";
  // Three times kLTStreamPage and 17 bytes more, so the last piece is shorter than a page and the
  // length returned with it matters.
  fake_.zip = std::string(3 * 1048576 + 17, 'Z');
  struct Case {
    int type;
    int rv;
    DWORD offset;
    const std::string* content;
  };
  // The offset sent to stream_init tells the device what to stream: 0 for text and one of two top
  // values for the zips. FakeInit answers both zip requests with the same bytes, so last_offset is
  // what tells them apart.
  const Case cases[] = {{kLTFullLogText, 0, 0, &fake_.text},
                        {kLTFullLogZip, 0, 0xFFFFFFFF, &fake_.zip},
                        {kLTHardwareLogZip, 0, 0xFFFFFFFE, &fake_.zip}};
  for (const Case& c : cases) {
    const std::string out = Path("full" + std::to_string(c.type));
    fake_.ends = 0;
    ASSERT_EQ(LTReadFullLogsFileName(kSession, out.c_str(), c.type, false), c.rv) << c.type;
    EXPECT_EQ(fake_.last_offset, c.offset);
    EXPECT_EQ(Read(out), *c.content) << c.type;
    EXPECT_EQ(fake_.ends, 1);
  }
  // An unknown type downloads nothing and makes no file.
  EXPECT_EQ(LTReadFullLogsFileName(kSession, Path("full7").c_str(), 7, false), D_INVALID_PARAM);
  EXPECT_FALSE(std::filesystem::exists(Path("full7")));
  // A failing continuation ends the download with its code.
  fake_.conts = 0;
  fake_.ends = 0;
  // The first piece arrives and the second call fails. The -14 must come back unchanged, and the
  // stream must be closed once all the same.
  fake_.fail_cont_at = 1;
  EXPECT_EQ(LTReadFullLogsFileName(kSession, Path("broken").c_str(), kLTFullLogZip, false), -14);
  EXPECT_EQ(fake_.ends, 1);
}

// ---------------------------------------------------------------- inflate

TEST_F(HsmLogTest, InflateTakesTheLogMemberOfAZip) {
  // The long run of equal bytes deflates to very little, so inflating has to put out far more than
  // it takes in.
  const std::string content = "1240101120000FIELD001|zipped line\n" + std::string(100000, 'x') + "\n";
  Write(Path("content"), content);
  // Builds two archives: log.zip holds the log as its second member, and nolog.zip has no log at
  // all.
  const std::string script =
      "import sys, zipfile\n"
      "d = sys.argv[1]\n"
      "with zipfile.ZipFile(d + '/log.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    z.write(d + '/content', 'other.txt')\n"
      "    z.write(d + '/content', 'vor_appliance.log')\n"
      "with zipfile.ZipFile(d + '/nolog.zip', 'w') as z:\n"
      "    z.writestr('readme.txt', 'nothing here')\n";
  Write(Path("make.py"), script);
  ASSERT_EQ(std::system(("/usr/bin/python3 " + Path("make.py") + " " + dir_).c_str()), 0);
  EXPECT_EQ(LTInflateLog(Path("log.zip").c_str(), Path("out.log").c_str()), 1);
  EXPECT_EQ(Read(Path("out.log")), content);
  EXPECT_EQ(LTInflateLog(Path("nolog.zip").c_str(), Path("none.log").c_str()), 0);
  // Either result is accepted when the zip has no log: no output file, or an empty one.
  EXPECT_TRUE(!std::filesystem::exists(Path("none.log")) || Read(Path("none.log")).empty());
  EXPECT_EQ(LTInflateLog(Path("content").c_str(), Path("none2.log").c_str()), 0) << "not a zip";
  EXPECT_EQ(LTInflateLog(Path("absent.zip").c_str(), Path("none3.log").c_str()), 0);
}

// ---------------------------------------------------------------- rewrite

TEST_F(HsmLogTest, ForwardRewriteWholeAndByRange) {
  // One line in each of the three date forms, so a single pass has to tell them apart line by
  // line.
  const std::string in = "1240101120000FIELD001|one\n"
                         "240102120000FIELD001|two\n"
                         "2024/01/03 12:00:00 AAAAAAAA BBBBBBBB CCCCCCCC|three\n";
  Write(Path("raw"), in);
  ASSERT_EQ(LTFormatLogsFwrdFileName(Path("raw").c_str(), Path("fmt").c_str(), false), 0);
  EXPECT_EQ(Read(Path("fmt")), "2024/01/01 12:00:00 one\n"
                               "2024/01/02 12:00:00 two\n"
                               "2024/01/03 12:00:00 AAAAAAAA BBBBBBBB CCCCCCCC three\n");
  struct tm from{}, to{};
  LTGetLogLineDate("1240102000000FIELD001|", &from);
  LTGetLogLineDate("1240103000000FIELD001|", &to);
  // The range runs from 2 to 3 January with both days included, so two of the three lines remain.
  ASSERT_EQ(LTFormatLogsFwrdFileNameRange(Path("raw").c_str(), &from, &to, Path("range").c_str(), false), 0);
  EXPECT_EQ(Lines(Read(Path("range"))).size(), 2u);
  EXPECT_EQ(Lines(Read(Path("range")))[0], "2024/01/02 12:00:00 two");
  // An unrecognised line ends the rewrite; the lines before it are written.
  Write(Path("bad"), "1240101120000FIELD001|one\nnot a log line at all\n1240103120000FIELD001|three\n");
  EXPECT_EQ(LTFormatLogsFwrdFileName(Path("bad").c_str(), Path("badfmt").c_str(), false), D_BAD_DATA);
  EXPECT_EQ(Read(Path("badfmt")), "2024/01/01 12:00:00 one\n");
  EXPECT_EQ(LTFormatLogsFwrdFileName(Path("absent").c_str(), Path("x").c_str(), false), 1);
}

TEST_F(HsmLogTest, BackwardRewriteNewestFirstAcrossPages) {
  std::vector<std::string> lines = MakeLog(3, 60);  // about 250 KB: many 32 KiB pages
  std::string in;
  for (const auto& l : lines) in += l;
  in += "1240103120000FIELD001|unfinished";
  Write(Path("raw"), in);
  ASSERT_EQ(LTFormatLogsBkwrdFileName(Path("raw").c_str(), Path("fmt").c_str(), false), 0);
  std::vector<std::string> got = Lines(Read(Path("fmt")));
  // Equal counts show that the unfinished last line was left out.
  ASSERT_EQ(got.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    char formatted[256];
    // Output line i belongs to input line size - 1 - i. Its line break is removed first, because
    // the formatter works on a bare line.
    std::string raw = lines[lines.size() - 1 - i];
    raw.pop_back();
    ASSERT_EQ(FakeFormat(raw.data(), formatted), 0);
    ASSERT_EQ(got[i], formatted) << i;
  }
  // A rejected line is dropped; the earlier lines still come.
  Write(Path("bad"), "1240101120000FIELD001|one\ngarbage\n1240103120000FIELD001|three\n");
  // The same kind of input that stops the forward rewrite with D_BAD_DATA gives 0 here.
  ASSERT_EQ(LTFormatLogsBkwrdFileName(Path("bad").c_str(), Path("badfmt").c_str(), false), 0);
  EXPECT_EQ(Read(Path("badfmt")), "2024/01/03 12:00:00 three\n2024/01/01 12:00:00 one\n");
  EXPECT_EQ(LTFormatLogsBkwrdFileName(Path("absent").c_str(), Path("x").c_str(), false), 1);
}

// ----------------------------------------------------------------- search

TEST_F(HsmLogTest, PositionalSearchFindsTheRangeOfDays) {
  // 40 days, a line every 5 minutes: about 700 KB.
  std::vector<std::string> lines = MakeLog(40, 300);
  // Byte offset of each line in the log, used to turn the positions found by the search back into
  // lines.
  std::vector<DWORD> starts;
  for (const auto& l : lines) {
    starts.push_back(static_cast<DWORD>(fake_.text.size()));
    fake_.text += l;
  }
  auto day_of = [&](size_t i) {
    struct tm d{};
    LTGetLogLineDate(lines[i].c_str(), &d);
    return d;
  };
  struct Case {
    size_t from_line, to_line;
  };
  // With 288 lines a day these are a range of about a week, a single day, and a short range near
  // the end of the log. Whole days are compared, so the matching lines reach beyond the two picked
  // ones.
  const Case cases[] = {{lines.size() / 3, lines.size() / 2}, {lines.size() / 10, lines.size() / 10},
                        {lines.size() - 400, lines.size() - 300}};
  for (const Case& c : cases) {
    struct tm from = day_of(c.from_line), to = day_of(c.to_line);
    DWORD start = 0, end = 0;
    ASSERT_EQ(LTFindHSMLogLineRange(kSession, &from, &to, &start, &end), 0);
    size_t first = 0, last = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (LTCompareLogLineDateRange(lines[i].c_str(), &from, &to) != 0) continue;
      if (first == 0) first = i;
      last = i;
    }
    // start: a line at or before the range's first line, with nothing of the
    // range skipped; end: the range's last line.
    ASSERT_LE(start, starts[first]);
    // The start may lie before the range, but each line between it and the range must be dated
    // earlier than `from`.
    for (size_t i = 0; i < first; ++i) {
      if (starts[i] >= start) {
        EXPECT_EQ(LTCompareLogLineDateRange(lines[i].c_str(), &from, &to), 1);
      }
    }
    EXPECT_NE(std::find(starts.begin(), starts.end(), start), starts.end()) << "a line start";
    // The end is the offset where the range's last line begins, not where it stops.
    EXPECT_EQ(end, starts[last]);
    DWORD one = 0;
    ASSERT_EQ(LTFindHSMLogLine(kSession, &from, &one), 0);
    EXPECT_LE(one, starts[first]);
  }
  // A range that covers the whole log needs no search.
  struct tm early = day_of(0), late = day_of(lines.size() - 1);
  early.tm_year -= 1;
  late.tm_year += 1;
  // Both begin at 7 so that the zeros checked below must have been written by the call.
  DWORD start = 7, end = 7;
  ASSERT_EQ(LTFindHSMLogLineRange(kSession, &early, &late, &start, &end), 0);
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(end, 0u);
  // Days the log does not hold (between its lines' days is impossible here; after its end).
  struct tm future = day_of(lines.size() - 1);
  // The day may run past the end of the month, such as 28 + 5 = 33; it still stands for a day
  // later than the last line.
  future.tm_mday += 5;
  struct tm future2 = future;
  future2.tm_mday += 1;
  EXPECT_NE(LTFindHSMLogLineRange(kSession, &future, &future2, &start, &end), 0);
}

}  // namespace

#include "writer_rows.h"

namespace {

TEST_F(HsmLogTest, WriterRow) {
  // 300 raw lines, formatted newest first by the fixture's formatter.
  std::string raw, formatted;
  // All 300 lines carry the same date, so newest first can only come from their position in the
  // file. Putting each formatted line in front of the others builds that order.
  for (int i = 0; i < 300; ++i) {
    char line[64];
    std::snprintf(line, sizeof(line), "1240101120000FIELD001|line%03d", i);
    raw += std::string(line) + "\n";
    char out[256];
    ASSERT_EQ(FakeFormat(line, out), 0);
    formatted = std::string(out) + "\n" + formatted;
  }
  Write(Path("row.raw"), raw);
  const std::string raw_path = Path("row.raw");
  // Hands the shared check a target path, a call that writes it and reports success, the expected
  // content, and the owner-only mode 0600.
  vq::test::CheckWriterRow({WRITER_ROW("client/hsmlog/vq_hsm_log.cpp"),
                            [](const std::string& folder) { return folder + "/hsm.log"; },
                            [&](const std::string& target, const std::string&) {
                              return LTFormatLogsBkwrdFileName(raw_path.c_str(), target.c_str(), false) == 0;
                            },
                            [&](const std::string&, const std::string&) { return formatted; }, 0600});
}

TEST_F(HsmLogTest, ReaderRow) {
  char line[64];
  std::snprintf(line, sizeof(line), "1240101120000FIELD001|row");
  char out[256];
  ASSERT_EQ(FakeFormat(line, out), 0);
  const std::string formatted = std::string(out) + "\n";
  const std::string target = Path("row.log");
  // The callback rewrites the given raw file into row.log and succeeds only if the result equals
  // the one formatted line. Returning false on a failed rewrite, before row.log is opened, keeps
  // output left by an earlier call from passing as this one's.
  vq::test::CheckReaderRow({READER_ROW("client/hsmlog/vq_hsm_log.cpp"),
                            [](const std::string& folder) { return folder + "/hsm.raw"; },
                            [&] { return std::string(line) + "\n"; },
                            [&](const std::string& path) {
                              if (LTFormatLogsBkwrdFileName(path.c_str(), target.c_str(), false) != 0) return false;
                              std::ifstream in(target, std::ios::binary);
                              return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) ==
                                     formatted;
                            }});
}

}  // namespace
