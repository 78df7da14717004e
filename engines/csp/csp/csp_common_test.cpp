// SPDX-License-Identifier: Apache-2.0
// The shared machinery of the CryptoAPI entry points: the flag filter, the
// result reporter's log lines and last errors, and the null checks.
#include "csp/csp_common.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "csp/csp_api.h"
#include "common/log_file.h"

namespace {

// Most checks below call this straight after the entry point they test, since a later provider
// call may set a last error of its own.
DWORD LastError() { return vq::platform::GetLastError(); }

// The filter refuses a low half that is numerically greater than the ignorable set, then looks at
// bits. 0xC000 exceeds 0xBFDC and fails; 0x4001 is below it and passes on its allowed bits; 0x0002
// is below it too, but its bit is in neither set.
TEST(CspFlags, CleanFlagsComparesNumericallyAndKeepsTheLowHalf) {
  struct Case {
    DWORD flags, allowed, ignorable;
    bool ok;
    DWORD after;
  };
  const Case cases[] = {
      {0x4001, 0x4003, 0xBFDC, true, 0x4001},      // allowed bits pass
      {0xC000, 0x4003, 0xBFDC, false, 0},          // greater than the ignorable set
      {0x08000001, 0x4003, 0xBFDC, true, 0x0001},  // key size in the high half dropped
      {0x0008, 0x4003, 0xBFDC, true, 0},           // ignorable bit cleared
      {0x0002, 0x0000, 0xBFDC, false, 0},          // not allowed
      {0x0001, 0x0001, 0x0001, true, 0},           // CRYPT_USERDATA: ignorable and allowed
      {0x0040, 0x0000, 0x0040, true, 0},           // CRYPT_OAEP dropped for encryption
  };
  for (const Case& c : cases) {
    // clean_flags rewrites the flags through its pointer, so it gets a copy and the row keeps its
    // input for the failure message.
    DWORD flags = c.flags;
    // Cleared for each row, so that an NTE_BAD_FLAGS found below was set by this call and not by
    // the row before.
    vq::platform::SetLastError(0);
    EXPECT_EQ(clean_flags("t", &flags, c.allowed, c.ignorable), c.ok) << std::hex << c.flags;
    if (c.ok)
      EXPECT_EQ(flags, c.after) << std::hex << c.flags;
    else
      EXPECT_EQ(LastError(), NTE_BAD_FLAGS) << std::hex << c.flags;
  }
}

// Gives each test a folder and a debug log of its own. The log object is shared by the whole
// process, so a test must not run with the log another one left open.
class CspReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the folder's real name over the X characters, so this has to be a writable
    // array.
    char templ[] = "/tmp/vq-csprep-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    CLogFile::instance().CloseLog();
    ASSERT_TRUE(CLogFile::instance().OpenLog((dir_ + "/csp.log").c_str(), CLogFile::LDEBUG, false));
  }
  void TearDown() override {
    // Closed before the folder goes, so the shared log does not keep a removed file open for the
    // next test.
    CLogFile::instance().CloseLog();
    std::filesystem::remove_all(dir_);
  }
  // Flushes first, since lines may still be buffered, then joins the text of each file in the
  // folder, so the tests need not know what name the log gave its file.
  std::string Log() {
    CLogFile::instance().Flush();
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      std::ifstream in(entry.path());
      std::stringstream s;
      s << in.rdbuf();
      text += s.str();
    }
    return text;
  }
  std::string dir_;
};

// The log grows through the test and is searched from its start each time; the bracketed function
// name is what ties a match to one call.
TEST_F(CspReportTest, FailuresLogTheFunctionAndTheText) {
  EXPECT_FALSE(set_func_err_ret("CPGetProvParam", NTE_BAD_TYPE));
  EXPECT_EQ(LastError(), NTE_BAD_TYPE);
  EXPECT_NE(Log().find("[CPGetProvParam] Return: FALSE. Invalid type specified."), std::string::npos) << Log();
  // NTE_BAD_HASH has no text of its own but is set all the same.
  EXPECT_FALSE(set_func_err_ret("CPHashData", NTE_BAD_HASH));
  EXPECT_EQ(LastError(), NTE_BAD_HASH);
  EXPECT_NE(Log().find("[CPHashData] Return: FALSE. Unknown error."), std::string::npos);
  // Success writes the last error as well: the 0 checked next replaces the NTE_BAD_HASH of the
  // call before.
  EXPECT_TRUE(dret_2_capi_ret("CPGenRandom", 0));
  EXPECT_EQ(LastError(), 0u);
  EXPECT_NE(Log().find("[CPGenRandom] Return: TRUE. Success!"), std::string::npos);
  EXPECT_FALSE(dret_2_capi_ret("CPSignHash", D_MORE_DATA));
  EXPECT_EQ(LastError(), ERROR_MORE_DATA);
  EXPECT_NE(Log().find("[CPSignHash] Return: FALSE. More data is available."), std::string::npos);
  SetErrorFunc("CPAcquireContext", NTE_SILENT_CONTEXT);
  EXPECT_NE(Log().find("[CPAcquireContext]context was acquired as silent."), std::string::npos);
}

TEST_F(CspReportTest, NullHandlesAndPointersOnEveryEntryPoint) {
  HCRYPTKEY key = 0;
  HCRYPTHASH hash = 0;
  DWORD len = 0;
  BYTE data[8] = {};
  // The calls run while this array is built, in the order written. The 1 given as key or hash
  // handle points at nothing, which is harmless because the context check comes first and refuses
  // the 0.
  const struct {
    const char* name;
    BOOL result;
  } calls[] = {
      {"CPGenKey", CPGenKey(0, CALG_AES_128, 0, &key)},
      {"CPGetUserKey", CPGetUserKey(0, AT_SIGNATURE, &key)},
      {"CPDestroyKey", CPDestroyKey(0, 1)},
      {"CPCreateHash", CPCreateHash(0, CALG_SHA1, 0, 0, &hash)},
      {"CPHashData", CPHashData(0, 1, data, 1, 0)},
      {"CPExportKey", CPExportKey(0, 1, 0, PUBLICKEYBLOB, 0, data, &len)},
      {"CPImportKey", CPImportKey(0, data, 8, 0, 0, &key)},
      {"CPEncrypt", CPEncrypt(0, 1, 0, TRUE, 0, data, &len, 8)},
      {"CPGenRandom", CPGenRandom(0, 8, data)},
      {"CPReleaseContext", CPReleaseContext(0, 0)},
  };
  for (const auto& c : calls) {
    EXPECT_FALSE(c.result) << c.name;
    EXPECT_NE(Log().find(std::string("[") + c.name + "] Return: FALSE. Bad UID (CSP context)."), std::string::npos)
        << c.name;
  }
  // The last error holds one value, so this speaks for CPReleaseContext, the last call made; the
  // others are covered by their log lines.
  EXPECT_EQ(LastError(), NTE_BAD_UID);
}

}  // namespace
