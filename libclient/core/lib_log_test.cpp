// SPDX-License-Identifier: Apache-2.0
#include "lib_log.h"

#include <gtest/gtest.h>

#include "core/lib_lifecycle.h"
#include <sys/stat.h>

#include <regex>
#include <string>

#include "checks.h"
#include "config.h"
#include "core_test_util.h"
#include "velkor.h"

namespace {

// The core's start and stop (DInitialize's work) with no family stages.
const LibStartList kLibLogNoStages{};


using vq_test::LibLogFileIn;
using vq_test::ReadFile;
using vq_test::SplitLines;

// Group 1 is the session's cid field and may be empty; then come the level, the function name, the
// fpos letter and an optional tail that must start with a blank. The raw string needs its own
// delimiter because the pattern holds a bracket followed by a quote, which would end a plain one
// early.
const std::regex kLineRe(
    R"re(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [0-9A-F]{8} [0-9A-F]{8} (\S*) (error|debug) (\S+) fpos="([ime])"( .*)?$)re");

// Gives each test its own environment, an empty folder for logs and no session provider. Tests set
// variables first and call LibInitialize afterwards, since the logger takes its settings at the
// first start.
class LibLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reference count must be 0 here: a start on a library already running only raises the
    // count and would not take up this test's variables.
    vq_test::StopLibrary();
    ASSERT_FALSE(dir_.path().empty());
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT leaves the test body early, so a library still started
    // there does not reach the next test. The provider goes back only after the stop.
    vq_test::StopLibrary();
    SetLogSessionInfoProvider(previous_provider_);
  }
  // Every failure of stat reads as "not there", not just a missing file.
  bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  vq_test::ScopedLibraryEnv env_;
  vq_test::TempDir dir_;
  // The setter returns the provider it replaces, so this one initialiser both clears the provider
  // and keeps the old one for TearDown. It runs at construction, before SetUp.
  LogSessionInfoProvider previous_provider_ = SetLogSessionInfoProvider(nullptr);
};

// Walks the count through 1, 2, 1, 0 and then stops once more, and afterwards checks that the log
// tells the same story in the same order.
TEST_F(LibLogTest, ReferenceCountedStartAndStop) {
  env_.Set("HSM_LOG_DIR", dir_.path().c_str());
  EXPECT_EQ(LibInitialize(0, kLibLogNoStages), D_SUCCESS);
  EXPECT_EQ(g_initRefCount, 1);
  EXPECT_EQ(LibInitialize(0, kLibLogNoStages), D_SUCCESS);
  EXPECT_EQ(g_initRefCount, 2);
  EXPECT_EQ(LibFinalize(kLibLogNoStages), D_SUCCESS);
  EXPECT_EQ(g_initRefCount, 1);
  EXPECT_EQ(LibFinalize(kLibLogNoStages), D_SUCCESS);
  EXPECT_EQ(g_initRefCount, 0);
  // One stop too many still succeeds and leaves the count at 0 rather than -1. Its line is
  // expected in the same file, after "Close log.".
  EXPECT_EQ(LibFinalize(kLibLogNoStages), D_SUCCESS);
  EXPECT_EQ(g_initRefCount, 0);

  // A log names users, keys and addresses: its owner alone may read it.
  struct stat st {};
  ASSERT_EQ(::stat(LibLogFileIn(dir_.path()).c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string log = ReadFile(LibLogFileIn(dir_.path()));
  const char* expected_in_order[] = {
      " debug DInitialize fpos=\"e\" rv=0\n",
      "msg=\"Library already initialized; reference count bumped.\" ref_count=2 reserved=0\n",
      " debug DFinalize fpos=\"i\" msg=\"Releasing library.\"\n",
      "msg=\"Library still referenced; reference count decremented.\" ref_count=1\n",
      "msg=\"Stopping load balancing system.\"\n",
      "msg=\"Releasing PIX handle pool.\"\n",
      "msg=\"Releasing session cache.\"\n",
      "msg=\"Releasing SSL context.\"\n",
      "msg=\"Close log.\"\n",
      "msg=\"Library not initialized; extra DFinalize ignored.\" ref_count=0\n",
  };
  // Each search starts where the last text was found, so the texts must come in this order, though
  // other lines may stand between them.
  size_t pos = 0;
  for (const char* text : expected_in_order) {
    size_t found = log.find(text, pos);
    // This has to be an ASSERT: going on with npos as the next start would make every later text
    // fail as well.
    ASSERT_NE(found, std::string::npos) << "missing after offset " << pos << ": " << text;
    pos = found;
  }
}

TEST_F(LibLogTest, EveryLineHasTheLayoutAndTheFileIsNamedWithThePid) {
  env_.Set("HSM_LOG_DIR", dir_.path().c_str());
  // A recognisable value, so that the search further down can prove it is nowhere in the log.
  env_.Set("HSM_VS_API_KEY", "api-key-value-that-must-not-leak");
  // The argument has no effect tested here beyond being logged: 7 must come back as reserved=7 in
  // the entry line.
  ASSERT_EQ(LibInitialize(7, kLibLogNoStages), D_SUCCESS);
  LibFinalize(kLibLogNoStages);
  std::string log = ReadFile(LibLogFileIn(dir_.path()));
  ASSERT_FALSE(log.empty());
  for (const std::string& line : SplitLines(log)) {
    std::smatch m;
    // regex_match needs the whole line to fit, so stray text before or after the layout fails too.
    ASSERT_TRUE(std::regex_match(line, m, kLineRe)) << line;
    EXPECT_EQ(m[1], "00000000") << line;  // no session
  }
  EXPECT_NE(log.find("library_version=4.31.0.0"), std::string::npos);
  EXPECT_NE(log.find(" debug DInitialize fpos=\"i\" reserved=7\n"), std::string::npos);
  EXPECT_NE(log.find("process_id=" + std::to_string(::getpid())), std::string::npos);
  // For a sensitive variable the log says only that it is defined and under which name.
  EXPECT_NE(log.find("vs_api_key=\"Sensitive value defined.\" env_name=\"HSM_VS_API_KEY\""),
            std::string::npos);
  EXPECT_EQ(log.find("api-key-value-that-must-not-leak"), std::string::npos);
  // The header appears once per process, in whichever log was first.
  size_t header = log.find("LogFirstLine");
  if (header != std::string::npos) {
    // Level 3 is expected although no level variable is set, because a log folder alone turns on
    // debug. The search starts at the header, so the same words earlier in the log do not count.
    EXPECT_NE(log.find("log_level=3 log_flush=1", header), std::string::npos);
  }
}

// Covers the ways a setting can come about: old name only, both names, new name only, and not set
// at all, where the default is logged.
TEST_F(LibLogTest, VariableLinesSayHowTheyWereDefined) {
  env_.Set("HSM_LOG_DIR", dir_.path().c_str());
  // Only the old name is set, so its value 5 is used and the line warns that the name is
  // deprecated.
  env_.Set("MIRVAX_MAX_SOCKET_RETRIES", "5");
  env_.Set("MIRVAX_MAX_CONNECT_RETRIES", "2");
  // With both names set the HSM one is taken, and the line names it as the source.
  env_.Set("HSM_MAX_CONNECT_RETRIES", "4");
  env_.Set("HSM_CONNECT_TIMEOUT", "9000");
  ASSERT_EQ(LibInitialize(128, kLibLogNoStages), D_SUCCESS);
  LibFinalize(kLibLogNoStages);
  std::string log = ReadFile(LibLogFileIn(dir_.path()));
  EXPECT_NE(log.find("msg=\"MIRVAX environment variables are deprecated. Please use HSM ones.\" "
                     "max_socket_retries=5 env_name=\"MIRVAX_MAX_SOCKET_RETRIES\"\n"),
            std::string::npos);
  // The logged number need not be the text that was set: 4 is expected here as 0, and the timeout
  // of 9000 below as 2000.
  EXPECT_NE(log.find("msg=\"MIRVAX and HSM environtment variables defined. Using HSM variable.\" "
                     "max_connect_retries=0 env_name=\"HSM_MAX_CONNECT_RETRIES\"\n"),
            std::string::npos);
  EXPECT_NE(log.find("fpos=\"m\" connect_timeout=2000 env_name=\"HSM_CONNECT_TIMEOUT\"\n"),
            std::string::npos);
  // The suspend time is printed as a floating-point number, hence the six decimals.
  EXPECT_NE(log.find("msg=\"Environment variable not defined. Using default value.\" "
                     "load_balance_suspend_time=120.000000 env_name=\"HSM_BALANCE_SUSPEND_TIME\""),
            std::string::npos);
  EXPECT_NE(log.find("vs_timeout=60000 env_name=\"HSM_VS_TIMEOUT\""), std::string::npos);
  // An address that is not set is logged as the word NULL in quotes, not as an empty string.
  EXPECT_NE(log.find("vs_address=\"NULL\" env_name=\"HSM_VS_ADDRESS\""), std::string::npos);
  EXPECT_NE(log.find("vs_api_key=\"Sensitive value not defined.\""), std::string::npos);
  EXPECT_NE(log.find("msg=\"SIGPIPE protection for socket writes.\" sigpipe_mechanism=\""),
            std::string::npos);
}

TEST_F(LibLogTest, LogPathGetsThePidBeforeTheLastDot) {
  std::string configured = dir_.path() + "/trace.v1.txt";
  env_.Set("HSM_LOG_PATH", configured.c_str());
  env_.Set("HSM_LOG_LEVEL", "3");
  ASSERT_EQ(LibInitialize(0, kLibLogNoStages), D_SUCCESS);
  LibFinalize(kLibLogNoStages);
  EXPECT_TRUE(Exists(dir_.path() + "/trace.v1_" + std::to_string(::getpid()) + ".txt"));
  // The global keeps the path as configured, without the process number, and can still be read
  // after the stop.
  EXPECT_STREQ(g_szLogPath, configured.c_str());
}

// Each row is a full start and stop under one mix of the two level variables and the folder. A
// null means the variable stays unset.
TEST_F(LibLogTest, LevelsFromTheConfiguration) {
  struct Case {
    const char* log_level;     // HSM_LOG_LEVEL or null
    const char* lib_loglevel;  // HSM_LIB_LOGLEVEL or null
    bool with_folder;
    Logger::Level expected;
  };
  // With a folder the library level wins over HSM_LOG_LEVEL, so "0" with "4" gives
  // kDebugAggressive. Without one it is ignored, so "4" with "0" gives the same. A folder with
  // neither level means kDebug.
  const Case cases[] = {
      // A level that is not one of the four is not understood: errors only
      // (the start-up warning says so).
      {nullptr, nullptr, false, Logger::kDisabled}, {"2", nullptr, false, Logger::kError},
      {"0", nullptr, false, Logger::kError},        {"3", nullptr, false, Logger::kDebug},
      {"4", nullptr, false, Logger::kDebugAggressive},
      {"4", "0", false, Logger::kDebugAggressive},  // library level needs a folder
      {nullptr, nullptr, true, Logger::kDebug},     {"0", nullptr, true, Logger::kError},
      {"0", "4", true, Logger::kDebugAggressive},   {nullptr, "1000", true, Logger::kDisabled},
  };
  // The three variables are cleared for each row, or a value from the row before would decide this
  // one.
  for (const Case& c : cases) {
    ::unsetenv("HSM_LOG_LEVEL");
    ::unsetenv("HSM_LIB_LOGLEVEL");
    ::unsetenv("HSM_LOG_DIR");
    // Set in every row, so that rows without a folder still have a file to log to.
    env_.Set("HSM_LOG_PATH", (dir_.path() + "/levels.log").c_str());
    if (c.log_level) env_.Set("HSM_LOG_LEVEL", c.log_level);
    if (c.lib_loglevel) env_.Set("HSM_LIB_LOGLEVEL", c.lib_loglevel);
    if (c.with_folder) env_.Set("HSM_LOG_DIR", dir_.path().c_str());
    ASSERT_EQ(LibInitialize(0, kLibLogNoStages), D_SUCCESS);
    // The level is read while the library is running; the streamed text names the row that failed.
    EXPECT_EQ(LibLogger.level(), c.expected)
        << (c.log_level ? c.log_level : "-") << "/" << (c.lib_loglevel ? c.lib_loglevel : "-")
        << "/" << c.with_folder;
    // Brings the count back to 0, so the next row's start is a first start and reads the variables
    // again.
    LibFinalize(kLibLogNoStages);
  }
}

// A path alone does not turn logging on. The refused null session would give an error line if it
// did, and even then no file may appear.
TEST_F(LibLogTest, NoLoggingVariablesWritesNothing) {
  env_.Set("HSM_LOG_PATH", (dir_.path() + "/silent.log").c_str());
  ASSERT_EQ(LibInitialize(0, kLibLogNoStages), D_SUCCESS);
  EXPECT_EQ(CheckSession(nullptr), D_INVALID_CONTEXT);
  LibFinalize(kLibLogNoStages);
  EXPECT_FALSE(Exists(dir_.path() + "/silent_" + std::to_string(::getpid()) + ".log"));
}

// Two refusals must leave exactly two lines, which also shows that the debug lines of start and
// stop are held back.
TEST_F(LibLogTest, ErrorLevelWritesOnlyErrorLines) {
  env_.Set("HSM_LOG_PATH", (dir_.path() + "/errors.log").c_str());
  env_.Set("HSM_LOG_LEVEL", "0");
  ASSERT_EQ(LibInitialize(0, kLibLogNoStages), D_SUCCESS);
  EXPECT_EQ(CheckSession(nullptr), D_INVALID_CONTEXT);
  int ret = 0;
  // This check answers with a bool and hands its code back through ret; the log line below shows
  // the code as 1014.
  EXPECT_FALSE(CheckKeyHandle(nullptr, ret));
  LibFinalize(kLibLogNoStages);
  auto lines = SplitLines(ReadFile(dir_.path() + "/errors_" + std::to_string(::getpid()) + ".log"));
  // An ASSERT, because lines[0] and lines[1] are read below.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, kLineRe)) << line;
  // Without a session the context postfix is empty: the line ends in a blank.
  EXPECT_NE(lines[0].find(" error CheckSession fpos=\"e\" rv=1007 msg=\"Session cannot be NULL.\" "),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].back(), ' ');
  // The two checks differ in fpos: CheckSession logs its refusal as "e", CheckKeyHandle as "m".
  EXPECT_NE(lines[1].find(" error CheckKeyHandle fpos=\"m\" rv=1014 msg=\"Key cannot be NULL.\" "),
            std::string::npos)
      << lines[1];
}

// The folder name stdout, in any mix of cases, means the console: ordinary lines go to standard
// output and error lines to standard error.
TEST_F(LibLogTest, StdoutFolderInAnyCase) {
  env_.Set("HSM_LOG_DIR", "StdOut");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Both captures are already running here, so the lines of the start itself are caught too.
  ASSERT_EQ(LibInitialize(0, kLibLogNoStages), D_SUCCESS);
  CheckSession(nullptr);
  LibFinalize(kLibLogNoStages);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(" debug DInitialize fpos=\"e\" rv=0\n"), std::string::npos);
  EXPECT_EQ(out.find("Session cannot be NULL."), std::string::npos);
  EXPECT_NE(err.find("Session cannot be NULL."), std::string::npos);
  // The setting keeps the spelling it was given.
  EXPECT_STREQ(g_szLogPath, "StdOut");
}

// Looks only at the lowest bit of the session pointer and never reads through it, so tests may
// pass made-up addresses.
bool FakeSessionInfo(const void* session, LogSessionInfo* info) {
  // Static, so the text is still there after the function returns.
  static const char kCid[] = "00C0FFEE";
  info->cid = kCid;
  info->user_id = "alice";
  info->source_address = "127.0.0.1";
  info->dest_host_id = "hsm.local";
  info->dest_address = "127.0.0.2";
  info->server_list = 1;
  info->server_id = 2;
  info->socket_id = 9;
  // The odd session plays an HTTP-service session.
  info->vs_address = (reinterpret_cast<uintptr_t>(session) & 1) ? "https://vs.local" : "";
  return true;
}

// Logs one debug and two error lines through the fake provider, to compare how much of the
// session's details each kind of line carries.
TEST_F(LibLogTest, SessionLinesCarryCidAndErrorContext) {
  env_.Set("HSM_LOG_DIR", dir_.path().c_str());
  ASSERT_EQ(LibInitialize(0, kLibLogNoStages), D_SUCCESS);
  SetLogSessionInfoProvider(&FakeSessionInfo);
  // 0x1000 is even and gets an empty vs_address; 0x1001 is odd and gets the service address.
  const void* native = reinterpret_cast<const void*>(uintptr_t{0x1000});
  const void* service = reinterpret_cast<const void*>(uintptr_t{0x1001});
  // The false before the format leaves rv out of the line, while the error calls below pass true
  // and show theirs. A debug line carries the cid but no file, line or address.
  LogLib(Logger::kDebug, "DStep", "libclient/core/mng.cpp", 12, "Step.", native, Logger::kMid, 0,
         false, "n=%d", 1);
  LogLib(Logger::kError, "DFail", "libclient/core/mng.cpp", 34, "Failed.", native, Logger::kMid,
         1006, true, nullptr);
  LogLib(Logger::kError, "DFail", "mng.cpp", 56, "Failed.", service, Logger::kEnd, 5002, true,
         nullptr);
  LibFinalize(kLibLogNoStages);
  std::string log = ReadFile(LibLogFileIn(dir_.path()));
  EXPECT_NE(log.find(" 00C0FFEE debug DStep fpos=\"m\" msg=\"Step.\" n=1\n"), std::string::npos);
  // The file is given as "mng": both folder and extension are dropped. An error line for a native
  // session names the user, both ends and the socket.
  EXPECT_NE(log.find(" 00C0FFEE error DFail fpos=\"m\" rv=1006 msg=\"Failed.\" file=\"mng\" "
                     "line=34 user_id=\"alice\" source_address=\"127.0.0.1\" server_list=1 "
                     "server_id=2 dest_host_id=\"hsm.local\" dest_address=\"127.0.0.2\" "
                     "socket_id=9\n"),
            std::string::npos)
      << log;
  // With a vs_address the line leaves out user, destination and socket, though the provider filled
  // them in, and ends with the service address instead.
  EXPECT_NE(log.find(" 00C0FFEE error DFail fpos=\"e\" rv=5002 msg=\"Failed.\" file=\"mng\" "
                     "line=56 source_address=\"127.0.0.1\" server_list=1 server_id=2 "
                     "vs_address=\"https://vs.local\"\n"),
            std::string::npos)
      << log;
}

// Stands in for a library function that refuses an argument; VQ_REFUSE logs under the name of the
// function it is used in.
int RefuseNullKey(const void* key) {
  if (key == nullptr) return VQ_REFUSE(nullptr, D_INVALID_PARAM, "Key cannot be NULL.", "slot=%d", 3);
  return D_SUCCESS;
}

TEST_F(LibLogTest, RefusalLogsOneErrorLineAndYieldsItsCode) {
  // Logging off: the code still comes back.
  EXPECT_EQ(RefuseNullKey(nullptr), D_INVALID_PARAM);
  env_.Set("HSM_LOG_DIR", dir_.path().c_str());
  ASSERT_EQ(LibInitialize(0, kLibLogNoStages), D_SUCCESS);
  EXPECT_EQ(RefuseNullKey(nullptr), D_INVALID_PARAM);
  // Any pointer that is not null will do; the fixture's own is at hand.
  EXPECT_EQ(RefuseNullKey(this), D_SUCCESS);
  LibFinalize(kLibLogNoStages);
  const std::string log = ReadFile(LibLogFileIn(dir_.path()));
  const std::string line = " error RefuseNullKey fpos=\"m\" rv=1001 msg=\"Key cannot be NULL.\" slot=3";
  const size_t at = log.find(line);
  EXPECT_NE(at, std::string::npos) << log;
  // Searching again from one character further on finds a second copy if there is one.
  EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged once";
}

// The second argument is the level of the line the name is meant for: the real name comes back
// only if the current level, here kDebug, would write that line.
TEST_F(LibLogTest, HashNamesOnlyWhenLogged) {
  env_.Set("HSM_LOG_PATH", (dir_.path() + "/h.log").c_str());
  env_.Set("HSM_LOG_LEVEL", "3");
  ASSERT_EQ(LibInitialize(0, kLibLogNoStages), D_SUCCESS);
  struct Case {
    int id;
    const char* name;
  };
  const Case cases[] = {{255, "identity-func"}, {1, "md5"},       {2, "sha1"},
                        {7, "sha224"},          {4, "sha256"},    {5, "sha384"},
                        {6, "sha512"},          {8, "sha3-224"},  {9, "sha3-256"},
                        {10, "sha3-384"},       {11, "sha3-512"}, {3, "unknown"},
                        {0, "unknown"}};
  for (const Case& c : cases) EXPECT_STREQ(GetHashAlgName(c.id, Logger::kDebug), c.name);
  // Id 4 is sha256 in the table above, so "unknown" comes from the level, not from the id.
  EXPECT_STREQ(GetHashAlgName(4, Logger::kDebugAggressive), "unknown");
  EXPECT_STRNE(GetKeyAlgName(6, Logger::kDebug), "");
  // For a line that is not written this function gives an empty string, where the hash one gives
  // "unknown".
  EXPECT_STREQ(GetKeyAlgName(6, Logger::kDebugAggressive), "");
  LibFinalize(kLibLogNoStages);
}

TEST(LibLogLevels, GetLogLevelMapsOnlyKnownLevels) {
  EXPECT_EQ(GetLogLevel(0), Logger::kError);
  EXPECT_EQ(GetLogLevel(3), Logger::kDebug);
  EXPECT_EQ(GetLogLevel(4), Logger::kDebugAggressive);
  EXPECT_EQ(GetLogLevel(1000), Logger::kDisabled);
  // The values sit in the gaps and right beside known levels. Start-up treats such a number
  // differently: HSM_LOG_LEVEL=2 ends as kError in the level table above.
  for (int other : {-1, 1, 2, 5, 999, 1001}) EXPECT_EQ(GetLogLevel(other), Logger::kDisabled);
}

}  // namespace

namespace {

// A folder variable set empty would put the log in the program's current
// folder: it is ignored, and the log that is written says so.
TEST_F(LibLogTest, AnEmptyLogFolderIsIgnoredWithALine) {
  env_.Set("HSM_LOG_DIR", "");
  // A second folder variable gives the log a place to go, so the line about the ignored one can be
  // read back.
  env_.Set("HSM_LOG_DEBUG", dir_.path().c_str());
  ASSERT_EQ(LibInitialize(0, kLibLogNoStages), D_SUCCESS);
  LibFinalize(kLibLogNoStages);
  const std::string log = ReadFile(LibLogFileIn(dir_.path()));
  EXPECT_NE(log.find("HSM_LOG_DIR is set but empty; ignored."), std::string::npos) << log;
}

}  // namespace
