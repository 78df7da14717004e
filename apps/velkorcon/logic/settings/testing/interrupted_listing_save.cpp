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
#include <functional>
#include <utility>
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

// Every settings page's refresh reads through its page's reader: a listing
// cut while it reads is said once (what it shows may not be in force, and an
// Apply of another field would write it); a whole listing says nothing.
TEST_F(InterruptedListingSaveTest, EveryPageRefreshSaysACutListing) {
  vq_test::WriteWholeFile(root_ + "/config/environment.d/60-velkor.conf",
                          "HSM_MAX_CONNECT_RETRIES=3\nHSM_LOG_LEVEL=3\nHSM_OSSL_ENGINE_ENCRYPTED=0\n"
                          "MIRVAX_PKCS11_ENCRYPTED=0\n");
  const std::pair<const char*, std::function<void()>> pages[] = {
      {"connection", [] { (void)ReadConnectionPage(); }},
      {"log", [] { (void)ReadLogPage(); }},
      {"engine", [] { (void)ReadEnginePage(); }},
      {"PKCS#11 module", [] { (void)ReadPkcs11Page(); }},
  };
  for (const auto& [name, read] : pages) {
    SCOPED_TRACE(name);
    for (const int cause : {EIO, EINTR}) {
      said_.clear();
      g_fail_with = cause;
      read();
      g_fail_with = 0;
      EXPECT_NE(said_.find("the page may show other values than those in force"), std::string::npos) << said_;
      size_t boxes = 0;
      for (size_t at = said_.find("could not be listed whole"); at != std::string::npos;
           at = said_.find("could not be listed whole", at + 1))
        ++boxes;
      EXPECT_EQ(boxes, 1u) << said_;
    }
    said_.clear();
    read();
    EXPECT_EQ(said_, "");
  }
  // What a whole listing shows is what the file holds.
  EXPECT_EQ(ReadConnectionPage().retries, "3");
  EXPECT_EQ(ReadLogPage().level, "3");
  EXPECT_FALSE(ReadEnginePage());
  EXPECT_FALSE(ReadPkcs11Page().encrypted);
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
