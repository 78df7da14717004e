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
#include "stores/saved_credentials.h"
#include "stores/workstation_env.h"
#include "velkorcon_test_env.h"

extern "C" struct dirent* __real_readdir(DIR* dir);

namespace {

std::atomic<int> g_fail_with{0};
// Counted calls: the one numbered g_cut_at (from 1) is cut with EINTR, as
// an interrupted getdents64 of a network folder cuts a listing.
std::atomic<int> g_calls{0};
std::atomic<int> g_cut_at{0};

}  // namespace

extern "C" struct dirent* __wrap_readdir(DIR* dir) {
  if (const int err = g_fail_with.load(); err != 0) {
    errno = err;
    return nullptr;
  }
  if (++g_calls == g_cut_at.load()) {
    errno = EINTR;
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
  ASSERT_EQ(std::system(("mkdir -p '" + root_ + "/config/environment.d'").c_str()), 0);
  }
  void TearDown() override {
    g_fail_with = 0;
    g_cut_at = 0;
    SetFileWriteFailureHandler(nullptr);
    vq_test::ConsoleEnvTest::TearDown();
  }
  std::string said_;
};

TEST_F(InterruptedListingSaveTest, ACutListingRefusesTheSaveWithTheListsAsTheyWere) {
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
  // A reading writes nothing (and may follow an Apply that wrote): its
  // words never say that nothing was written, nor that a file was not saved.
  EXPECT_EQ(said_.find("Nothing was written"), std::string::npos) << said_;
  EXPECT_EQ(said_.find("not saved"), std::string::npos) << said_;
  EXPECT_NE(said_.find("the page shows none"), std::string::npos) << said_;
  // Whole again: the save goes through.
  said_.clear();
  EXPECT_TRUE(SaveLoadBalanceRows(state.lists, rows, true)) << said_;
  EXPECT_EQ(vq_test::ReadWholeFile(list), "127.0.0.1 4433\n127.0.0.2 4433\n");
}

// The whole HSM page Apply with the listing cut at each of its calls in
// turn: it either goes through with the very files an Apply from whole
// listings leaves (the reference run), or says why and leaves every file
// and login as they were. Both with load balancing on (the setting that
// names the list rewritten) and off (the kept list path rewritten).
TEST_F(InterruptedListingSaveTest, AnApplyCutAtAnyListingIsAppliedWholeOrNotAtAll) {
  const std::string list = root_ + "/home/lb.txt";
  const std::string env = root_ + "/config/environment.d/60-velkor.conf";
  const struct {
    const char* name;
    const char* setting;
    bool load_balance;
  } cases[] = {{"on", "HSM_LOAD_BALANCE_LIST", true}, {"off", "HSM_LOAD_BALANCE_LIST_DISABLED", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string env_before = std::string(c.setting) + "=" + list + "\n";
    const std::string list_before = "127.0.0.1 4433\n";
    auto reset = [&] {
      vq_test::WriteWholeFile(list, list_before);
      vq_test::WriteWholeFile(env, env_before);
      for (const char* target : {kHsmUserTarget, kP11HsmTarget}) DeleteSecret(target);
      ::unsetenv(c.setting);
    };
    auto apply = [&](int cut_at) {
      const HsmPageState state = ReadHsmPageState();
      EXPECT_EQ(state.entries, std::vector<std::string>{"127.0.0.1"});
      HsmApplyInput input;
      input.lists = state.lists;
      input.rows = state.rows;
      input.rows.push_back({"127.0.0.2", -1, -1});
      input.load_balance = c.load_balance;
      input.address_field = c.load_balance ? "" : "10.1.2.3";
      input.user = "operator";
      input.password.assign("pw");
      input.suspension = "120";
      said_.clear();
      g_calls = 0;
      g_cut_at = cut_at;
      const bool applied = ApplyHsmSettings(input).applied;
      g_cut_at = 0;
      return applied;
    };
    reset();
    ASSERT_TRUE(apply(0)) << said_;
    const int calls = g_calls.load();
    ASSERT_GT(calls, 0);
    const std::string env_meant = vq_test::ReadWholeFile(env);
    const std::string list_meant = vq_test::ReadWholeFile(list);
    ASSERT_NE(env_meant.find(std::string(c.setting) + "=" + list + "\n"), std::string::npos) << env_meant;
    ASSERT_EQ(list_meant, "127.0.0.1 4433\n127.0.0.2 4433\n");
    for (int at = 1; at <= calls; ++at) {
      SCOPED_TRACE("listing cut at call " + std::to_string(at) + " of " + std::to_string(calls));
      reset();
      if (apply(at)) {
        EXPECT_EQ(vq_test::ReadWholeFile(env), env_meant);
        EXPECT_EQ(vq_test::ReadWholeFile(list), list_meant);
      } else {
        EXPECT_EQ(vq_test::ReadWholeFile(env), env_before);
        EXPECT_EQ(vq_test::ReadWholeFile(list), list_before);
        EXPECT_EQ(GetSecretUser(kHsmUserTarget), "");
        EXPECT_NE(said_.find("could not be listed whole"), std::string::npos) << said_;
      }
    }
  }
}

}  // namespace
}  // namespace velkorcon
