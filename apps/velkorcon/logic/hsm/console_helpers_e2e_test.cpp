// SPDX-License-Identifier: Apache-2.0
// The console helpers that ask the HSM.
#include "hsm/console_helpers.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <functional>
#include <string>
#include <vector>

#include "console_sim_test.h"
#include "hsm/hsm_work.h"
#include "scripted_interaction.h"
#include "stores/settings_store.h"

namespace velkorcon {
namespace {

// Runs the helpers that ask the HSM against a simulator and compares their answers with values
// obtained another way. StoreLogin supplies the credentials for the stored user's session, and the
// "lastip" setting leads the serial lookup to the simulator; tests leave them out to reach the
// failure paths. The last test installs a counting runner and checks that the requests are sent
// from inside it.
class ConsoleHelpersSim : public vq_test::ConsoleSimTest {};

TEST_F(ConsoleHelpersSim, DigestComputedByTheHsm) {
  StoreLogin();
  unsigned char expected[SHA256_DIGEST_LENGTH];
  // The expected digest is computed locally by OpenSSL, independently of the code under test.
  SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, expected);
  std::string hex;
  for (unsigned char c : expected) {
    static const char* d = "0123456789abcdef";
    hex += d[c >> 4];
    hex += d[c & 15];
  }
  std::string digest;
  ASSERT_TRUE(HsmDigest("abc", &digest));
  EXPECT_EQ(digest, hex);
  EXPECT_EQ(HsmDigestHex("abc"), hex);
  EXPECT_GT(Seen(11) + Seen(10) + Seen(12), 0u);
}

TEST_F(ConsoleHelpersSim, DigestWithoutASessionSaysSo) {
  vq_test::ScriptedInteraction ui;
  std::string digest;
  EXPECT_FALSE(HsmDigest("abc", &digest));
  EXPECT_EQ(HsmDigestHex("abc"), "");
  // Two messages, as HsmDigestHex goes through HsmDigest and shows its own.
  ASSERT_EQ(ui.messages.size(), 2u);
  EXPECT_EQ(ui.messages[0].text, "Could not connect to HSM.");
  EXPECT_EQ(ui.messages[0].title, "ERROR");
}

TEST_F(ConsoleHelpersSim, StoredUserAcl) {
  vq_test::ScriptedInteraction ui;
  EXPECT_EQ(GetStoredUserAcl(), 1u);  // no credential, no session
  EXPECT_TRUE(ui.messages.empty());

  StoreLogin();
  const auto state = Control({{"cmd", "user_admin"}, {"op", "state"}});
  // The expected mask comes from the simulator's own user table, not from a number fixed here.
  const uint32_t acl = state["users"][kUser].value("acl", 0u);
  EXPECT_EQ(GetStoredUserAcl(), acl);
  EXPECT_TRUE(ui.messages.empty());

  // The session still opens and the permission request fails, which gives 0 and a message; a
  // failed opening gave 1 and none.
  ASSERT_TRUE(sim().Script(R"({"kind": "error", "code": 5004, "for_code": 30})"));
  EXPECT_EQ(GetStoredUserAcl(), 0u);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text, "Error getting user permissons.");
  EXPECT_EQ(ui.messages[0].title, "Error");
}

TEST_F(ConsoleHelpersSim, LastHsmSerial) {
  EXPECT_EQ(GetLastHsmSerial(), "");  // no "lastip"
  WriteSetting("lastip", "/general", sim().addr());
  EXPECT_EQ(GetLastHsmSerial(), "SIM0000001");
  ASSERT_TRUE(Control({{"cmd", "info"}, {"op", "set_p11"}, {"values", {{"serialNumber", "SN-42"}}}}).value("ok", false));
  // The second answer follows the change, so the serial is read anew on each call.
  EXPECT_EQ(GetLastHsmSerial(), "SN-42");
}

// Each request the HSM gets must be sent from inside RunHsmWork: the window
// waits for nothing outside it.
std::function<size_t()> g_requests_so_far;
size_t g_sent_inside = 0;
int g_depth = 0;

// Counts the requests sent while the outermost work runs. Nested work is run but not counted
// again, since the outer difference already includes it: an outer work sending 3 requests, 2 of
// them nested, adds 3 and not 5.
void CountingRunner(const std::function<void()>& work) {
  if (g_depth++ > 0) {
    work();
    --g_depth;
    return;
  }
  const size_t before = g_requests_so_far();
  work();
  g_sent_inside += g_requests_so_far() - before;
  --g_depth;
}

TEST_F(ConsoleHelpersSim, EveryRequestIsSentInsideTheWork) {
  StoreLogin();
  WriteSetting("lastip", "/general", sim().addr());
  g_requests_so_far = [this] {
    size_t total = 0;
    const nlohmann::json records = nlohmann::json::parse(sim().Records());
    for (const auto& record : records["records"]) total += record["requests"].size();
    return total;
  };
  struct Row {
    const char* name;
    std::function<void()> call;
  };
  const std::vector<Row> rows = {
      {"stored user's ACL", [] { GetStoredUserAcl(); }},
      {"last HSM's serial", [] { GetLastHsmSerial(); }},
      {"digest", [] { std::string d; HsmDigest("abc", &d); }},
      {"quiet digest", [] { std::string d; HsmDigestQuiet("abc", &d); }},
  };
  // The runner is installed as a plain function pointer, which can capture nothing, so its
  // counters are globals.
  SetHsmWorkRunner(&CountingRunner);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    g_sent_inside = 0;
    const size_t before = g_requests_so_far();
    row.call();
    const size_t sent = g_requests_so_far() - before;
    // Without this a call that sent nothing would pass below as 0 == 0.
    EXPECT_GT(sent, 0u);
    EXPECT_EQ(g_sent_inside, sent);
  }
  // Takes the counting runner out again so that it does not stay in place for later tests.
  SetHsmWorkRunner(nullptr);
}

}  // namespace
}  // namespace velkorcon
