// SPDX-License-Identifier: Apache-2.0
// What the container dialog's rows write to the provider's file.
#include "provider/container_rows.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "stores/csp_config.h"
#include "scripted_interaction.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

TEST(ContainerName, IsARandomVersion4Uuid) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string name = NewContainerName();
    EXPECT_TRUE(std::regex_match(name, form)) << name;
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), 50u);
}

class ContainerRowsEnv : public vq_test::ConsoleEnvTest {
 protected:
  static std::string Entries(bool cloud = false) {
    std::string out;
    for (const CspContainer& c : ListCspContainers(cloud))
      out += c.name + "=" + c.signature_key + ";" + c.exchange_key + " ";
    return out;
  }
};

TEST_F(ContainerRowsEnv, SignatureKeyFillsAnEmptyExchangeCell) {
  vq_test::ScriptedInteraction ui;
  ContainerRow row{"c1", "", ""};
  ASSERT_TRUE(ApplyContainerCellChange(&row, kSignatureKeyColumn, "rsa1", false));
  EXPECT_EQ(row.signature_key, "rsa1");
  EXPECT_EQ(row.exchange_key, "rsa1");
  EXPECT_EQ(Entries(), "c1=rsa1;rsa1 ");
  // An exchange key of its own is kept; the entry is rewritten in place.
  ASSERT_TRUE(ApplyContainerCellChange(&row, kExchangeKeyColumn, "rsa2", false));
  ASSERT_TRUE(ApplyContainerCellChange(&row, kSignatureKeyColumn, "ec1", false));
  EXPECT_EQ(Entries(), "c1=ec1;rsa2 ");
  EXPECT_TRUE(Entries(true).empty()) << "cloud section untouched";
}

TEST_F(ContainerRowsEnv, RenameMovesTheEntryAndATakenNameIsRefused) {
  SetCspContainer("a", "k1;k1", false);
  SetCspContainer("b", "k2;k3", false);
  vq_test::ScriptedInteraction ui;
  ContainerRow a{"a", "k1", "k1"};
  EXPECT_FALSE(ApplyContainerCellChange(&a, kContainerNameColumn, "b", false));
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].Line(), "Message: Containers must have different names");
  EXPECT_EQ(a.name, "a");
  ContainerRow fresh{"0f0e", "", ""};  // a new row, never written
  EXPECT_FALSE(ApplyContainerCellChange(&fresh, kContainerNameColumn, "a", false));
  EXPECT_EQ(Entries(), "a=k1;k1 b=k2;k3 ");

  ASSERT_TRUE(ApplyContainerCellChange(&a, kContainerNameColumn, "c", false));
  EXPECT_EQ(Entries(), "b=k2;k3 c=k1;k1 ");
}

TEST_F(ContainerRowsEnv, AnEmptyNameWritesNothing) {
  SetCspContainer("a", "k1;k1", false);
  vq_test::ScriptedInteraction ui;
  ContainerRow a{"a", "k1", "k1"};
  ASSERT_TRUE(ApplyContainerCellChange(&a, kContainerNameColumn, "", false));
  EXPECT_EQ(Entries(), "a=k1;k1 ");
  ContainerRow added{"", "", ""};
  ASSERT_TRUE(ApplyContainerCellChange(&added, kSignatureKeyColumn, "k9", false));
  EXPECT_EQ(Entries(), "a=k1;k1 ");
  EXPECT_TRUE(ui.messages.empty());
}

TEST_F(ContainerRowsEnv, ANewRowWithoutKeysIsStoredWithASemicolon) {
  vq_test::ScriptedInteraction ui;
  const std::string uuid = NewContainerName();
  ContainerRow row{uuid, "", ""};
  ASSERT_TRUE(ApplyContainerCellChange(&row, kContainerNameColumn, "mine", false));
  EXPECT_EQ(Entries(), "mine=; ");
  EXPECT_EQ(GetCspContainer("mine", false), ";");
}

TEST_F(ContainerRowsEnv, DeleteTellsOnlyForAMissingNamedEntry) {
  SetCspContainer("a", "k1;k1", false);
  vq_test::ScriptedInteraction ui;
  DeleteContainerRow("a", false);
  EXPECT_EQ(Entries(), "");
  EXPECT_TRUE(ui.messages.empty());
  DeleteContainerRow("never-written", false);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].Line(), "Message: Could not delete container");
  DeleteContainerRow("", false);
  EXPECT_EQ(ui.messages.size(), 1u);
}

TEST_F(ContainerRowsEnv, RefreshMatchesRowsByName) {
  SetCspContainer("a", "k1;k2", false);
  SetCspContainer("c", "k5;k6", false);
  // "b" was deleted from the file and "new" never written: both keep theirs.
  std::vector<ContainerRow> rows = {{"c", "", ""}, {"b", "x", "y"}, {"a", "old", "old"}, {"new", "n", ""}};
  RefreshContainerKeys(&rows, false);
  EXPECT_EQ(rows[0].signature_key, "k5");
  EXPECT_EQ(rows[0].exchange_key, "k6");
  EXPECT_EQ(rows[1].signature_key, "x");
  EXPECT_EQ(rows[2].signature_key, "k1");
  EXPECT_EQ(rows[2].exchange_key, "k2");
  EXPECT_EQ(rows[3].signature_key, "n");
}

}  // namespace
}  // namespace velkorcon
