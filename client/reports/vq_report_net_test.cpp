// SPDX-License-Identifier: Apache-2.0
// Network, replication, policy, cross-check and payment-daemon texts over
// fixed records.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "reports/vq_report.h"

namespace {

// Feeds hand-built records to the report functions and compares the captured standard output with
// the exact text, including blanks and line ends. Small helpers build an address, an interface
// entry and a cross-check row; the rest of each record starts zeroed, so a test sets only what it
// is about. Every session passed is null. The output tests open a capture before the call and
// collect it before the next one starts, because googletest allows one capture of standard output
// at a time. The expected columns mostly follow from an alignment of 23.
DWORD Ip(const char* text) { return inet_addr(text); }

// strncpy fills the rest of each field with zeros but adds no terminator when the text is as long
// as the field, a case the reports must handle too.
SYS_NET_INFO Nic(const char* ip, const char* mask, const char* gw, BYTE up, DWORD speed, const char* name) {
  SYS_NET_INFO n{};
  strncpy(n.szIp, ip, sizeof(n.szIp));
  strncpy(n.szMask, mask, sizeof(n.szMask));
  strncpy(n.szDefGateway, gw, sizeof(n.szDefGateway));
  n.bUp = up;
  n.dwSpeed = speed;
  strncpy(n.szName, name, sizeof(n.szName));
  return n;
}

TEST(NetworkReport, BitCountsAndPrefixes) {
  EXPECT_EQ(GetBitCount(0), 0);
  EXPECT_EQ(GetBitCount(0xFFFFFFFFu), 32);
  // The two bits sit at opposite ends of the word, so the incomplete top group of the count is
  // covered as well.
  EXPECT_EQ(GetBitCount(0x80000001u), 2);
  EXPECT_EQ(GetIPStringBitCount("255.255.255.0"), 24);
  EXPECT_EQ(GetIPStringBitCount("255.255.240.0"), 20);
  EXPECT_EQ(GetIPStringBitCount("not a mask"), 0);
  // Most rows are near misses that a lenient number parser would accept: signs, blanks, a hex
  // prefix, a missing or extra part. 4294967297 is 2^32 + 1 and would become 1 if it wrapped in 32
  // bits; the 300 nines overflow wider types too. All of these must give 0, the same result as the
  // genuine mask 0.0.0.0.
  const std::pair<std::string, int> masks[] = {
      {"0.0.0.0", 0},          {"255.255.255.255", 32}, {"255.255.255.128", 25}, {"256.0.0.0", 0},
      {"255.255.255.256", 0},  {"-1.0.0.0", 0},         {"+1.0.0.0", 0},         {" 255.0.0.0", 0},
      {"255.0.0.0 ", 0},       {"255.255.255", 0},      {"255.255.255.0.0", 0},  {"255..255.0", 0},
      {"0x10.0.0.0", 0},       {"4294967297.0.0.0", 0}, {"255.255.255.0abc", 0},
      {std::string(300, '9') + ".0.0.0", 0},
  };
  for (const auto& [mask, bits] : masks) EXPECT_EQ(GetIPStringBitCount(mask.c_str()), bits) << mask;
}

TEST(NetworkReport, TimeServerLines) {
  char out[2048];
  // Of the numbers after the refid, only the stratum 1 and the reach 377 appear in the result;
  // type, when, poll and the three fractions are read and dropped.
  FormatNtpqString("*10.1.2.3 .GPS. 1 u 33 64 377 0.5 0.1 0.02", out, sizeof(out));
  EXPECT_STREQ(out, "10.1.2.3 current time src .GPS. Strt 1 377");
  // An unlisted status and a line that ends after the remote: the refid stays empty, which leaves
  // two blanks in a row, and both numbers stay 0.
  FormatNtpqString("?x", out, sizeof(out));
  EXPECT_STREQ(out, "x unknown mbStatus  Strt 0 0");
  // A remote longer than its field is cut at the field, never read past it.
  const std::string long_line = "+" + std::string(600, 'a') + " ref 2";
  FormatNtpqString(long_line.c_str(), out, sizeof(out));
  // The remote takes the first 255 letters and the refid the next 255. The 90 that remain stop the
  // scan at the stratum.
  EXPECT_EQ(std::string(out).substr(0, 255), std::string(255, 'a'));
  // A length of 10 leaves nine characters and the terminator, so the text is cut after the first
  // letter of the status.
  FormatNtpqString("*1.2.3.4 X 1", out, 10);
  EXPECT_STREQ(out, "1.2.3.4 c");
}

// The last entry is not named bond, so only interface rows are expected. One is up and shows its
// speed; the other is down, shows none, and has the not-set address as gateway, printed as a dash.
TEST(NetworkReport, PlainLayout) {
  SYS_NET_INFO nics[2] = {Nic("192.168.10.5", "255.255.255.0", "192.168.10.1", 1, 1000, "eth0"),
                          Nic("10.0.0.5", "255.0.0.0", "255.255.255.255", 0, 0, "eth1")};
  SYS_NET_INFO_1 net{};
  net.pstSysNetInfo = nics;
  net.dwSysNetInfoCount = 2;
  SYS_ALL_INFO info{};
  testing::internal::CaptureStdout();
  PrintNetworkInterfaces(nullptr, &info, net, 23);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "      Interface 1: 192.168.10.5/24        192.168.10.1 Link Up     1000 Mb/s\n"
            "      Interface 2: 10.0.0.5/8                       -  Link Down  \n");
}

// The single entry is the bond itself, so there are no member rows and no gateway entry to read.
// Its not-set address gives the second Not defined, and the zeroed contact fields and lists give
// empty values and None.
TEST(NetworkReport, BondLayoutWithTooFewEntriesReadsNothingBeforeTheArray) {
  SYS_NET_INFO bond = Nic("255.255.255.255", "0.0.0.0", "balance", 1, 0, "bond");
  SYS_NET_INFO_1 net{};
  net.pstSysNetInfo = &bond;
  net.dwSysNetInfoCount = 1;
  SYS_ALL_INFO info{};  // fewer than 7 parts: a newline stands for the time servers
  testing::internal::CaptureStdout();
  PrintNetworkInterfaces(nullptr, &info, net, 23);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "        Default Gateway: Not defined\n"
            "                   Bond: Not defined\n"
            "\n"
            "            Sys Contact: \n"
            "           Sys Location: \n"
            "         Community Name: \n"
            "           Trap Targets: None\n"
            "                 Routes: None\n");
}

TEST(NetworkReport, BondLayoutMembersTargetsAndRoutes) {
  // Only the first entry is a member. The second supplies just the gateway, so its own address
  // must not show up, and the third is the bond, whose gateway field is printed after its address.
  SYS_NET_INFO nics[3] = {Nic("192.168.10.5", "255.255.255.0", "", 1, 1000, "eth0"),
                          Nic("192.168.10.6", "255.255.255.0", "192.168.10.1", 0, 0, "eth1"),
                          Nic("10.0.0.5", "255.0.0.0", "balance", 1, 0, "bond")};
  SYS_NET_INFO_1 net{};
  net.pstSysNetInfo = nics;
  net.dwSysNetInfoCount = 3;
  strcpy(net.szCommunity, "public");
  strcpy(net.pszTARGETS[0], "10.0.0.9");
  // Slots 1 and 2 stay empty, which checks that gaps in the list are skipped and leave no blank
  // rows.
  strcpy(net.pszTARGETS[3], "10.0.0.10");
  strcpy(net.pszStaticRoutes[0], "10.9.0.0/16 via 10.0.0.1");
  SYS_ALL_INFO info{};
  testing::internal::CaptureStdout();
  PrintNetworkInterfaces(nullptr, &info, net, 23);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "            Interface 1: Slave                     Link Up     1000 Mb/s\n"
            "        Default Gateway: 192.168.10.1\n"
            "                   Bond: 10.0.0.5 - balance\n"
            "\n"
            "            Sys Contact: \n"
            "           Sys Location: \n"
            "         Community Name: public\n"
            "           Trap Targets: 10.0.0.9\n"
            "                    10.0.0.10\n"
            "                 Routes: 10.9.0.0/16 via 10.0.0.1\n");
}

// Covers the full record: a pending transaction, a joined domain, and values outside the name
// tables.
TEST(ReplicationReport, PendingTransactionAndDomain) {
  SYS_REPL_INFO repl{};
  repl.qwGuid = 0x0102030405060708ull;
  // One day in seconds, so the expected date is the day after the epoch.
  repl.qwDateTime = 86400;
  // State 9 lies beyond the five named states, and event 300 on the next line lies beyond the
  // table and the two special numbers.
  repl.dwState = 9;
  repl.qwEventType = 300;
  repl.dwaPeers[0] = Ip("10.0.0.1");
  repl.dwaPeers[1] = Ip("10.0.0.2");
  // Marks the second peer as pending, which gives the P at the end of its row.
  repl.dwaPendingAcks[1] = 1;
  repl.qwSpVal = 0xAB;
  repl.wSpvv = 7;
  strcpy(repl.szDomain, "dom");
  repl.dwBoundEth = 1;
  repl.dwManagerPulse = 30;
  repl.dwRecoveryPulse = 5;
  repl.dwaNodes[0] = Ip("10.0.0.1");
  // Of three entries the last two are left out, so only eth0 is listed, and dwBoundEth 1 puts the
  // mark on it.
  SYS_NET_INFO nics[3] = {Nic("10.0.0.1", "255.0.0.0", "", 1, 0, "eth0"), Nic("", "", "", 0, 0, "eth1"),
                          Nic("", "", "", 0, 0, "bond")};
  testing::internal::CaptureStdout();
  PrintReplicationRecord(repl, nics, 3, 23);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "          Pending Trans: 0102030405060708\n"
            "                   When: 1970-01-02 00:00:00 GMT\n"
            "                  State: Invalid\n"
            "                   Type: Undefined\n"
            "                  Nodes: 10.0.0.1\n"
            "                         10.0.0.2   P\n"
            "\n"
            "        Joined Repl Dmn: dom\n"
            "             Sync Point: 00000000000000AB    0007\n"
            "         Interface Bind: [1] - 10.0.0.1 (*)\n"
            "                 Policy: Manager Pulsing          -   30 secs\n"
            "                         Recovery Pulsing         -    5 secs\n"
            "              Node List: 10.0.0.1\n");
}

TEST(ReplicationReport, NoTransactionNoDomainAndShortInterfaceList) {
  SYS_REPL_INFO repl{};
  testing::internal::CaptureStdout();
  // With no transaction and no domain only two rows remain, and the interface array is not read,
  // so null is accepted.
  PrintReplicationRecord(repl, nullptr, 0, 23);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "        Joined Repl Dmn: -\n"
            "             Sync Point: 0000000000000000    0000\n");
  strcpy(repl.szDomain, "dom");
  // One interface is too few for a bindable one. The label must still end its line, or the policy
  // row would run into it.
  SYS_NET_INFO one = Nic("10.0.0.1", "255.0.0.0", "", 1, 0, "eth0");
  testing::internal::CaptureStdout();
  PrintReplicationRecord(repl, &one, 1, 23);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("         Interface Bind: \n"), std::string::npos);
  EXPECT_NE(out.find("              Node List: -\n"), std::string::npos);
  EXPECT_STREQ(ReplStateName(4), "Phase 2 - Coordinator");
  // 25 is the last index of the event table, so a name added or removed in the middle shifts it
  // and fails here.
  EXPECT_STREQ(ReplEventName(25), "Set tls bundle");
  // 200 falls in the gap between the end of the table and 254.
  EXPECT_STREQ(ReplEventName(200), "Undefined");
  EXPECT_STREQ(ReplEventName(254), "Live Sync");
}

TEST(PolicyReport, BothForms) {
  // The printed values all differ, so two swapped fields would show up in the text. The third
  // value, 5, belongs to a field that neither form prints.
  PWD_SEC_POLICY p{3, 90, 5, 8, 1, 2, 4};
  testing::internal::CaptureStdout();
  PrintPwdPolicy(p, 1, 23);
  PrintPwdPolicy(p, 0, 23);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "         Minimal Lenght: 8\n"
            "          Special Chars: 1\n"
            "        Uppercase Chars: 2\n"
            "        Lowercase Chars: 4\n"
            "         Invalid Logins: 3\n"
            "         Days to expire: 90\n"
            "Minimal length: 8\n"
            "Number of special characters: 1\n"
            "Number of uppercase characters: 2\n"
            "Number of lowercase characters: 4\n"
            "Number of invalid logins before block (0 for disabled): 3\n"
            "Number of days for expiration (0 for disabled): 90\n");
}

CROSS_CHECK_NODE Node(DWORD ip, DWORD count, const char* version) {
  CROSS_CHECK_NODE n{};
  n.dwIp = ip;
  n.dwCount = count;
  strcpy(n.szVersion, version);
  for (DWORD i = 0; i < 16; ++i) n.pdwNodes[i] = htonl(0x0A000001u + i);
  return n;
}

// The highest count is 4, so the row with 3 is flagged and the others are not. The third row
// carries an error code and loses its version and list.
TEST(CrossCheckReport, MismatchWidthAndBounds) {
  std::vector<CROSS_CHECK_NODE> nodes = {Node(0x7F000001u, 4, "6.10"), Node(Ip("10.0.0.2"), 3, "6.10")};
  nodes[1].pdwNodes[0] = Ip("10.0.0.1");
  nodes.push_back(Node(Ip("10.0.0.3"), 4, "6.10"));
  nodes[2].dwRCode = 0x1234;
  // A row with address zero after the first one is skipped and must leave no trace in the output.
  nodes.push_back(Node(0, 0, ""));
  testing::internal::CaptureStdout();
  ReportCrossCheck(nodes.data(), static_cast<DWORD>(nodes.size()));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "this                 04 node(s)         \n"
            "    version: 6.10\n"
            "    node list: 10.0.0.1\n"
            "               10.0.0.2\n"
            "               10.0.0.3\n"
            "               10.0.0.4\n"
            "\n"
            "10.0.0.2             03 node(s)         !! please check !!\n"
            "    version: 6.10\n"
            "    node list: 10.0.0.1\n"
            "               10.0.0.2\n"
            "               10.0.0.3\n"
            "\n"
            "10.0.0.3             04 node(s)         \n"
            "    <err 00001234>\n"
            "\n");

  // 100 nodes: width 3, and only the 16 addresses the record holds.
  CROSS_CHECK_NODE big = Node(Ip("10.0.0.7"), 100, "6.11");
  testing::internal::CaptureStdout();
  ReportCrossCheck(&big, 1);
  const std::string wide = testing::internal::GetCapturedStdout();
  // rfind from position 0 can match only at the start, so this checks that the text begins with
  // the row.
  EXPECT_EQ(wide.rfind("10.0.0.7             100 node(s)         \n", 0), 0u);
  // The sixteenth address must be there and a seventeenth must not, which pins both sides of the
  // limit.
  EXPECT_NE(wide.find("               10.0.0.16\n"), std::string::npos);
  EXPECT_EQ(wide.find("10.0.0.17"), std::string::npos);

  // The count of 4 does not matter here: the zero address in the first row alone makes the list
  // empty.
  CROSS_CHECK_NODE empty = Node(0, 4, "");
  testing::internal::CaptureStdout();
  ReportCrossCheck(&empty, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Node List -\n");
}

// The first partition sets every option and two aliases, the second only its number, so both
// wordings of each switch and the (none) case are covered. A blank line separates the partitions
// but does not follow the last.
TEST(EftdReport, PartitionsAndAliases) {
  VQ_EFTD_KEY_ALIAS aliases[2] = {};
  strcpy(aliases[0].szKey, "k1");
  strcpy(aliases[0].szAlias, "a1");
  strcpy(aliases[1].szKey, "k2");
  strcpy(aliases[1].szAlias, "a2");
  VQ_EFTD_CONF confs[2] = {};
  confs[0].dwPartition = 1;
  confs[0].bIsActive = 1;
  confs[0].bMsgHeaderLen = 4;
  confs[0].bPinLen = 12;
  confs[0].bRestrictKcv = 1;
  confs[0].dwKeyAliasCount = 2;
  confs[0].pstKeyAlias = aliases;
  confs[1].dwPartition = 2;
  // The list holds the count and a pointer to the local array, whose first entry points to aliases
  // in turn, so both arrays must outlive the print call.
  VQ_EFTD_CONF_LIST list{2, confs};
  testing::internal::CaptureStdout();
  PrintEFTDConfigList(list);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "        Partition eftd1: authorized\n"
            "  Message header length: 4\n"
            "             PIN length: 12\n"
            "           Restrict KCV: yes\n"
            "                Aliases: k1 - a1\n"
            "                         k2 - a2\n"
            "\n"
            "        Partition eftd2: unauthorized\n"
            "  Message header length: 0\n"
            "             PIN length: 0\n"
            "           Restrict KCV: no\n"
            "                Aliases: (none)\n");
}

}  // namespace
