// SPDX-License-Identifier: Apache-2.0
#include "files/load_balance_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vq::platform::ParseLoadBalanceFile;
using vq::platform::RewriteLoadBalanceFile;

TEST(LoadBalanceFile, TokensPairUpAcrossBlanksTabsAndLines) {
  const auto entries = ParseLoadBalanceFile("\n 10.0.0.11\t5000\n10.0.0.12\n\n5001 lonely");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].address, "10.0.0.11");
  EXPECT_EQ(entries[0].port, "5000");
  EXPECT_EQ(entries[0].line, 2);
  EXPECT_EQ(entries[1].address, "10.0.0.12");
  EXPECT_EQ(entries[1].port, "5001");
  EXPECT_EQ(entries[1].line, 3);
  EXPECT_EQ(entries[1].port_line, 5);
  EXPECT_EQ(entries[2].address, "lonely");
  EXPECT_EQ(entries[2].port, "");
  EXPECT_TRUE(ParseLoadBalanceFile(" \r\n\t").empty());
}

// A rewrite changes only the servers that changed: every other server
// keeps its port and its form; added servers take the new port and the
// text's own line ending. Rows name their server, so one address twice is
// two servers.
TEST(LoadBalanceFile, ARewriteKeepsTheServersItDoesNotChange) {
  using Rows = std::vector<vq::platform::LoadBalanceRowEdit>;
  const struct {
    const char* what;
    std::string text;
    Rows rows;
    std::string expected;
  } rows[] = {
      {"the same servers", "10.0.0.11\t5000\n10.0.0.12\n5001", {{"10.0.0.11", 0}, {"10.0.0.12", 1}},
       "10.0.0.11\t5000\n10.0.0.12\n5001"},
      {"one server changed", "10.0.0.11 5000\n10.0.0.12 5001\n", {{"10.0.0.11", 0}, {"10.0.0.13", 1}},
       "10.0.0.11 5000\n10.0.0.13 5001\n"},
      {"one server removed", "10.0.0.11\n5000\n10.0.0.12\n5001\n", {{"10.0.0.12", 1}}, "10.0.0.12\n5001\n"},
      {"one added after a last line without its break", "10.0.0.11 5000", {{"10.0.0.11", 0}, {"hsm.b", -1}},
       "10.0.0.11 5000\r\nhsm.b 4433\r\n"},
      {"an empty file", "", {{"10.0.0.1", -1}, {"hsm.b", -1}}, "10.0.0.1 4433\r\nhsm.b 4433\r\n"},
      {"all removed", "10.0.0.11 5000\r\n", {}, ""},
      {"reordered", "a 1\r\nb 2\r\n", {{"b", 1}, {"a", 0}}, "b 2\r\na 1\r\n"},
      {"an address without its port written again", "a 1\nb", {{"a", 0}, {"b", 1}, {"c", -1}},
       "a 1\nb 4433\nc 4433\n"},
      {"one address with two ports: the first removed", "a 1\na 2\n", {{"a", 1}}, "a 2\n"},
      {"one address with two ports: the second removed", "a 1\na 2\n", {{"a", 0}}, "a 1\n"},
      {"one address twice: the second changed", "a 1\r\nb 5\r\na 1\r\n", {{"a", 0}, {"b", 1}, {"c", 2}},
       "a 1\r\nb 5\r\nc 1\r\n"},
      {"a new row of a kept address", "a 1\n", {{"a", 0}, {"a", -1}}, "a 1\na 4433\n"},
      // An address edited to one of another length keeps its own separator
      // and port, whatever the lengths.
      {"an address edited to a shorter one", "10.0.0.11 5000\n10.0.0.12 5001\n", {{"10.0.0.11", 0}, {"hsm2", 1}},
       "10.0.0.11 5000\nhsm2 5001\n"},
      {"an address edited to a longer one", "10.0.0.11 5000\n10.0.0.12 5001\n",
       {{"10.0.0.11", 0}, {"10.0.0.120", 1}}, "10.0.0.11 5000\n10.0.0.120 5001\n"},
      {"a first address edited longer, by a tab", "a\t1\nb\t2\n", {{"hsm-1.example", 0}, {"b", 1}},
       "hsm-1.example\t1\nb\t2\n"},
      {"a port on its own line, the address edited shorter", "10.0.0.11\n5000\n", {{"h", 0}}, "h\n5000\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(RewriteLoadBalanceFile(row.text, row.rows, 4433), row.expected);
  }
}

// The one check of a server the library and the console's page share.
TEST(LoadBalanceFile, EachServerIsCheckedAsTheLibraryTakesIt) {
  using vq::platform::LoadBalanceFault;
  const std::string long_name(128, 'a');
  const struct {
    std::string text;
    LoadBalanceFault fault;
    int port;
  } rows[] = {
      {"10.0.0.1 1", LoadBalanceFault::kNone, 1},
      {"10.0.0.1 65535", LoadBalanceFault::kNone, 65535},
      {"10.0.0.1", LoadBalanceFault::kNoPort, 0},
      {"10.0.0.1 http", LoadBalanceFault::kPortNotNumber, 0},
      {"10.0.0.1 +7", LoadBalanceFault::kPortNotNumber, 0},
      {"10.0.0.1 0x10", LoadBalanceFault::kPortNotNumber, 0},
      {"10.0.0.1 0", LoadBalanceFault::kPortOutOfRange, 0},
      {"10.0.0.1 -1", LoadBalanceFault::kPortOutOfRange, -1},
      {"10.0.0.1 65536", LoadBalanceFault::kPortOutOfRange, 65536},
      {"10.0.0.1 4294967297", LoadBalanceFault::kPortOutOfRange, 0},
      {"10.0.0.1 " + std::string(300, '9'), LoadBalanceFault::kPortOutOfRange, 0},
      {std::string(127, 'a') + " 7", LoadBalanceFault::kNone, 7},
      {long_name + " 7", LoadBalanceFault::kAddressTooLong, 7},
      {"h\xe9t 7", LoadBalanceFault::kAddressNotText, 7},
      {"h\xc3\xa9t 7", LoadBalanceFault::kNone, 7},
      // A NUL byte ends the name the resolver and the library's record
      // take: "10.0.0.1" would be used for a server the file names otherwise.
      {std::string("10.0.0.1\0evil 7", 15), LoadBalanceFault::kAddressHoldsNul, 7},
      {std::string("\0 7", 3), LoadBalanceFault::kAddressHoldsNul, 7},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto entries = ParseLoadBalanceFile(row.text);
    ASSERT_EQ(entries.size(), 1u);
    int port = 0;
    EXPECT_EQ(vq::platform::CheckLoadBalanceServer(entries[0], &port), row.fault);
    EXPECT_EQ(port, row.port);
  }
  // The resolver is asked last, and only of a server that passed the rest.
  std::vector<std::string> asked;
  auto resolver = [&asked](const std::string& name) {
    asked.push_back(name);
    return name != "nowhere.invalid";
  };
  int port = 0;
  EXPECT_EQ(vq::platform::CheckLoadBalanceServer(ParseLoadBalanceFile("nowhere.invalid 7")[0], &port, resolver),
            LoadBalanceFault::kAddressNotResolved);
  EXPECT_EQ(vq::platform::CheckLoadBalanceServer(ParseLoadBalanceFile("somewhere 70000")[0], &port, resolver),
            LoadBalanceFault::kPortOutOfRange);
  EXPECT_EQ(asked, std::vector<std::string>{"nowhere.invalid"});
  EXPECT_TRUE(vq::platform::ResolvesToIpv4("127.0.0.1"));
  EXPECT_FALSE(vq::platform::ResolvesToIpv4("nowhere.invalid"));
  EXPECT_FALSE(vq::platform::ResolvesToIpv4(""));
}

}  // namespace
