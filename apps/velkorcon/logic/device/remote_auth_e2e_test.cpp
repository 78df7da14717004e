// SPDX-License-Identifier: Apache-2.0
// Custodian authentication against the simulated device (--mi) with shares
// read from cards in the stand-in USB reader (tests/fake_libusb, its state
// file): what reaches the device and what the person sees.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "hsm/hsm_error.h"
#include "hsm_sim_fixture.h"
#include "mi_sim_device.h"
#include "device/mi_client.h"
#include "device/mi_transport.h"
#include "device/remote_auth.h"
#include "scripted_interaction.h"
#include "stores/settings_store.h"
#include "velkor.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

using nlohmann::json;
using vq_test::ScriptedInteraction;

// Drives custodian logins from a simulated card to a simulated device and checks both ends: the
// command log of the device and the dialogs recorded by the scripted person. WriteCards puts a
// known share on each of two cards, SetShares tells the device to expect those shares, and
// Custodian then performs one login with the inserted card. One simulator serves the whole suite,
// so SetUp resets it before each test. The connection record belongs to the fixture and keeps its
// state between the logins of one test, which is what lets a second custodian finish what the
// first began.
constexpr const char* kPin = "11223344";
// Cards keyed with the library's default transport key.
constexpr const char* kOemKey = "7A1C93E4B25F086D3E9A41C7D08B652F";

std::vector<std::string> g_errors;
void RecordError(const std::string& message, int code, const std::string&) {
  // Thirty characters are exactly "Error reading card, try again.", so the line breaks and error
  // code text behind it are cut off and the code is compared separately.
  g_errors.push_back(message.substr(0, 30) + "|" + std::to_string(code));
}

class CustodianDeviceTest : public vq_test::ConsoleEnvTest {
 protected:
  static void SetUpTestSuite() {
    ConsoleEnvTest::SetUpTestSuite();
    vq_test::StartMiDevice(&sim_);
  }
  static void TearDownTestSuite() { vq_test::StopMiDevice(&sim_); }

  void SetUp() override {
    ConsoleEnvTest::SetUp();
    // SetUpTestSuite does not check that the simulator started; a null pointer has to stop the
    // test here, before Mi dereferences it.
    ASSERT_NE(sim_, nullptr);
    // The card stand-in reads its readers and cards from this file.
    state_ = root_ + "/cards";
    Save("FAKE_USB_STATE", state_);
    ASSERT_TRUE(Mi(R"({"op": "reset"})")["ok"].get<bool>());
    // The device is reached at an address its certificate does not name, so
    // it is trusted by its fingerprint, as the console's trust list does.
    ASSERT_TRUE(MiAddTrustedFingerprint(vq_test::MiDeviceFingerprint(*sim_)));
    SetHsmErrorPresenter(RecordError);
    g_errors.clear();
    record_.address = sim_->addr();
    record_.serial = "SIM0000001";
  }
  void TearDown() override {
    record_.Close();
    SetHsmErrorPresenter(nullptr);
    ConsoleEnvTest::TearDown();
  }

  static json Mi(const std::string& fields) { return vq_test::MiControl(*sim_, fields); }
  static std::vector<json> Log() {
    std::vector<json> out;
    // The answer is kept in a variable because at() returns a reference into it, which must stay
    // valid for the whole loop.
    const json answer = Mi(R"({"op": "log"})");
    for (const auto& entry : answer.at("commands")) out.push_back(entry);
    return out;
  }

  // Two new cards, the first inserted; shares written with the library.
  std::vector<std::string> WriteCards(int version) {
    std::ofstream(state_) << "device 058F 9540 1 1\nnewcard " << kPin << " " << kOemKey << "\nnewcard " << kPin
                          << " " << kOemKey << "\ninsert 0 0\n";
    // These sizes match what ShadowMaterialHex yields for the two versions, so the shares given to
    // the device equal what the console later sends.
    const size_t material = version == 2 ? 56 : 24;
    std::vector<std::string> shares;
    for (int card = 0; card < 2; ++card) {
      Insert(card);
      VQ_SC_M_OF_N_SHADOW shadow{};
      shadow.nVersion = version;
      auto* details = reinterpret_cast<VQ_SC_M_OF_N_SHADOW_DETAILS*>(shadow.pbShadow);
      details->bPos = static_cast<BYTE>(card + 1);
      details->bM = 2;
      details->bN = 3;
      std::string hex;
      for (size_t i = 0; i < material; ++i) {
        // The first card's material runs 11, 12, 13 and so on in hex, the second's 22, 23, 24, so
        // the two shares differ in every byte position.
        details->pbMaterial[i] = static_cast<BYTE>(0x11 * (card + 1) + i);
        char pair[3];
        std::snprintf(pair, sizeof(pair), "%02X", details->pbMaterial[i]);
        hex += pair;
      }
      EXPECT_EQ(DSCWriteShadow(&shadow, kPin, TRUE, 0), 0);
      shares.push_back(hex);
    }
    // The loop ends with the second card in the reader; tests start with the first.
    Insert(0);
    return shares;
  }
  void Insert(int card) {
    std::ifstream in(state_);
    std::string text, line;
    while (std::getline(in, line)) {
      // Drops the former "insert" line and keeps the rest of the state, so that a single "insert"
      // line names the current card.
      if (line.rfind("insert ", 0) != 0) text += line + "\n";
    }
    // The reading stream is closed before the same file is opened for writing, which truncates it.
    in.close();
    std::ofstream(state_) << text << "insert 0 " << card << "\n";
  }
  void SetShares(const std::vector<std::string>& shares) {
    json command = {{"op", "set"}, {"custodian_shares", shares}, {"custodian_m", 2}, {"custodian_n", 3}};
    // This command goes to Control directly instead of through the Mi helper, so it has to carry
    // the "cmd" field itself.
    command["cmd"] = "mi";
    ASSERT_TRUE(json::parse(sim_->Control(command.dump()))["ok"].get<bool>());
    ASSERT_TRUE(Mi(R"({"op": "clear"})")["ok"].get<bool>());
  }
  int Custodian(ScriptedInteraction* ui, const std::string& pin) {
    // The yes answers the question about inserting the card, and the text pushed next is what the
    // PIN dialog returns. Both must be queued before the login starts.
    ui->AnswerYes();
    ui->texts.push_back(pin);
    RemoteAuthContext context(nullptr, &record_);
    return RemoteAuthenticate(&context);
  }

  static vq_test::HsmSim* sim_;
  std::string state_;
  MIClient record_;
};

vq_test::HsmSim* CustodianDeviceTest::sim_ = nullptr;

TEST_F(CustodianDeviceTest, TwoVersionTwoCardsAuthenticateOneCustodianPerCall) {
  SetShares(WriteCards(2));
  ScriptedInteraction ui;
  ASSERT_TRUE(record_.ConnectDefaultPort(record_.address));
  // The device was set to need 2 of 3 shares, so the first one brings kAuthNextCustodian.
  EXPECT_EQ(Custodian(&ui, kPin), 2);
  ASSERT_FALSE(ui.messages.empty());
  EXPECT_EQ(ui.messages.back().Line(), "Next Custodian: Successful authentication!\nThe HSM will wait for the next Custodian.");
  EXPECT_EQ(record_.sock, -1);  // the connection is closed for the next custodian
  std::vector<json> log = Log();
  ASSERT_EQ(log.size(), 1u);
  // The numbers after the masked share are its position, M and N, as WriteCards stored them on the
  // card.
  EXPECT_EQ(log[0]["command"], "MI_SHADOW ******** 1 2 3");
  // 56 bytes of version-2 material make 112 hex digits.
  EXPECT_EQ(log[0]["secret_lengths"], json::array({112}));

  Insert(1);
  // The record was disconnected after the first custodian and is not reconnected here; the login
  // has to open the connection itself.
  EXPECT_EQ(Custodian(&ui, kPin), 0);
  EXPECT_TRUE(record_.authenticated);
  EXPECT_EQ(ui.messages.back().Line(), "Authenticated: Successful authentication, you can start operating now.");
  log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["command"], "MI_SHADOW ******** 2 2 3");
  EXPECT_TRUE(Mi(R"({"op": "get"})")["authenticated"].get<bool>());
  // Already authenticated: nothing more is asked.
  const size_t asked = ui.questions.size();
  RemoteAuthContext context(nullptr, &record_);
  EXPECT_EQ(CustodianLogin(&context), 0);
  EXPECT_EQ(ui.questions.size(), asked);
}

TEST_F(CustodianDeviceTest, VersionOneShareSendsFortyEightDigits) {
  SetShares(WriteCards(1));
  ScriptedInteraction ui;
  EXPECT_EQ(Custodian(&ui, kPin), 2);
  const std::vector<json> log = Log();
  ASSERT_EQ(log.size(), 1u);
  // 24 bytes of version-1 material make 48 hex digits.
  EXPECT_EQ(log[0]["secret_lengths"], json::array({48}));
}

TEST_F(CustodianDeviceTest, ShortPinOrDeclinedCardSendsNothing) {
  SetShares(WriteCards(2));
  ScriptedInteraction ui;
  // Seven digits pass the console's own check, which refuses only more than eight bytes, so the
  // length error comes from the card library. The caller sees kAuthCardError, and the library's
  // code appears only in the reported error.
  EXPECT_EQ(Custodian(&ui, "1122334"), 5);
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(g_errors[0], "Error reading card, try again.|" + std::to_string(D_INVALID_DATA_LENGTH));
  RemoteAuthContext context(nullptr, &record_);
  ui.AnswerNo();
  EXPECT_EQ(RemoteAuthenticate(&context), 8);
  // Both attempts ended before SendShadow, one at the card read and one at the declined question,
  // so the device logged no command.
  EXPECT_TRUE(Log().empty());
}

}  // namespace
}  // namespace velkorcon
