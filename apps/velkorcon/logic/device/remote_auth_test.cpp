// SPDX-License-Identifier: Apache-2.0
// Remote authentication over scripted management-interface replies, a
// scripted person and a scripted card.
#include "device/remote_auth.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hsm/hsm_error.h"
#include "mi_scripted_transport.h"
#include "scripted_interaction.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

using vq_test::ScriptedInteraction;
using vq_test::ScriptedMiTransport;

// Runs the custodian card login and the portable-device login against queued device replies,
// queued dialog answers and a fake card reader. The reader and the error presenter are plain
// functions, so they reach the running test through g_card and g_errors, which the fixture sets up
// before each test. A case queues replies and answers in the order the login will consume them,
// makes the login call, then compares the result code with the commands sent, the dialogs shown
// and the state left in the client.
struct CardScript {
  int result = 0;
  VQ_SC_M_OF_N_SHADOW shadow{};
  int calls = 0;
  std::string pin;
};
// Points at the fixture's script from SetUp to TearDown and is null outside them. ScriptedCard
// dereferences it, so the reader may only run while a fixture is set up.
CardScript* g_card = nullptr;

// Counts the call and keeps the PIN before any refusal, so a test can tell a refused read from one
// that never took place. The length check comes ahead of the scripted result: a 7-character PIN is
// refused even when result is 0. The shadow is written only on success.
int ScriptedCard(const char* pin, VQ_SC_M_OF_N_SHADOW* shadow, DWORD) {
  ++g_card->calls;
  g_card->pin = pin;
  // The library's own refusal of a PIN that is not 8 characters.
  if (std::strlen(pin) != 8) return D_INVALID_DATA_LENGTH;
  if (g_card->result != 0) return g_card->result;
  *shadow = g_card->shadow;
  return 0;
}

std::vector<std::string> g_errors;
// Joins the three arguments with bars so that one string comparison covers them all: a message "M"
// with code 5123 and text "5123" is kept as "M|5123|5123".
void RecordError(const std::string& message, int code, const std::string& code_text) {
  g_errors.push_back(message + "|" + std::to_string(code) + "|" + code_text);
}

class RemoteAuthTest : public vq_test::ConsoleEnvTest {
 protected:
  void SetUp() override {
    ConsoleEnvTest::SetUp();
    g_card = &card;
    g_errors.clear();
    SetCardShadowReader(ScriptedCard);
    SetHsmErrorPresenter(RecordError);
    record.address = "127.0.0.7";
    record.serial = "SN42";
    record.sock = 100;  // connected: the scripted transport answers
  }
  // Detaches the reader before g_card becomes null, so an installed reader never meets a null
  // script. The hooks are cleared as well, because a test that installs a first-boot wizard leaves
  // it in place when it ends.
  void TearDown() override {
    SetCardShadowReader(nullptr);
    SetHsmErrorPresenter(nullptr);
    SetRemoteAuthHooks({});
    g_card = nullptr;
    ConsoleEnvTest::TearDown();
  }
  // Lays the details structure over the script's raw shadow bytes. The material counts up from
  // 0xA0, so its hex text is predictable and begins "A0A1A2". Position, M and N come back in that
  // order at the end of the command: Shadow(2, 2, 2, 3) ends it with " 2 2 3".
  void Shadow(int version, int position, int m, int n) {
    card.shadow.nVersion = version;
    auto* details = reinterpret_cast<VQ_SC_M_OF_N_SHADOW_DETAILS*>(card.shadow.pbShadow);
    details->bPos = static_cast<BYTE>(position);
    details->bM = static_cast<BYTE>(m);
    details->bN = static_cast<BYTE>(n);
    for (size_t i = 0; i < sizeof(details->pbMaterial); ++i) details->pbMaterial[i] = static_cast<BYTE>(0xA0 + i);
  }
  CardScript card;
  MIClient record;
};

// The script fills the same material each time, so the version alone decides the length: 112
// digits are 56 bytes for version 2, 48 digits are 24 bytes for version 1, and version 3 gives an
// empty text.
TEST_F(RemoteAuthTest, ShadowMaterialBecomesUpperCaseHexByVersion) {
  Shadow(2, 1, 2, 3);
  EXPECT_EQ(ShadowMaterialHex(card.shadow).size(), 112u);
  EXPECT_EQ(std::string(ShadowMaterialHex(card.shadow).view().substr(0, 6)), "A0A1A2");
  Shadow(1, 1, 2, 3);
  EXPECT_EQ(ShadowMaterialHex(card.shadow).size(), 48u);
  Shadow(3, 1, 2, 3);
  EXPECT_EQ(ShadowMaterialHex(card.shadow).size(), 0u);
}

// Each row pairs one device status with the login's result code. A status without a case of its
// own, such as "12345678", gives -1 and shows its digits in the general error message.
TEST_F(RemoteAuthTest, CustodianRepliesByStatus) {
  const struct {
    const char* status;
    int result;
    const char* shown;  // title: text of the message, or the error dialog's record
  } cases[] = {
      {"00000000", 0, ""},
      {"800013B9", 2, "Next Custodian: Successful authentication!\nThe HSM will wait for the next Custodian."},
      {"8000143A", 3, "Password entry expired: Password entry timed out, try to authenticate again."},
      {"00005123", 7, "Non approved operation refused.|5123|5123"},
      {"8000138A", 4, "Error: Error, try to authenticate again.\nERRORCODE: 8000138A"},
      {"12345678", -1, "Error: Error, try to authenticate again.\nERRORCODE: 12345678"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ScriptedInteraction ui;
    ScriptedMiTransport transport;
    g_errors.clear();
    MIClient client;
    client.address = "127.0.0.7";
    Shadow(2, 2, 2, 3);
    // The yes answers the question about inserting the card; the text queued after it is the PIN.
    ui.AnswerYes();
    ui.texts.push_back(std::string("11223344"));
    transport.Reply(c.status);
    RemoteAuthContext context(nullptr, &client);
    EXPECT_EQ(AuthenticateCustodian(&context), c.result);
    ASSERT_EQ(transport.writes.size(), 1u);
    const std::string& sent = transport.writes[0];
    EXPECT_EQ(sent.substr(0, 10), "MI_SHADOW ");
    // Skips the 10 characters of "MI_SHADOW " and the 112 hex digits of a version 2 shadow, which
    // leaves position, M, N and the newline that ends the command.
    EXPECT_EQ(sent.substr(10 + 112), " 2 2 3\n");
    EXPECT_EQ(card.pin, "11223344");
    EXPECT_EQ(client.authenticated, c.result == 0);
    std::string shown = ui.messages.empty() ? std::string() : ui.messages.back().Line();
    // A refusal may go to the error presenter instead of a message window, as "00005123" does, so
    // a recorded error takes precedence over the last message.
    if (!g_errors.empty()) shown = g_errors.back();
    if (c.result == 0) {
      ASSERT_EQ(ui.messages.size(), 1u);  // no hook: the information message
      EXPECT_EQ(ui.messages[0].title, "Authenticated");
    } else {
      EXPECT_EQ(shown, c.shown);
    }
    // Only the next-custodian step drops the connection.
    EXPECT_EQ(client.sock == -1, c.result == 2);
  }
}

TEST_F(RemoteAuthTest, VersionOneSendsFortyEightDigits) {
  ScriptedInteraction ui;
  ScriptedMiTransport transport;
  Shadow(1, 3, 2, 5);
  ui.AnswerYes();
  ui.texts.push_back(std::string("11223344"));
  transport.Reply("00000000");
  RemoteAuthContext context(nullptr, &record);
  EXPECT_EQ(AuthenticateCustodian(&context), 0);
  ASSERT_EQ(transport.writes.size(), 1u);
  // 10 characters of command, 48 digits and 7 characters of tail: 65 in all.
  EXPECT_EQ(transport.writes[0].size(), std::string("MI_SHADOW ").size() + 48 + std::string(" 3 2 5\n").size());
}

// Result 8 means the card question was declined and 5 that the card could not be read; neither may
// send anything to the device. The reads column separates refusals made by the reader from the
// 9-byte PIN, which is turned down before the reader is called.
TEST_F(RemoteAuthTest, CardProblemsSendNothing) {
  const struct {
    bool insert;
    std::optional<std::string> pin;
    int card_result;
    int result;
    int reads;
  } cases[] = {
      {false, std::string("11223344"), 0, 8, 0},                 // No at "Insert smart card"
      {true, std::string("1122334"), 0, 5, 1},                   // 7 characters: the library refuses
      {true, std::nullopt, 0, 5, 1},                             // cancelled: an empty PIN
      {true, std::string("11223344"), 1, 5, 1},                  // the card layer's code
      {true, std::string("1122334\xC3\xA9"), 0, 5, 0},           // 9 bytes once encoded
  };
  for (const auto& c : cases) {
    ScriptedInteraction ui;
    ScriptedMiTransport transport;
    g_errors.clear();
    // The script belongs to the fixture and is shared by all rows, so the count has to start again
    // for each one.
    card.calls = 0;
    card.result = c.card_result;
    Shadow(2, 1, 2, 3);
    // A question with no queued answer counts as No, which is how the first row declines.
    if (c.insert) ui.AnswerYes();
    ui.texts.push_back(c.pin);
    RemoteAuthContext context(nullptr, &record);
    EXPECT_EQ(AuthenticateCustodian(&context), c.result);
    EXPECT_TRUE(transport.writes.empty());
    EXPECT_EQ(card.calls, c.reads);
    if (c.result == 5) {
      ASSERT_EQ(g_errors.size(), 1u);
      EXPECT_EQ(g_errors[0].substr(0, 30), "Error reading card, try again.");
    }
    ASSERT_EQ(ui.questions.size(), 1u);
    EXPECT_EQ(ui.questions[0].Line(), "Insert smart card: Please insert the smart card.");
    if (c.insert) {
      ASSERT_EQ(ui.prompts.size(), 1u);
      EXPECT_EQ(ui.prompts[0].Line(), "Smart Card PIN: HSM IP: 127.0.0.7\nSerial Number: SN42\n\nPlease enter PIN");
    }
  }
}

// No reply and no answer is queued: the authenticated flag alone must end the login with 0, before
// the card question.
TEST_F(RemoteAuthTest, CustodianLoginOnAnAuthenticatedClientAsksNothing) {
  ScriptedInteraction ui;
  ScriptedMiTransport transport;
  record.authenticated = true;
  RemoteAuthContext context(nullptr, &record);
  EXPECT_EQ(CustodianLogin(&context), 0);
  EXPECT_TRUE(ui.questions.empty());
  EXPECT_TRUE(transport.writes.empty());
}

// The refusal "80001389" leads to the retry question, and the queued yes brings a second prompt,
// which takes the second text. One reply is consumed per attempt, after the two for the hello and
// the first-boot query. The typed passwords must be gone from the context once the login ends.
TEST_F(RemoteAuthTest, PortablePasswordRefusedThenAccepted) {
  ScriptedInteraction ui;
  ScriptedMiTransport transport;
  record.portable = true;
  record.mode = 0;
  transport.Reply("00000000");  // MI_HELLO (connects)
  transport.Reply("00000000");  // MI_FIRST_BOOT: done
  transport.Reply("80001389");  // wrong password
  transport.Reply("00000000");  // right one
  ui.texts = {std::string("wrong"), std::string("right")};
  ui.AnswerYes();
  RemoteAuthContext context(nullptr, &record);
  EXPECT_EQ(RemoteAuthenticate(&context), 0);
  EXPECT_TRUE(record.authenticated);
  EXPECT_TRUE(context.secrets.empty());
  ASSERT_EQ(ui.questions.size(), 1u);
  EXPECT_EQ(ui.questions[0].Line(), "Access Denied: Access Denied\nDo you want to try it again?");
  ASSERT_EQ(ui.prompts.size(), 2u);
  EXPECT_EQ(ui.prompts[0].Line(),
            "Initialization Password: HSM IP: 127.0.0.7\nSerial Number: SN42\n\nPlease enter Initialization Password:");
  int auths = 0;
  // rfind with position 0 can only match at the start, so this counts the commands that begin with
  // MI_MINI_AUTH.
  for (const auto& w : transport.writes) auths += w.rfind("MI_MINI_AUTH ", 0) == 0;
  EXPECT_EQ(auths, 2);
  EXPECT_EQ(transport.writes.back(), "MI_MINI_AUTH right\n");
}

TEST_F(RemoteAuthTest, PortableDeclinedRetryOrNoAnswerFails) {
  {
    ScriptedInteraction ui;
    ScriptedMiTransport transport;
    record.portable = true;
    record.mode = 0;
    transport.Reply("00000000");
    transport.Reply("00000000");
    transport.Reply("80001389");
    ui.texts = {std::string("wrong")};
    // No yes was queued, so the retry question is declined and the single password is the only
    // attempt.
    RemoteAuthContext context(nullptr, &record);
    EXPECT_EQ(RemoteAuthenticate(&context), -1);
    ASSERT_FALSE(ui.messages.empty());
    EXPECT_EQ(ui.messages.back().Line(), "Error: Could not authenticate");
  }
  {
    ScriptedInteraction ui;
    ScriptedMiTransport transport;
    transport.Fail(velkorcon::MiReadError::kTimedOut);  // no answer to the hello
    transport.accept_open = false;                     // nor to the reconnect
    // The record still carries portable and mode from the block above; the login must give up
    // before it prompts for a password.
    RemoteAuthContext context(nullptr, &record);
    EXPECT_EQ(PortableRemoteLogin(&context), -1);
    EXPECT_TRUE(ui.prompts.empty());
  }
}

// The mode decides how many secrets are asked for: one password in mode 0, two shadows in modes 1
// and 2, none for -1. A null entry is a cancelled prompt and ends the login with -1 and no
// MI_MINI_AUTH. Two shadows travel in the order typed.
TEST_F(RemoteAuthTest, PortableSecretsByMode) {
  const struct {
    int mode;
    std::vector<std::optional<std::string>> typed;
    int prompts;
    int result;
    const char* auth;  // what MI_MINI_AUTH carried, or null: nothing sent
  } cases[] = {
      {1, {std::string("s1"), std::string("s2")}, 2, 0, "MI_MINI_AUTH s1 s2\n"},
      {2, {std::string("s1"), std::nullopt}, 2, -1, nullptr},
      {1, {std::nullopt}, 1, -1, nullptr},
      {-1, {}, 0, -1, nullptr},
      {0, {std::nullopt}, 1, -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ScriptedInteraction ui;
    ScriptedMiTransport transport;
    MIClient client;
    client.address = "127.0.0.7";
    client.sock = 100;
    client.portable = true;
    client.mode = c.mode;
    transport.Reply("00000000");
    transport.Reply("00000000");
    // Answers MI_MINI_AUTH; rows that stop earlier leave this reply unused.
    transport.Reply("00000000");
    for (const auto& t : c.typed) ui.texts.push_back(t);
    RemoteAuthContext context(nullptr, &client);
    EXPECT_EQ(RemoteAuthenticate(&context), c.result);
    EXPECT_EQ(static_cast<int>(ui.prompts.size()), c.prompts);
    if (c.prompts > 0) { EXPECT_EQ(ui.prompts[0].title, c.mode == 0 ? "Initialization Password" : "Initialization shadow"); }
    if (c.prompts > 1) { EXPECT_NE(ui.prompts[1].text.find("second custodian shadow"), std::string::npos); }
    bool sent = false;
    for (const auto& w : transport.writes) {
      if (w.rfind("MI_MINI_AUTH", 0) == 0) {
        sent = true;
        if (c.auth != nullptr) { EXPECT_EQ(w, c.auth); }
      }
    }
    EXPECT_EQ(sent, c.auth != nullptr);
    if (c.result == -1) { EXPECT_EQ(ui.messages.back().Line(), "Error: Could not authenticate"); }
  }
}

TEST_F(RemoteAuthTest, FirstBootWithoutWizardFailsAndFinishedWizardStoresTheFactoryLogin) {
  {
    ScriptedInteraction ui;
    ScriptedMiTransport transport;
    transport.Reply("00000000");
    transport.Reply("00000001");  // first boot pending
    RemoteAuthContext context(nullptr, &record);
    // With no wizard hook installed, a pending first boot ends the login before any prompt.
    EXPECT_EQ(PortableRemoteLogin(&context), -1);
    EXPECT_TRUE(ui.prompts.empty());
  }
  {
    ScriptedInteraction ui;
    ScriptedMiTransport transport;
    transport.Reply("00000000");
    transport.Reply("00000001");
    RemoteAuthHooks hooks;
    hooks.run_first_boot = [](void*, MIClient*) { return true; };
    SetRemoteAuthHooks(hooks);
    // Differs from the built-in default, so the password read back below can only have come from
    // this setting.
    ASSERT_TRUE(WriteSetting("factory_master_password", "/mi", "87654321"));
    ASSERT_TRUE(SaveSecret("operator@10.0.0.9", "Own-pw-1", "velkor_hsmuser"));
    RemoteAuthContext context(nullptr, &record);
    EXPECT_EQ(PortableRemoteLogin(&context), 0);
    // No HSM at "lastip": the device's own serial number names the target,
    // and the console's own login is left alone.
    EXPECT_EQ(GetSecretUser("velkor_hsmuser" + record.serial), "master");
    EXPECT_EQ(GetSecretPassword("velkor_hsmuser" + record.serial).view(), "87654321");
    EXPECT_EQ(GetSecretUser("velkor_hsmuser"), "operator@10.0.0.9");
    EXPECT_EQ(GetSecretPassword("velkor_hsmuser").view(), "Own-pw-1");
  }
  {
    // Neither serial number known: nothing is stored at all.
    ScriptedInteraction ui;
    ScriptedMiTransport transport;
    transport.Reply("00000000");
    transport.Reply("00000001");
    record.serial.clear();
    // Removes the login saved by the block above, which would otherwise make the last check fail
    // for an unrelated reason.
    ASSERT_TRUE(DeleteSecret("velkor_hsmuser"));
    // The wizard hook from the block above is still installed, so the first boot finishes here
    // too.
    RemoteAuthContext context(nullptr, &record);
    EXPECT_EQ(PortableRemoteLogin(&context), 0);
    EXPECT_FALSE(SecretExists("velkor_hsmuser"));
  }
}

// This test writes no factory_master_password setting, so the fallback is what comes back.
TEST_F(RemoteAuthTest, FactoryPasswordDefaultsToTheDeviceValue) {
  EXPECT_EQ(FactoryMasterPassword().view(), "58206914");
}

}  // namespace
}  // namespace velkorcon
