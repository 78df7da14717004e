// SPDX-License-Identifier: Apache-2.0
// The HSM information report printed from the simulated HSM: the key lines
// of each section for a table of device states.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "sim_login.h"
#include "sim_session_test.h"
#include "velkor.h"
#include "vq_client_helper.h"
#include "reports/vq_report.h"
#include "reports/vq_report_user.h"

namespace {

using vq_test::IsCode;

// Runs the report printers against a simulated HSM and checks the text they write. A test first
// puts the simulator into a state with control commands sent through Ok, then Report calls
// PrintHsmInfo with both output streams captured and returns a Printed with the code and the two
// texts. Some tests call a single printer directly instead. The simulator keeps its state between
// the tests of a suite, so ReportSim resets the device information and the firmware version around
// each one. A second, smaller fixture checks the authorization lookup of a user.
struct Printed {
  int rv;
  std::string out;
  std::string err;
};

// The simulator is started once for the suite and shared by its tests. What a test changes beyond
// the information and firmware settings must be undone by that test itself.
class ReportSim : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }
  void SetUp() override {
    SimSessionTest::SetUp();
    Ok({{"cmd", "info"}, {"op", "reset"}});
    Ok({{"cmd", "auth"}, {"op", "set"}, {"firmware", "6.10.0.0"}});
  }
  // Restores the simulator before the base class takes down its part of the test, the reverse of
  // the order in SetUp.
  void TearDown() override {
    Ok({{"cmd", "info"}, {"op", "reset"}});
    Ok({{"cmd", "auth"}, {"op", "set"}, {"firmware", "6.10.0.0"}});
    SimSessionTest::TearDown();
  }
  // A reply without an "ok" member counts as a failure. The assertion returns from this helper
  // alone, so the calling test is marked as failed but goes on.
  static void Ok(const nlohmann::json& command) {
    const nlohmann::json reply = Control(command);
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
  }
  Printed Report(const char* user = nullptr) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rv = PrintHsmInfo(session_, "vkshell", 4, 31, 0, 0, 23, user);
    // Both captures must be ended here, because GoogleTest allows one active capture per stream
    // and the next Report starts new ones.
    Printed p{rv, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    return p;
  }
  static bool Has(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }
};

TEST_F(ReportSim, WholeReportOfAFullBlock) {
  // The model comes from the parentheses in the first text, the profile from the fifth and the TP
  // key from the sixth. The fillers "b", "c" and "d" must not be empty, since an empty text ends
  // the list for the parser.
  Ok({{"cmd", "info"}, {"op", "set_texts"},
      {"texts", {"Dori Vovuda Davoze 6.10.0.0 (VK-300) built", "b", "c", "d", "PROFILE-A", "TPK-1"}}});
  // 90061 is 86400 + 3600 + 60 + 1, one of each unit from days down. The battery value is the
  // unknown marker, so a text is expected in place of OK or ERROR.
  Ok({{"cmd", "info"}, {"op", "set_health"}, {"uptime", 90061}, {"battery", 0xFFFFFFFFu}});
  // One day after the epoch, which gives the expected 1970-01-02 00:00:00 GMT.
  Ok({{"cmd", "info"}, {"op", "set_date"}, {"seconds", 86400}});
  const Printed p = Report("sim_user");
  EXPECT_THAT(p.rv, IsCode(D_SUCCESS)) << p.err;
  EXPECT_EQ(p.err, "");
  // Entries that end in a newline fix the whole value. Those without one fix its beginning, as
  // with "TLSv1.", which accepts whichever TLS 1.x version was negotiated.
  for (const char* line : {
           "                     Client\n\n",
           "                vkshell: 4.31.0.0\n",
           "               Protocol: TLSv1.",
           "           Manufacturer: Velkor Networks\n",
           "                  Model: VK-300\n",
           "          Serial number: SIM0000001\n",
           "       Hardware Profile: PROFILE-A\n",
           "                 TP key: TPK-1\n",
           "          Machine Alias: sim\n",
           "                    Now: 1970-01-02 00:00:00 GMT\n",
           "                 Uptime: 0 y, 0 m, 1 ds, 1 hs, 1 ms, 1 ss\n",
           "         Battery Status: No information avaliable.\n",
           "         Operation Mode: RM1\n",
           "           Storage Area: 50%\n",
           "                DB Size: 64.00 KB\n",
           "            Total Users: 3\n",
           "          Total objects: 42\n",
           "               Sessions: 1\n",
           "                    CPU: 5%\n",
           "                 Memory: 50%\n",
           "         Pending Backup: yes\n",
           "          Pending Upack: update pack 6.10.1\n",
           "      Service Heartbeat: Run   ",
           "                    Network\n\n",
           "              IP Filter: ",
           "        Joined Repl Dmn: -\n",
           "         Minimal Lenght: ",
           "         Days to expire: ",
       }) {
    EXPECT_TRUE(Has(p.out, line)) << "missing: [" << line << "]\n" << p.out;
  }
  EXPECT_FALSE(Has(p.out, "VAR Udeduv"));  // firmware below 6.13.0.0
}

// The report's lines computed here from what the simulator was told to
// answer, by the layout rules (labels right-aligned in 23 columns, section
// titles centred on the label column), and found in the report in order.
std::string Line(const std::string& label, const std::string& value) {
  // Follows printf's right alignment: "Now" gets 20 spaces and a label of 23 or more gets none.
  // The comparison keeps the unsigned subtraction from wrapping.
  return std::string(label.size() < 23 ? 23 - label.size() : 0, ' ') + label + ": " + value + "\n";
}

// Repeats the centring rule without calling CalcMiddleAlignment, so a change there is noticed.
// "Client" gives a field of 27 and so 21 spaces. Titles must not exceed 48 characters, or the
// subtraction would wrap.
std::string Title(const std::string& title) {
  const size_t field = 23 + 1 + title.size() / 2;
  return std::string(field - title.size(), ' ') + title + "\n\n";
}

// Returns the text between the first open and the next close character. Both must be present,
// because the result of find is used without a check.
std::string Between(const std::string& text, char open, char close) {
  const size_t from = text.find(open);
  return text.substr(from + 1, text.find(close, from) - from - 1);
}

TEST_F(ReportSim, LinesComputedFromTheSimulatorsAnswers) {
  const std::vector<std::string> texts = {"Dori Vovuda Davoze 6.10.0.0 (VK-777 rev B) built", "b", "c", "d",
                                          "PROFILE-Z", "TPK-9"};
  // Each unit has its own count, from 2 years down to 7 seconds, so swapped or skipped units would
  // show in the text. The total is 70347967 seconds.
  const unsigned long uptime = 2 * 31104000UL + 3 * 2592000UL + 4 * 86400UL + 5 * 3600UL + 6 * 60UL + 7UL;
  const long long now = 1700000000;  // 2023-11-14 22:13:20 UTC
  Ok({{"cmd", "info"}, {"op", "set_texts"}, {"texts", texts}});
  Ok({{"cmd", "info"}, {"op", "set_health"}, {"uptime", uptime}, {"battery", 0}});
  Ok({{"cmd", "info"}, {"op", "set_date"}, {"seconds", now}});
  // The numbers give shares and sizes that are easy to follow: 3000 of 4000 blocks used is 75%,
  // 200 of 800 memory is 25%, and 3670016 bytes are 3.50 MB. The empty alias must read "None" and
  // the empty pack "no".
  Ok({{"cmd", "info"}, {"op", "set_block"},
      {"fields", {{"sessions", 9}, {"cpu", 33}, {"mem_total", 800}, {"mem_used", 200}, {"disk_total", 4000},
                  {"disk_free", 1000}, {"users", 17}, {"objects", 1234}, {"db_size", 3 * 1048576 + 524288},
                  {"backup", false}, {"upack", ""}, {"alias", ""}, {"hw_serial", "HW-SERIAL-42"}}}});
  const Printed p = Report("sim_user");
  EXPECT_THAT(p.rv, IsCode(D_SUCCESS)) << p.err;
  EXPECT_EQ(p.err, "");

  char date[64];
  const time_t t = static_cast<time_t>(now);
  struct tm utc {};
  gmtime_r(&t, &utc);
  strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S GMT", &utc);
  unsigned long left = uptime;
  std::string up;
  // Works out the uptime text separately from FormatUptime. Seconds are added after the loop
  // because they end the text and take no comma.
  for (const auto& [unit, name] : {std::pair{31104000UL, " y,"}, std::pair{2592000UL, " m,"},
                                   std::pair{86400UL, " ds,"}, std::pair{3600UL, " hs,"}, std::pair{60UL, " ms,"}}) {
    up += std::to_string(left / unit) + name + " ";
    left %= unit;
  }
  up += std::to_string(left) + " ss";

  // Listed in the order of the report. Lines whose values the test did not choose, such as the
  // protocol and the log size, are left out, and the search passes over them.
  const std::vector<std::string> expected = {
      Title("Client"),
      Line("vkshell", "4.31.0.0"),
      Title("Hardware"),
      Line("Manufacturer", "Velkor Networks"),
      Line("Model", Between(texts[0], '(', ')')),
      Line("Serial number", "HW-SERIAL-42"),
      Line("Hardware Profile", texts[4]),
      Line("TP key", texts[5]),
      Line("Machine Alias", "None"),
      Title("Status"),
      Line("Now", date),
      Line("Uptime", up),
      Line("Battery Status", "ERROR"),
      Line("Operation Mode", "RM1"),
      Line("Storage Area", std::to_string((4000 - 1000) * 100 / 4000) + "%"),
      Line("DB Size", "3.50 MB"),
      Line("Total Users", "17"),
      Line("Total objects", "1234"),
      Line("Sessions", "9"),
      Line("CPU", "33%"),
      Line("Memory", std::to_string(200 * 100 / 800) + "%"),
      Line("Pending Backup", "no"),
      Line("Pending Upack", "no"),
  };
  // Each search starts after the previous match, so the lines must come in this order and one
  // printed line cannot satisfy two entries. The first missing line ends the test, as the offsets
  // after it would mean nothing.
  size_t at = 0;
  for (const std::string& line : expected) {
    const size_t found = p.out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": [" << line << "]\n" << p.out;
    at = found + line.size();
  }
}

TEST_F(ReportSim, BlockWithOnePartAndZeroTotals) {
  // A zero total must give "n/a" rather than a division by zero, for storage and memory alike.
  Ok({{"cmd", "info"}, {"op", "set_block"}, {"fields", {{"disk_total", 0}, {"mem_total", 0}}}});
  Printed full = Report();
  EXPECT_TRUE(Has(full.out, "           Storage Area: n/a\n")) << full.out;
  EXPECT_TRUE(Has(full.out, "                 Memory: n/a\n")) << full.out;

  // Only the statistics and the FIPS mode: the block read reports the
  // missing parts, the sections print newlines in place of their lines.
  Ok({{"cmd", "info"}, {"op", "set_block_len"}, {"length", 32}});
  Printed one = Report();
  // The code of the short block read must reach the caller even though the report carries on.
  EXPECT_NE(one.rv, D_SUCCESS);
  // The date needs five delivered parts, storage three, and the alias and pending backup ten. The
  // operation mode needs two and is therefore still expected below.
  EXPECT_FALSE(Has(one.out, "Now:"));
  EXPECT_FALSE(Has(one.out, "Storage Area"));
  EXPECT_FALSE(Has(one.out, "Machine Alias"));
  EXPECT_FALSE(Has(one.out, "Pending Backup"));
  EXPECT_TRUE(Has(one.out, "         Operation Mode: RM1\n")) << one.out;
  EXPECT_TRUE(Has(one.out, "            Total Users: ")) << one.out;  // counted by the user listing
  EXPECT_FALSE(Has(one.out, "Total objects"));

  // With nothing delivered even the operation mode is gone, while memory is still printed because
  // that line does not depend on the part count.
  Ok({{"cmd", "info"}, {"op", "set_block_len"}, {"length", 0}});
  Printed none = Report();
  EXPECT_FALSE(Has(none.out, "Operation Mode"));
  EXPECT_TRUE(Has(none.out, "                 Memory: n/a\n")) << none.out;  // the zeroed block
}

TEST_F(ReportSim, HealthMonitorAndBatteryGates) {
  Ok({{"cmd", "info"}, {"op", "set_health"}, {"uptime", 30}, {"battery", 0}});
  Ok({{"cmd", "auth"}, {"op", "set"}, {"firmware", "5.6.9.0"}});
  Printed old = Report();
  EXPECT_TRUE(Has(old.out, "                 Uptime: 0 y, 0 m, 0 ds, 0 hs, 0 ms, 30 ss\n")) << old.out;
  EXPECT_TRUE(Has(old.out, "         Battery Status: ERROR\n"));
  EXPECT_FALSE(Has(old.out, "Service Heartbeat"));

  // The unknown uptime prints the message on a line of its own without a label, hence the newline
  // in front of the expected text. Battery 1 covers the OK branch, after 0 gave ERROR above.
  Ok({{"cmd", "info"}, {"op", "set_health"}, {"uptime", 0xFFFFFFFFu}, {"battery", 1}});
  Ok({{"cmd", "auth"}, {"op", "set"}, {"firmware", "5.7.0.0"}});
  Printed fresh = Report();
  EXPECT_TRUE(Has(fresh.out, "\nNo information avaliable.\n")) << fresh.out;
  EXPECT_TRUE(Has(fresh.out, "         Battery Status: OK\n"));
  EXPECT_TRUE(Has(fresh.out, "      Service Heartbeat: Run   "));
  EXPECT_TRUE(Has(fresh.out, "                         Check "));
  EXPECT_TRUE(Has(fresh.out, "                         Diag  "));
}

TEST_F(ReportSim, NetworkLayoutsAndShortReplies) {
  Ok({{"cmd", "info"}, {"op", "set_interfaces"},
      {"interfaces", {{{"ip", "192.168.10.5"}, {"mask", "255.255.255.0"}, {"gateway", "192.168.10.1"},
                       {"name", "eth0"}}}}});
  Printed plain = Report();
  EXPECT_TRUE(Has(plain.out, "      Interface 1: 192.168.10.5/24        192.168.10.1 Link Up     1000 Mb/s\n"))
      << plain.out;
  EXPECT_FALSE(Has(plain.out, "Default Gateway"));

  // A bond alone: nothing before it is read, the gateway is not defined.
  Ok({{"cmd", "info"}, {"op", "set_interfaces"},
      {"interfaces", {{{"ip", "10.0.0.5"}, {"mask", "255.0.0.0"}, {"name", "bond"}}}}});
  Ok({{"cmd", "info"}, {"op", "set_extended"},
      {"extended", {{"routes", {"10.9.0.0/16 via 10.0.0.1", "10.8.0.0/16 via 10.0.0.1"}},
                    {"community", "public"}, {"contact", "ops"}, {"location", "rack 7"},
                    {"targets", {"10.0.0.9", "", "10.0.0.10"}}}}});
  // The first character of an ntpq line is its tally code: "*" is expected as the current time
  // source and "+" as a selected one. Only the first entry has a key, so the second line must end
  // after its reach value 17.
  Ok({{"cmd", "info"}, {"op", "set_block"},
      {"fields", {{"ntp", {{{"line", "*10.1.2.3 .GPS. 1 u 33 64 377 0.5 0.1 0.02"}, {"key", 2}},
                           {{"line", "+10.1.2.4 .PPS. 2 u 33 64 17 0.5 0.1 0.02"}}}}}}});
  Printed bond = Report();
  EXPECT_THAT(bond.rv, IsCode(D_SUCCESS)) << bond.err;
  for (const char* line : {"        Default Gateway: Not defined\n", "                   Bond: 10.0.0.5 - ",
                           "                    NTP: Enabled\n",
                           "                    10.1.2.3 current time src .GPS. Strt 1 377 key 2\n",
                           "                    10.1.2.4 src selected (final set) .PPS. Strt 2 17\n",
                           "         Community Name: public\n", "           Trap Targets: 10.0.0.9\n",
                           "                    10.0.0.10\n", "                 Routes: 10.9.0.0/16 via 10.0.0.1\n",
                           "                    10.8.0.0/16 via 10.0.0.1\n"}) {
    EXPECT_TRUE(Has(bond.out, line)) << "missing: [" << line << "]\n" << bond.out;
  }
}

TEST_F(ReportSim, IpFilterListAndEmptyLog) {
  // A modifiable array, because the filter operation takes its user as a plain char pointer.
  char user[] = "sim_user";
  ASSERT_THAT(DIPFilterOperation(session_, IP_FILTER_ADD, user, const_cast<char*>("10.1.2.3"), nullptr, nullptr,
                                 nullptr, 0),
              IsCode(D_SUCCESS));
  // Adding an address and switching the filter on are separate operations, and the report is
  // expected to show both the "Enabled" state and the entry.
  ASSERT_THAT(DIPFilterOperation(session_, IP_FILTER_ENABLE, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
              IsCode(D_SUCCESS));
  // An empty log takes the branch that prints a size of 0 and asks for no dates.
  Ok({{"cmd", "hsmlog"}, {"op", "set_log"}, {"text", ""}});
  const Printed p = Report();
  // The filter entries and the log are not covered by the resets in TearDown, so they are restored
  // here, as soon as the report has been captured.
  Ok({{"cmd", "user_admin"}, {"op", "reset"}});
  Ok({{"cmd", "hsmlog"}, {"op", "reset"}});
  EXPECT_THAT(p.rv, IsCode(D_SUCCESS)) << p.err;
  EXPECT_TRUE(Has(p.out, "              IP Filter: Enabled\n                    10.1.2.3@sim_user\n")) << p.out;
  EXPECT_TRUE(Has(p.out, "               Log Size: 0 bytes (0.00 bytes)\n")) << p.out;
  EXPECT_FALSE(Has(p.out, "Log Interval"));
}

TEST_F(ReportSim, OnlyTheNetworkSectionFailing) {
  // A network reply cut to 3 bytes makes that one section fail while the rest of the device
  // answers normally.
  Ok({{"cmd", "info"}, {"op", "set_net_len"}, {"length", 3}});
  Printed p = Report();
  EXPECT_NE(p.rv, D_SUCCESS);
  EXPECT_TRUE(Has(p.err, "\nError recovering HSM network info. ")) << p.err;
  // PrintHsmInfo returns the last failure it saw. With one failing section, the code in its error
  // line must equal the returned one.
  EXPECT_TRUE(Has(p.err, "(" + std::to_string(p.rv) + ")\n")) << p.err;
  EXPECT_TRUE(Has(p.out, "        Joined Repl Dmn: ")) << p.out;  // later sections still print
  EXPECT_TRUE(Has(p.out, "         Days to expire: "));
}

TEST_F(ReportSim, ReplicationWithPendingTransaction) {
  // Each field has one expected rendering: the guid as 16 hex digits with leading zeros, state 2
  // and event 4 as names, and 255 with 3 as "00000000000000FF" and "0003". Of the two peers, the
  // one with ack 1 is expected with a trailing P and the one with ack 0 without it.
  Ok({{"cmd", "info"}, {"op", "set_block"},
      {"fields", {{"repl", {{"guid", 0x0102030405060708ull}, {"state", 2}, {"event", 4},
                            {"peers", {"10.0.0.1", "10.0.0.2"}}, {"acks", {0, 1}}, {"nodes", {"10.0.0.1"}},
                            {"sp_val", 255}, {"spvv", 3}}}}}});
  Printed p = Report();
  for (const char* line : {"          Pending Trans: 0102030405060708\n", "                  State: Phase 1 - Participant\n",
                           "                   Type: Create Obj\n", "                  Nodes: 10.0.0.1\n",
                           "                         10.0.0.2   P\n", "             Sync Point: 00000000000000FF    0003\n"}) {
    EXPECT_TRUE(Has(p.out, line)) << "missing: [" << line << "]\n" << p.out;
  }
}

TEST_F(ReportSim, ReplicationAndPolicyOnTheirOwn) {
  // The data is set in the simulator's block although the test hands no block to the printer,
  // which has to fetch it for itself. Bound interface 1 is expected as the first list entry,
  // 192.168.10.5.
  Ok({{"cmd", "info"}, {"op", "set_block"},
      {"fields", {{"repl", {{"nodes", {"10.0.0.1", "10.0.0.2"}}, {"manager_pulse", 30}, {"recovery_pulse", 5},
                            {"bound_eth", 1}}}}}});
  // The last two entries (gateway and bond) are never bound.
  Ok({{"cmd", "info"}, {"op", "set_interfaces"},
      {"interfaces", {{{"ip", "192.168.10.5"}, {"name", "eth0"}}, {{"ip", "192.168.10.6"}, {"name", "eth1"}},
                      {{"ip", "10.0.0.5"}, {"name", "bond"}}}}});
  // Sent at its full fixed size, with the bytes after the name zero-filled by the initializer.
  char domain[REPL_DOMAIN_MAX_LEN + 1] = "dom1";
  ASSERT_THAT(DAdmOperation(session_, AO_SET_REPL_DOMAIN, reinterpret_cast<BYTE*>(domain), sizeof(domain), 0),
              IsCode(D_SUCCESS));
  testing::internal::CaptureStdout();
  // PrintHsmInfo passes the replication part of its block; the null pointer here covers the use
  // without one.
  EXPECT_THAT(PrintReplicationInfo(session_, nullptr, 23), IsCode(D_SUCCESS));
  const std::string repl = testing::internal::GetCapturedStdout();
  for (const char* line : {"        Joined Repl Dmn: dom1\n", "         Interface Bind: [1] - 192.168.10.5 (*)\n",
                           "                 Policy: Manager Pulsing          -   30 secs\n",
                           "              Node List: 10.0.0.1\n", "                         10.0.0.2\n"}) {
    EXPECT_TRUE(Has(repl, line)) << "missing: [" << line << "]\n" << repl;
  }
  PWD_SEC_POLICY policy{};
  testing::internal::CaptureStdout();
  // Format 0 gives unaligned sentences, unlike the format 1 that PrintHsmInfo asks for, where
  // labels are aligned.
  EXPECT_THAT(ShowPwdPolicy(session_, &policy, 0, 23), IsCode(D_SUCCESS));
  const std::string sentences = testing::internal::GetCapturedStdout();
  // rfind with position 0 can match at the start alone, so this checks that the output begins with
  // the text.
  EXPECT_EQ(sentences.rfind("Minimal length: ", 0), 0u) << sentences;
  EXPECT_TRUE(Has(sentences, "\nNumber of days for expiration (0 for disabled): "));
}

TEST_F(ReportSim, PaymentDaemonSectionGates) {
  // Neither name is "eftd" plus digits, so both users go through the ACL check. They differ in bit
  // 0x80: "eftdx" lacks it and "eftd" has it, so the bit decides.
  USER_INFO plain{};
  strcpy(plain.szUserId, "eftdx");
  strcpy(plain.szPassword, "Sim-Pass-0002");
  plain.dwAuthMask = 0;
  ASSERT_THAT(DCreateUser(session_, plain), IsCode(D_SUCCESS));
  USER_INFO op{};
  strcpy(op.szUserId, "eftd");
  strcpy(op.szPassword, "Sim-Pass-0002");
  op.dwAuthMask = 0x80;
  ASSERT_THAT(DCreateUser(session_, op), IsCode(D_SUCCESS));

  EXPECT_FALSE(Has(Report("eftd1").out, "VAR Udeduv"));  // firmware 6.10
  // Raised to exactly the version of the gate, so from here on the user decides whether the
  // section appears.
  Ok({{"cmd", "auth"}, {"op", "set"}, {"firmware", "6.13.0.0"}});
  const Printed daemon = Report("eftd12");  // no ACL check for a daemon user
  EXPECT_TRUE(Has(daemon.out, "VAR Udeduv\n\n")) << daemon.out;
  EXPECT_TRUE(Has(daemon.out, "        Partition eftd0: unauthorized\n")) << daemon.out;
  EXPECT_TRUE(Has(Report("eftd").out, "VAR Udeduv"));     // holds 0x80
  EXPECT_FALSE(Has(Report("eftdx").out, "VAR Udeduv"));   // lacks 0x80
  EXPECT_FALSE(Has(Report(nullptr).out, "VAR Udeduv"));

  // A clear session never shows it.
  HSESSIONCTX clear = nullptr;
  // Needs a second session, because the type is a property of the connection and the fixture's own
  // session has to go on showing the section.
  ASSERT_THAT(vq_test::OpenPasswordSession(sim(), options_.user, options_.password, ENCRYPTED_CONN | CLEAR_CONN, &clear), IsCode(D_SUCCESS));
  DWORD type = 0;
  DWORD type_len = sizeof(type);
  ASSERT_THAT(DGetSessionParam(clear, SP_SESSION_TYPE, reinterpret_cast<BYTE*>(&type), &type_len, 0), IsCode(D_SUCCESS));
  // Confirms that the session really is clear, since otherwise the empty output below would prove
  // nothing about this gate.
  EXPECT_EQ(type, static_cast<DWORD>(SESSION_TYPE_CLEAR));
  testing::internal::CaptureStdout();
  // The name and the version would both pass, so the session type is the one reason left for
  // printing nothing. Such a skip is reported as 0.
  EXPECT_EQ(PrintEftdHsmInfo(clear, "eftd1", Version2Qword("6.13.0.0"), 23), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  DCloseSession(&clear, 0);
  // The users would stay in the shared simulator for later tests, where they would change the
  // counts of listed users.
  EXPECT_THAT(DRemoveUser(session_, const_cast<char*>("eftdx")), IsCode(D_SUCCESS));
  EXPECT_THAT(DRemoveUser(session_, const_cast<char*>("eftd")), IsCode(D_SUCCESS));
}

TEST_F(ReportSim, TokenInformationDump) {
  // One empty text and one number cover two value types. The attributes not named here keep the
  // simulator's own values, such as the false expected for tampered_hsm.
  Ok({{"cmd", "info"}, {"op", "set_p11"}, {"values", {{"label", ""}, {"MaxPinLen", 16}}}});
  testing::internal::CaptureStdout();
  EXPECT_THAT(PrintAllP11Info(session_), IsCode(D_SUCCESS));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Has(out, "           MaxPinLen: 16\n")) << out;
  // An attribute without a value must still get its row, with nothing between the label column of
  // 20 and the line end.
  EXPECT_TRUE(Has(out, "               label: \n")) << out;
  EXPECT_TRUE(Has(out, "        tampered_hsm: false\n")) << out;
}

}  // namespace

namespace {

// Has no resets of its own, because its test reads from the simulator and changes nothing there.
class UserTextSim : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }
};

TEST_F(UserTextSim, AuthorizationStateOfAUser) {
  // Starts as a value that is not success, so a lookup that failed to set it would be noticed.
  int ret = -1;
  const USER_PA_INFO own = GetUserNsAuthInfo(session_, "sim_user", ret);
  EXPECT_THAT(ret, IsCode(D_SUCCESS));
  EXPECT_STREQ(own.szUserId, "sim_user");
  // An unknown user must give an error together with an empty record, so that a caller does not
  // see an id or rights left over from the lookup before.
  const USER_PA_INFO missing = GetUserNsAuthInfo(session_, "nobody", ret);
  EXPECT_NE(ret, D_SUCCESS);
  EXPECT_EQ(missing.szUserId[0], '\0');
  const DWORD acl = missing.dwACL;  // a copy: the member is packed
  EXPECT_EQ(acl, 0u);
}

}  // namespace
