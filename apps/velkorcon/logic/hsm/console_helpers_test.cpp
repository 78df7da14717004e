// SPDX-License-Identifier: Apache-2.0
// The console helpers that need no HSM.
#include "hsm/console_helpers.h"

#include <gtest/gtest.h>

#include <set>

#include "hsm/user_interaction.h"
#include "scripted_interaction.h"
#include "test_catalogue.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

// Checks the helpers that work without an HSM: the telemetry text, random numbers, the program's
// path and catalog, the stored P11 password and the length limit on typed secrets. Translations
// come from a TestCatalogue, files and credentials from a test environment, and messages are
// collected by a ScriptedInteraction, so each result can be compared exactly or against its
// bounds.
TEST(ConsoleHelpers, TelemetryStatusTextAppends) {
  std::string text = "Status: ";
  TelemetryStatusText(&text, true);
  EXPECT_EQ(text, "Status: Telemetry activated.");
  // The function appends, so the text has to be emptied before the next comparison.
  text.clear();
  TelemetryStatusText(&text, false);
  EXPECT_EQ(text, "Telemetry not activated.");
  // The tooltip speaks the catalogue's language.
  vq_test::TestCatalogue catalogue({{"Telemetry activated.", "Telemetria ativada."},
                                    {"Telemetry not activated.", "Telemetria não ativada."}});
  for (bool activated : {true, false}) {
    text.clear();
    TelemetryStatusText(&text, activated);
    EXPECT_EQ(text, activated ? "Telemetria ativada." : "Telemetria não ativada.");
  }
}

TEST(ConsoleHelpers, RandomInRangeStaysInBounds) {
  std::set<int> seen;
  for (int i = 0; i < 2000; ++i) {
    const int n = RandomInRange(1, 9999);
    ASSERT_GE(n, 1);
    ASSERT_LE(n, 9999);
    seen.insert(n);
  }
  // Drawing 2000 times from 9999 values gives about 1813 different ones on average, so 1500 leaves
  // room for chance and still catches repeated seeds.
  EXPECT_GT(seen.size(), 1500u);  // independently seeded engines, not one value again and again
  for (int i = 0; i < 200; ++i) {
    const int n = RandomInRange(0, 1);
    ASSERT_TRUE(n == 0 || n == 1);
  }
  EXPECT_EQ(RandomInRange(7, 7), 7);
  // The bounds are given the wrong way round on purpose: 3, 4 and 5 are the possible results.
  const int swapped = RandomInRange(5, 3);
  EXPECT_TRUE(swapped >= 3 && swapped <= 5);
}

class ConsolePaths : public vq_test::ConsoleEnvTest {};

TEST_F(ConsolePaths, ExecutablePathAndCatalog) {
  const std::string self = GetExecutablePath();
  EXPECT_NE(self.find("velkorcon_logic_tests"), std::string::npos) << self;
  // No catalog lies beside the test program itself.
  EXPECT_FALSE(HasTranslationCatalog());
  ASSERT_TRUE(MakeFolderPath(root_ + "/bin/pt_BR"));
  // The folder alone is not enough; the answer changes once the file is written.
  EXPECT_FALSE(HasTranslationCatalogBeside(root_ + "/bin/velkorcon"));
  vq_test::WriteWholeFile(root_ + "/bin/pt_BR/VelkorCon.mo", "catalog");
  EXPECT_TRUE(HasTranslationCatalogBeside(root_ + "/bin/velkorcon"));
  // A path without a slash names no folder, so the answer is false and the current folder is not
  // searched.
  EXPECT_FALSE(HasTranslationCatalogBeside("velkorcon"));
}

TEST_F(ConsolePaths, P11PasswordFromItsCredential) {
  // Without a stored credential the password is empty. After the save the password alone comes
  // back, not the user name.
  EXPECT_TRUE(GetP11CredentialPassword().empty());
  ASSERT_TRUE(SaveSecret("p11user", "P11-Pass", kP11HsmTarget));
  EXPECT_EQ(GetP11CredentialPassword().view(), "P11-Pass");
}

// A secret is measured in characters, whatever their width in UTF-8, and a
// longer one is refused whole with the limit named.
TEST(SecretFits, CountsCharactersAndRefusesPastTheLimit) {
  auto repeat = [](const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  // The lengths in bytes differ widely at the same limit: 32 characters take 32, 64, 96 or 128
  // bytes, and all four fit. One character more is refused, for one-byte characters as for wider
  // ones.
  const struct {
    std::string secret;
    bool fits;
  } cases[] = {
      {"", true},
      {repeat("a", 32), true},
      {repeat("a", 33), false},
      {repeat("\xc3\xa9", 32), true},          // 2-byte characters
      {repeat("\xe2\x82\xac", 32), true},      // 3-byte
      {repeat("\xe2\x82\xac", 33), false},
      {repeat("\xf0\x9f\x94\x91", 32), true},  // 4-byte
      {repeat("\xf0\x9f\x94\x91", 33), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    vq_test::ScriptedInteraction ui;
    // The last argument comes back as the title of the refusal, and the limit of 32 appears in its
    // text.
    EXPECT_EQ(SecretFits(c.secret, 32, "Enter password"), c.fits);
    if (c.fits) {
      EXPECT_TRUE(ui.messages.empty());
    } else {
      ASSERT_EQ(ui.messages.size(), 1u);
      EXPECT_EQ(ui.messages[0].text, "Answer too long! At most 32 characters may be typed.");
      EXPECT_EQ(ui.messages[0].title, "Enter password");
    }
  }
}

}  // namespace
}  // namespace velkorcon
