// SPDX-License-Identifier: Apache-2.0
#include "vq_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// mkdtemp rewrites the six X characters in place, so the template goes into a writable buffer with
// its own terminator. A failure comes back as an empty string, which callers have to check before
// they build paths from it.
std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/vq_log_test_XXXXXX";
  std::vector<char> buffer(tmpl.begin(), tmpl.end());
  buffer.push_back('\0');
  const char* dir = ::mkdtemp(buffer.data());
  return dir != nullptr ? std::string(dir) : std::string();
}

// A file that does not exist reads as no lines at all, so the size checks in the tests also catch
// a log that was never created. getline drops the newline, and a last piece without one would
// still count as a line.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The sink puts the id of the writing process in its file name, so this matches only when the
// logging ran in the same process. The fork test below uses the child's id instead.
std::string Pid() { return std::to_string(::getpid()); }

// date time thread counter cid level function fpos [rest]
const std::regex kLineRe(
    R"re(^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) ([0-9A-F]{8}) ([0-9A-F]{8}) (\S*) (error|debug) (\S+) fpos="([ime])"(.*)$)re");

// Each test gets a directory of its own, binds the sink with Start, logs through logger_, and
// reads the result back with Lines. logger_ is declared after sink_ and so is destroyed first: it
// holds a plain pointer to a sink it does not own.
class LoggerFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    logger_.Close();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // This only configures. The file, named trace_<pid>.log, appears with the first line that is
  // really written, which DisabledLoggerCreatesNoFile depends on.
  void Start(Logger::Level level, bool flush = true) {
    sink_.Init((dir_ + "/trace.log").c_str(), flush);
    logger_.Init(&sink_, level);
  }
  // Closing comes first because unflushed lines are still in the stream's buffer and would be
  // missing from the file. A test that logs again afterwards appends to the same file.
  std::vector<std::string> Lines() {
    logger_.Close();
    return ReadLines(dir_ + "/trace_" + Pid() + ".log");
  }

  std::string dir_;
  VQFileLog sink_;
  Logger logger_;
};

TEST(VQFileLogName, PidGoesBeforeTheLastDotOfTheFileName) {
  struct Case {
    const char* configured;
    std::string expected;
  };
  const std::string pid = Pid();
  // The second case has a dot only in a directory name, so the pid goes at the end; the third has
  // two dots in the file name, and only the last one counts. No line is written, so none of these
  // paths is opened.
  const Case cases[] = {
      {"./voraxlib.log", "./voraxlib_" + pid + ".log"},
      {"/var/my.dir/trace", "/var/my.dir/trace_" + pid},
      {"/var/log/a.b.c", "/var/log/a.b_" + pid + ".c"},
      {"plain", "plain_" + pid},
      {nullptr, "logfile_" + pid + ".log"},
  };
  for (const Case& c : cases) {
    VQFileLog sink;
    sink.Init(c.configured, false);
    EXPECT_EQ(sink.GenLogFileName(), c.expected) << (c.configured ? c.configured : "null");
  }
}

TEST(VQFileLogName, LongNamesAreCutAndStdoutIsNamed) {
  VQFileLog sink;
  std::string long_name(700, 'a');
  sink.Init(long_name.c_str(), false);
  // Both the stored name and the generated one are cut to 511, so the pid suffix adds nothing to
  // the length here.
  EXPECT_EQ(sink.GenLogFileName().size(), 511u);
  sink.InitStdout(false);
  EXPECT_EQ(sink.GenLogFileName(), "stdout");
}

TEST_F(LoggerFile, LineLayoutHeaderAndFields) {
  Start(Logger::kDebug);
  logger_.Log(Logger::kDebug, "DFoo", "Hello 100%s done.", "0000ABCD", Logger::kInit, "rv=5",
              "post=1", "key=\"%s\" n=%d", "k1", 42);
  // Null message, cid, prefix, postfix and format are all allowed together; this is the shortest
  // line the logger writes.
  logger_.Log(Logger::kError, "DBar", nullptr, nullptr, Logger::kEnd, nullptr, nullptr, nullptr);
  auto lines = Lines();
  // At debug level the logger puts a header line of its own in front of the first one, hence three
  // lines for two calls.
  ASSERT_EQ(lines.size(), 3u);
  // The match results point into the string that was matched, so lines must stay alive and
  // unchanged while m is read.
  std::smatch m;

  ASSERT_TRUE(std::regex_match(lines[0], m, kLineRe)) << lines[0];
  // The header uses up counter value 0, so the test's own lines start at 1.
  EXPECT_EQ(m[3], "00000000");
  EXPECT_EQ(m[4], "00000000");
  EXPECT_EQ(m[6], "LogFirstLine");
  EXPECT_EQ(m[7], "m");
  // The level appears as its number (kDebug is 3) and the flush flag as 0 or 1.
  EXPECT_EQ(m[8].str(), " log_file=\"" + dir_ + "/trace_" + Pid() + ".log\" log_level=3 log_flush=1");

  ASSERT_TRUE(std::regex_match(lines[1], m, kLineRe)) << lines[1];
  EXPECT_EQ(m[3], "00000001");
  EXPECT_EQ(m[4], "0000ABCD");
  EXPECT_EQ(m[5], "debug");
  EXPECT_EQ(m[6], "DFoo");
  EXPECT_EQ(m[7], "i");
  // Only the format is expanded: the "%s" inside the message stays as written.
  EXPECT_EQ(m[8].str(), " rv=5 msg=\"Hello 100%s done.\" key=\"k1\" n=42 post=1");

  ASSERT_TRUE(std::regex_match(lines[2], m, kLineRe)) << lines[2];
  EXPECT_EQ(m[3], "00000002");
  EXPECT_EQ(m[5], "error");
  EXPECT_EQ(m[7], "e");
  // Each optional field brings its own leading space, so a line without any of them ends right
  // after fpos.
  EXPECT_EQ(m[8].str(), "");
}

TEST_F(LoggerFile, ThreadIdIsGettidInMemoryOrder) {
  Start(Logger::kDebug);
  logger_.Log(Logger::kDebug, "F", nullptr, nullptr, Logger::kMid, nullptr, nullptr, nullptr);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, kLineRe));
  uint32_t tid = static_cast<uint32_t>(::gettid());
  char expected[9];
  // The lowest byte comes first: a thread id of 0x00012345 is written as 45230100. The line was
  // logged by this same thread, so gettid gives the id to compare with.
  std::snprintf(expected, sizeof(expected), "%02X%02X%02X%02X", tid & 0xFF, (tid >> 8) & 0xFF,
                (tid >> 16) & 0xFF, (tid >> 24) & 0xFF);
  EXPECT_EQ(m[2], expected);
}

TEST_F(LoggerFile, LevelsDecideWhatIsWritten) {
  struct Case {
    Logger::Level logger_level;
    bool error_written;
    bool debug_written;
    bool aggressive_written;
  };
  // A larger number lets more through, except that kDisabled, the largest at 1000, lets nothing
  // through. A plain numeric comparison of levels would fail the last row.
  const Case cases[] = {
      {Logger::kError, true, false, false},
      {Logger::kDebug, true, true, false},
      {Logger::kDebugAggressive, true, true, true},
      {Logger::kDisabled, false, false, false},
  };
  for (const Case& c : cases) {
    // A fresh logger for each case matters: the header is written once per logger, so a shared one
    // would not show it again in later cases.
    Logger logger;
    VQFileLog sink;
    std::string name = dir_ + "/level" + std::to_string(c.logger_level) + ".log";
    sink.Init(name.c_str(), true);
    logger.Init(&sink, c.logger_level);
    logger.Log(Logger::kError, "E", nullptr, nullptr, Logger::kMid, nullptr, nullptr, nullptr);
    logger.Log(Logger::kDebug, "D", nullptr, nullptr, Logger::kMid, nullptr, nullptr, nullptr);
    logger.Log(Logger::kDebugAggressive, "A", nullptr, nullptr, Logger::kMid, nullptr, nullptr,
               nullptr);
    logger.Close();
    std::string text;
    // For kDisabled there is no file; the loop then adds nothing and the searches below run on an
    // empty text.
    for (const auto& line : ReadLines(dir_ + "/level" + std::to_string(c.logger_level) + "_" +
                                      Pid() + ".log"))
      text += line + "\n";
    SCOPED_TRACE(c.logger_level);
    EXPECT_EQ(text.find(" error E ") != std::string::npos, c.error_written);
    EXPECT_EQ(text.find(" debug D ") != std::string::npos, c.debug_written);
    EXPECT_EQ(text.find(" debug A ") != std::string::npos, c.aggressive_written);
    // The header is a debug line: absent at error level.
    EXPECT_EQ(text.find("LogFirstLine") != std::string::npos, c.debug_written);
  }
}

TEST_F(LoggerFile, DisabledLoggerCreatesNoFile) {
  Start(Logger::kDisabled);
  logger_.Log(Logger::kError, "E", nullptr, nullptr, Logger::kMid, nullptr, nullptr, nullptr);
  struct stat st;
  EXPECT_NE(::stat((dir_ + "/trace_" + Pid() + ".log").c_str(), &st), 0);
}

TEST_F(LoggerFile, TooLongLineIsReplaced) {
  Start(Logger::kDebug);
  // The message alone is as long as the limit, so with the date, thread id and other fields the
  // line cannot fit.
  std::string message(Logger::kMaxLogLine, 'x');
  logger_.Log(Logger::kDebug, "F", message.c_str(), nullptr, Logger::kMid, nullptr, nullptr,
              nullptr);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The replacement stands alone, without date, counter or function, so kLineRe would not match
  // it.
  EXPECT_EQ(lines[1], "msg=\"Failed to format log.\"");
}

TEST_F(LoggerFile, LogBufferWritesUpperHex) {
  Start(Logger::kDebug);
  const unsigned char data[] = {0x01, 0xAB, 0xFF};
  logger_.LogBuffer(Logger::kDebug, "F", nullptr, nullptr, Logger::kMid, nullptr, nullptr, "pub",
                    data, sizeof(data));
  logger_.LogBuffer(Logger::kDebug, "F", nullptr, nullptr, Logger::kMid, nullptr, nullptr, "pub",
                    data, 0);  // nothing for an empty buffer
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The hex length counts a terminator: 3 bytes give 2 * 3 + 1 = 7. The pointer differs from run
  // to run, so only its 0x is checked.
  EXPECT_NE(lines[1].find(" pub=\"01ABFF\" pub_len=3 pub_hex_len=7 pub_ptr=0x"), std::string::npos)
      << lines[1];
}

TEST_F(LoggerFile, ClosedFileReopensForAppending) {
  Start(Logger::kDebug);
  logger_.Log(Logger::kDebug, "One", nullptr, nullptr, Logger::kMid, nullptr, nullptr, nullptr);
  logger_.Close();
  logger_.Log(Logger::kDebug, "Two", nullptr, nullptr, Logger::kMid, nullptr, nullptr, nullptr);
  auto lines = Lines();
  // Header, One and Two: reopening neither truncates the file nor writes a second header, because
  // closing does not reset the first-line flag.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find(" debug Two "), std::string::npos);
}

// What a copy-and-truncate rotation would copy at any moment: the file as
// it stands on disk, read through a descriptor of its own.
std::string OnDisk(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(LoggerFile, WithoutFlushingTheFileOnlyEverHoldsWholeLines) {
  Start(Logger::kDebug, /*flush=*/false);
  const std::string path = dir_ + "/trace_" + Pid() + ".log";
  size_t written = 0;
  // Lengths that straddle the stream's buffer in many different ways.
  for (int i = 0; i < 200; ++i) {
    // The lengths run 1, 998, 1995, 92 and so on, never above 2900. That leaves at least 196 of
    // the 3096 allowed for the other fields, so no line is swapped for the failure text.
    const std::string text(static_cast<size_t>(1 + (i * 997) % 2900), static_cast<char>('a' + i % 26));
    logger_.Log(Logger::kDebug, "Fill", nullptr, nullptr, Logger::kMid, nullptr, nullptr, "%s", text.c_str());
    const std::string disk = OnDisk(path);
    // The file may be empty at first, while the early lines still fit in the buffer.
    if (!disk.empty()) {
      ASSERT_EQ(disk.back(), '\n') << "line " << i << " split at byte " << disk.size();
    }
    written = disk.size();
  }
  EXPECT_GT(written, 0u);  // the buffer did go out on its own
  // This is three times the stream's buffer and far over kMaxLogLine; Write takes the text as it
  // stands, so the line limit of Log does not apply.
  const std::string big(3 * 8192, 'z');
  ASSERT_TRUE(sink_.Write((big + "\n").c_str(), big.size() + 1, false));
  // This has to be read before Lines closes the sink, since closing would push out whatever was
  // still waiting.
  EXPECT_EQ(OnDisk(path).back(), '\n');
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 202u);  // header, 200 lines, the long one
  EXPECT_EQ(lines.back(), big);
}

TEST_F(LoggerFile, MacroUsesTheCallingFunctionName) {
  Start(Logger::kDebug);
  VQ_LOGGER_LOG(logger_, Logger::kDebug, Logger::kInit, "Start.", "n=%d", 3);
  // ShouldSkipLog stops this call at debug level, so Log is never reached. It also compiles the
  // form with a null format and no further arguments.
  VQ_LOGGER_LOG(logger_, Logger::kDebugAggressive, Logger::kMid, "Skipped.", nullptr);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // __func__ expands where the macro is used, and GoogleTest puts a test's code in a method called
  // TestBody.
  EXPECT_NE(lines[1].find(" debug TestBody fpos=\"i\" msg=\"Start.\" n=3"), std::string::npos)
      << lines[1];
}

TEST(LoggerStdout, ErrorLinesGoToStderr) {
  VQFileLog sink;
  sink.InitStdout(true);
  Logger logger;
  logger.Init(&sink, Logger::kDebug);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  logger.Log(Logger::kDebug, "Dbg", nullptr, nullptr, Logger::kMid, nullptr, nullptr, nullptr);
  logger.Log(Logger::kError, "Err", nullptr, nullptr, Logger::kMid, nullptr, nullptr, nullptr);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(" debug Dbg "), std::string::npos);
  EXPECT_EQ(out.find(" error Err "), std::string::npos);
  EXPECT_NE(err.find(" error Err "), std::string::npos);
}

}  // namespace

namespace {

// volatile sig_atomic_t is the type a signal handler may write while normal code reads it. The
// parent never installs the handler, so each forked child starts from 0.
volatile sig_atomic_t g_file_size_signals = 0;
extern "C" void CountFileSizeSignal(int) { g_file_size_signals = g_file_size_signals + 1; }

// Compares the handler and the flags, leaving one flag bit out of account on both sides; the
// handler's signal mask is not compared.
bool SameHandling(const struct sigaction& a, const struct sigaction& b) {
  return a.sa_handler == b.sa_handler && (a.sa_flags & ~0x04000000) == (b.sa_flags & ~0x04000000);
}

}  // namespace

// A log past the file-size limit (a shell's `ulimit -f`) loses its lines
// and the program goes on: with SIGXFSZ at its default (which would end
// it), and with a handler of the program's own (which is still told, as
// for any write). Another thread that does not block SIGXFSZ is about all
// the while: the signal of the log's write must not reach it. Afterwards
// the program's handling and the thread's mask are as they were.
TEST(LogPastTheFileSizeLimit, LosesLinesAndTheProgramGoesOn) {
  // Each of the 200 lines carries 80 x characters, over 16000 bytes in all, so the limit is
  // certainly crossed in all four combinations.
  constexpr rlim_t kLimit = 2048;
  for (bool flush : {true, false}) {
    for (bool own_handler : {false, true}) {
      SCOPED_TRACE(std::string(flush ? "flushed lines" : "buffered lines") +
                   (own_handler ? ", the program's own handler" : ", SIGXFSZ at its default"));
      const std::string dir = MakeTempDir();
      ASSERT_FALSE(dir.empty());
      // The signal handling and the limit are changed only in a child, so the test program keeps
      // its own. The child cannot report through test assertions; it hands its findings back as
      // exit status bits.
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        if (own_handler) {
          ::signal(SIGXFSZ, CountFileSizeSignal);
        } else {
          ::signal(SIGXFSZ, SIG_DFL);
        }
        struct sigaction before {};
        ::sigaction(SIGXFSZ, nullptr, &before);
        // With a null new set this call only reads the mask.
        sigset_t mask_before;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_before);
        int stop[2];
        if (::pipe(stop) != 0) ::_exit(10);
        // This thread inherits the mask and sits in read until the byte below arrives, so it is
        // there throughout the logging as a possible receiver of a signal sent to the whole
        // process.
        std::thread other([&] {
          char c;
          [[maybe_unused]] ssize_t n = ::read(stop[0], &c, 1);
        });
        struct rlimit rl {kLimit, kLimit};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        {
          VQFileLog sink;
          Logger logger;
          sink.Init((dir + "/trace.log").c_str(), flush);
          logger.Init(&sink, Logger::kDebug);
          for (int i = 0; i < 200; ++i) {
            logger.Log(Logger::kDebug, "LogPast", "a line", nullptr, Logger::kMid, nullptr, nullptr, "n=%d %s", i,
                       std::string(80, 'x').c_str());
          }
          // In buffered mode closing writes the lines still waiting, again past the limit, so it
          // has to happen before the state is compared.
          logger.Close();
          sink.Close();
        }
        [[maybe_unused]] ssize_t said = ::write(stop[1], "s", 1);
        other.join();
        // One bit per finding: 1 the handling changed, 2 the thread's mask changed, 4 the
        // program's handler was never called, 8 a signal was left pending. An exit status of 3
        // would mean both handling and mask differ.
        int result = 0;
        struct sigaction after {};
        ::sigaction(SIGXFSZ, nullptr, &after);
        if (!SameHandling(before, after)) result |= 1;
        sigset_t mask_after;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
        if (sigismember(&mask_before, SIGXFSZ) != sigismember(&mask_after, SIGXFSZ)) result |= 2;
        if (own_handler && g_file_size_signals == 0) result |= 4;
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        // A signal that was held back and never consumed would still show here, and would strike
        // once the thread unblocked it.
        if (sigismember(&pending, SIGXFSZ) == 1) result |= 8;
        ::_exit(result);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // If the write's signal had reached the default handling, the child would be dead by SIGXFSZ
      // and this would name it.
      ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      EXPECT_EQ(WEXITSTATUS(status), 0);
      struct stat st {};
      ASSERT_EQ(::stat((dir + "/trace_" + std::to_string(pid) + ".log").c_str(), &st), 0);
      // Lines up to the limit must have arrived, so losing the whole log does not pass; the next
      // check confirms that nothing went beyond it.
      EXPECT_GT(st.st_size, 0);
      EXPECT_LE(st.st_size, static_cast<off_t>(kLimit));
      const std::string cmd = "rm -rf '" + dir + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
  }
}
