// SPDX-License-Identifier: Apache-2.0
// The management-interface commands and reply parsers over scripted replies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "device/mi_client.h"
#include "device/mi_discovery.h"
#include "hsm/hsm_session.h"
#include "hsm/hsm_work.h"
#include "mi_scripted_transport.h"
#include "scripted_interaction.h"
#include "test_catalogue.h"

namespace velkorcon {
namespace {

using vq_test::ScriptedInteraction;
using vq_test::ScriptedMiTransport;

// The record has a loopback address but no open connection, so the first command a test runs must
// connect by itself. The authenticated flag is set by hand, which lets a test reach the guarded
// commands without scripting a login first.
MIClient MiRecord(bool authenticated = false) {
  MIClient record;
  record.address = "127.0.0.7";
  record.authenticated = authenticated;
  return record;
}

// The payload is read from both ends: the first two words are model and profile, the last is the
// mode, the one before it the serial, and whatever lies between is the firmware. "A B C1 C2 C3 D
// 0" has seven words, so words three to five become "C1 C2 C3". Five words is the least accepted,
// and an empty word counts as one of them.
TEST(MiRefresh, HardwareProfileWords) {
  const struct {
    const char* payload;
    bool ok;
    const char* model;
    const char* profile;
    const char* firmware;
    const char* serial;
    int mode;
  } cases[] = {
      {"A B C D 2", true, "A", "B", "C", "D", 2},
      {"A B C1 C2 C3 D 0", true, "A", "B", "C1 C2 C3", "D", 0},
      {"A  C D 1", true, "A", "", "C", "D", 1},  // two blanks in a row: an empty word
      {"A B C D", false, "", "", "", "", -1},
  };
  for (const auto& c : cases) {
    ScriptedMiTransport transport;
    MIClient record = MiRecord();
    // The order of the replies is the order in which Refresh asks: profile, warnings, service
    // status, alias. A new transport for each row keeps the three replies a failed profile leaves
    // unread from reaching the next row.
    transport.Reply("00000000", c.payload);
    transport.Reply("00000000");                       // warnings
    transport.Reply("00000001");                       // service status
    transport.Reply("00000000", "\x1F" "Lab\x1F");     // alias
    EXPECT_EQ(record.Refresh(), c.ok) << c.payload;
    // A failed parse has no fields to compare, so the blanks and the -1 in that row are
    // placeholders.
    if (!c.ok) continue;
    EXPECT_EQ(record.model, c.model);
    EXPECT_EQ(record.profile, c.profile);
    EXPECT_EQ(record.firmware, c.firmware);
    EXPECT_EQ(record.serial, c.serial);
    EXPECT_EQ(record.mode, c.mode);
    EXPECT_TRUE(record.service_running);
    EXPECT_EQ(record.alias, "Lab");
    EXPECT_EQ(transport.writes[0], "MI_HW_PROFILE\n");
  }
}

TEST(MiRefresh, FailureChangesOnlyTheAlias) {
  ScriptedMiTransport transport;
  MIClient record = MiRecord();
  record.alias = "old";
  record.serial = "S1";
  // The refusal answers the first question, the hardware profile, so the refresh ends there. The
  // old alias is cleared all the same, while the serial of the last good refresh stays.
  transport.Reply("80001389");
  EXPECT_FALSE(record.Refresh());
  EXPECT_EQ(record.alias, "");
  EXPECT_EQ(record.serial, "S1");
}

TEST(MiRefresh, PortableFlagIsKept) {
  ScriptedMiTransport transport;
  MIClient record = MiRecord();
  for (const char* model : {"(RQE)", "(RQA)"}) {
    // Five words, the least a profile may have: the model in its brackets, P, 6.1 as firmware, SN
    // as serial and mode 0.
    transport.Reply("00000000", std::string(model) + " P 6.1 SN 0");
    transport.Reply("00000000");
    transport.Reply("00000000");
    transport.Reply("00000000", "x");
    ASSERT_TRUE(record.Refresh());
    EXPECT_TRUE(record.portable) << model;
  }
  // Both passes answered the service question with status 0, which reads as a stopped service; the
  // 00000001 in the profile test reads as a running one.
  EXPECT_FALSE(record.service_running);
}

// The 0x1F separators come off as a pair: text that opens with one but does not end with one keeps
// it. Line ends are trimmed, and a separator inside the name stays part of it.
TEST(MiAlias, Separators) {
  EXPECT_EQ(MiExtractAlias("\x1F" "Lab HSM\x1F"), "Lab HSM");
  EXPECT_EQ(MiExtractAlias("Lab HSM\r\n"), "Lab HSM");
  EXPECT_EQ(MiExtractAlias("\x1F" "one"), "\x1F" "one");
  // The literals are split because a hex escape takes in each hex digit that follows it; written
  // together, the "a" and the "b" would become part of the escape.
  EXPECT_EQ(MiExtractAlias("\x1F" "a\x1F" "b\x1F"), "a\x1F" "b");
  EXPECT_EQ(MiExtractAlias(""), "");
}

TEST(MiAlias, AddressFromHostAndPositiveAnswer) {
  ScriptedMiTransport transport;
  MIClient record;
  // A record without an address has nowhere to connect, so the call fails before a reply is
  // needed. ConnectDefaultPort then stores the host as the address.
  EXPECT_FALSE(record.GetAlias());
  ASSERT_TRUE(record.ConnectDefaultPort("127.0.0.5"));
  // Status 1 is not zero but still counts as an answer here, so the payload is read and the alias
  // taken.
  transport.Reply("00000001", "\x1F" "X\x1F");
  EXPECT_TRUE(record.GetAlias());
  EXPECT_EQ(record.address, "127.0.0.5");
  EXPECT_EQ(record.alias, "X");
}

TEST(MiWarnings, StatusCarriesTheWord) {
  ScriptedMiTransport transport;
  MIClient record = MiRecord();
  transport.Reply("80001645");
  EXPECT_TRUE(record.GetWarnings());
  // The status word has its top bit set, so it is compared as an unsigned 32-bit value.
  EXPECT_EQ(static_cast<uint32_t>(record.warning), 0x80001645u);
  // Reading stops at the first character that is not a hex digit: "0000001G" gives 1 and not a
  // failure.
  transport.Reply("0000001G");
  EXPECT_TRUE(record.GetWarnings());
  EXPECT_EQ(record.warning, 1);
  // The queue is empty by now. A missing answer makes the call fail and leaves the last known
  // warning in place, so a caller must look at the result before trusting the value as fresh.
  EXPECT_FALSE(record.GetWarnings());  // no reply
  EXPECT_EQ(record.warning, 1);
}

TEST(MiSelfTest, StatusTextAndCode) {
  ScriptedMiTransport transport;
  MIClient record = MiRecord();
  transport.Reply("80001645");
  std::string text;
  // The caller gets both forms: the status word as text, unchanged, and the console's own small
  // number for it, here 6.
  EXPECT_EQ(record.GetSelfTestResult(&text), 6);
  EXPECT_EQ(text, "80001645");
}

TEST(MiFirstBoot, MissingReplyCountsAsPending) {
  ScriptedMiTransport transport;
  MIClient record = MiRecord();
  // No reply is queued for this call. Silence is treated as a pending first boot, the same answer
  // as status 1; a zero status is what rules it out.
  EXPECT_TRUE(record.NeedsFirstBoot());
  transport.Reply("00000000");
  EXPECT_FALSE(record.NeedsFirstBoot());
  transport.Reply("00000001");
  EXPECT_TRUE(record.NeedsFirstBoot());
}

// The service hook writes here what it was told. Both start as false, so a true g_hook_seen proves
// a call, and g_hook_value holds the state last announced.
bool g_hook_seen = false;
bool g_hook_value = false;

TEST(MiService, ToggleAsksBeforeStopping) {
  ScriptedMiTransport transport;
  ScriptedInteraction ui;
  SetMiServiceStateHook([](bool running) {
    g_hook_seen = true;
    g_hook_value = running;
  });
  MIClient record = MiRecord(true);
  record.service_running = true;
  ui.AnswerNo();
  // A declined stop returns 0, the same as a completed one, so the result alone does not tell them
  // apart. The empty write list and the untouched hook flag do.
  EXPECT_EQ(record.ToggleService(), 0);
  EXPECT_TRUE(transport.writes.empty());
  EXPECT_FALSE(g_hook_seen);
  ASSERT_EQ(ui.questions.size(), 1u);
  EXPECT_EQ(ui.questions[0].Line(), "Stop Service: Warning!!!\n\nDo you really want to stop the HSM service?\n");

  ui.AnswerYes();
  transport.Reply("00000000");
  EXPECT_EQ(record.ToggleService(), 0);
  EXPECT_EQ(transport.writes.back(), "MI_SVC_STOP\n");
  EXPECT_TRUE(g_hook_seen);
  EXPECT_FALSE(g_hook_value);

  // Set by hand to choose the start branch, since ToggleService decides between stop and start by
  // this field.
  record.service_running = false;
  transport.Reply("00000000");
  EXPECT_EQ(record.ToggleService(), 0);
  EXPECT_EQ(transport.writes.back(), "MI_SVC_START\n");
  EXPECT_TRUE(g_hook_value);
  // One question for each of the two stop attempts; the start asked nothing.
  EXPECT_EQ(ui.questions.size(), 2u);
  // The hook is shared by the whole program, so it is removed before another test toggles a
  // service.
  SetMiServiceStateHook(nullptr);
}

// The start-up's install makes a service stop clear the reachable flag and
// a start set it, before the command goes out.
TEST(MiService, ServiceStopAndStartMoveTheReachableFlag) {
  InstallServiceReachability();
  ScriptedMiTransport transport;
  ScriptedInteraction ui;
  MIClient record = MiRecord(true);
  record.service_running = true;
  // Set to true first, so that the stop has something to clear; the later start must then bring it
  // back.
  hsmReachable = true;
  ui.AnswerYes();
  transport.Reply("00000000");
  EXPECT_EQ(record.ToggleService(), 0);
  EXPECT_EQ(transport.writes.back(), "MI_SVC_STOP\n");
  EXPECT_FALSE(hsmReachable);
  record.service_running = false;
  transport.Reply("00000000");
  EXPECT_EQ(record.ToggleService(), 0);
  EXPECT_EQ(transport.writes.back(), "MI_SVC_START\n");
  EXPECT_TRUE(hsmReachable);
  // The hook and the flag both outlive the test. They are reset here so that later tests do not
  // run with this one's reachability state.
  SetMiServiceStateHook(nullptr);
  hsmReachable = true;
}

TEST(MiService, RebootConfirmationAndGuardedCommands) {
  ScriptedMiTransport transport;
  ScriptedInteraction ui;
  MIClient record = MiRecord(true);
  ui.AnswerNo();
  // Declining gives -1 here, unlike ToggleService, which returns 0 for a declined stop. Passing
  // true skips the question, as the next call shows.
  EXPECT_EQ(record.Reboot(false), -1);
  EXPECT_TRUE(transport.writes.empty());
  EXPECT_EQ(ui.questions[0].Line(), "Reboot HSM: Warning!!!\n\nDo you really want to reboot the HSM now?\n\n");
  transport.Reply("00000000");
  EXPECT_EQ(record.Reboot(true), 0);
  transport.Reply("8000138A");
  // A refusal comes back as the console's number for the status: 8000138A gives 4.
  EXPECT_EQ(record.Halt(), 4);
  transport.Reply("00000000");
  EXPECT_EQ(record.ResetDatabase(), 0);
  // SetMode takes no argument; it sends the mode held in the record, so the field must be set
  // before the call.
  record.mode = 2;
  transport.Reply("00000000");
  EXPECT_EQ(record.SetMode(), 0);
  transport.Reply("00000000");
  EXPECT_EQ(record.UnblockMaster(), 0);
  // Comparing the whole list checks the order and also that the declined reboot added nothing:
  // five commands sent, five lines.
  const std::vector<std::string> expected = {"MI_REBOOT\n", "MI_HALT\n", "MI_RESET_HSM\n",
                                             "MI_SET_MODE 2\n", "MI_UNBLOCK_MASTER\n"};
  EXPECT_EQ(transport.writes, expected);
}

// An unblocking sent whose answer never came (-2) is not a refusal (-1, a
// status the console does not know): the device may have carried it out.
TEST(MiCommands, UnblockTellsALostAnswerFromARefusal) {
  const struct {
    const char* name;
    // Queues the device's answer before the command runs. "PREF" ends inside the seven-character
    // "PREFIX:" that the complete raw replies carry, so no status can be read from it and it
    // counts as a lost answer.
    std::function<void(ScriptedMiTransport&)> answer;
    int result;
  } cases[] = {
      {"taken", [](ScriptedMiTransport& t) { t.Reply("00000000"); }, 0},
      {"refused", [](ScriptedMiTransport& t) { t.Reply("80001389"); }, -1},
      {"no reply", [](ScriptedMiTransport& t) { t.Fail(MiReadError::kTimedOut); }, -2},
      {"cut reply", [](ScriptedMiTransport& t) { t.Raw("PREF"); }, -2},
  };
  for (const auto& c : cases) {
    ScriptedMiTransport transport;
    MIClient record = MiRecord(true);
    c.answer(transport);
    EXPECT_EQ(record.UnblockMaster(), c.result) << c.name;
  }
  // Nothing sent without a login: no "may have".
  ScriptedMiTransport transport;
  MIClient guest = MiRecord(false);
  EXPECT_EQ(guest.UnblockMaster(), -1);
  EXPECT_TRUE(transport.writes.empty());
}

TEST(MiNetwork, WordsByTheLineReaderRule) {
  ScriptedMiTransport transport;
  MIClient record = MiRecord();
  transport.Reply("00000000", "a  b c ");
  // A double blank yields an empty word, so the positions of later words hold, but the blank at
  // the end adds none: "a  b c " gives four words, not five.
  EXPECT_EQ(record.GetNic(2), (std::vector<std::string>{"a", "", "b", "c"}));
  EXPECT_EQ(transport.writes.back(), "MI_GET_NIC 2\n");
  // The payload is dropped when the status is a refusal, even though it would split into two
  // words.
  transport.Reply("80001389", "a b");
  EXPECT_TRUE(record.GetDns().empty());
  transport.Reply("00000000", "p 1");
  EXPECT_EQ(record.GetProxy(), (std::vector<std::string>{"p", "1"}));
}

// A refused, lost or cut DNS step stops the change before the address is
// sent: the device keeps its address, and its name servers when it refused
// the step; after a lost or cut answer it may hold the new ones (10).
TEST(MiNetwork, PairStopsAtAFailedDnsStep) {
  const struct {
    const char* name;
    std::function<void(ScriptedMiTransport&)> dns_answer;
    int result;  // 10: sent and not answered, so the device may hold the new servers
  } cases[] = {
      {"refused", [](ScriptedMiTransport& t) { t.Reply("80001389"); }, 2},
      {"other status", [](ScriptedMiTransport& t) { t.Reply("80001645"); }, 2},
      {"no reply", [](ScriptedMiTransport& t) { t.Fail(MiReadError::kTimedOut); }, 10},
      {"cut reply", [](ScriptedMiTransport& t) { t.Raw("PREF"); }, 10},
      {"dropped", [](ScriptedMiTransport& t) { t.Fail(MiReadError::kPeerClosed); }, 10},
  };
  for (const auto& c : cases) {
    ScriptedMiTransport transport;
    MIClient record = MiRecord(true);
    c.dns_answer(transport);
    // The address command is passed first and the name-server command second, yet the name servers
    // are sent first. Keep this in mind when reading the writes below.
    EXPECT_EQ(MiApplyNetworkCommands(&record, "MI_SET_NIC 1 10.0.0.9 255.0.0.0", "MI_SET_DNS 1.1.1.1 8.8.8.8"),
              c.result)
        << c.name;
    // Exactly one write shows that the address command was held back in each kind of failure,
    // whether the result is 2 or 10.
    ASSERT_EQ(transport.writes.size(), 1u) << c.name;
    EXPECT_EQ(transport.writes[0], "MI_SET_DNS 1.1.1.1 8.8.8.8\n") << c.name;
  }
  // Unauthenticated: neither is sent.
  ScriptedMiTransport transport;
  MIClient guest = MiRecord(false);
  // Without a login the result is 2, as for a refusal, and not 10: nothing was sent, so the device
  // cannot hold new servers.
  EXPECT_EQ(MiApplyNetworkCommands(&guest, "MI_SET_NIC 1 x", "MI_SET_DNS a b"), 2);
  EXPECT_TRUE(transport.writes.empty());
}

// One list for the whole run, created at first use. It keeps its entries between rows and tests,
// so a test clears it before the command whose outcome it wants to read.
std::vector<std::string>& QuitOutcomes() {
  static std::vector<std::string> said;
  return said;
}
void RecordQuitOutcome(const std::string& outcome) { QuitOutcomes().push_back(outcome); }

// Each command that changes the device is an operation while its reply is
// awaited: a quit asked then is told its words and waits for its end, which
// says what the device did by the reply (taken, refused, none).
TEST(MiChangingCommands, EachIsAnOperationWhoseEndSaysWhatTheDeviceDid) {
  // Must equal the address MiRecord gives, because the expected sentences name the device by it.
  const std::string kA = "127.0.0.7";
  const struct Case {
    const char* name;
    // Runs the command on a fresh, authenticated record and first sets the fields the command
    // depends on: the mode row stores 1, and the service row marks the service as stopped so that
    // the start branch, which asks no question, is taken.
    std::function<int(MIClient*)> act;
    std::string what;
    // The state the device may be left in when no answer came. It is shown while the command is
    // under way and again at the end of the no-answer sentence.
    std::string may_keep;
    std::string taken;  // said when the device took it
  } cases[] = {
      {"reboot", [](MIClient* r) { return r->Reboot(true); }, "The reboot of the HSM " + kA, "the HSM may restart",
       "The HSM " + kA + " took the reboot and restarts now."},
      {"halt", [](MIClient* r) { return r->Halt(); }, "The power-off of the HSM " + kA, "the HSM may turn itself off",
       "The HSM " + kA + " took the power-off and turns itself off now."},
      {"reset", [](MIClient* r) { return r->ResetDatabase(); }, "The reset of the HSM " + kA + " to its first-boot state",
       "the HSM may erase its key database and restart in its first-boot state",
       "The HSM " + kA + " took the reset: it erases its key database and restarts in its first-boot state."},
      {"mode", [](MIClient* r) { r->mode = 1; return r->SetMode(); }, "The change of the HSM " + kA +
       " to Restricted Mode 1", "the HSM may erase its key database and restart in Restricted Mode 1",
       "The HSM " + kA + " took the change to Restricted Mode 1: it erases its key database and restarts."},
      {"unblock", [](MIClient* r) { return r->UnblockMaster(); }, "The unblocking of the user master on the HSM " + kA,
       "the user master may be unblocked", "The HSM " + kA + " unblocked the user master."},
      {"service start", [](MIClient* r) { r->service_running = false; return r->ToggleService(); },
       "The start of the service of the HSM " + kA, "the HSM service may be running",
       "The HSM " + kA + " started its service."},
      {"network", [](MIClient* r) { return MiApplyNetworkCommands(r, "MI_SET_NIC 1 x", "MI_SET_DNS a b"); },
       "The change of the network settings of the HSM " + kA,
       "the HSM may restart its network with the new settings, or with some of them only",
       "The HSM " + kA + " took the new network settings and restarts its network with them."},
      {"custodian", [](MIClient* r) { return r->SendShadow(vq::SecureString("0A"), 1, 2, 2, nullptr); },
       "The authentication of a custodian to the HSM " + kA,
       "the HSM may count this custodian's shadow and wait for the next custodian",
       "The HSM " + kA + " took the custodian's shadow: the console is authenticated."},
  };
  enum Ending { kTaken, kRefused, kNoReply };
  // Takes the place of the real quit: when the operation ends, its outcome text lands in
  // QuitOutcomes and the test goes on.
  SetOperationQuit(RecordQuitOutcome);
  for (const Case& c : cases) {
    for (const Ending ending : {kTaken, kRefused, kNoReply}) {
      ScriptedMiTransport transport;
      ScriptedInteraction ui;
      MIClient record = MiRecord(true);
      // The quit is asked while the command is on its way.
      std::vector<std::string> under_way;
      // Called while the transport is at work, which is the moment a person could ask to quit. It
      // may run more than once for a command, so the texts are collected and the last one is
      // compared.
      transport.inside_work = [&] {
        if (const auto operation = ChangingOperationUnderWay()) {
          under_way.push_back(operation->what + " / " + operation->may_keep);
          QuitWhenOperationsEnd();
        }
        return true;
      };
      if (ending == kTaken) transport.Reply("00000000");
      if (ending == kRefused) transport.Reply("80001389");
      if (ending == kNoReply) transport.Fail(MiReadError::kPeerClosed);
      // Removes the outcome of the row before; otherwise the count of one below would fail from
      // the second row on.
      QuitOutcomes().clear();
      c.act(&record);
      const std::string row = std::string(c.name) + " #" + std::to_string(ending);
      // Stops the test here, since back() on an empty vector is undefined. The check on the size
      // of QuitOutcomes guards the access to its first element in the same way.
      ASSERT_FALSE(under_way.empty()) << row << ": no operation while the command was sent";
      EXPECT_EQ(under_way.back(), c.what + " / " + c.may_keep) << row;
      ASSERT_EQ(QuitOutcomes().size(), 1u) << row << ": the waiting quit did not run at the operation's end";
      const std::string& said = QuitOutcomes()[0];
      if (ending == kTaken) {
        EXPECT_EQ(said, c.taken) << row;
      }
      if (ending == kRefused) {
        EXPECT_EQ(said, c.what + " was refused by the HSM: the management interface answered with the status "
                             "80001389.") << row;
      }
      if (ending == kNoReply) {
        EXPECT_EQ(said, c.what + " got no answer from the HSM (no reply came from its management interface): " +
                            c.may_keep + ".") << row;
      }
      // The operation must be gone once the command returns, whatever the ending, or a later quit
      // would wait for something already over.
      EXPECT_FALSE(ChangingOperationUnderWay().has_value()) << row;
    }
  }
  // A custodian the device counts, waiting for the next one, is no refusal.
  ScriptedMiTransport transport;
  MIClient record = MiRecord(true);
  transport.inside_work = [] { QuitWhenOperationsEnd(); return true; };
  transport.Reply("800013B9");
  QuitOutcomes().clear();
  // Status 800013B9 gives 2, and the sentence said at the end differs both from the refusal and
  // from the "authenticated" one used for status 0.
  EXPECT_EQ(record.SendShadow(vq::SecureString("0A"), 1, 2, 2, nullptr), 2);
  EXPECT_EQ(QuitOutcomes(), std::vector<std::string>{"The HSM " + kA + " took the custodian's shadow and waits for "
                                                     "the next custodian."});
  SetOperationQuit(nullptr);
}

// What is only read from the device, and the login, are no operation: a
// quit then asks the plain exit question.
TEST(MiChangingCommands, ReadsAndTheLoginAreNone) {
  ScriptedMiTransport transport;
  MIClient record = MiRecord(true);
  int seen = 0;
  transport.inside_work = [&] {
    if (ChangingOperationUnderWay()) ++seen;
    return true;
  };
  // Eight replies for six commands, so none of them runs dry. The same text serves them all, as
  // this test looks at operations and not at parsed values.
  for (int i = 0; i < 8; ++i) transport.Reply("00000000", "a b c d 0");
  record.GetServiceStatus();
  record.GetNic(1);
  record.GetDns();
  record.GetSelfTestResult(nullptr);
  record.Authenticate({vq::SecureString("pw1")});
  std::vector<std::string> nodes;
  record.GetReplicationNodes(&nodes);
  EXPECT_EQ(seen, 0);
  // Guards the zero above: without proof that the six commands went out, a count of zero would
  // also pass if nothing had been sent.
  EXPECT_GE(transport.writes.size(), 6u);
}

TEST(MiReplication, NodesSkipEmptyTokens) {
  ScriptedMiTransport transport;
  MIClient record = MiRecord(true);
  std::vector<std::string> nodes = {"keep"};
  transport.Reply("00000000", " 10.0.0.1  10.0.0.2 ");
  // The addresses are added after what the caller's list already holds. Empty words are skipped
  // here, whereas GetNic keeps them.
  record.GetReplicationNodes(&nodes);
  EXPECT_EQ(nodes, (std::vector<std::string>{"keep", "10.0.0.1", "10.0.0.2"}));
}

// Holds the last reported error and how many there were. It is global so that the reporter needs
// no captures.
struct Reported {
  std::string message;
  int code = 0;
  std::string code_text;
  int count = 0;
} g_reported;

TEST(MiLiveSync, ParseSyncReply) {
  SetMiErrorReporter([](const std::string& message, int code, const std::string& code_text) {
    // The whole record is replaced, so the old count is read and carried over by hand.
    g_reported = {message, code, code_text, g_reported.count + 1};
  });
  // The word after the marker is the result; leading blanks and further words are ignored, so "
  // RESS   7 9" gives "7". A bare marker or an empty reply gives an empty string without a report.
  // A first word other than the marker is taken as an error code and reported.
  EXPECT_EQ(ParseSyncReply("RESS 42\r\n"), "42");
  EXPECT_EQ(ParseSyncReply("  RESS   7 9"), "7");
  EXPECT_EQ(ParseSyncReply("RESS"), "");
  EXPECT_EQ(ParseSyncReply(""), "");
  EXPECT_EQ(ParseSyncReply("   "), "");
  EXPECT_EQ(g_reported.count, 0);
  EXPECT_EQ(ParseSyncReply("5012 busy"), "");
  EXPECT_EQ(g_reported.count, 1);
  EXPECT_EQ(g_reported.code, 5012);
  EXPECT_EQ(g_reported.code_text, "5012");
  EXPECT_EQ(g_reported.message,
            "Error trying to sync, try to stop and start the service before start the live sync "
            "again, error code: 5012");
  EXPECT_EQ(ParseSyncReply("ress 5"), "");  // the marker is case-sensitive
  // "ress" is not the marker, so it went the way of an error code and raised the count from 1 to
  // 2.
  EXPECT_EQ(g_reported.count, 2);
  SetMiErrorReporter(nullptr);
}

// The device's error box gives the code's description in the person's
// language, as the error dialog does, never the library's English alone.
TEST(MiLiveSync, TheErrorBoxDescribesTheCodeInThePersonsLanguage) {
  // The box text is built from these three entries around the number. The line break belongs to
  // the key of the second label, so changing it in the code would lose the translation.
  vq_test::TestCatalogue catalogue({
      {"Object is not exportable.", "Objeto nao exportavel."},
      {"Error Code: ", "Codigo do erro: "},
      {"\nError Description: ", "\nDescricao do erro: "},
  });
  // With no reporter set, the error goes to the message box, which the scripted interaction
  // records.
  SetMiErrorReporter(nullptr);
  vq_test::ScriptedInteraction ui;
  EXPECT_EQ(ParseSyncReply("5012 busy"), "");
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text, "Codigo do erro: 5012\nDescricao do erro: Objeto nao exportavel.");
}

TEST(MiLiveSync, StartAndProgress) {
  ScriptedMiTransport transport;
  MIClient record = MiRecord(true);
  transport.Raw("PREFIX:RESS 0\r\n");
  EXPECT_EQ(record.StartLiveSync("10.0.0.2"), 0);
  EXPECT_EQ(transport.writes.back(), "MI_REPL_LSYNC 10.0.0.2\n");
  // Three waits without data do not end the reading; the progress that comes after them is still
  // returned.
  transport.Silence(3);
  transport.Raw("PREFIX:RESS 55\r\n");
  EXPECT_EQ(record.ReadSyncProgress(), 55);
  transport.Raw("PREFIX:RESS 100\r\n");
  EXPECT_EQ(record.ReadSyncProgress(), 100);
  // Five characters are fewer than the "PREFIX:" lead, so there is no progress to read. This and a
  // closed connection both give -1, which cannot be mistaken for a percentage.
  transport.Raw("short");
  EXPECT_EQ(record.ReadSyncProgress(), -1);
  transport.Fail(MiReadError::kPeerClosed);
  EXPECT_EQ(record.ReadSyncProgress(), -1);
}

TEST(MiLiveSync, GivesUpAfterTwelveSilentWaits) {
  ScriptedMiTransport transport;
  MIClient record = MiRecord(true);
  // Eleven silent waits and a reply in the twelfth: still in time, after 12 * 5000 = 60000 ms
  // counted by the transport.
  transport.Silence(11);
  transport.Raw("PREFIX:RESS 9\r\n");
  EXPECT_EQ(record.ReadSyncProgress(), 9);
  EXPECT_EQ(transport.waited_ms, 12 * 5000);
  transport.waited_ms = 0;
  // One more silent wait uses up the limit. The call gives up at the same 60000 ms, with the
  // queued progress of 10 never reached.
  transport.Silence(12);
  transport.Raw("PREFIX:RESS 10\r\n");
  EXPECT_EQ(record.ReadSyncProgress(), -1);
  EXPECT_EQ(transport.waited_ms, 12 * 5000);
}

TEST(MiLiveSync, ErrorTokenOnStart) {
  ScriptedMiTransport transport;
  ScriptedInteraction ui;
  MIClient record = MiRecord(true);
  transport.Raw("PREFIX:5012\r\n");
  EXPECT_EQ(record.StartLiveSync("10.0.0.2"), -1);
  ASSERT_EQ(ui.messages.size(), 1u);
  // Searches for the label and the code alone, so the wording of the description may change
  // without breaking this test.
  EXPECT_NE(ui.messages[0].Line().find("Error Code: 5012"), std::string::npos) << ui.messages[0].Line();
}

TEST(MiAuth, SecretsAndTheAuthenticatedFlag) {
  ScriptedMiTransport transport;
  MIClient record = MiRecord();
  // An empty list of secrets fails at once.
  EXPECT_FALSE(record.Authenticate({}));
  transport.Reply("00000000");
  EXPECT_TRUE(record.Authenticate({vq::SecureString("pw1")}));
  EXPECT_TRUE(record.authenticated);
  EXPECT_EQ(transport.writes.back(), "MI_MINI_AUTH pw1\n");
  // Cleared by hand, so that the check after the refusal shows that a refused login does not set
  // the flag.
  record.authenticated = false;
  transport.Reply("80001389");
  EXPECT_FALSE(record.Authenticate({vq::SecureString("s1"), vq::SecureString("s2"), vq::SecureString("s3")}));
  EXPECT_FALSE(record.authenticated);
  // Three secrets were given, but the command carries the first two.
  EXPECT_EQ(transport.writes.back(), "MI_MINI_AUTH s1 s2\n");
  // A record with no address cannot connect, so even a valid list of secrets fails.
  MIClient nowhere;
  EXPECT_FALSE(nowhere.Authenticate({vq::SecureString("pw1")}));
}

// The device ended the connection while the password was typed (a drop):
// the login goes on a new connection, and a login whose answer never came
// is tried once more on a new one. A refusal is not tried again.
TEST(MiAuth, ALoginGoesOnASoundConnection) {
  // Both rows end with two opens, the first being the connect before the login. A connection
  // already dropped is replaced before sending, so the secret is written once; a lost answer shows
  // up after sending, so it is written twice.
  struct Row {
    const char* name;
    bool spent;
    bool first_lost;
    size_t opens;
    size_t writes;
  };
  const Row rows[] = {
      {"dropped before", true, false, 2, 1},
      {"no answer", false, true, 2, 2},
  };
  for (const Row& row : rows) {
    ScriptedMiTransport transport;
    MIClient record = MiRecord();
    ASSERT_TRUE(record.ConnectDefaultPort(record.address));
    // Set beforehand to show that a successful login clears it.
    record.login_ended = true;
    transport.spent = row.spent;
    if (row.first_lost) transport.Fail(MiReadError::kPeerClosed);
    transport.Reply("00000000");
    EXPECT_TRUE(record.Authenticate({vq::SecureString("pw1")})) << row.name;
    EXPECT_TRUE(record.authenticated) << row.name;
    EXPECT_FALSE(record.login_ended) << row.name;
    EXPECT_EQ(transport.opens.size(), row.opens) << row.name;
    EXPECT_EQ(transport.writes.size(), row.writes) << row.name;
  }
}

TEST(MiAuth, ShadowCommandAndStatus) {
  ScriptedMiTransport transport;
  MIClient record = MiRecord();
  // Filled beforehand, so that a status the call failed to write would be noticed.
  std::string status = "x";
  transport.Reply("800013B9");
  EXPECT_EQ(record.SendShadow(vq::SecureString("0A1B"), 1, 2, 3, &status), 2);
  EXPECT_EQ(status, "800013B9");
  EXPECT_EQ(transport.writes.back(), "MI_SHADOW 0A1B 1 2 3\n");
  // Both steps are needed: refusing new connections has no effect while the old one is open, so
  // the record is closed first. The call then returns -1 and empties the status text, so the
  // earlier 800013B9 does not linger.
  transport.accept_open = false;
  record.Close();
  EXPECT_EQ(record.SendShadow(vq::SecureString("0A1B"), 1, 2, 3, &status), -1);
  EXPECT_EQ(status, "");
}

TEST(MiDrbg, MaterialPayload) {
  ScriptedMiTransport transport;
  MIClient record = MiRecord();
  transport.Reply("00000000", "ABCDEF\r\n");
  // The line end is not part of the material. The view is copied into a string while the returned
  // temporary still exists.
  EXPECT_EQ(std::string(record.GetDrbgMaterial().view()), "ABCDEF");
}

// Discovery through the seam.
int g_freed = 0;

int FakeFind(DWORD type, DWORD filter, void** output, DWORD* count, DWORD flags) {
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(filter, 0x80000000u);
  EXPECT_EQ(flags, 0u);
  auto* entries = static_cast<SLP_SRVR_INFO*>(std::calloc(3, sizeof(SLP_SRVR_INFO)));
  for (int i = 0; i < 3; ++i) {
    entries[i].nPort = 4433 + i;
    std::snprintf(entries[i].szIP, sizeof(entries[i].szIP), "10.0.0.%d", 3 - i);
    std::snprintf(entries[i].szId, sizeof(entries[i].szId), "SN%d", i);
  }
  *output = entries;
  *count = 3;
  return 0;
}

// A search without a result: a null list, a count of zero and a nonzero return code.
int FindNone(DWORD, DWORD, void** output, DWORD* count, DWORD) {
  *output = nullptr;
  *count = 0;
  return 1041;
}

void FakeFree(void* output) {
  ++g_freed;
  std::free(output);
}

TEST(MiDiscovery, EntriesCopiedInOrder) {
  // The previous pair of functions is kept and put back at the end, as the finder is shared by the
  // whole program.
  const HsmFinder before = SetHsmFinder({&FakeFind, &FakeFree});
  const std::vector<SLP_SRVR_INFO> list = ListDiscoveredHsms();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_STREQ(list[0].szIP, "10.0.0.3");
  EXPECT_STREQ(list[2].szIP, "10.0.0.1");
  EXPECT_STREQ(list[1].szId, "SN1");
  EXPECT_EQ(list[2].nPort, 4435);
  // The list is read after the finder's block was released, so its entries must be copies and not
  // pointers into that block.
  EXPECT_EQ(g_freed, 1);
  SetHsmFinder({&FindNone, &FakeFree});
  EXPECT_TRUE(ListDiscoveredHsms().empty());
  // The empty search handed out no memory, so the release function is not called again.
  EXPECT_EQ(g_freed, 1);
  SetHsmFinder(before);
}

}  // namespace
}  // namespace velkorcon
