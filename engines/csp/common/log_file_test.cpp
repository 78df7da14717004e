// SPDX-License-Identifier: Apache-2.0
#include "common/log_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <regex>
#include <string>

namespace {

// A file that does not exist reads as an empty string, which is what the disabled levels rely on.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char templ[] = "/tmp/vq-csplog-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    // The log object is shared by all tests in the process, and open_process_log ignores its
    // arguments while a stream is open.
    CLogFile::instance().CloseLog();
  }
  void TearDown() override {
    CLogFile::instance().CloseLog();
    ::unsetenv("HSM_CSP_DEBUG_OUTPUT");
    std::filesystem::remove_all(dir_);
  }
  // Opens the log at a level, writes one line of each level, closes it.
  std::string LinesAt(int level) {
    CLogFile& log = CLogFile::instance();
    log.CloseLog();
    // The log is opened for appending, so each level gets its own file to keep results apart.
    const std::string path = dir_ + "/level" + std::to_string(level) + ".log";
    // The result is not checked because some cases are meant to open nothing: level 5 returns
    // false and 1000 returns true.
    log.open_process_log(path.c_str(), level, false);
    log.Log(CLogFile::LERROR, "[%s] error line", "T");
    log.Log(CLogFile::LINFO, "[%s] info line", "T");
    log.Log(CLogFile::LDEBUG, "[%s] debug line", "T");
    log.CloseLog();
    return ReadAll(CLogFile::ProcessLogName(path, static_cast<unsigned long>(::getpid())));
  }
  std::string dir_;
};

TEST_F(LogFileTest, LevelsDecideWhichLinesAreWritten) {
  struct Case {
    int level;
    // Level 0 still expects the info line, as must_log ranks info with errors. Level 5 is no known
    // level and behaves as disabled.
    bool error, info, debug;
  } cases[] = {{0, true, true, false}, {1, true, true, false}, {2, true, true, true}, {5, false, false, false},
               {1000, false, false, false}};
  for (const Case& c : cases) {
    const std::string text = LinesAt(c.level);
    EXPECT_EQ(text.find("] E [T] error line\n") != std::string::npos, c.error) << c.level;
    EXPECT_EQ(text.find("] I [T] info line\n") != std::string::npos, c.info) << c.level;
    EXPECT_EQ(text.find("] D [T] debug line\n") != std::string::npos, c.debug) << c.level;
  }
  // Both results depend on the message level alone; the log is closed at this point.
  EXPECT_FALSE(CLogFile::instance().Log(7, "not a level"));
  EXPECT_TRUE(CLogFile::instance().Log(CLogFile::LDISABLE, "never written"));
}

TEST_F(LogFileTest, LineLayoutAndPercentSigns) {
  CLogFile& log = CLogFile::instance();
  const std::string path = dir_ + "/layout.log";
  ASSERT_TRUE(log.open_process_log(path.c_str(), CLogFile::LDEBUG, false));
  // The percent signs arrive through an argument, so they would be expanded only if the finished
  // line were used as a format again.
  log.Log(CLogFile::LERROR, "[%s] %s", "CConfigBag::write", "100% %s %d done");
  log.Log(CLogFile::LINFO, "already ends with a line feed\n");
  log.CloseLog();
  const std::string text = ReadAll(CLogFile::ProcessLogName(path, static_cast<unsigned long>(::getpid())));
  // The thread id is padded to at least four digits but may be longer, hence \d{4,}.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(^\[\d{2}/\d{2}/\d{4} \d{2}:\d{2}:\d{2}\] \[\d{4,}\] E \[CConfigBag::write\] 100% %s %d done\n)")))
      << text;
  EXPECT_NE(text.find("I already ends with a line feed\n"), std::string::npos);
  // Log adds a line feed only where the message lacks one, so no blank line may follow.
  EXPECT_EQ(text.find("feed\n\n"), std::string::npos);
}

TEST_F(LogFileTest, ProcessNameGoesIntoTheFileNameOnly) {
  EXPECT_EQ(CLogFile::ProcessLogName("/logs/voraxcsp.log", 1234), "/logs/voraxcsp_1234.log");
  // The only dot is in the folder name, so it must not be taken for an extension.
  EXPECT_EQ(CLogFile::ProcessLogName("/my.logs/csplog", 1234), "/my.logs/csplog_1234");
  EXPECT_EQ(CLogFile::ProcessLogName("csp", 7), "csp_7");
  // Only the last dot starts the extension; the earlier one stays in the name.
  EXPECT_EQ(CLogFile::ProcessLogName("a.b.log", 7), "a.b_7.log");
}

TEST_F(LogFileTest, DebugLevelCopiesLinesToTheDebuggerOutput) {
  ::setenv("HSM_CSP_DEBUG_OUTPUT", "1", 1);
  CLogFile& log = CLogFile::instance();
  const std::string path = dir_ + "/dbg.log";
  ASSERT_TRUE(log.open_process_log(path.c_str(), CLogFile::LDEBUG, false));
  testing::internal::CaptureStderr();
  log.Log(CLogFile::LDEBUG, "[%s] copied", "T");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[VQ_DBG] ["), std::string::npos) << err;
  EXPECT_NE(err.find("D [T] copied\n"), std::string::npos) << err;
  // Without closing, the next open would keep the debug level.
  log.CloseLog();
  // At the info level nothing is copied.
  ASSERT_TRUE(log.open_process_log(path.c_str(), CLogFile::LINFO, false));
  testing::internal::CaptureStderr();
  // The variable is still set, so the level alone must hold the copy back.
  log.Log(CLogFile::LINFO, "[%s] not copied", "T");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(LogFileTest, StandardOutputModeSendsErrorsToStandardError) {
  CLogFile& log = CLogFile::instance();
  ASSERT_TRUE(log.open_process_log(nullptr, CLogFile::LINFO, true));
  // Both streams are captured together, since Log picks one by message level. It flushes after
  // each line, so the text is there when the capture ends.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  log.Log(CLogFile::LERROR, "[%s] bad", "T");
  log.Log(CLogFile::LINFO, "[%s] fine", "T");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("E [T] bad"), std::string::npos);
  EXPECT_EQ(out.find("bad"), std::string::npos);
  EXPECT_NE(out.find("I [T] fine"), std::string::npos);
  // Closing leaves stdout itself open, so the test program can go on printing its results.
  EXPECT_TRUE(log.CloseLog());
}

}  // namespace

#include "writer_rows.h"

namespace {

TEST(WriterRows, ProviderLog) {
  // Uses OpenLog directly, so the file has exactly the given path, without the process id that
  // open_process_log adds.
  vq::test::CheckLogRow(
      WRITER_ROW("engines/csp/common/log_file.cpp"),
      [](const std::string& path) { return CLogFile::instance().OpenLog(path.c_str(), CLogFile::LINFO, false); },
      [] { CLogFile::instance().CloseLog(); });
}

}  // namespace
