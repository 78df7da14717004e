// SPDX-License-Identifier: Apache-2.0
// Which device certificates the console trusts, and the connection settings.
#include <gtest/gtest.h>

#include "device/mi_transport.h"
#include "scripted_interaction.h"
#include "stores/settings_store.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

using vq_test::ScriptedInteraction;

// Runs the trust decision, the fingerprint list and the other "/mi" settings against the settings
// store of the test environment, with a scripted person in place of the dialogs. The tests store
// values with WriteSetting or MiAddTrustedFingerprint, call the function under test, and then
// check its result together with the stored list or the number of questions asked. The scripted
// answers are queued before the call that may use them, so an unused answer has to be removed
// before the next one is queued.
const std::string kFp1(64, 'A');
const std::string kFp2 = std::string(62, '0') + "1F";

class MiTrustTest : public vq_test::ConsoleEnvTest {};

TEST_F(MiTrustTest, KnownFingerprintIsTrustedWithoutAQuestion) {
  ScriptedInteraction ui;
  ASSERT_TRUE(MiAddTrustedFingerprint(kFp1));
  EXPECT_TRUE(MiDecideTrust("127.0.0.5", kFp1, MiTrust::kAskUser));
  EXPECT_TRUE(MiDecideTrust("10.9.9.9", kFp1, MiTrust::kTrustedOnly));  // not tied to an address
  EXPECT_TRUE(ui.questions.empty());
}

TEST_F(MiTrustTest, UnknownFingerprintAsksOnlyWhenThePersonStartedTheConnection) {
  ScriptedInteraction ui;
  ui.AnswerYes();
  EXPECT_FALSE(MiDecideTrust("127.0.0.5", kFp2, MiTrust::kTrustedOnly));
  EXPECT_TRUE(ui.questions.empty());
  // The yes queued above was not used, because kTrustedOnly returns before asking. Left in place,
  // it would answer the next question instead of the no.
  ui.answers.clear();
  ui.AnswerNo();
  EXPECT_FALSE(MiDecideTrust("127.0.0.5", kFp2, MiTrust::kAskUser));
  ASSERT_EQ(ui.questions.size(), 1u);
  EXPECT_NE(ui.questions[0].Line().find("127.0.0.5"), std::string::npos);
  // The question shows the fingerprint in pairs: 62 zeros and "1F" become "00:00:...:00:1F".
  EXPECT_NE(ui.questions[0].Line().find("00:00:00"), std::string::npos);
  EXPECT_NE(ui.questions[0].Line().find(":1F"), std::string::npos);
  EXPECT_TRUE(MiTrustedFingerprints().empty());
  ui.AnswerYes();
  EXPECT_TRUE(MiDecideTrust("127.0.0.5", kFp2, MiTrust::kAskUser));
  EXPECT_EQ(MiTrustedFingerprints(), std::vector<std::string>{kFp2});
  EXPECT_TRUE(MiDecideTrust("127.0.0.5", kFp2, MiTrust::kTrustedOnly));
  // Two questions in all, the refused and the accepted one; the last call found the fingerprint
  // saved by the yes.
  EXPECT_EQ(ui.questions.size(), 2u);
}

TEST_F(MiTrustTest, ListIsReadLeniently) {
  // The first item loses its colon and is raised to 64 times "A"; "junk" holds no hex digit,
  // shrinks to nothing and is dropped.
  ASSERT_TRUE(WriteSetting("trusted_certs", "/mi",
                           "aa:" + std::string(62, 'a') + " , junk ," + kFp2));
  const std::vector<std::string> expected = {std::string(64, 'A'), kFp2};
  EXPECT_EQ(MiTrustedFingerprints(), expected);
  EXPECT_FALSE(MiAddTrustedFingerprint("xyz"));
  // Adding a listed fingerprint leaves the stored text alone and still reports success, so the
  // count stays at 2.
  EXPECT_TRUE(MiAddTrustedFingerprint(kFp2));
  EXPECT_EQ(MiTrustedFingerprints().size(), 2u);
}

TEST_F(MiTrustTest, ReadTimeoutSetting) {
  EXPECT_EQ(MiReadTimeoutSeconds(), 30);
  const struct {
    const char* text;
    int seconds;
  } cases[] = {{"5", 5}, {"0", 30}, {"-3", 30}, {"12s", 30}, {"", 30}, {"3600", 3600}, {"3601", 30}};
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteSetting("read_timeout", "/mi", c.text));
    EXPECT_EQ(MiReadTimeoutSeconds(), c.seconds) << c.text;
  }
  ASSERT_TRUE(WriteSetting("ca_file", "/mi", "/etc/devices-ca.pem"));
  EXPECT_EQ(MiCaFile(), "/etc/devices-ca.pem");
}

// A fingerprint trusted joins the list the file holds at that moment: a
// start-up read that was cut, or another console's write since, never
// makes it replace the fingerprints trusted before.
TEST_F(MiTrustTest, ATrustedFingerprintJoinsTheListTheFileHoldsNow) {
  const std::string f1(64, 'A'), f2(64, 'B'), f3(64, 'C');
  ASSERT_TRUE(WriteSetting("trusted_certs", "/mi", f1));
  MakeFolderPath(GetSettingsFolder());
  // Writes the file directly, past WriteSetting, so f2 arrives the way another console's change
  // would. Joining f3 to a list remembered from before would lose f2.
  vq_test::WriteWholeFile(GetSettingsFilePath(), "[mi]\ntrusted_certs=" + f1 + "," + f2 + "\n");
  EXPECT_TRUE(MiAddTrustedFingerprint(f3));
  EXPECT_EQ(MiTrustedFingerprints(), (std::vector<std::string>{f1, f2, f3}));
}

}  // namespace
}  // namespace velkorcon
