// SPDX-License-Identifier: Apache-2.0
#include "users/ad_integration.h"

#include <gtest/gtest.h>

#include "stores/settings_store.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

using Entries = std::vector<std::vector<std::string>>;

// Turns entries into plain lists of strings, in the order of the words in the text, so that a
// whole mapping can be compared and printed in one expectation.
Entries Flatten(const AdMapping& mapping) {
  Entries out;
  for (const AdMappingEntry& e : mapping) out.push_back({e.hsm_user, e.account, e.extra});
  return out;
}

// Words are taken in threes and line ends separate them like blanks do, so "a b" and "c d e f" on
// two lines give a b c and d e f. A run of separators counts as one, and missing words of the last
// entry stay empty.
TEST(AdMappingParse, TriplesOverBlanksTabsAndLineEnds) {
  const struct {
    const char* name;
    std::string text;
    Entries expected;
  } cases[] = {
      {"empty", "", {}},
      {"one line, no end", "hsm1 alice x", {{"hsm1", "alice", "x"}}},
      {"final line end adds an empty entry", "hsm1 alice x\n", {{"hsm1", "alice", "x"}, {"", "", ""}}},
      {"tabs and CR LF", "hsm1\talice\tx\r\nhsm2 \t bob\r\ny",
       {{"hsm1", "alice", "x"}, {"hsm2", "bob", "y"}}},
      {"words, not lines", "a b\nc d e f", {{"a", "b", "c"}, {"d", "e", "f"}}},
      {"a short last entry", "a b c d", {{"a", "b", "c"}, {"d", "", ""}}},
      {"leading separators", "\n\n a b c", {{"a", "b", "c"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Flatten(ParseAdMapping(c.text)), c.expected) << c.name;
}

TEST(AdMappingParse, TheEmptyEntryOfAFinalLineEndMatchesNoName) {
  const AdMapping mapping = ParseAdMapping("hsm1 alice x\n");
  ASSERT_EQ(mapping.size(), 2u);
  // A name without a match comes back unchanged; matching the empty entry would have given an
  // empty name instead.
  EXPECT_EQ(MapWindowsUserToHsm("bob", mapping), "bob");
  EXPECT_EQ(MapHsmUserToWindows("hsm9", mapping), "hsm9");
}

// The two directions are not inverses when an account appears twice: hsm3 maps to alice, but alice
// maps to hsm1, her first entry.
TEST(AdMappingMaps, FirstMatchExactAndCaseSensitive) {
  const AdMapping mapping = ParseAdMapping("hsm1 alice x\nhsm2 bob y\nhsm3 alice z\n");
  const struct {
    const char* in;
    const char* to_hsm;
    const char* to_account;
  } cases[] = {
      {"alice", "hsm1", "alice"},     // account -> first entry; not an HSM name
      {"bob", "hsm2", "bob"},
      {"Alice", "Alice", "Alice"},    // case differs: unmapped
      {"hsm1", "hsm1", "alice"},
      {"hsm3", "hsm3", "alice"},
      {"HSM1", "HSM1", "HSM1"},
      {"nobody", "nobody", "nobody"},
  };
  for (const auto& c : cases) {
    // Every name goes through both directions, so an HSM name given as an account, or the reverse,
    // is shown to come back unchanged.
    EXPECT_EQ(MapWindowsUserToHsm(c.in, mapping), c.to_hsm) << c.in;
    EXPECT_EQ(MapHsmUserToWindows(c.in, mapping), c.to_account) << c.in;
  }
}

TEST(AdMappingMaps, ListKeepsOrderAndDropsEmptyNames) {
  AdMapping mapping = ParseAdMapping("hsm1 alice x\nhsm2 bob y");
  // This entry matches but has an empty account, so ghost is dropped from the list, while local
  // has no entry and keeps its name.
  mapping.push_back({"ghost", "", ""});
  EXPECT_EQ(MapHsmUsersToWindows({"hsm2", "local", "ghost", "hsm1"}, mapping),
            (std::vector<std::string>{"bob", "local", "alice"}));
  EXPECT_TRUE(MapHsmUsersToWindows({}, mapping).empty());
}

// For abcabc the a, b and c become 4, 8 and (, and the second abc is copied, giving 48(abc. Names
// under three characters, and tables that are empty or have an unpaired character, are refused.
TEST(AdPasswordDerivation, TableRewritesTheFirstThreeCharacters) {
  const std::string table = "a4b8c(s5";
  const struct {
    const char* name;
    std::string table;
    std::string user;
    bool ok;
    std::string password;
  } cases[] = {
      {"rewritten", table, "abcabc", true, "48(abc"},
      {"unlisted characters kept", table, "xsaxsa", true, "x54xsa"},
      {"exactly three", table, "sss", true, "555"},
      {"two characters", table, "ab", false, ""},
      {"empty name", table, "", false, ""},
      {"no table", "", "abcdef", false, ""},
      {"odd table", "a4b", "abcdef", false, ""},
  };
  for (const auto& c : cases) {
    // The marker shows that a refused derivation leaves the caller's password as it was.
    vq::SecureString password("untouched");
    EXPECT_EQ(DeriveAdUserPasswordWith(c.table, c.user, &password), c.ok) << c.name;
    EXPECT_EQ(password.view(), c.ok ? c.password : std::string("untouched")) << c.name;
  }
}

// Gives the settings store that the derivation below reads its table from; the tests above pass
// their table as an argument and need none.
class AdSettingsTest : public vq_test::ConsoleEnvTest {};

TEST_F(AdSettingsTest, DerivationReadsTheTableSetting) {
  vq::SecureString password;
  // No table has been written yet, so even a long enough name is refused.
  EXPECT_FALSE(DeriveAdUserPassword("abcdef", &password));
  ASSERT_TRUE(WriteSetting(kAdPasswordTableKey, "/general", "a1b2c3"));
  ASSERT_TRUE(DeriveAdUserPassword("abcdef", &password));
  EXPECT_EQ(password.view(), "123def");
  EXPECT_FALSE(DeriveAdUserPassword("ab", &password));
}

// The name must be bare, without a domain before or after it, because the mapping compares account
// names exactly.
TEST(AdAccount, TheLoggedOnAccountIsTheRealUsersLoginName) {
  const std::string name = LoggedOnAccountName();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find('\\'), std::string::npos);
  EXPECT_EQ(name.find('@'), std::string::npos);
}

}  // namespace
}  // namespace velkorcon
