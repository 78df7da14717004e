// SPDX-License-Identifier: Apache-2.0
#include "config.h"

#include <gtest/gtest.h>

#include "core/lib_lifecycle.h"

#include <cstring>
#include <string>

#include "config_table.h"
#include "core_test_util.h"
#include "velkor.h"

namespace {

// The core's start and stop (DInitialize's work) with no family stages.
const LibStartList kNoStages{};


using vq_test::ScopedLibraryEnv;

// Checks how settings get from environment variables into the globals, at two depths. Some tests
// build a table and read it directly, while others go through LibInitialize and look at the
// globals or the log file it leaves. The fixture stops the library before and after each test,
// because only a start from the stopped state reads the environment again. The tests share the
// process environment and the globals, so each sets the variables it depends on. The last test
// needs no fixture, as it only asks whether texts are well formed.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { vq_test::StopLibrary(); }
  void TearDown() override { vq_test::StopLibrary(); }
  ScopedLibraryEnv env_;
};

// The result points into the table, so the table must outlive it. An unknown name gives null,
// which several callers dereference without a check.
const tag_LIB_ENV_VAR_INFO* Row(const LibEnvVarTable& table, const char* name) {
  for (const auto& row : table)
    if (std::strcmp(row.pszEnv, name) == 0) return &row;
  return nullptr;
}

TEST_F(ConfigTest, TableHasTheTwentyFiveVariablesInOrder) {
  // Empty startup values leave the start-up-only rows without a target, which is enough for
  // looking at the table or reading it.
  LibEnvVarTable table = BuildLibEnvVarTable({});
  const char* expected[] = {
      "HSM_LOG_PATH", "HSM_LOG_LEVEL", "HSM_LOG_FLUSH", "HSM_LOAD_BALANCE_LIST",
      "HSM_DISABLE_SESSION_CACHE", "HSM_MAX_SOCKET_RETRIES", "HSM_MAX_CONNECT_RETRIES",
      "HSM_SEND_TIMEOUT", "HSM_RECV_TIMEOUT", "HSM_ENABLE_NAGGLE", "HSM_BALANCE_SUSPEND_TIME",
      "HSM_PIX_POOL_MAX_HANDLES", "HSM_PIX_POOL_IDLE_TTL", "HSM_LB_FILE_REFRESH_INTERVAL",
      "HSM_DISABLE_LEGACY_OPERATIONS", "HSM_LOG_DEBUG", "HSM_LOG_DIR", "HSM_VS_ADDRESS",
      "HSM_VS_API_KEY", "HSM_VS_TIMEOUT", "HSM_LIB_LOGLEVEL", "HSM_CONNECT_TIMEOUT",
      "HSM_SESSION_CACHE_TIMEOUT", "HSM_DISABLE_TELL_ADDR", "HSM_SLP_DESTINATION"};
  int legacy = 0;
  int sensitive = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_STREQ(table[i].pszEnv, expected[i]);
    if (table[i].pszEnvOld != nullptr) {
      ++legacy;
      // Only the first eleven rows, 0 to 10, have a legacy name.
      EXPECT_LT(i, 11u);
      // Adding 4 skips "HSM_": "HSM_LOG_PATH" leaves "LOG_PATH", so the legacy name must be
      // "MIRVAX_LOG_PATH".
      EXPECT_EQ(std::string(table[i].pszEnvOld), "MIRVAX_" + std::string(expected[i] + 4));
    }
    if (table[i].bIsSensitive) ++sensitive;
  }
  EXPECT_EQ(legacy, 11);
  EXPECT_EQ(sensitive, 1);
  EXPECT_TRUE(Row(table, "HSM_VS_API_KEY")->bIsSensitive);
}

TEST_F(ConfigTest, LegacyCurrentAndBothNames) {
  struct Case {
    const char* legacy;
    const char* current;
    int32_t value;
    int32_t env_type;
  };
  const Case cases[] = {
      {nullptr, nullptr, 3, kEnvNeither},
      {"5", nullptr, 5, kEnvLegacyOnly},
      {nullptr, "7", 7, kEnvCurrentOnly},
      {"5", "7", 7, kEnvBoth},
  };
  // Both names are removed first, or a value from the case before would turn a single-name case
  // into kEnvBoth.
  for (const Case& c : cases) {
    ::unsetenv("MIRVAX_MAX_SOCKET_RETRIES");
    ::unsetenv("HSM_MAX_SOCKET_RETRIES");
    if (c.legacy) env_.Set("MIRVAX_MAX_SOCKET_RETRIES", c.legacy);
    if (c.current) env_.Set("HSM_MAX_SOCKET_RETRIES", c.current);
    LibEnvVarTable table = BuildLibEnvVarTable({});
    // Row 5 is HSM_MAX_SOCKET_RETRIES, whose default of 3 is what the first case expects.
    tag_LIB_ENV_VAR_INFO& row = table[5];
    ReadLibEnvVarInfo(&row);
    SCOPED_TRACE(c.value);
    EXPECT_EQ(row.nEnvType, c.env_type);
    EXPECT_EQ(row.unValue.nValue, c.value);
    EXPECT_EQ(g_nMaxSocketRetries, c.value);
    // The raw text must come from the same variable as the value: with "5" and "7" both set it is
    // "7".
    if (c.current) {
      EXPECT_STREQ(row.pszOrigValue, c.current);
    } else if (c.legacy) {
      EXPECT_STREQ(row.pszOrigValue, c.legacy);
    } else {
      EXPECT_EQ(row.pszOrigValue, nullptr);
    }
  }
}

// Covers ConfigAtoi alone, which is more lenient than the check made before a setting is used:
// "12abc" gives 12 here but would be refused as a setting. In "- 5" the blank after the sign ends
// the number, so the result is 0, and "0x10" stops at the x.
TEST_F(ConfigTest, NumbersAreParsedLikeAtoi) {
  struct Case {
    const char* text;
    int32_t value;
  };
  const Case cases[] = {
      {"42", 42},        {"  42", 42},   {"\t-7", -7},  {"+3", 3},
      {"12abc", 12},     {"abc", 0},     {"", 0},       {"2.9", 2},
      {"- 5", 0},        {"0x10", 0},    {"99999999999", INT32_MAX},
      {"-99999999999", INT32_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(ConfigAtoi(c.text), c.value) << '"' << c.text << '"';
}

TEST_F(ConfigTest, DoublesIgnoreTheFraction) {
  env_.Set("HSM_BALANCE_SUSPEND_TIME", "2.9");
  env_.Set("HSM_SESSION_CACHE_TIMEOUT", "");  // set, but no number: the default
  LibEnvVarTable table = BuildLibEnvVarTable({});
  ReadLibEnvVarsList(table.data(), table.size());
  EXPECT_EQ(g_dBalanceSuspendTime, 2.0);
  EXPECT_FALSE(Row(table, "HSM_BALANCE_SUSPEND_TIME")->bMalformed);
  EXPECT_EQ(g_dSessionCacheTimeout, 180.0);
  EXPECT_TRUE(Row(table, "HSM_SESSION_CACHE_TIMEOUT")->bMalformed);
  // The variable exists although its text was refused, so the source is still the current name and
  // not kEnvNeither.
  EXPECT_EQ(Row(table, "HSM_SESSION_CACHE_TIMEOUT")->nEnvType, kEnvCurrentOnly);
  EXPECT_EQ(g_dLBFileRefreshInterval, 0.0);
  EXPECT_EQ(g_lVSTimeout, 60000);
}

TEST_F(ConfigTest, TextValuesAreCopies) {
  env_.Set("HSM_VS_ADDRESS", "https://service.example:8443");
  LibEnvVarTable table = BuildLibEnvVarTable({});
  ReadLibEnvVarsList(table.data(), table.size());
  // Changing and then removing the variable may reuse or free the storage getenv pointed to, so a
  // global that kept that pointer would fail the comparison below.
  env_.Set("HSM_VS_ADDRESS", "changed");
  ::unsetenv("HSM_VS_ADDRESS");
  EXPECT_STREQ(g_szVSAddress, "https://service.example:8443");
  // An unset text variable stores its default in the global; where the default is null, as for the
  // API key, the global reads as none.
  EXPECT_STREQ(g_szLogPath, "./voraxlib.log");
  EXPECT_EQ(g_szVSAPIKey.get(), nullptr);
}

TEST_F(ConfigTest, OverridesMatchTheCurrentNameExactly) {
  LibEnvVarTable table = BuildLibEnvVarTable({});
  ReadLibEnvVarsList(table.data(), table.size());
  // The second key differs from a real name only in case, so it must match no row.
  EnvVarKeyValue overrides[2] = {{"HSM_CONNECT_TIMEOUT", {}}, {"hsm_send_timeout", {}}};
  // HSM_CONNECT_TIMEOUT is a kEnvInt row, so nValue is the slot that counts.
  overrides[0].value.nValue = 1234;
  overrides[1].value.nValue = 99;
  // The result is the number of rows, 25, although only one override matched.
  EXPECT_EQ(SetLibEnvVarsList(table.data(), table.size(), overrides, 2), 25);
  EXPECT_EQ(g_nConnectTimeout, 1234);
  EXPECT_EQ(g_nSendTimeout, 0);
  // An override does not change where the row says its value came from.
  EXPECT_EQ(Row(table, "HSM_CONNECT_TIMEOUT")->nEnvType, kEnvNeither);
}

// Values outside 0 to 16 fall back to the default instead of moving to the nearest limit: "17" and
// "-5" both give 3 socket retries, and "17" gives 0 connect retries. The limits 0 and 16
// themselves are kept.
TEST_F(ConfigTest, RetryCountsAreClamped) {
  struct Case {
    const char* socket_retries;
    const char* connect_retries;
    int32_t socket_value;
    int32_t connect_value;
  };
  const Case cases[] = {
      {"17", "-1", 3, 0}, {"16", "16", 16, 16}, {"0", "0", 0, 0}, {"-5", "17", 3, 0},
  };
  for (const Case& c : cases) {
    env_.Set("HSM_MAX_SOCKET_RETRIES", c.socket_retries);
    env_.Set("HSM_MAX_CONNECT_RETRIES", c.connect_retries);
    ASSERT_EQ(LibInitialize(0, kNoStages), D_SUCCESS);
    EXPECT_EQ(g_nMaxSocketRetries, c.socket_value) << c.socket_retries;
    EXPECT_EQ(g_nMaxConnectRetries, c.connect_value) << c.connect_retries;
    // Each case must end with its own stop; otherwise the next LibInitialize would only raise the
    // count and keep the old values.
    EXPECT_EQ(LibFinalize(kNoStages), D_SUCCESS);
  }
}

TEST_F(ConfigTest, ReservedValue128SelectsQuickConnect) {
  struct Case {
    DWORD reserved;
    int32_t timeout;
    int32_t retries;
  };
  // Only the exact value 128 selects the presets, which then replace the 9000 and 5 from the
  // environment with 2000 and 0. It is not treated as a bit flag: 129 contains that bit and still
  // leaves the environment's values in force.
  const Case cases[] = {{128, 2000, 0}, {0, 9000, 5}, {1, 9000, 5}, {129, 9000, 5}};
  for (const Case& c : cases) {
    env_.Set("HSM_CONNECT_TIMEOUT", "9000");
    env_.Set("HSM_MAX_CONNECT_RETRIES", "5");
    ASSERT_EQ(LibInitialize(c.reserved, kNoStages), D_SUCCESS);
    EXPECT_EQ(g_nConnectTimeout, c.timeout) << c.reserved;
    EXPECT_EQ(g_nMaxConnectRetries, c.retries) << c.reserved;
    EXPECT_EQ(LibFinalize(kNoStages), D_SUCCESS);
  }
}

// Reading the table alone would store the empty text as a set value, so this checks that a full
// start turns it into none.
TEST_F(ConfigTest, EmptyLoadBalanceListMeansNone) {
  env_.Set("HSM_LOAD_BALANCE_LIST", "");
  ASSERT_EQ(LibInitialize(0, kNoStages), D_SUCCESS);
  EXPECT_EQ(g_szLoadBalanceListPath.get(), nullptr);
  LibFinalize(kNoStages);
}

TEST_F(ConfigTest, SecondInitializeDoesNotRereadTheEnvironment) {
  env_.Set("HSM_SEND_TIMEOUT", "100");
  ASSERT_EQ(LibInitialize(0, kNoStages), D_SUCCESS);
  env_.Set("HSM_SEND_TIMEOUT", "200");
  ASSERT_EQ(LibInitialize(0, kNoStages), D_SUCCESS);
  EXPECT_EQ(g_nSendTimeout, 100);
  // Two stops match the two starts; after only one, the third start would not read the environment
  // again.
  LibFinalize(kNoStages);
  LibFinalize(kNoStages);
  // Values stay after shut-down; a new start reads the environment again.
  EXPECT_EQ(g_nSendTimeout, 100);
  ASSERT_EQ(LibInitialize(0, kNoStages), D_SUCCESS);
  EXPECT_EQ(g_nSendTimeout, 200);
  LibFinalize(kNoStages);
}

TEST_F(ConfigTest, MalformedSettingsTakeTheDefaultWithOneWarning) {
  struct Case {
    const char* env;
    const char* text;
    const char* used;  // the value field of the warning; null: no warning
  };
  // The texts fail for different reasons: "5s" and "2000 ms" have trailing characters, "-1" and
  // "17" are out of range, and "1.5.0" has a second dot. "5" is inside the range of
  // HSM_LIB_LOGLEVEL but is not a known level.
  const Case cases[] = {
      {"HSM_RECV_TIMEOUT", "5s", "receive_timeout=0"},
      {"HSM_SEND_TIMEOUT", "-1", "send_timeout=0"},
      {"HSM_CONNECT_TIMEOUT", "2000 ms", "connect_timeout=0"},
      {"HSM_LIB_LOGLEVEL", "5", "lib_loglevel=-1"},
      {"HSM_MAX_CONNECT_RETRIES", "17", "max_connect_retries=0"},
      {"HSM_MAX_SOCKET_RETRIES", "three", "max_socket_retries=3"},
      {"HSM_VS_TIMEOUT", "99999999999", "vs_timeout=60000"},
      {"HSM_SESSION_CACHE_TIMEOUT", "1.5.0", "session_cache_timeout=180.000000"},
      {"HSM_BALANCE_SUSPEND_TIME", "", "load_balance_suspend_time=120.000000"},
      {"HSM_DISABLE_SESSION_CACHE", "yes", "disable_session_cache=0"},
      {"HSM_PIX_POOL_IDLE_TTL", "0x10", "pix_pool_idle_ttl=300"},
      // Of the setting's form: used as given, no warning.
      {"HSM_ENABLE_NAGGLE", " 1 ", nullptr},
      {"HSM_LB_FILE_REFRESH_INTERVAL", "2.5", nullptr},
      {"HSM_VS_ADDRESS", "not a number", nullptr},
  };
  vq_test::TempDir dir;
  env_.Set("HSM_LOG_DIR", dir.path().c_str());
  // All cases are set at once and share one start, so the log is later searched by variable name
  // to tell their warnings apart.
  for (const Case& c : cases) env_.Set(c.env, c.text);
  ASSERT_EQ(LibInitialize(0, kNoStages), D_SUCCESS);
  ASSERT_EQ(LibInitialize(0, kNoStages), D_SUCCESS);  // a second start reads nothing again
  EXPECT_EQ(g_nRecvTimeout, 0);
  EXPECT_EQ(g_nMaxSocketRetries, 3);
  EXPECT_EQ(g_dSessionCacheTimeout, 180.0);
  // " 1 " is accepted because blanks around a number are allowed, and "2.5" below is accepted but
  // read as 2.
  EXPECT_EQ(g_bEnableNaggle, 1);
  EXPECT_EQ(g_dLBFileRefreshInterval, 2.0);
  // The library is stopped before the log file is read.
  vq_test::StopLibrary();

  const std::string log = vq_test::ReadFile(vq_test::LibLogFileIn(dir.path()));
  // The line carries the word error because the warning is written at that level, which makes it
  // visible whenever the log is on.
  const std::string warning = " error DInitialize fpos=\"m\" msg=\"Setting not understood; its default is used instead.\"";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    const std::string named = "env_name=\"" + std::string(c.env) + "\"";
    size_t count = 0;
    std::string line;
    for (const std::string& l : vq_test::SplitLines(log))
      if (l.find(warning) != std::string::npos && l.find(named) != std::string::npos) {
        ++count;
        line = l;
      }
    if (c.used == nullptr) {
      EXPECT_EQ(count, 0u);
      continue;
    }
    // Exactly one, although the library was started twice: the second start must not log the
    // settings again.
    EXPECT_EQ(count, 1u);
    // The leading space ties the match to the start of a field, so the name cannot match as the
    // tail of a longer one.
    EXPECT_NE(line.find(std::string(" ") + c.used), std::string::npos) << line;
  }
}

TEST_F(ConfigTest, ALogLevelNotUnderstoodLogsErrorsAndSaysSo) {
  vq_test::TempDir dir;
  const std::string path = dir.path() + "/lib.log";
  env_.Set("HSM_LOG_PATH", path.c_str());
  env_.Set("HSM_LOG_LEVEL", "5");
  ASSERT_EQ(LibInitialize(0, kNoStages), D_SUCCESS);
  // The level becomes 0, the error level, and not the default of -1, which would leave the warning
  // unwritten.
  EXPECT_EQ(g_nLogLevel, 0);
  vq_test::StopLibrary();
  // The process id is put before the extension, so lib.log becomes lib_ followed by the id and
  // .log.
  const std::string log = vq_test::ReadFile(dir.path() + "/lib_" + std::to_string(::getpid()) + ".log");
  EXPECT_NE(log.find("env_name=\"HSM_LOG_LEVEL\" value=\"5\" log_level=0"), std::string::npos) << log;
  // The fallback turns on errors only, so no debug line may appear.
  EXPECT_EQ(log.find(" debug "), std::string::npos) << log;
}

TEST_F(ConfigTest, AnApiKeyIsNeverShownInAWarning) {
  // Text settings are never malformed, so reading cannot set the flag for this row; the test sets
  // it by hand to reach the warning.
  EXPECT_TRUE(IsWellFormedSetting("HSM_VS_API_KEY", kEnvText, "anything at all"));
  // Row 18 is HSM_VS_API_KEY. It is copied out of the temporary table before pszOrigValue is set,
  // so that pointer refers to this row's own text.
  tag_LIB_ENV_VAR_INFO row = BuildLibEnvVarTable({})[18];
  row.bMalformed = true;
  row.orig_value_copy.assign("s3cret-key");
  row.pszOrigValue = row.orig_value_copy.c_str();
  vq_test::TempDir dir;
  VQFileLog sink;
  sink.Init((dir.path() + "/w.log").c_str(), true);
  LibLogger.Init(&sink, Logger::kError);
  LogMalformedLibEnvVar(&row);
  // The log is closed before its file is read, and the logger is then given the library's own sink
  // again, so it does not keep the local one that ends with this test.
  LibLogger.Close();
  LibLogger.Init(&LibLogFileSink, Logger::kDisabled);
  const std::string log = vq_test::ReadFile(sink.GenLogFileName());
  EXPECT_NE(log.find("env_name=\"HSM_VS_API_KEY\" value=\"(not shown)\""), std::string::npos) << log;
  // Looks for just the start of the key, so a shortened value would be caught too.
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

}  // namespace

namespace {

// Every number setting of the library against the texts that broke readings
// elsewhere: the smallest and largest values its range takes, one past each, 2^32 + 1, -1,
// trailing garbage, a word, and empty. Only a whole number in range is of
// the setting's form; anything else takes the default with a warning.
TEST(ConfigNumbers, EveryNumberSettingAgainstTheHardTexts) {
  // Each row gives both ends of a setting's range and the values just outside them. Where the
  // range starts at 0, "-1" is also one_below, so takes_minus_one must be false there; it is true
  // for the log levels and for the flags that take the full int32_t range.
  struct Setting {
    const char* name;
    const char* smallest;
    const char* one_below;
    const char* largest;
    const char* one_past;
    bool takes_minus_one;
  } rows[] = {
      {"HSM_LOG_LEVEL", "-1", "-2", "1000", "1001", true},
      {"HSM_LOG_FLUSH", "-2147483648", "-2147483649", "2147483647", "2147483648", true},
      {"HSM_DISABLE_SESSION_CACHE", "-2147483648", "-2147483649", "2147483647", "2147483648", true},
      {"HSM_MAX_SOCKET_RETRIES", "0", "-1", "16", "17", false},
      {"HSM_MAX_CONNECT_RETRIES", "0", "-1", "16", "17", false},
      {"HSM_SEND_TIMEOUT", "0", "-1", "2147483647", "2147483648", false},
      {"HSM_RECV_TIMEOUT", "0", "-1", "2147483647", "2147483648", false},
      {"HSM_ENABLE_NAGGLE", "-2147483648", "-2147483649", "2147483647", "2147483648", true},
      {"HSM_BALANCE_SUSPEND_TIME", "0", "-1", "2147483647", "2147483648", false},
      {"HSM_PIX_POOL_MAX_HANDLES", "0", "-1", "2147483647", "2147483648", false},
      {"HSM_PIX_POOL_IDLE_TTL", "0", "-1", "2147483647", "2147483648", false},
      {"HSM_LB_FILE_REFRESH_INTERVAL", "0", "-1", "2147483647", "2147483648", false},
      {"HSM_DISABLE_LEGACY_OPERATIONS", "-2147483648", "-2147483649", "2147483647", "2147483648", true},
      {"HSM_VS_TIMEOUT", "0", "-1", "2147483647", "2147483648", false},
      {"HSM_LIB_LOGLEVEL", "-1", "-2", "1000", "1001", true},
      {"HSM_CONNECT_TIMEOUT", "0", "-1", "2147483647", "2147483648", false},
      {"HSM_SESSION_CACHE_TIMEOUT", "0", "-1", "2147483647", "2147483648", false},
      {"HSM_DISABLE_TELL_ADDR", "-2147483648", "-2147483649", "2147483647", "2147483648", true},
  };
  // Built only to look up each setting's type; nothing is read, so the environment plays no part.
  const LibEnvVarTable table = BuildLibEnvVarTable(LibStartupValues{});
  for (const Setting& r : rows) {
    const tag_LIB_ENV_VAR_INFO* row = Row(table, r.name);
    ASSERT_NE(row, nullptr) << r.name;
    // "4294967297" would become 1 if it were cut to 32 bits, and so would pass as a valid value;
    // it must be refused by its full size.
    const struct {
      const char* text;
      bool ok;
    } texts[] = {{r.smallest, true}, {r.one_below, false}, {r.largest, true}, {r.one_past, false}, {"4294967297", false}, {"-1", r.takes_minus_one},
                 {"1abc", false},   {"yes", false},      {"", false}};
    for (const auto& t : texts)
      EXPECT_EQ(IsWellFormedSetting(r.name, row->nDataType, t.text), t.ok) << r.name << "=\"" << t.text << '"';
  }
}

}  // namespace
