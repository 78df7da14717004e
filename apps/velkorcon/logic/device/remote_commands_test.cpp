// SPDX-License-Identifier: Apache-2.0
#include "device/remote_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "scripted_interaction.h"
#include "test_catalogue.h"

namespace velkorcon {
namespace {

// Checks the decisions and wording behind the device page's remote commands: the session
// countdown, which buttons are enabled, which commands are refused, how network commands are built
// and how the device's words fill the form. No device takes part: inputs are plain values, and the
// function that waits and searches the network gets both steps as callbacks. Where a check may
// show a message, a ScriptedInteraction made beforehand collects it, so a test can compare the
// result as well as the text. Larger rule sets are tables walked by a loop, one row per case.
SLP_SRVR_INFO Found(const char* ip, const char* id) {
  // The entry starts zeroed and each copy stops one byte short of its field, so the text stays
  // terminated even when strncpy cuts it.
  SLP_SRVR_INFO entry{};
  std::strncpy(entry.szIP, ip, sizeof(entry.szIP) - 1);
  std::strncpy(entry.szId, id, sizeof(entry.szId) - 1);
  return entry;
}

// The text gives the seconds left after the tick, counted from 120: the third tick shows 120 - 3 =
// 117.
TEST(SessionCountdownTest, CountsDownRestartsAndExpires) {
  SessionCountdown countdown;
  countdown.Tick();
  countdown.Tick();
  CountdownStep third = countdown.Tick();
  EXPECT_EQ(third.text, "Time left for the session: 117");
  EXPECT_EQ(third.colour, 5);
  EXPECT_FALSE(third.stop);
  // Three ticks are done, so i from 3 to 49 adds 47 more and brings the count to 50.
  for (int i = 3; i < 50; ++i) countdown.Tick();
  countdown.Restart();  // a second custodian at 50 seconds
  // Restart puts the count back to zero: the next tick shows 120 - 1 = 119, not 120 - 51 = 69.
  EXPECT_EQ(countdown.Tick().text, "Time left for the session: 119");
  CountdownStep step{};
  // One tick has passed since the restart, so the loop starts at 1 and adds the other 119. The
  // 120th tick is the one that expires, with its own text, colour 0 and stop set.
  for (int i = 1; i < kCustodianSessionSeconds; ++i) step = countdown.Tick();
  EXPECT_EQ(countdown.ticks(), 120);
  EXPECT_EQ(step.text, "Time for authentication expired");
  EXPECT_EQ(step.colour, 0);
  EXPECT_TRUE(step.stop);
}

TEST(RemoteCommandTextsTest, TitlesNamesAndCaptions) {
  EXPECT_EQ(WaitTitle(0, -1), "Reseting HSM database");
  EXPECT_EQ(WaitTitle(1, 1), "Changing to Restricted Mode 1");
  // A number without a text gives an empty string rather than a partial title: mode 7 here,
  // command 3 and mode -1 below.
  EXPECT_EQ(WaitTitle(1, 7), "");
  EXPECT_EQ(WaitTitle(2, 0), "Rebooting...");
  EXPECT_EQ(WaitTitle(3, 0), "");
  EXPECT_EQ(ModeName(0), "Non Restricted Mode");
  EXPECT_EQ(ModeName(2), "Restricted Mode 2");
  EXPECT_EQ(ModeName(-1), "");
  EXPECT_EQ(FirmwareButtonCaption(true), "Update Firmware (BETA)");
  EXPECT_EQ(VersionStatusText("4.31.0.0"), "\t\tv 4.31.0.0     ");
  EXPECT_EQ(SyncProgressMessage(55),
            "\n\n\t\t       Syncing progress: 55%\n\nCancelling will only close the window, it will not stop the "
            "syncronization.");
  EXPECT_EQ(SyncProgressMessage(100), "Syncronization completed.");
  // rfind from position 0 can match only at the very start, so this tests a prefix and leaves the
  // rest of the warning free.
  EXPECT_EQ(ResetWarning().rfind("!!! DANGER !!!\n\nThe HSM is about to be reset.", 0), 0u);
  EXPECT_NE(PowerOffQuestion(true).find("Tessel"), std::string::npos);
  EXPECT_EQ(PowerOffQuestion(false).find("Tessel"), std::string::npos);
}

// The texts the device page shows in its dialogs and captions come out of
// the catalogue, a piece at a time around the address and the percentage.
TEST(RemoteCommandTextsTest, ComeFromTheCatalogue) {
  const std::vector<std::string> english = {
      "Changing to ", "Restricted Mode 1", "Service Running", "Stop Service", "Update Firmware (BETA)",
      "WARNING!!!\n\nAll data from this HSM will be replaced with the data from the HSM IP: ",
      " \nBy pressing OK you are aware that all your current data will be lost.\n\nPlease make sure to create a "
      "backup.",
      "\n\n\t\t       Syncing progress: ",
      "%\n\nCancelling will only close the window, it will not stop the syncronization.",
      "DNS Network settings could not be applied", "Wrong format for ", "IP address", "Wrong format"};
  std::map<std::string, std::string> texts;
  // Each text is translated to itself in angle brackets, "Stop Service" to "<Stop Service>". A
  // piece that bypasses the catalogue comes out without brackets and fails the comparison.
  for (const std::string& text : english) texts[text] = "<" + text + ">";
  vq_test::TestCatalogue catalogue(texts);
  // at() throws on a key that is not in the list, so a mistyped text stops the test instead of
  // comparing with an empty string.
  auto pt = [&texts](const char* text) { return texts.at(text); };

  EXPECT_EQ(WaitTitle(1, 1), pt("Changing to ") + pt("Restricted Mode 1"));
  EXPECT_EQ(ServiceStateText(true), pt("Service Running"));
  EXPECT_EQ(ServiceButtonCaption(true), pt("Stop Service"));
  EXPECT_EQ(FirmwareButtonCaption(true), pt("Update Firmware (BETA)"));
  EXPECT_EQ(LiveSyncWarning("10.0.0.9"),
            pt("WARNING!!!\n\nAll data from this HSM will be replaced with the data from the HSM IP: ") + "10.0.0.9" +
                texts.at(english[6]));
  EXPECT_EQ(SyncProgressMessage(40), pt("\n\n\t\t       Syncing progress: ") + "40" + texts.at(english[8]));
  // This sentence is looked up whole: pieces translated separately would put the brackets
  // elsewhere.
  EXPECT_EQ(NetworkApplyFailureText(6), pt("DNS Network settings could not be applied"));

  vq_test::ScriptedInteraction ui;
  NetFields fields;
  fields.address = "10.0.0";
  // "10.0.0" holds only characters an address may have but is one number short, so the refusal
  // uses the general wording.
  EXPECT_FALSE(BuildNicCommand(fields, false));
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].Line(), pt("Wrong format") + ": " + pt("Wrong format for ") + pt("IP address"));
  // A character no address holds is named, with the field, as typed.
  fields.address = "not an address";
  // The first character that does not belong, "n", is the one reported. The same collector still
  // holds the earlier refusal, so this message is at index 1.
  EXPECT_FALSE(BuildNicCommand(fields, false));
  ASSERT_EQ(ui.messages.size(), 2u);
  EXPECT_EQ(ui.messages[1].Line().rfind(pt("Wrong format") + ": " + pt("IP address") +
                                            ": \"not an address\" holds \"n\", which an IPv4 address cannot hold.",
                                        0),
            0u)
      << ui.messages[1].Line();
}

// The address typed for a live synchronisation is kept as typed: an
// address goes on, anything else is refused naming the character.
TEST(RemoteCommandTextsTest, ALiveSyncSourceIsAnAddressOrRefusedByName) {
  vq_test::ScriptedInteraction ui;
  EXPECT_TRUE(CheckLiveSyncAddress("10.0.0.7"));
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_FALSE(CheckLiveSyncAddress("10.0.0.x"));
  // An empty address has no character to name, so its refusal falls back to the general wording,
  // while "10.0.0.x" is quoted together with its "x".
  EXPECT_FALSE(CheckLiveSyncAddress(""));
  ASSERT_EQ(ui.messages.size(), 2u);
  EXPECT_NE(ui.messages[0].Line().find("IP address: \"10.0.0.x\" holds \"x\""), std::string::npos)
      << ui.messages[0].Line();
  EXPECT_NE(ui.messages[1].Line().find("Wrong format for IP address"), std::string::npos) << ui.messages[1].Line();
}

// Reset is the one command of the four that needs the service stopped; the other three need it
// running.
TEST(RemoteCommandStatesTest, ButtonsFollowTheService) {
  const CommandStates running = CommandStatesFor(true);
  EXPECT_TRUE(running.firmware && running.unblock && running.live_sync);
  EXPECT_FALSE(running.reset);
  const CommandStates stopped = CommandStatesFor(false);
  EXPECT_FALSE(stopped.firmware || stopped.unblock || stopped.live_sync);
  EXPECT_TRUE(stopped.reset);

  // A running service disables the button even when another mode is selected (0 to 1), and so does
  // selecting the mode already set (0 to 0). With the service stopped, a different selection
  // enables it (0 to 2). Modes -1 and 3 leave the button as it was.
  struct Case {
    bool running;
    int mode;
    int selected;
    ModeButtonChange change;
  } cases[] = {
      {true, 0, 1, ModeButtonChange::kDisable},   {false, 0, 0, ModeButtonChange::kDisable},
      {false, 0, 2, ModeButtonChange::kEnable},   {false, 2, 1, ModeButtonChange::kEnable},
      {false, -1, 1, ModeButtonChange::kUnchanged}, {false, 3, 1, ModeButtonChange::kUnchanged},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ModeRadioChange(c.running, c.mode, c.selected), c.change) << c.mode << " " << c.selected;
  }
}

TEST(RemoteCommandStatesTest, ModelPicture) {
  MIClient record;
  record.model = "(RQC)";
  EXPECT_EQ(ModelPictureCode(record.model), "(RQC)");
  EXPECT_DOUBLE_EQ(ModelPictureScale(record), 0.25);
  // The model stays the same here, so the step from 0.25 to 0.2 comes from the portable flag
  // alone.
  record.portable = true;
  EXPECT_DOUBLE_EQ(ModelPictureScale(record), 0.2);
  // The flag is cleared again so that the 0.1 below is due to the model.
  record.portable = false;
  record.model = "(RQA)";
  EXPECT_DOUBLE_EQ(ModelPictureScale(record), 0.1);
  EXPECT_EQ(ModelPictureCode("(RQA)(RQD)"), "(RQD)");  // the last code wins
  EXPECT_EQ(ModelPictureCode("unknown"), "");
}

// A check returns whether the command may go on and shows the reason itself when it may not, so
// each row pins both. Mode -1 is refused even with the service stopped, with a request to select a
// mode.
TEST(RemoteCommandPreconditionsTest, RefusalsAndTheirTexts) {
  struct Case {
    bool (*check)(const MIClient&);
    bool running;
    int mode;
    bool allowed;
    const char* line;  // "" when nothing is shown
  } cases[] = {
      {CheckResetAllowed, true, 0, false, "Error: HSM service is started, please stop before the database reset."},
      {CheckResetAllowed, false, 0, true, ""},
      {CheckModeChangeAllowed, false, -1, false, "Change mode: Select any mode"},
      {CheckModeChangeAllowed, true, 1, false, "Error: HSM service is started, please stop before the changing modes."},
      {CheckModeChangeAllowed, false, 1, true, ""},
      {CheckUnblockAllowed, false, 0, false,
       "Error: Can't unblock user if the service is stopped, please start before unblocking."},
      {CheckUnblockAllowed, true, 0, true, ""},
      {CheckLiveSyncAllowed, false, 0, false,
       "Error: Can't start live sync if the service is stopped, please start before syncronizing."},
      {CheckFirmwareUpdateAllowed, false, 0, false,
       "Error: Can't update firmware if the service is stopped, please start before updating."},
      {CheckFirmwareUpdateAllowed, true, 0, true, ""},
  };
  for (const Case& c : cases) {
    // A new collector for each row makes the message count below speak for this row's check alone.
    vq_test::ScriptedInteraction ui;
    MIClient record;
    record.service_running = c.running;
    record.mode = c.mode;
    EXPECT_EQ(c.check(record), c.allowed) << c.line;
    if (c.line[0] == '\0') {
      EXPECT_TRUE(ui.messages.empty());
    } else {
      // This has to be an ASSERT: the next line reads messages[0], which an empty list does not
      // have.
      ASSERT_EQ(ui.messages.size(), 1u);
      EXPECT_EQ(ui.messages[0].Line(), c.line);
    }
  }
}

TEST(NetworkCommandTest, NicAndDnsCommandsAsATable) {
  struct Case {
    NetFields fields;
    bool dhcp;
    const char* nic;    // null: refused
    const char* dns;    // null: refused (or not built)
    const char* shown;  // the message of a refusal
  } cases[] = {
      {{"10.0.0.5", "", "255.255.255.0", "", "", ""}, false,
       "MI_SET_NIC 1 10.0.0.5 255.255.255.0 0.0.0.0 ", "MI_SET_DNS 0.0.0.0 0.0.0.0", ""},
      {{"10.0.0.5", "", "255.255.255.0", "10.0.0.1", "8.8.8.8", "1.1.1.1"}, false,
       "MI_SET_NIC 1 10.0.0.5 255.255.255.0 10.0.0.1 ", "MI_SET_DNS 8.8.8.8 1.1.1.1", ""},
      {{"10.0.0.5", "", "255.255.255.0", "", "", ""}, true,
       "MI_SET_NIC 1 254.254.254.254 254.254.254.254 254.254.254.254", "MI_SET_DNS 0.0.0.0 0.0.0.0", ""},
      // A stale invalid address in the disabled field of a DHCP form.
      {{"10.0.0.300", "", "255.255.255.0", "", "", ""}, true, nullptr, nullptr, "Wrong format for IP address"},
      {{"10.0.0.5", "", "255.255.255", "", "", ""}, false, nullptr, nullptr, "Wrong format for Network Mask address"},
      {{"10.0.0.5", "", "255.255.255.0", "10.0.0.", "", ""}, false, nullptr, nullptr,
       "Wrong format for Gateway address"},
      {{"10.0.0.5", "", "255.255.255.0", "", "8.8.8", ""}, false, "MI_SET_NIC 1 10.0.0.5 255.255.255.0 0.0.0.0 ",
       nullptr, "Wrong format for DNS address"},
      {{"10.0.0.5", "", "255.255.255.0", "", "", "1.1.1.1.1"}, false,
       "MI_SET_NIC 1 10.0.0.5 255.255.255.0 0.0.0.0 ", nullptr, "Wrong format for DNS address"},
      // A static form with its address or mask emptied: refused naming the
      // field, never sent as an empty word.
      {{"", "", "255.255.255.0", "", "", ""}, false, nullptr, nullptr,
       "IP address: the field is empty. With \"Static\" the HSM takes its address and network mask from this form: "
       "type both, or choose \"DHCP\"."},
      {{"10.0.0.5", "", "", "", "", ""}, false, nullptr, nullptr,
       "Network Mask address: the field is empty. With \"Static\" the HSM takes its address and network mask from "
       "this form: type both, or choose \"DHCP\"."},
      // Emptied fields under DHCP are not sent.
      {{"", "", "", "", "", ""}, true, "MI_SET_NIC 1 254.254.254.254 254.254.254.254 254.254.254.254",
       "MI_SET_DNS 0.0.0.0 0.0.0.0", ""},
  };
  for (const Case& c : cases) {
    vq_test::ScriptedInteraction ui;
    const std::optional<std::string> nic = BuildNicCommand(c.fields, c.dhcp);
    std::optional<std::string> dns;
    // The DNS command is built only once the network command is accepted, so a bad address gives
    // one message and not two. A bad DNS server is found later: with "8.8.8" nic already has its
    // value and only dns stays empty.
    if (nic) dns = BuildDnsCommand(c.fields);
    EXPECT_EQ(nic.has_value(), c.nic != nullptr) << c.shown;
    // An EXPECT lets the test go on after a failure, so both sides are tested here before the
    // optional and the pointer are read.
    if (nic && c.nic) {
      EXPECT_EQ(*nic, c.nic);
    }
    EXPECT_EQ(dns.has_value(), c.dns != nullptr) << c.shown;
    if (dns && c.dns) {
      EXPECT_EQ(*dns, c.dns);
    }
    if (c.shown[0] == '\0') {
      EXPECT_TRUE(ui.messages.empty());
    } else {
      ASSERT_EQ(ui.messages.size(), 1u) << c.shown;
      EXPECT_EQ(ui.messages[0].text, c.shown);
      // Title and kind are the same for each refusal in the table, the empty fields included; the
      // text alone tells them apart.
      EXPECT_EQ(ui.messages[0].title, "Wrong format");
      EXPECT_EQ(ui.messages[0].kind, MessageKind::kWarning);
    }
  }
}

// The wording follows the number: 2 names DNS, 4 names Network, and 6, which is 2 + 4, names both.
TEST(NetworkCommandTest, FailureTexts) {
  EXPECT_EQ(NetworkApplyFailureText(2), "DNS  settings could not be applied");
  EXPECT_EQ(NetworkApplyFailureText(4), "Network settings could not be applied");
  EXPECT_EQ(NetworkApplyFailureText(6), "DNS Network settings could not be applied");
  // What the device holds, by how the change stopped: a refused DNS step
  // changed nothing; one whose answer never came may have.
  EXPECT_EQ(NetworkApplyFailureWords(2, "10.0.0.5"),
            "The HSM 10.0.0.5 did not take the new DNS servers: nothing was changed, it keeps its address and its "
            "DNS servers.");
  // With 10, as with 2, the change stopped at the DNS step, before the address was sent, so both
  // texts say the device keeps its address.
  EXPECT_EQ(NetworkApplyFailureWords(10, "10.0.0.5"),
            "No answer came from the HSM 10.0.0.5 to the new DNS servers: it may have taken them. Its new address "
            "was not sent: it keeps its address.");
}

// An unblocking whose answer never came may have been carried out: the
// words never say it could not be done.
TEST(NetworkCommandTest, UnblockFailureWords) {
  // Of these statuses -2 alone gets the uncertain wording. The cast is needed because 0x80001389
  // does not fit a signed int and braces refuse a narrowing conversion.
  const struct {
    int status;
    const char* words;
  } cases[] = {
      {-2, "No answer came from the HSM 10.0.0.5: the user master may have been unblocked. Read its state again from "
           "the HSM Information page."},
      {static_cast<int>(0x80001389), "Could not unblock user Master."},
      {-1, "Could not unblock user Master."},  // a refusal with a status the console does not know
      {5, "Could not unblock user Master."},
  };
  for (const auto& c : cases) EXPECT_EQ(UnblockMasterFailureWords(c.status, "10.0.0.5"), c.words) << c.status;
}

// Words are read by position: address, mask, gateway and, for a portable device, the tenth, "0"
// for static and "1" for DHCP. The firmware decides before that word does: "3.9" gives a read-only
// form despite a "1", and "beta" does so with only three words.
TEST(NetworkFormTest, FillsFromTheDeviceWords) {
  struct Case {
    std::vector<std::string> words;
    bool portable;
    const char* firmware;
    NetFormState state;
    const char* address;
    const char* gateway;
  } cases[] = {
      {{"10.1.1.1", "255.0.0.0", "0.0.0.0"}, false, "6.1", NetFormState::kUnchanged, "10.1.1.1", ""},
      {{"10.1.1.1", "255.0.0.0", "10.1.1.254", "a", "b", "c", "d", "e", "f", "0"}, true, "6.1",
       NetFormState::kStatic, "10.1.1.1", "10.1.1.254"},
      {{"10.1.1.1", "255.0.0.0", "10.1.1.254", "a", "b", "c", "d", "e", "f", "1"}, true, "6.1",
       NetFormState::kDhcp, "10.1.1.1", "10.1.1.254"},
      {{"10.1.1.1", "255.0.0.0", "10.1.1.254", "a", "b", "c", "d", "e", "f", "1"}, true, "3.9",
       NetFormState::kReadOnly, "10.1.1.1", "10.1.1.254"},
      {{"10.1.1.1", "255.0.0.0", "0.0.0.0"}, true, "beta", NetFormState::kReadOnly, "10.1.1.1", ""},
      // Fewer words than the portable form reads: the radios stay.
      {{"10.1.1.1", "255.0.0.0", "0.0.0.0"}, true, "6.1", NetFormState::kUnchanged, "10.1.1.1", ""},
      // Only an address: the mask and gateway keep what they showed.
      {{"10.1.1.1"}, false, "6.1", NetFormState::kUnchanged, "10.1.1.1", "old-gw"},
      {{"\n"}, false, "6.1", NetFormState::kUnchanged, "old", "old-gw"},
      {{}, true, "6.1", NetFormState::kUnchanged, "old", "old-gw"},
  };
  for (const Case& c : cases) {
    NetFields fields{"old", "", "old-mask", "old-gw", "", ""};
    EXPECT_EQ(FillNicFields(c.words, c.portable, c.firmware, &fields), c.state) << c.firmware;
    EXPECT_EQ(fields.address, c.address);
    EXPECT_EQ(fields.gateway, c.gateway);
  }
  NetFields fields{};
  FillDnsFields({"0.0.0.0", "9.9.9.9"}, &fields);
  EXPECT_EQ(fields.dns, "");
  EXPECT_EQ(fields.second_dns, "9.9.9.9");
  FillDnsFields({"1.2.3.4"}, &fields);
  EXPECT_EQ(fields.dns, "1.2.3.4");
  EXPECT_EQ(fields.second_dns, "9.9.9.9");
}

TEST(NetworkApplyTest, NewAddressStaticAndDhcp) {
  MIClient record;
  record.address = "127.0.0.9";
  record.serial = "SER1";
  int slept = 0;
  int discoveries = 0;
  // The callbacks merely count, so the test does not really wait and can still check how long and
  // how often it was asked to.
  auto sleep = [&](int ms) { slept += ms; };
  auto discover = [&] {
    ++discoveries;
    // Two entries carry the serial with different addresses, which tells taking the first match
    // from taking the last.
    return std::vector<SLP_SRVR_INFO>{Found("10.9.9.1", "SER1"), Found("10.9.9.2", "OTHER"),
                                      Found("10.9.9.3", "SER1")};
  };
  // For a static address the answer is read from the command itself, so there is neither a wait
  // nor a search.
  EXPECT_EQ(AddressAfterApply(record, "MI_SET_NIC 1 10.0.0.5 255.255.255.0 0.0.0.0 ", false, sleep, discover),
            "10.0.0.5");
  EXPECT_EQ(slept, 0);
  EXPECT_EQ(discoveries, 0);
  // Under DHCP the command holds placeholders, so the new address has to be found by serial: one
  // search, after waits that add up to 40000 ms.
  EXPECT_EQ(AddressAfterApply(record, "MI_SET_NIC 1 254.254.254.254 254.254.254.254 254.254.254.254", true, sleep,
                              discover),
            "10.9.9.3");  // the last match wins
  EXPECT_EQ(slept, 40000);
  EXPECT_EQ(discoveries, 1);
  record.serial = "NOBODY";
  // No entry has this serial, so the address already in the record is returned.
  EXPECT_EQ(AddressAfterApply(record, "", true, sleep, discover), "127.0.0.9");
}

}  // namespace
}  // namespace velkorcon
