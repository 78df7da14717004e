// SPDX-License-Identifier: Apache-2.0
// The console helpers that need no HSM.
#include "hsm/console_helpers.h"

#include <gtest/gtest.h>

#include <set>

#include "test_catalogue.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

TEST(ConsoleHelpers, TelemetryStatusTextAppends) {
  std::string text = "Status: ";
  TelemetryStatusText(&text, true);
  EXPECT_EQ(text, "Status: Telemetry activated.");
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
  EXPECT_GT(seen.size(), 1500u);  // independently seeded engines, not one value again and again
  for (int i = 0; i < 200; ++i) {
    const int n = RandomInRange(0, 1);
    ASSERT_TRUE(n == 0 || n == 1);
  }
  EXPECT_EQ(RandomInRange(7, 7), 7);
  const int swapped = RandomInRange(5, 3);
  EXPECT_TRUE(swapped >= 3 && swapped <= 5);
}

class ConsolePaths : public vq_test::ConsoleEnvTest {};

TEST_F(ConsolePaths, ExecutablePathAndCatalog) {
  const std::string self = GetExecutablePath();
  EXPECT_NE(self.find("velkorcon_logic_tests"), std::string::npos) << self;
  EXPECT_FALSE(HasTranslationCatalog());
  ASSERT_TRUE(MakeFolderPath(root_ + "/bin/pt_BR"));
  EXPECT_FALSE(HasTranslationCatalogBeside(root_ + "/bin/velkorcon"));
  vq_test::WriteWholeFile(root_ + "/bin/pt_BR/VelkorCon.mo", "catalog");
  EXPECT_TRUE(HasTranslationCatalogBeside(root_ + "/bin/velkorcon"));
  EXPECT_FALSE(HasTranslationCatalogBeside("velkorcon"));
}

TEST_F(ConsolePaths, P11PasswordFromItsCredential) {
  EXPECT_TRUE(GetP11CredentialPassword().empty());
  ASSERT_TRUE(SaveSecret("p11user", "P11-Pass", kP11HsmTarget));
  EXPECT_EQ(GetP11CredentialPassword().view(), "P11-Pass");
}

}  // namespace
}  // namespace velkorcon
