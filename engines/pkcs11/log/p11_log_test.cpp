// SPDX-License-Identifier: Apache-2.0
#include "log/p11_log.h"
#include "velkor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace vp11 {
namespace {

// Checks the module log by writing lines through its public functions and reading the resulting
// file back, together with the file naming, the code names and the hexadecimal conversions. The
// log's settings and stream are global, so the fixture gives each test its own directory and
// closes the log afterwards. Most file tests turn flushing on, because they read the file while
// the log still has it open.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The directory name joins process id and test name, so test processes running side by side do not
// share files.
class P11LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("p11log_" + std::to_string(getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Closing comes first: it ends the use of the file and resets the global settings, so the next
    // test starts with no stream open.
    CloseLog();
    std::filesystem::remove_all(dir_);
  }
  std::string File() const { return BuildLogFileName((dir_ / "voraxp11.log").string(), getpid()); }
  std::filesystem::path dir_;
};

TEST(P11LogFileName, ProcessIdGoesBeforeTheLastDotOfTheFileName) {
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/var/log/voraxp11.log", "/var/log/voraxp11_4711.log"},
      {"/var/log/p11", "/var/log/p11_4711"},
      {"/var/my.logs/p11", "/var/my.logs/p11_4711"},  // a dot in a folder name is not the file's
      {"/var/log/a.b.log", "/var/log/a.b_4711.log"},
      {"p11.log", "p11_4711.log"},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildLogFileName(c.path, 4711), c.expected) << c.path;
}

TEST_F(P11LogTest, LineLayoutAndFirstLines) {
  OpenLog((dir_ / "voraxp11.log").c_str(), kLogDebug, 1, false);
  Log(kLogDebug, "C_GetInfo", "", nullptr, nullptr, "pInfo : %p", static_cast<void*>(nullptr));
  LogVelkorP11RetDesc(kLogError, "C_Login", "   ", kPrefixError, kFormRv, CKR_PIN_INCORRECT, 0, "Bad %s", "pin");
  // The null format checks that a code can be logged without a message.
  LogVelkorP11RetDesc(kLogDebug, "C_Login", "", kPrefixReturn, kFormLib, 0, 5002, nullptr);
  const std::string text = ReadAll(File());
  // The line that opens the log comes first, then the two introductory lines, then the rest in
  // call order.
  std::istringstream lines(text);
  std::string first, version, log_file, error, lib;
  std::getline(lines, first);
  std::getline(lines, version);
  std::getline(lines, log_file);
  std::getline(lines, error);
  std::getline(lines, lib);
  // The blanks after each name follow from the 50-character column: C_GetInfo and LogVaList have 9
  // letters and leave 41, C_Login has 7 and leaves 43. The three further blanks are the indent
  // argument.
  const std::string head = R"(^\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\] \[\d+\] )";
  // The text starts at a common column: the name plus blanks fill 50 characters.
  EXPECT_TRUE(std::regex_search(first, std::regex(head + R"(D \[C_GetInfo\] {41}pInfo : \(nil\)$)"))) << first;
  EXPECT_TRUE(std::regex_search(version, std::regex(
      head + R"(D \[LogVaList\] {41}   Velkor Networks VELKOR PKCS#11 Library. Version \[4.31.0.0\].$)"))) << version;
  // The line shows the path as configured, without the process id.
  EXPECT_NE(log_file.find("Log file: '" + (dir_ / "voraxp11.log").string() + "' level: 3 flush: 1"),
            std::string::npos) << log_file;
  EXPECT_TRUE(std::regex_search(error, std::regex(head + R"(E \[C_Login\] {43}   Error: 0xa0 \[CKR_PIN_INCORRECT\] Bad pin$)")))
      << error;
  EXPECT_NE(lib.find("Return: 5002 [D_ERR_ACCESS_DENIED]["), std::string::npos) << lib;
}

TEST_F(P11LogTest, TextsAreNeverReadAsFormats) {
  OpenLog((dir_ / "voraxp11.log").c_str(), kLogDebug, 1, false);
  // Only "value %d" may be read as a format. Were another text read as one, its conversions would
  // take arguments that were not passed, and %n would write to memory.
  Log(kLogDebug, "F%s%n", "%s", "%p%n", "%x", "value %d", 7);
  const std::string text = ReadAll(File());
  EXPECT_NE(text.find("[F%s%n]"), std::string::npos);
  EXPECT_NE(text.find("%s%p%nvalue 7%x"), std::string::npos);
}

TEST_F(P11LogTest, LevelsDecideWhatIsWritten) {
  OpenLog((dir_ / "voraxp11.log").c_str(), kLogDebug, 1, false);
  LogDebugDumpBuffer(kLogDetail, "C_Sign", "   ", "sig", "abc", 3);
  Log(kLogDebug, "C_Sign", "", nullptr, nullptr, "kept");
  EXPECT_EQ(ReadAll(File()).find("DUMP"), std::string::npos);
  // Raises the level without closing, so the dump lands in the file already open.
  OpenLog((dir_ / "voraxp11.log").c_str(), kLogDetail, 1, false);
  LogDebugDumpBuffer(kLogDetail, "C_Sign", "   ", "sig", "abc", 3);
  EXPECT_NE(ReadAll(File()).find("DUMP sig (p: "), std::string::npos);
  // Three bytes become six digits, and hexlen adds the terminator, hence 7.
  EXPECT_NE(ReadAll(File()).find("len: 3 hexlen: 7): 616263"), std::string::npos);
  OpenLog((dir_ / "voraxp11.log").c_str(), kLogNothing, 1, false);
  // 1000 lies above every line level, so the plain comparison would let errors through; IsSkipLog
  // has to test for it separately.
  EXPECT_TRUE(IsSkipLog(kLogError));
}

TEST_F(P11LogTest, NothingIsWrittenWithoutAPath) {
  const auto cwd = std::filesystem::current_path();
  // The working directory becomes the empty test directory, so a log file created there by mistake
  // would be found below.
  std::filesystem::current_path(dir_);
  OpenLog("", kLogDebug, 1, false);
  EXPECT_EQ(Log(kLogError, "C_Login", "", nullptr, nullptr, "lost"), -1);
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// Without flushing, the file on disk (what a copy-and-truncate rotation
// copies) holds whole lines only, however long the lines are.
TEST_F(P11LogTest, WithoutFlushingTheFileOnlyEverHoldsWholeLines) {
  OpenLog((dir_ / "voraxp11.log").c_str(), kLogDebug, 0, false);
  bool written = false;
  for (int i = 0; i < 150; ++i) {
    const std::string text(static_cast<size_t>(1 + (i * 1499) % (i % 10 == 9 ? 20000 : 3000)), 'a' + i % 26);
    Log(kLogDebug, "C_Sign", "", nullptr, nullptr, "%s", text.c_str());
    const std::string disk = ReadAll(File());
    if (!disk.empty()) {
      written = true;
      ASSERT_EQ(disk.back(), '\n') << "line " << i << " split at byte " << disk.size();
    }
  }
  // Without this the check in the loop could pass merely because nothing had reached the disk
  // before closing.
  EXPECT_TRUE(written);
  CloseLog();
  std::istringstream lines(ReadAll(File()));
  int count = 0;
  for (std::string line; std::getline(lines, line);) ++count;
  EXPECT_EQ(count, 152);  // the module's two first lines and ours
}

TEST(P11LogNames, ReturnValuesAndAttributeTypes) {
  EXPECT_STREQ(NomeErroPKCS11(CKR_BUFFER_TOO_SMALL), "CKR_BUFFER_TOO_SMALL");
  EXPECT_STREQ(NomeErroPKCS11(CKR_UNWRAPPING_KEY_HANDLE_INVALID), "CKR_UNWRAPPING_KEY_HANDLE_INVALID");
  EXPECT_STREQ(NomeErroPKCS11(0x55), "Return value not found!");
  EXPECT_STREQ(AttributeTypeName(0x134), "CKA_SUBPRIME_BITS");
  EXPECT_STREQ(AttributeTypeName(CKA_EC_PARAMS), "CKA_EC_PARAMS");
  // 0x7777 stands for a type missing from the table and must give the fallback text, not a null
  // pointer.
  EXPECT_STREQ(AttributeTypeName(0x7777), "NOT DEFINED");
}

TEST(P11LogHex, ConversionsBothWays) {
  CK_BYTE out[4] = {};
  CK_ULONG len = sizeof(out);
  // Mixed case is accepted, and len changes from the room available, 4, to the bytes written, 2.
  EXPECT_EQ(HexString2P11Buff("0aFf", out, &len), CKR_OK);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(out[0], 0x0a);
  EXPECT_EQ(out[1], 0xff);
  EXPECT_EQ(HexString2P11Buff("abc", out, &len), CKR_ATTRIBUTE_TYPE_INVALID);
  len = 1;
  EXPECT_EQ(HexString2P11Buff("aabbcc", out, &len), CKR_BUFFER_TOO_SMALL);
  // The refused call reports the size needed, so the caller can retry with 3 bytes.
  EXPECT_EQ(len, 3u);
  char* hex = nullptr;
  size_t hex_len = 0;
  const unsigned char bytes[] = {0x01, 0xab};
  ASSERT_EQ(P11Buff2HexString(bytes, 2, &hex, &hex_len), CKR_OK);
  EXPECT_STREQ(hex, "01AB");
  EXPECT_EQ(hex_len, 5u);
  DFree(hex);
}

}  // namespace
}  // namespace vp11

#include "writer_rows.h"

namespace vp11 {
namespace {

TEST(WriterRows, ModuleLog) {
  // The module names its log <name>_<pid>.<ext> and opens it at the first line.
  vq::test::CheckLogRow(
      WRITER_ROW("engines/pkcs11/log/p11_log.cpp"),
      [](const std::string& setting) {
        OpenLog(setting.c_str(), kLogDebug, 1, false);
        // OpenLog opens nothing, so a line must be logged to learn whether the file could be
        // opened; -1 means it could not.
        return Log(kLogDebug, "C_GetInfo", "", nullptr, nullptr, "%s", "row") >= 0;
      },
      [] { CloseLog(); },
      [](const std::string& setting) { return BuildLogFileName(setting, static_cast<unsigned long>(::getpid())); });
}

}  // namespace
}  // namespace vp11
