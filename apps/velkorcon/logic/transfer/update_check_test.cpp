// SPDX-License-Identifier: Apache-2.0
#include "transfer/update_check.h"

#include <gtest/gtest.h>

#include "scripted_interaction.h"
#include "stores/settings_store.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

// One row of the comparison table: `at_least` is the expected answer to whether `first` is not
// older than `second`.
struct VersionCase {
  const char* first;
  const char* second;
  bool at_least;
};

// Several rows come in pairs with the build on one side only, or with the sides swapped, because
// the comparison is not symmetric. The rows with a leading "v" carry a build on purpose: without a
// dash the "v" would stay, and the first field would read as 0.
TEST(IsVersionAtLeast, ComparesFieldsAsNumbersAndBuildsOnlyWhenTheSecondHasOne) {
  const VersionCase cases[] = {
      {"4.31.0.0", "4.31.0.0", true},
      {"4.31.0.0", "4.32.0.0", false},
      {"10.0.0.0", "9.0.0.0", true},
      {"4.31.0.0", "4.31.0.0-5", false},
      {"4.31.0.0-7", "4.31.0.0-5", true},
      {"4.31.0.0-3", "4.31.0.0-5", false},
      {"4.31.0.0-5", "4.31.0.0-5", true},
      {"4.31.0.0-3", "4.31.0.0", true},
      {"4.31", "4.31.0.1", false},
      {"4.31", "4.31.0.0", true},
      {"4.31.0.0.9", "4.31.0.0", true},
      {"4.31.0.0", "", true},
      {"", "", true},
      {"", "0.0.1", false},
      {"v4.31.0.0-12", "4.31.0.0-12", true},
      {"v4.31.0.0-12", "4.31.0.0-13", false},
      {"4.31.0-beta", "4.31.0.0", true},
      {"4.31.0-beta", "4.31.0-1", false},
      {"4.31.0-1", "4.31.0-beta", true},
      {"4..31", "4.0.31", true},
      {"4.31.", "4.31", true},
      {"5.0.0.0", "4.99.99.99", true},
  };
  for (const VersionCase& c : cases) {
    // The failure text names both versions, as the row cannot be told from the line in a loop.
    EXPECT_EQ(IsVersionAtLeast(c.first, c.second), c.at_least) << c.first << " vs " << c.second;
  }
}

TEST(NormalizeVersion, KeepsTheDottedVersionOnlyWhenTheTextHasADash) {
  const std::pair<const char*, const char*> cases[] = {
      {"v4.31.0.0-12", "4.31.0.0-12"},
      {"velkor-4.31.0.0-12.tar", "4.31.0.0-12"},
      {"4.31.0-beta", "4.31.0-beta"},
      {"x4.31.0.0", "x4.31.0.0"},
      {"pre-1.2.3.4 post", "1.2.3.4"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    std::string text = in;
    NormalizeVersion(&text);
    EXPECT_EQ(text, out) << in;
  }
}

TEST(ParseVersionField, ReadsTheLeadingNumber) {
  // The last row is past the range of int and has to stop at the limit instead of wrapping.
  const std::pair<const char*, int> cases[] = {
      {"3.2.1", 3}, {"12.0.4", 12}, {"  7.1", 7}, {"-2.0", -2}, {"+4", 4}, {"beta", 0}, {"", 0},
      {"99999999999999", 2147483647},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(ParseVersionField(text), value) << text;
}

TEST(ParseVersionJson, TakesAPlainVersionTextOfAnObject) {
  // The rows after the two good ones fail at different steps: member missing, not an object, not a
  // text, not JSON, a comment, then names refused by IsPlainFileName.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"version": "4.1.0.2-77"})", "4.1.0.2-77"},
      {R"({"version": "velkor-fw-t_5.2.0.7-1234"})", "velkor-fw-t_5.2.0.7-1234"},
      {R"({"other": 1})", ""},
      {R"(["version"])", ""},
      {R"({"version": 4})", ""},
      {"not json", ""},
      {"/* note */ {\"version\": \"1.0\"}", ""},
      {R"({"version": "../../etc/passwd"})", ""},
      {R"({"version": "1.0/../../x"})", ""},
      {R"({"version": "1.0 2"})", ""},
      {R"({"version": ".."})", ""},
      {R"({"version": ""})", ""},
  };
  for (const auto& [json, version] : cases) {
    std::string text = json;
    ParseVersionJson(&text);
    EXPECT_EQ(text, version) << json;
  }
}

TEST(IsPlainFileName, OneComponentOfSafeCharacters) {
  EXPECT_TRUE(IsPlainFileName("notes-4.32.0.0_final.txt"));
  // The percent form is refused for its "%" sign, without any decoding. The last entry consists of
  // bytes outside ASCII.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a b", "a?b", "a%2fb", "a\nb", "é"})
    EXPECT_FALSE(IsPlainFileName(bad)) << bad;
}

TEST(InstallerFileName, AppendsThePackageNameOfTheVersion) {
  // Starts with text in place to show that the name is appended and does not replace it.
  std::string name = "x/";
  InstallerFileName("4.32.0.0", &name);
  EXPECT_EQ(name, "x/velkor-client_4.32.0.0_amd64.deb");
}

TEST(ServiceUrl, OnlyAPlainHostWithAnOptionalPort) {
  EXPECT_EQ(ServiceUrl("dl.example.test:8443", "/latest/"), "https://dl.example.test:8443/latest/");
  EXPECT_EQ(ServiceUrl("[::1]:443", "/x"), "https://[::1]:443/x");
  // Each of these would change the meaning of the address or is no host at all. The empty result
  // is what the download functions take as "do not fetch".
  for (const char* bad : {"", "a/b", "user@host", "host?x", "-host", "a b", "http://host"})
    EXPECT_EQ(ServiceUrl(bad, "/x"), "") << bad;
}

// The tests on this fixture count on starting without a stored download host or last check date.
class UpdateCheckTest : public vq_test::ConsoleEnvTest {};

TEST_F(UpdateCheckTest, FirmwareAddressesFollowTheChannelAndTheHostSetting) {
  // No host is set yet, so there is no address either.
  EXPECT_EQ(FirmwareVersionUrl(false), "");
  WriteSetting(kDownloadHostKey, "/general", "dl.example.test");
  EXPECT_EQ(FirmwareVersionUrl(false), "https://dl.example.test/bin/firmware/tessel/ver");
  EXPECT_EQ(FirmwareVersionUrl(true), "https://dl.example.test/bin/firmware/.tesselbeta/ver");
  EXPECT_EQ(FirmwareFileUrl(false, "5.2.0.7"), "https://dl.example.test/bin/firmware/tessel/5.2.0.7");
  EXPECT_EQ(FirmwareFileUrl(true, "5.2.0.7"), "https://dl.example.test/bin/firmware/.tesselbeta/5.2.0.7");
}

TEST_F(UpdateCheckTest, OnceADay) {
  // A fixed date is passed in, so the result does not depend on the day the test runs.
  EXPECT_FALSE(CheckUpdatesToday("2026-12-14"));
  EXPECT_EQ(GetLastCheckDate(), "2026-12-14");
  EXPECT_TRUE(CheckUpdatesToday("2026-12-14"));
  EXPECT_FALSE(CheckUpdatesToday("2026-12-15"));
  EXPECT_EQ(GetLastCheckDate(), "2026-12-15");
  EXPECT_EQ(TodayText().size(), 10u);
}

// Without a download host nothing is fetched: what is left to see is which
// rule stopped the check and what it wrote.
TEST_F(UpdateCheckTest, AskForUpdatesNoAndTheDailyRuleStopOnlyUnforcedChecks) {
  // Collects what the checks show and ask, for the two expectations at the end.
  vq_test::ScriptedInteraction ui;
  std::string version, notes;
  WriteSetting("askforupdates", "/general", "no");
  EXPECT_EQ(CheckClientUpdate("4.31.0.0", &version, &notes, false, "2026-12-14"), kNoUpdateWanted);
  EXPECT_EQ(GetLastCheckDate(), "") << "a check that is not due leaves lastcheck alone";
  // With no host, kVersionFileUnusable is the sign that a check got past both rules and failed
  // only at the address.
  EXPECT_EQ(CheckClientUpdate("4.31.0.0", &version, &notes, true, "2026-12-14"), kVersionFileUnusable);
  EXPECT_EQ(GetLastCheckDate(), "2026-12-14") << "a forced check counts as the day's check";

  WriteSetting("askforupdates", "/general", "No");  // exact comparison: not "no"
  // The forced check above stored this same date, so here the daily rule stops the check, not the
  // setting.
  EXPECT_EQ(CheckClientUpdate("4.31.0.0", &version, &notes, false, "2026-12-14"), kNoUpdateWanted);
  EXPECT_EQ(CheckClientUpdate("4.31.0.0", &version, &notes, false, "2026-12-15"), kVersionFileUnusable);
  // The failed attempt just before has already used up this day.
  EXPECT_EQ(CheckClientUpdate("4.31.0.0", &version, &notes, false, "2026-12-15"), kNoUpdateWanted);
  EXPECT_TRUE(ui.messages.empty()) << "an unreachable version file is silent";
  EXPECT_TRUE(ui.questions.empty());
}

}  // namespace
}  // namespace velkorcon
