// SPDX-License-Identifier: Apache-2.0
// The HSM log readers over the library's exported log functions and the
// simulated device's log.
#include "hsmlog/vq_hsm_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "sim_session_test.h"
#include "velkor.h"

namespace {

using vq_test::IsCode;

// Runs the log readers over the library's own log functions and the simulated device, with no
// SetHsmLogOps in between. The simulator is started once for the suite, and each test begins with
// a reset of the device's log, after which SetLog replaces its text. The test stores two lines
// dated from the current time and reads them back as size, dates, whole text, zip and recent days.
class HsmLogReaderSim : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }
  void SetUp() override {
    SimSessionTest::SetUp();
    Control({{"cmd", "hsmlog"}, {"op", "reset"}});
  }
  static void SetLog(const std::string& text) { Control({{"cmd", "hsmlog"}, {"op", "set_log"}, {"text", text}}); }
};

// The log readers over the library's own log requests and the device's log.
TEST_F(HsmLogReaderSim, ReadersWorkOnTheDevicesLog) {
  const time_t now = std::time(nullptr);
  // Thirteen date digits and the eight-character level field put the first "|" at column 21, so
  // the line is read with a three-digit year. tm_year already counts from 1900: 2024 is printed as
  // 124.
  auto line = [](time_t when, const char* text) {
    struct tm t{};
    localtime_r(&when, &t);
    char buf[128];
    std::snprintf(buf, sizeof(buf), "%03d%02d%02d%02d%02d%02dINFO    |00000001A1B2C3D4|%s\n", t.tm_year, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, text);
    return std::string(buf);
  };
  const std::string old_line = line(now - 40 * 86400L, "forty days ago");
  const std::string new_line = line(now, "today");
  const std::string text = old_line + new_line;
  SetLog(text);

  DWORD size = 0;
  ASSERT_THAT(LTGetHSMLogSize(session_, &size), IsCode(D_SUCCESS));
  EXPECT_EQ(size, text.size());
  struct tm first{}, last{};
  ASSERT_THAT(LTGetHSMLogInitDate(session_, &first), IsCode(D_SUCCESS));
  ASSERT_THAT(LTGetHSMLogFinDate(session_, &last), IsCode(D_SUCCESS));
  struct tm today{};
  localtime_r(&now, &today);
  EXPECT_EQ(last.tm_year, today.tm_year);
  EXPECT_EQ(last.tm_mon, today.tm_mon);
  EXPECT_EQ(last.tm_mday, today.tm_mday);
  EXPECT_LT(std::mktime(&first), std::mktime(&last));

  auto read_back = [](FILE* f) {
    // The handle stands at the end of what was just written, so it has to go back before reading.
    // It is also closed here, so each file can be read back once.
    std::rewind(f);
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
  };
  FILE* whole = std::tmpfile();
  ASSERT_NE(whole, nullptr);
  ASSERT_THAT(LTReadFullLogs(session_, whole, kLTFullLogText, false), IsCode(D_SUCCESS));
  EXPECT_EQ(read_back(whole), text);

  // Zipped by the device, taken out of the archive here.
  const std::string dir = ::testing::TempDir();
  const std::string zip = dir + "/hsmlog_whole.zip";
  const std::string unzipped = dir + "/hsmlog_whole.log";
  ASSERT_THAT(LTReadFullLogsFileName(session_, zip.c_str(), kLTFullLogZip, false), IsCode(D_SUCCESS));
  // Success is 1 here, unlike the session readers, which return D_SUCCESS.
  ASSERT_EQ(LTInflateLog(zip.c_str(), unzipped.c_str()), 1);
  FILE* inflated = std::fopen(unzipped.c_str(), "rb");
  ASSERT_NE(inflated, nullptr);
  EXPECT_EQ(read_back(inflated), text);
  std::remove(zip.c_str());
  std::remove(unzipped.c_str());

  FILE* recent = std::tmpfile();
  ASSERT_NE(recent, nullptr);
  // Three days back takes in today's line and leaves out the one from forty days ago.
  ASSERT_THAT(LTFilterLastDaysPage2File(session_, 3, recent, false), IsCode(D_SUCCESS));
  const std::string got = read_back(recent);
  EXPECT_NE(got.find("today"), std::string::npos) << got;
  EXPECT_EQ(got.find("forty days ago"), std::string::npos) << got;
}

}  // namespace
