// SPDX-License-Identifier: Apache-2.0
// The HSM page's last step: the header refreshed with what was applied, a
// login the HSM refuses told to the page, so no "applied" follows it.
#include <gtest/gtest.h>

#include <vector>

#include "console_sim_test.h"
#include "device/mi_client.h"
#include "hsm/hsm_error.h"
#include "hsm/hsm_session.h"
#include "settings/local_settings.h"

namespace velkorcon {
namespace {

std::vector<int> g_said;
void Record(const std::string&, int code, const std::string&) { g_said.push_back(code); }

class HsmHeaderSim : public vq_test::ConsoleSimTest {
 protected:
  void SetUp() override {
    vq_test::ConsoleSimTest::SetUp();
    g_said.clear();
    SetHsmErrorPresenter(Record);
  }
  void TearDown() override {
    SetHsmErrorPresenter(nullptr);
    vq_test::ConsoleSimTest::TearDown();
  }
};

TEST_F(HsmHeaderSim, ALoginTheHsmRefusesIsTheRefreshsError) {
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    bool listening;
    int error;  // 0: none; -1: any failure of the connection
  };
  const Case cases[] = {
      {"the applied user and password", kUser, kPassword, true, 0},
      {"a user the HSM does not know", "nobody", kPassword, true, 5020},
      {"a wrong password", kUser, "wrong-password", true, 5002},
      {"no HSM listening", kUser, kPassword, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_said.clear();
    // As the page's Apply left it: its login stored for that address.
    StoreLogin(c.user, c.password);
    ASSERT_TRUE(sim().Listen(c.listening));
    MIClient record;
    const HsmHeaderUpdate update = RefreshHsmHeader(&record, sim().addr(), c.user, c.password);
    ASSERT_TRUE(sim().Listen(true));
    if (c.error == 0) {
      EXPECT_EQ(update.error, 0);
      EXPECT_TRUE(g_said.empty());
      EXPECT_FALSE(update.texts.serial.empty());
    } else {
      if (c.error > 0) {
        EXPECT_EQ(update.error, c.error);
      } else {
        EXPECT_LT(update.error, 0);
      }
      // Said once, with the code the page is told.
      ASSERT_EQ(g_said.size(), 1u);
      EXPECT_EQ(g_said[0], update.error);
    }
    EXPECT_EQ(update.texts.address, sim().addr());
    EXPECT_EQ(update.texts.user, c.user);
  }
}

}  // namespace
}  // namespace velkorcon
