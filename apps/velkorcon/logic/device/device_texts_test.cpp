// SPDX-License-Identifier: Apache-2.0
#include "device/device_texts.h"

#include <gtest/gtest.h>

#include <cstring>

#include "hsm/hsm_error.h"
#include "hsm/hsm_session.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

// Checks the device texts and firmware rules through tables of inputs and expected results, then
// the chooser list, the connection error and the two mode headers. The connection error is caught
// by installing Record as presenter, which collects the calls in g_shown. The header tests run in
// a fixture that resets the shared hsmReachable flag and the load-balancing variable, and they
// stay away from a real HSM by enabling load balancing or clearing the flag.
TEST(DeviceTexts, ModeByNumber) {
  const struct {
    int32_t mode;
    const char* text;
  } cases[] = {{0, "Non Restricted Mode"}, {1, "Restricted Mode 1"}, {2, "Restricted Mode 2"}, {3, ""}, {-1, ""}};
  for (const auto& c : cases) EXPECT_EQ(ModeText(c.mode), c.text) << c.mode;
}

// Only the two lowest bits of the top byte count: 0xFC000000 shifts down to 0xFC, whose low two
// bits are 0, hence "None".
TEST(DeviceTexts, PendingOperationsFromBits25And24) {
  const struct {
    uint32_t warning;
    const char* text;
  } cases[] = {
      {0xFFFFFFFFu, "Pending Backup and Firmware Update"},  // the never-filled record (-1)
      {0x01000000u, "Pending Backup"},
      {0x02000000u, "Pending Firmware Update"},
      {0x00FFFFFFu, "None"},
      {0xFC000000u, "None"},
      {0x03000000u, "Pending Backup and Firmware Update"},
  };
  for (const auto& c : cases) EXPECT_EQ(PendingOperationsText(static_cast<int32_t>(c.warning)), c.text) << c.warning;
  // A default record must read as having both operations pending and no known mode, which pins the
  // defaults of MIClient.
  MIClient never_filled;
  EXPECT_EQ(PendingOperationsText(never_filled.warning), "Pending Backup and Firmware Update");
  EXPECT_EQ(ModeText(never_filled.mode), "");
}

// Where no major can be read, both columns are false. "99999999999.1" belongs there because its
// eleven leading digits exceed the limit of nine.
TEST(DeviceTexts, FirmwareRules) {
  const struct {
    const char* firmware;
    bool outdated;
    bool console_entry;
  } cases[] = {
      {"3.9.2", true, false}, {"4.0.1", false, true}, {"10.1.0", false, true}, {"3", true, false},
      {"2.0 beta", true, false}, {"", false, false}, {"v4.0", false, false}, {" 4.0", false, false},
      {"4", false, true},     {"99999999999.1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.firmware);
    EXPECT_EQ(IsFirmwareOutdated(c.firmware), c.outdated);
    EXPECT_EQ(ShowsHsmConsoleEntry(c.firmware), c.console_entry);
  }
}

SLP_SRVR_INFO Found(const char* ip, const char* id, const char* model) {
  // Value-initialization zeroes the arrays, and each copy leaves the last byte alone, so every
  // field ends in a terminator even if the text is cut.
  SLP_SRVR_INFO info{};
  std::strncpy(info.szIP, ip, sizeof(info.szIP) - 1);
  std::strncpy(info.szId, id, sizeof(info.szId) - 1);
  std::strncpy(info.szModel, model, sizeof(info.szModel) - 1);
  return info;
}

TEST(DeviceTexts, ChooserCandidatesInOrderWithoutRemovingDuplicates) {
  EXPECT_EQ(ChooserCandidates({}, {}, "Enter your HSM IP"), std::vector<std::string>{"Enter your HSM IP"});
  const std::vector<std::string> got = ChooserCandidates(
      {Found("10.0.0.5", "123456", "RQA"), Found("10.0.0.6", "", "")},
      {"10.0.0.5 123456 (RQA)", "10.0.0.9 77 (RQE)"}, "Enter your HSM IP");
  // The HSM that is both discovered and remembered stays in the list twice. An empty identifier
  // leaves two blanks in a row, and an empty model leaves bare parentheses.
  const std::vector<std::string> want = {"10.0.0.5 123456 (RQA)", "10.0.0.6  ()", "10.0.0.5 123456 (RQA)",
                                         "10.0.0.9 77 (RQE)", "Enter your HSM IP"};
  EXPECT_EQ(got, want);
}

TEST(DeviceTexts, ChosenEntrySplitsAtRunsOfBlanks) {
  const struct {
    const char* entry;
    const char* address;
    const char* serial;
    const char* model;
  } cases[] = {
      {"10.0.0.5 123456 (RQA)", "10.0.0.5", "123456", "(RQA)"},
      {"10.0.0.5    123456  (RQA)", "10.0.0.5", "123456", "(RQA)"},
      {"  10.0.0.5 123456", "10.0.0.5", "123456", ""},
      {"10.0.0.6  ()", "10.0.0.6", "()", ""},
      {"10.0.0.7", "10.0.0.7", "", ""},
      {"", "", "", ""},
      {"a b c d", "a", "b", "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const ChosenHsm chosen = SplitChosenEntry(c.entry);
    EXPECT_EQ(chosen.address, c.address);
    EXPECT_EQ(chosen.serial, c.serial);
    EXPECT_EQ(chosen.model, c.model);
  }
}

// Filled by Record and shared by the whole process, so a test clears it before counting entries.
std::vector<std::string> g_shown;
void Record(const std::string& message, int code, const std::string& code_text) {
  g_shown.push_back(message + "|" + std::to_string(code) + "|" + code_text);
}

TEST(DeviceTexts, ConnectErrorShowsNothingForAFailedHandshake) {
  SetHsmErrorPresenter(Record);
  g_shown.clear();
  // 3 is D_SSL_CONNECT_FAILED, the one code that must not reach the presenter.
  ShowConnectError(3);
  EXPECT_TRUE(g_shown.empty());
  ShowConnectError(-20);
  ASSERT_EQ(g_shown.size(), 1u);
  // The %d is still unfilled here, since ShowConnectError passes the code separately.
  EXPECT_EQ(g_shown[0], "Could not connect to HSM.\nMake sure the service is started.\n\nError %d|-20|-20");
  // Takes Record out again, so errors in later tests do not land in g_shown.
  SetHsmErrorPresenter(nullptr);
}

class ModeHeaderTest : public vq_test::ConsoleEnvTest {
 protected:
  void SetUp() override {
    ConsoleEnvTest::SetUp();
    // The variable is handed to Save and then removed, so each test starts without load balancing
    // unless it sets the variable itself.
    Save("HSM_LOAD_BALANCE_LIST", "");
    ::unsetenv("HSM_LOAD_BALANCE_LIST");
    // The flag is a global that LocalHeaderTexts overwrites, so it is reset both before and after
    // each test.
    hsmReachable = true;
    // Empty serial and firmware expose how each header treats its prefixes; the filled model and
    // alias show whether they are copied.
    record.serial = "";
    record.firmware = "";
    record.model = "(RQA)";
    record.alias = "Lab";
  }
  void TearDown() override {
    hsmReachable = true;
    ConsoleEnvTest::TearDown();
  }
  MIClient record;
};

TEST_F(ModeHeaderTest, LoadBalancingShowsOnlyTheUserAndItsText) {
  Save("HSM_LOAD_BALANCE_LIST", root_ + "/lb");
  // The stored name joins user and address with "@"; the headers must show only "op" as the user.
  ASSERT_TRUE(SaveSecret("op@10.1.2.3", "pw", kHsmUserTarget));
  const ModeHeaderTexts certs = CertificatesHeaderTexts(record);
  EXPECT_EQ(certs.user, "op");  // the provider's login: the console's user, without its address
  EXPECT_EQ(certs.balance, "Load balancing enabled");
  // Joining the fields checks at once that all six are empty.
  EXPECT_EQ(certs.address + certs.model + certs.serial + certs.firmware + certs.alias + certs.remote, "");
  // Even with reachable true no session is tried, because load balancing returns first; the model
  // is already set by then, unlike in the certificates header.
  const ModeHeaderTexts local = LocalHeaderTexts(&record, true);
  EXPECT_EQ(local.user, "op");
  EXPECT_EQ(local.model, "(RQA)");
  EXPECT_EQ(local.balance, "Load balancing enabled");
  EXPECT_EQ(local.address + local.serial + local.firmware + local.alias + local.remote, "");
}

TEST_F(ModeHeaderTest, EmptySerialAndFirmwareByMode) {
  // hsmReachable clear: no session is opened, no alias or remote text.
  hsmReachable = false;
  ASSERT_TRUE(SaveSecret("op@10.1.2.3", "pw", kHsmUserTarget));
  const ModeHeaderTexts certs = CertificatesHeaderTexts(record);
  // The certificates header writes its prefixes even without a value, while the local header below
  // leaves such texts empty.
  EXPECT_EQ(certs.serial, "NS ");
  EXPECT_EQ(certs.firmware, "v.");
  EXPECT_EQ(certs.alias + certs.remote, "");
  const ModeHeaderTexts local = LocalHeaderTexts(&record, false);
  EXPECT_EQ(local.serial, "");
  EXPECT_EQ(local.firmware, "");
  EXPECT_EQ(local.address, "10.1.2.3");
  // The stored address is also written into the caller's record, not just into the returned texts.
  EXPECT_EQ(record.address, "10.1.2.3");
  EXPECT_EQ(local.alias + local.remote, "");
  record.serial = "S1";
  record.firmware = "4.1";
  const ModeHeaderTexts filled = LocalHeaderTexts(&record, false);
  EXPECT_EQ(filled.serial, "NS S1");
  EXPECT_EQ(filled.firmware, "v.4.1");
}

}  // namespace
}  // namespace velkorcon
