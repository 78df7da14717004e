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
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(RewriteLoadBalanceFile(row.text, row.rows, 4433), row.expected);
  }
}

}  // namespace
