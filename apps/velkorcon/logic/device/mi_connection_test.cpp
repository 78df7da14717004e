// SPDX-License-Identifier: Apache-2.0
// The management-interface client's connection rules over scripted replies.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "device/mi_client.h"
#include "mi_scripted_transport.h"
#include "device/mi_transport.h"
#include "hsm/hsm_work.h"
#include "scripted_interaction.h"

namespace velkorcon {
namespace {

using vq_test::ScriptedInteraction;
using vq_test::ScriptedMiTransport;

MIClient Connected(ScriptedMiTransport& transport, const std::string& address = "127.0.0.7") {
  MIClient record;
  record.address = address;
  EXPECT_TRUE(record.ConnectDefaultPort(address));
  transport.opens.clear();
  return record;
}

TEST(MiConnect, OnlyTheManagementPortAndAReadyContext) {
  ScriptedMiTransport transport;
  MIClient record;
  EXPECT_FALSE(record.Connect("127.0.0.7", 3345));
  EXPECT_TRUE(transport.opens.empty());
  transport.ready = false;
  EXPECT_FALSE(record.Connect("127.0.0.7", 3344));
  EXPECT_TRUE(transport.opens.empty());
  transport.ready = true;
  EXPECT_TRUE(record.Connect("127.0.0.7", 3344));
  ASSERT_EQ(transport.opens.size(), 1u);
  EXPECT_EQ(transport.opens[0].host, "127.0.0.7");
  EXPECT_EQ(transport.opens[0].trust, MiTrust::kAskUser);
  // A connected record keeps its connection.
  EXPECT_TRUE(record.Connect("127.0.0.7", 3344));
  EXPECT_EQ(transport.opens.size(), 1u);
}

TEST(MiConnect, HostBufferHoldsAtMost127Characters) {
  ScriptedMiTransport transport;
  MIClient record;
  ASSERT_TRUE(record.ConnectDefaultPort(std::string(200, 'h')));
  EXPECT_EQ(std::string(record.host), std::string(127, 'h'));
}

TEST(MiTransact, ReplyFraming) {
  ScriptedMiTransport transport;
  MIClient record = Connected(transport);
  transport.Raw("1234567");
  EXPECT_EQ(record.Transact("MI_HELLO\n"), "");
  transport.Raw("ABCDEFG00000001 rest\r\n");
  const std::string reply = record.Transact("MI_HELLO\n");
  std::string payload = "untouched";
  const std::string status = MiSplitReply(reply, &payload);
  EXPECT_EQ(status, "00000001");
  EXPECT_EQ(MiStatusCode(status), 1);
  EXPECT_EQ(payload, "rest");
  // Bytes after a zero byte are not part of the reply.
  transport.Raw(std::string("ABCDEFG00000000 ok\0junk", 23));
  EXPECT_EQ(record.Transact("MI_HELLO\n"), "00000000 ok");
  EXPECT_EQ(transport.writes.size(), 3u);
}

TEST(MiTransact, SetNicGetsTheFixedReplyWithoutARead) {
  ScriptedMiTransport transport;
  MIClient record = Connected(transport);
  const std::string reply = record.Transact("MI_SET_NIC 1 10.0.0.5 255.255.255.0\n");
  EXPECT_EQ(reply, "00000000 \n");
  EXPECT_EQ(transport.reads, 0);
  std::string payload = "x";
  EXPECT_EQ(MiSplitReply(reply, &payload), "00000000");
  EXPECT_EQ(payload, "");
}

MIClient* g_watched = nullptr;
bool g_closed_inside = false;

// An exchange that went wrong leaves the connection in no known state: a
// reply the device sends late would be read as the next command's. It is
// closed inside the work, before anything else can use it.
TEST(MiTransact, AFailedExchangeClosesTheConnectionInsideTheWork) {
  struct Case {
    const char* name;
    std::function<void(ScriptedMiTransport&)> answer;
    int write_result;
  } cases[] = {
      {"protocol", [](ScriptedMiTransport& t) { t.Fail(MiReadError::kProtocol); }, 1},
      {"peer closed", [](ScriptedMiTransport& t) { t.Fail(MiReadError::kPeerClosed); }, 1},
      {"timed out", [](ScriptedMiTransport& t) { t.Fail(MiReadError::kTimedOut); }, 1},
      {"other", [](ScriptedMiTransport& t) { t.Fail(MiReadError::kOther); }, 1},
      {"want read", [](ScriptedMiTransport& t) { t.Fail(MiReadError::kWantRead); }, 1},
      {"cut reply", [](ScriptedMiTransport& t) { t.Raw("MIRSP"); }, 1},
      {"write failed", [](ScriptedMiTransport& t) { t.Reply("00000000"); }, 0},
  };
  for (const auto& c : cases) {
    ScriptedMiTransport transport;
    MIClient record = Connected(transport);
    c.answer(transport);
    transport.write_result = c.write_result;
    g_watched = &record;
    g_closed_inside = false;
    SetHsmWorkRunner([](const std::function<void()>& work) {
      work();
      g_closed_inside = g_watched->sock == -1;
    });
    EXPECT_EQ(record.Transact("MI_HELLO\n"), "") << c.name;
    SetHsmWorkRunner(nullptr);
    EXPECT_TRUE(g_closed_inside) << c.name;
    EXPECT_EQ(record.sock, -1) << c.name;
  }
}

TEST(MiTransact, ClosedRecordShowsInvalidSocket) {
  ScriptedMiTransport transport;
  ScriptedInteraction ui;
  MIClient record;
  EXPECT_EQ(record.Request("MI_GET_WARNING", false), "");
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].Line(), "ERROR: Invalid socket value.");
  EXPECT_TRUE(transport.writes.empty());
  EXPECT_TRUE(transport.opens.empty());
}

TEST(MiSplitReply, StatusMappingIsExact) {
  const struct {
    const char* status;
    int code;
  } cases[] = {
      {"00000000", 0},  {"00000001", 1},  {"800013B9", 2},  {"8000143A", 3},  {"8000138A", 4},
      {"80001645", 6},  {"00005123", 7},  {"800013b9", -1}, {"8000143a", -1}, {"0000000", -1},
      {"000000000", -1}, {"", -1},        {"80001389", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(MiStatusCode(c.status), c.code) << c.status;
  std::string payload = "kept";
  EXPECT_EQ(MiSplitReply("", &payload), "");
  EXPECT_EQ(payload, "kept");
  EXPECT_EQ(MiSplitReply("00000000 a b\r\n\r\n", &payload), "00000000");
  EXPECT_EQ(payload, "a b");
  EXPECT_EQ(MiTrimLineEnd("x\r\n\n\r"), "x");
}

TEST(MiRequest, GuardedCommandOnUnauthenticatedRecordSendsNothing) {
  ScriptedMiTransport transport;
  MIClient record = Connected(transport);
  transport.Reply("00000000");
  EXPECT_EQ(record.Request("MI_REBOOT", true), "");
  EXPECT_TRUE(transport.writes.empty());
  EXPECT_EQ(record.sock, -1);
}

TEST(MiRequest, ConnectsWhenClosedAndAddsTheLineFeed) {
  ScriptedMiTransport transport;
  MIClient record;
  record.address = "127.0.0.8";
  record.authenticated = true;
  transport.Reply("00000000");
  EXPECT_EQ(MiStatusCode(MiSplitReply(record.Request("MI_HALT", true), nullptr)), 0);
  ASSERT_EQ(transport.opens.size(), 1u);
  EXPECT_EQ(transport.opens[0].trust, MiTrust::kAskUser);
  ASSERT_EQ(transport.writes.size(), 1u);
  EXPECT_EQ(transport.writes[0], "MI_HALT\n");
  EXPECT_TRUE(record.authenticated);
  // No reply: closed; the device's login is its own to end.
  transport.Fail(MiReadError::kTimedOut);
  EXPECT_EQ(record.Request("MI_HALT", true), "");
  EXPECT_EQ(record.sock, -1);
  EXPECT_TRUE(record.authenticated);
  // The next command opens a new connection and is sent; the device's
  // refusal for want of its login ends the console's (nobody to ask here).
  transport.Reply("80001389");
  EXPECT_EQ(MiSplitReply(record.Request("MI_REBOOT", true), nullptr), "80001389");
  EXPECT_EQ(transport.opens.size(), 2u);
  EXPECT_EQ(transport.writes.back(), "MI_REBOOT\n");
  EXPECT_FALSE(record.authenticated);
  EXPECT_TRUE(record.login_ended);
}

// The device ended the console's login (a restart, its login time): the
// command it refused asks for the login once, and goes again once it is
// made; without it nothing more is sent. Another refusal is no login asked.
TEST(MiRequest, ALoginTheDeviceEndedIsAskedOnceAndTheCommandGoesAgain) {
  struct Row {
    const char* name;
    bool logs_in;
    const char* again;  // the device's answer to the command sent again
    std::vector<std::string> writes;
    const char* status;
    bool logged_in;  // the record's login at the end
  };
  const Row rows[] = {
      {"logged in again", true, "00000000", {"MI_SVC_STOP\n", "MI_SVC_STOP\n"}, "00000000", true},
      {"declined", false, "", {"MI_SVC_STOP\n"}, "80001389", false},
      // The new login ended too (its time ran out at once): not asked again
      // for this command, and the record holds no login.
      {"refused again", true, "80001389", {"MI_SVC_STOP\n", "MI_SVC_STOP\n"}, "80001389", false},
  };
  for (const Row& row : rows) {
    ScriptedMiTransport transport;
    MIClient record = Connected(transport);
    record.authenticated = true;
    int asked = 0;
    SetMiLoginEndedHandler([&](MIClient* ended) {
      ++asked;
      EXPECT_EQ(ended, &record);
      EXPECT_TRUE(ended->login_ended);
      EXPECT_FALSE(ended->authenticated);
      if (row.logs_in) {
        ended->authenticated = true;
        ended->login_ended = false;
        transport.Reply(row.again);
      }
      return row.logs_in;
    });
    transport.Reply("80001389");
    EXPECT_EQ(MiSplitReply(record.Request("MI_SVC_STOP", true), nullptr), row.status) << row.name;
    EXPECT_EQ(asked, 1) << row.name;
    EXPECT_EQ(transport.writes, row.writes) << row.name;
    EXPECT_EQ(record.authenticated, row.logged_in) << row.name;
    EXPECT_EQ(record.login_ended, !row.logged_in) << row.name;
    if (!row.logs_in) {
      // The next command that needs the login asks first, once; declined,
      // nothing is sent.
      EXPECT_EQ(record.Request("MI_REBOOT", true), "") << row.name;
      EXPECT_EQ(asked, 2) << row.name;
      EXPECT_EQ(transport.writes.size(), 1u) << row.name;
    }
    // A command that needs no login, refused with that status, asks nothing.
    transport.Reply("80001389");
    record.Request("MI_HW_PROFILE", false);
    EXPECT_EQ(asked, row.logs_in ? 1 : 2) << row.name;
    SetMiLoginEndedHandler(nullptr);
  }
  // A record whose login only a lost reply took: no ask, nothing sent.
  ScriptedMiTransport transport;
  MIClient record = Connected(transport);
  int asked = 0;
  SetMiLoginEndedHandler([&](MIClient*) { return ++asked > 0; });
  EXPECT_EQ(record.Request("MI_SVC_STOP", true), "");
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(transport.writes.empty());
  SetMiLoginEndedHandler(nullptr);
}

// A connection the device ended, or one holding a reply nobody waits for
// (a late answer to an earlier command), is closed before a command: the
// command goes on a new connection and reads its own answer.
TEST(MiRequest, ASpentConnectionIsClosedBeforeTheNextCommand) {
  for (const bool hello : {false, true}) {
    ScriptedMiTransport transport;
    MIClient record = Connected(transport);
    record.authenticated = true;
    const int32_t first = record.sock;
    transport.spent = true;
    transport.Reply("00000000");
    if (hello) {
      EXPECT_TRUE(record.Hello(3344));
    } else {
      EXPECT_EQ(MiSplitReply(record.Request("MI_SVC_STOP", true), nullptr), "00000000");
    }
    EXPECT_EQ(transport.closes, 1) << hello;
    ASSERT_EQ(transport.opens.size(), 1u) << hello;
    EXPECT_NE(record.sock, first) << hello;
    EXPECT_TRUE(record.authenticated) << hello;
  }
}

TEST(MiRequest, FailedConnectSendsNothing) {
  ScriptedMiTransport transport;
  transport.accept_open = false;
  MIClient record;
  record.address = "127.0.0.8";
  EXPECT_EQ(record.Request("MI_HW_PROFILE", false), "");
  EXPECT_TRUE(transport.writes.empty());
}

TEST(MiHello, ReconnectsOnlyToTrustedDevicesAndKeepsTheDevicesLogin) {
  ScriptedMiTransport transport;
  ScriptedInteraction ui;
  MIClient record = Connected(transport);
  record.authenticated = true;
  transport.Reply("00000000");
  EXPECT_TRUE(record.Hello(3344));
  EXPECT_TRUE(record.authenticated);
  EXPECT_TRUE(transport.opens.empty());

  // The device dropped the connection: a new one, the login kept (the
  // device says when it wants another), and a guarded command is sent.
  transport.Fail(MiReadError::kPeerClosed);
  EXPECT_TRUE(record.Hello(3344));
  EXPECT_TRUE(record.authenticated);
  ASSERT_EQ(transport.opens.size(), 1u);
  EXPECT_EQ(transport.opens[0].trust, MiTrust::kTrustedOnly);
  EXPECT_EQ(transport.writes.back(), "MI_HELLO\n");
  transport.Reply("00000000");
  EXPECT_EQ(MiSplitReply(record.Request("MI_SVC_STOP", true), nullptr), "00000000");
  EXPECT_EQ(transport.writes.back(), "MI_SVC_STOP\n");

  // A keep-alive after a failed exchange closed the connection: it opens a
  // new one first, with no word.
  transport.Fail(MiReadError::kTimedOut);
  EXPECT_EQ(record.Request("MI_REBOOT", true), "");
  EXPECT_EQ(record.sock, -1);
  transport.Reply("00000000");
  EXPECT_TRUE(record.Hello(3344));
  EXPECT_EQ(transport.opens.size(), 2u);
  EXPECT_EQ(transport.writes.back(), "MI_HELLO\n");
  EXPECT_TRUE(ui.messages.empty()) << ui.messages[0].Line();

  transport.Fail(MiReadError::kPeerClosed);
  transport.accept_open = false;
  EXPECT_FALSE(record.Hello(3344));
}

TEST(MiProbeHost, OneShotOnATemporaryTrustedConnection) {
  ScriptedMiTransport transport;
  EXPECT_FALSE(MiProbeHost(""));
  EXPECT_TRUE(transport.opens.empty());
  transport.Reply("00000000");
  EXPECT_TRUE(MiProbeHost("127.0.0.9"));
  ASSERT_EQ(transport.opens.size(), 1u);
  EXPECT_EQ(transport.opens[0].trust, MiTrust::kTrustedOnly);
  EXPECT_EQ(transport.closes, 1);
  transport.Reply("00000001");
  EXPECT_FALSE(MiProbeHost("127.0.0.9"));
  transport.accept_open = false;
  EXPECT_FALSE(MiProbeHost("127.0.0.9"));
}

TEST(MiProbeHost, ServiceQueries) {
  ScriptedMiTransport transport;
  EXPECT_FALSE(MiProbeServiceStatus(""));
  EXPECT_FALSE(MiProbeServiceStart(""));
  transport.Reply("00000000");
  EXPECT_FALSE(MiProbeServiceStatus("127.0.0.9"));
  transport.Reply("00000001");
  EXPECT_TRUE(MiProbeServiceStatus("127.0.0.9"));
  EXPECT_TRUE(MiProbeServiceStatus("127.0.0.9"));  // no reply counts as running
  transport.Reply("00000000");
  EXPECT_TRUE(MiProbeServiceStart("127.0.0.9"));
  EXPECT_EQ(transport.writes.back(), "MI_SVC_START\n");
}

// Every wait on the device (connect and handshake, each write and read, the
// wait for a progress message) happens inside RunHsmWork, so the window's
// thread waits on none of them.
bool g_mi_in_work = false;

void MiMarkingRunner(const std::function<void()>& work) {
  const bool outer = g_mi_in_work;
  g_mi_in_work = true;
  work();
  g_mi_in_work = outer;
}

TEST(MiWaits, EveryExchangeWithTheDeviceIsInsideTheWork) {
  ScriptedMiTransport transport;
  transport.inside_work = [] { return g_mi_in_work; };
  struct Row {
    const char* name;
    std::function<void(MIClient&)> call;
  };
  const std::vector<Row> rows = {
      {"keep-alive", [](MIClient& record) { record.Hello(3344); }},
      {"service status", [](MIClient& record) { record.GetServiceStatus(); }},
      {"warnings", [](MIClient& record) { record.GetWarnings(); }},
      {"interface", [](MIClient& record) { record.GetNic(1); }},
      {"name servers", [](MIClient& record) { record.GetDns(); }},
      {"first boot", [](MIClient& record) { record.NeedsFirstBoot(); }},
      {"sync progress", [](MIClient& record) { record.ReadSyncProgress(); }},
      {"reconnect and request",
       [](MIClient& record) {
         record.Close();
         record.Request("MI_HELLO", false);
       }},
      {"probe", [](MIClient&) { MiProbeHost("127.0.0.9"); }},
  };
  SetHsmWorkRunner(&MiMarkingRunner);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MIClient record = Connected(transport);
    transport.Reply("00000000", "1 2 3");
    const size_t writes = transport.writes.size();
    const int reads = transport.reads;
    const long waited = transport.waited_ms;
    transport.waits_outside_work = 0;
    row.call(record);
    EXPECT_TRUE(transport.writes.size() > writes || transport.reads > reads || transport.waited_ms > waited);
    EXPECT_EQ(transport.waits_outside_work, 0);
    transport.steps.clear();
  }
  SetHsmWorkRunner(nullptr);
}

TEST(MiTimeouts, SetAndRead) {
  MiSetTimeouts(25, 30);
  EXPECT_EQ(MiConnectWaitMs(), 25);
  EXPECT_EQ(MiHandshakeWaitMs(), 30);
  MiSetTimeouts(1000, 1000);
  EXPECT_EQ(MiConnectWaitMs(), 1000);
}

}  // namespace
}  // namespace velkorcon
