// SPDX-License-Identifier: Apache-2.0
// The CryptoAPI page's rules and the CSP credential dialog's logic.
#include "provider/csp_page.h"

#include <gtest/gtest.h>

#include "stores/csp_config.h"
#include "stores/saved_credentials.h"
#include "scripted_interaction.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

// Checks the CryptoAPI page's rules, its Apply and the credential dialog. The first two tests call
// functions that work on their arguments alone. The rest run in the CspPageEnv fixture: they set
// the provider's host, port and credential through the stores, call the logic, then read the
// result back with the getters. The dialog tests first create a ScriptedInteraction, which
// supplies the answers and records the questions and messages.
TEST(CspFlag, ReadsTheLeadingDecimalInteger) {
  // Parsing stops at the first character that is no decimal digit: "1x" reads 1 and is on, while
  // "0x1" reads 0 and is off, so hexadecimal is not understood. A sign is accepted, hence "-1" is
  // on and "+0" off.
  const struct {
    const char* value;
    bool on;
  } cases[] = {{"", false}, {"0", false}, {"1", true}, {"2", true},    {"00", false}, {" 1", true},
               {"-1", true}, {"x1", false}, {"1x", true}, {"0x1", false}, {"+0", false}};
  for (const auto& c : cases) EXPECT_EQ(CspFlagOn(c.value), c.on) << '"' << c.value << '"';
}

// Apply is offered with nothing changed while the login is incomplete; the other two buttons need
// a complete login and no unapplied changes.
TEST(CspButtons, ApplyOrTheTwoButtonsNeverBoth) {
  EXPECT_TRUE(CspButtonsFor(false, false).apply);
  EXPECT_FALSE(CspButtonsFor(false, false).test_and_containers);
  EXPECT_TRUE(CspButtonsFor(true, true).apply);
  EXPECT_FALSE(CspButtonsFor(true, true).test_and_containers);
  EXPECT_FALSE(CspButtonsFor(false, true).apply);
  EXPECT_TRUE(CspButtonsFor(false, true).test_and_containers);
}

class CspPageEnv : public vq_test::ConsoleEnvTest {};

TEST_F(CspPageEnv, LoginCompleteNeedsHostUserAndPassword) {
  EXPECT_FALSE(CspLoginComplete());
  // The credential goes in before the host, so the second check fails for the missing host alone.
  SetCspCredential("op", "secret-1");
  EXPECT_FALSE(CspLoginComplete()) << "no host";
  SetCspHost("10.0.0.7");
  EXPECT_TRUE(CspLoginComplete());
}

TEST_F(CspPageEnv, ApplyWritesTheProviderSettings) {
  ResetCspIni();
  // The booleans are, in order, CNG, short-lived sessions, thread safe and legacy key spec; the
  // CNG one has no check below.
  EXPECT_EQ(ApplyCspSettings("10.0.0.5", "u5", "p5", "90", false, true, true, false), 0);
  EXPECT_EQ(GetCspHost(), "10.0.0.5");
  EXPECT_EQ(GetCspSessTimeout(), "90");
  EXPECT_EQ(GetCspShortLivedSession(), "1");
  EXPECT_EQ(GetCspThreadSafe(), "1");
  EXPECT_EQ(GetCspForceLegacyKeySpec(), "0");
  EXPECT_EQ(GetCspUser(), "u5");
  EXPECT_EQ(GetCspPassword().view(), "p5");
}

// The page's Apply writes its own host again: the file's port stays.
TEST_F(CspPageEnv, ApplyWritesTheSwitchesAnEmptyTimeoutAndKeepsThePort) {
  ASSERT_TRUE(MakeFolderPath(GetCspConfigDir()));
  vq_test::WriteWholeFile(GetCspIniPath(), "[general]\nhost=10.0.0.7\nport = 1234\n");
  // A time-out is stored beforehand so that the empty value read later proves Apply cleared it.
  SetCspSessTimeout("99");
  SetCspCredential("op", "secret-1");
  // Any non-zero number counts as on, but Apply stores plain "1": the "2" written here reads back
  // as "1" below.
  WriteCspSetting("thread_safe", "2");
  CspPageSwitches switches = ReadCspPageSwitches();
  EXPECT_TRUE(switches.thread_safe);
  EXPECT_FALSE(switches.short_sessions) << "missing reads as off";
  switches.short_sessions = true;
  switches.compatibility = false;
  ASSERT_TRUE(ApplyCspPage(switches));
  EXPECT_EQ(GetCspPort(), "1234");
  EXPECT_EQ(GetCspSessTimeout(), "");
  EXPECT_EQ(GetCspShortLivedSession(), "1");
  EXPECT_EQ(GetCspThreadSafe(), "1");
  EXPECT_EQ(GetCspForceLegacyKeySpec(), "0");
  EXPECT_EQ(GetCspHost(), "10.0.0.7");
  EXPECT_EQ(GetCspUser(), "op");
  const std::string text = vq_test::ReadWholeFile(GetCspIniPath());
  EXPECT_NE(text.find("\nsess_timeout=\n"), std::string::npos) << text;
  // The spaces around "=" show that the port's line was left as it stood, not written anew with
  // the same value.
  EXPECT_NE(text.find("\nport = 1234\n"), std::string::npos) << text;
  // A file without a port gets the provider's 4433.
  ASSERT_TRUE(DeleteCspSetting("port"));
  ASSERT_TRUE(ApplyCspPage(switches));
  EXPECT_EQ(GetCspPort(), "4433");
}

// The host question comes before the missing-value one, and a later answer overrides an earlier
// one: Yes then No gives true, No then Yes gives false.
TEST_F(CspPageEnv, CheckExistingAsksAndTheLastAnswerDecides) {
  const char* kDifferent = "Different CSP configuration";
  const char* kMissing = "Missing CSP configuration";
  struct Case {
    const char* name;
    const char* host;
    bool credential;
    std::vector<bool> answers;
    std::vector<std::string> asked;
    bool usable;
  } cases[] = {
      {"same host, full login", "10.0.0.7", true, {}, {}, true},
      {"empty host: only missing, yes", "", true, {true}, {kMissing}, false},
      {"empty host: only missing, no", "", true, {false}, {kMissing}, true},
      {"other host: only different, yes", "10.0.0.8", true, {true}, {kDifferent}, false},
      {"case differs: different, no", "HSM.LAB", true, {false}, {kDifferent}, true},
      {"both, yes then no", "10.0.0.8", false, {true, false}, {kDifferent, kMissing}, true},
      {"both, no then yes", "10.0.0.8", false, {false, true}, {kDifferent, kMissing}, false},
      {"both, no to all", "10.0.0.8", false, {false, false}, {kDifferent, kMissing}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Host and credential are both set for every row, since the stores keep what the previous row
    // left.
    SetCspHost(c.host);
    SetCspCredential(c.credential ? "op" : "", c.credential ? "secret-1" : "");
    vq_test::ScriptedInteraction ui;
    ui.answers.assign(c.answers.begin(), c.answers.end());
    // Only the "HSM.LAB" row gets a lower-case address, so that its host differs by letter case
    // and nothing else.
    const std::string address = std::string(c.host) == "HSM.LAB" ? "hsm.lab" : "10.0.0.7";
    EXPECT_EQ(CspLoginUsableFor(address), c.usable);
    std::vector<std::string> asked;
    for (const auto& q : ui.questions) asked.push_back(q.title);
    EXPECT_EQ(asked, c.asked);
  }
}

TEST_F(CspPageEnv, StoringTheLoginNeedsBothFields) {
  // Port "1" is a marker: the refused calls must leave it, and the accepted one must replace it
  // with 4433.
  SetCspPort("1");
  vq_test::ScriptedInteraction ui;
  EXPECT_FALSE(StoreCspLogin("10.0.0.9", "", "pw"));
  EXPECT_FALSE(StoreCspLogin("10.0.0.9", "op", ""));
  EXPECT_EQ(GetCspHost(), "");
  EXPECT_EQ(GetCspPort(), "1");
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_TRUE(StoreCspLogin("10.0.0.9", "op", "secret-2"));
  EXPECT_EQ(GetCspHost(), "10.0.0.9");
  EXPECT_EQ(GetCspPort(), "4433");
  EXPECT_EQ(GetCspUser(), "op");
  EXPECT_EQ(GetCspPassword().view(), "secret-2");
  EXPECT_EQ(GetSecretUser(kCspHsmTarget), "op");
  // The same ui saw the two refusals, so a single message also shows that they said nothing.
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].Line(), "CSP settings: CSP settings set to\n\nIP: 10.0.0.9\nUser: op");
}

}  // namespace
}  // namespace velkorcon
