// SPDX-License-Identifier: Apache-2.0
// The HSM page's list save while the environment folders' listing is cut
// short, as an interrupted read of a network home cuts it: this binary is
// linked with readdir wrapped (-Wl,--wrap=readdir). The setting that names
// the lists may then be missing from what was listed: nothing is written
// and the page says why, never "applied" with the servers in no file.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "settings/local_settings.h"
#include "stores/file_writes.h"
#include "stores/workstation_env.h"
#include "velkorcon_test_env.h"

extern "C" struct dirent* __real_readdir(DIR* dir);

namespace {

std::atomic<int> g_fail_with{0};

}  // namespace

extern "C" struct dirent* __wrap_readdir(DIR* dir) {
  if (const int err = g_fail_with.load(); err != 0) {
    errno = err;
    return nullptr;
  }
  return __real_readdir(dir);
}

namespace velkorcon {
namespace {

class InterruptedListingSaveTest : public vq_test::ConsoleEnvTest {
 protected:
  void SetUp() override {
    vq_test::ConsoleEnvTest::SetUp();
    for (const char* name : {"HSM_LOAD_BALANCE_LIST", "HSM_LOAD_BALANCE_LIST_DISABLED", "MIRVAX_LOAD_BALANCE_LIST",
                             "MIRVAX_LOAD_BALANCE_LIST_DISABLED"}) {
      Save(name, "");
      ::unsetenv(name);
    }
    SetFileWriteFailureHandler([this](const std::string& text, const std::string& caption) {
      said_ += caption + ": " + text + "\n";
    });
  }
  void TearDown() override {
    g_fail_with = 0;
    SetFileWriteFailureHandler(nullptr);
    vq_test::ConsoleEnvTest::TearDown();
  }
  std::string said_;
};

TEST_F(InterruptedListingSaveTest, ACutListingRefusesTheSaveWithTheListsAsTheyWere) {
  ASSERT_EQ(std::system(("mkdir -p '" + root_ + "/config/environment.d'").c_str()), 0);
  const std::string list = root_ + "/home/lb.txt";
  vq_test::WriteWholeFile(list, "127.0.0.1 4433\n");
  vq_test::WriteWholeFile(root_ + "/config/environment.d/60-velkor.conf", "HSM_LOAD_BALANCE_LIST=" + list + "\n");
  const HsmPageState state = ReadHsmPageState();
  ASSERT_EQ(state.entries, std::vector<std::string>{"127.0.0.1"});
  std::vector<LoadBalanceRow> rows = state.rows;
  rows.push_back({"127.0.0.2", -1, -1});
  for (const int cause : {EIO, EINTR}) {
    SCOPED_TRACE(cause);
    said_.clear();
    g_fail_with = cause;
    const bool saved = SaveLoadBalanceRows(state.lists, rows, true);
    g_fail_with = 0;
    EXPECT_FALSE(saved) << "a save from a cut listing said it went through";
    EXPECT_EQ(vq_test::ReadWholeFile(list), "127.0.0.1 4433\n");
    EXPECT_NE(said_.find("could not be listed whole"), std::string::npos) << said_;
  }
  // A page read from a cut listing shows no list and says why.
  said_.clear();
  g_fail_with = EIO;
  std::vector<std::string> shown;
  EXPECT_FALSE(LoadLoadBalanceList(&shown));
  g_fail_with = 0;
  EXPECT_TRUE(shown.empty());
  EXPECT_NE(said_.find("could not be listed whole"), std::string::npos) << said_;
  // Whole again: the save goes through.
  said_.clear();
  EXPECT_TRUE(SaveLoadBalanceRows(state.lists, rows, true)) << said_;
  EXPECT_EQ(vq_test::ReadWholeFile(list), "127.0.0.1 4433\n127.0.0.2 4433\n");
}

}  // namespace
}  // namespace velkorcon
