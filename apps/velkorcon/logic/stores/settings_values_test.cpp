// SPDX-License-Identifier: Apache-2.0
// Groups (an HSM's serial number comes from the HSM) and values made up,
// through the settings store's writer and then its reader, at once and
// after the file is read again: each reads back as written, or is refused
// with the file as it was, and the settings already there stay.
#include "stores/settings_store.h"

#include <string>
#include <vector>

#include "generated_values.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

class SettingsValuesTest : public vq_test::ConsoleEnvTest {};

TEST_F(SettingsValuesTest, ValuesReadBackAsWrittenOrAreRefused) {
  vq_test::Generated gen(vq_test::PropertySeed(11607));
  PROPERTY_SEED_TRACE(gen);
  ASSERT_TRUE(WriteSetting("theme_option", "/general", "dark"));
  ASSERT_TRUE(WriteSetting("IP", "SN-KEPT", "10.0.0.9"));
  int written = 0;
  for (int round = 0; round < 150; ++round) {
    std::string group = gen.Text(vq_test::ValuePieces(), 3);
    for (char& c : group)
      if (c == '/') c = '-';  // a "/" names a group inside a group: what the writer and reader both do
    if (group.empty()) group = "SN";
    std::string value = gen.Text(vq_test::ValuePieces(), 6, 9);
    const std::string key = gen.Pick(std::vector<std::string>{"IP", "alias", "email"});
    SCOPED_TRACE(testing::Message() << "round " << round << ": [" << group << "] " << key << " = [" << value << "]");
    const std::string before = vq_test::ReadWholeFile(GetSettingsFilePath());
    if (!WriteSetting(key, group, value)) {
      EXPECT_EQ(vq_test::ReadWholeFile(GetSettingsFilePath()), before);
      continue;
    }
    ++written;
    EXPECT_EQ(ReadSetting(key, group), value);
    InitSettingsStore();  // read again from the file
    EXPECT_EQ(ReadSetting(key, group), value) << vq_test::ReadWholeFile(GetSettingsFilePath());
    EXPECT_EQ(ReadSetting("theme_option", "/general"), "dark");
    EXPECT_EQ(ReadSetting("IP", "SN-KEPT"), "10.0.0.9");
  }
  EXPECT_GT(written, 100);
}

}  // namespace
}  // namespace velkorcon
