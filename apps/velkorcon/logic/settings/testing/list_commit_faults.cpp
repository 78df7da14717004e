// SPDX-License-Identifier: Apache-2.0
// The HSM page's list save when a file's rename into place fails after an
// earlier file of the same save was renamed: this binary is linked with
// rename wrapped (-Wl,--wrap=rename), so that one named file's rename fails
// on purpose. Every file must then hold what it held before the save, and
// the save must say it failed.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "settings/local_settings.h"
#include "stores/file_writes.h"
#include "velkorcon_test_env.h"

extern "C" int __real_rename(const char* from, const char* to);

namespace {

std::mutex g_mutex;
std::string g_fail_target;  // the next rename onto this path fails (once)
int g_fail_errno = 0;

}  // namespace

extern "C" int __wrap_rename(const char* from, const char* to) {
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    if (!g_fail_target.empty() && g_fail_target == to) {
      g_fail_target.clear();
      errno = g_fail_errno;
      return -1;
    }
  }
  return __real_rename(from, to);
}

namespace velkorcon {
namespace {

class ListCommitFaultTest : public vq_test::ConsoleEnvTest {
 protected:
  void SetUp() override {
    vq_test::ConsoleEnvTest::SetUp();
    for (const char* name : {"HSM_LOAD_BALANCE_LIST", "HSM_LOAD_BALANCE_LIST_DISABLED", "MIRVAX_LOAD_BALANCE_LIST",
                             "MIRVAX_LOAD_BALANCE_LIST_DISABLED"}) {
      Save(name, "");
      ::unsetenv(name);
    }
    ASSERT_EQ(std::system(("mkdir -p '" + root_ + "/config/environment.d' '" + root_ + "/lists'").c_str()), 0);
    SetFileWriteFailureHandler([this](const std::string& text, const std::string& caption) {
      said_ += caption + ": " + text + "\n";
    });
  }
  void TearDown() override {
    FailNextRenameOnto("", 0);
    SetFileWriteFailureHandler(nullptr);
    vq_test::ConsoleEnvTest::TearDown();
  }
  static void FailNextRenameOnto(const std::string& path, int err) {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_fail_target = path;
    g_fail_errno = err;
  }
  static bool RenameStillArmed() {
    std::lock_guard<std::mutex> hold(g_mutex);
    return !g_fail_target.empty();
  }
  std::string said_;
};

// Three list files, all changed by one save; the rename of the second or
// the third fails. The files renamed before it are put back to their old
// text (not the save's new one), and the save says it failed: a put-back
// that wrote the new text, files renamed but never noted for the put-back,
// or a failed rename answered as success each leave a file changed here.
TEST_F(ListCommitFaultTest, ALaterRenameThatFailsPutsBackEveryFileRenamedBeforeIt) {
  const std::vector<std::string> paths = {root_ + "/lists/a.txt", root_ + "/lists/b.txt", root_ + "/lists/c.txt"};
  const std::vector<std::string> before = {"127.0.0.1 4433\n", "127.0.0.2 4433\n", "127.0.0.3 4433\n"};
  for (const size_t failing : {size_t{1}, size_t{2}}) {
    for (const int err : {EIO, ENOSPC}) {
      SCOPED_TRACE("rename of file " + std::to_string(failing + 1) + " fails with " + std::strerror(err));
      for (size_t i = 0; i < paths.size(); ++i) vq_test::WriteWholeFile(paths[i], before[i]);
      vq_test::WriteWholeFile(root_ + "/config/environment.d/60-velkor.conf",
                              "HSM_LOAD_BALANCE_LIST=" + paths[0] + ";" + paths[1] + ";" + paths[2] + "\n");
      const HsmPageState state = ReadHsmPageState();
      ASSERT_EQ(state.rows.size(), 3u);
      std::vector<LoadBalanceRow> rows = state.rows;
      rows[0].address = "127.0.0.11";
      rows[1].address = "127.0.0.12";
      rows[2].address = "127.0.0.13";
      said_.clear();
      FailNextRenameOnto(paths[failing], err);
      const bool saved = SaveLoadBalanceRows(state.lists, rows, true);
      EXPECT_FALSE(RenameStillArmed()) << "the failing file was never renamed";
      FailNextRenameOnto("", 0);
      EXPECT_FALSE(saved) << "a save whose rename failed said it went through";
      for (size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(vq_test::ReadWholeFile(paths[i]), before[i]) << paths[i] << " kept a change of the failed save";
      EXPECT_NE(said_.find(paths[failing]), std::string::npos) << said_;
      EXPECT_EQ(said_.find("could not be put back"), std::string::npos) << said_;
    }
  }
}

}  // namespace
}  // namespace velkorcon
