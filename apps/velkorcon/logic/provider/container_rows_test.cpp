// SPDX-License-Identifier: Apache-2.0
// What the container dialog's rows write to the provider's file.
#include "provider/container_rows.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "file_size_limit.h"
#include "stores/csp_config.h"
#include "stores/file_writes.h"
#include "stores/settings_store.h"
#include "scripted_interaction.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

// Checks the container rows against a real configuration file: what each edit writes, what it
// refuses and with which words, and what the row shows afterwards. Most tests seed entries, make a
// row that mirrors one of them, apply a change, then compare the row, the stored entries and the
// messages gathered by a ScriptedInteraction. The row and the file are checked apart because a
// refused change must leave both as they were, while an edit under an empty name changes the row
// alone.
TEST(ContainerName, IsARandomVersion4Uuid) {
  // The fixed 4 and the class [89ab] match the version and variant bits that NewContainerName
  // forces; the other digits are free.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string name = NewContainerName();
    EXPECT_TRUE(std::regex_match(name, form)) << name;
    seen.insert(name);
  }
  // A set drops repeats, so a single repeated name among the 50 would leave fewer.
  EXPECT_EQ(seen.size(), 50u);
}

class ContainerRowsEnv : public vq_test::ConsoleEnvTest {
 protected:
  // Joins the section into one string in listing order, with a blank after each entry, as in
  // "a=k1;k1 b=k2;k3 ". Comparing it therefore checks order and the absence of extra entries as
  // well as the keys.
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
  // "c1" has no entry yet: the first key given to the row creates it.
  ASSERT_TRUE(ApplyContainerCellChange(&row, kSignatureKeyColumn, "rsa1", false));
  EXPECT_EQ(row.signature_key, "rsa1");
  EXPECT_EQ(row.exchange_key, "rsa1");
  EXPECT_EQ(Entries(), "c1=rsa1;rsa1 ");
  // An exchange key of its own is kept; the entry is rewritten in place.
  ASSERT_TRUE(ApplyContainerCellChange(&row, kExchangeKeyColumn, "rsa2", false));
  // The exchange key is "rsa2" by now, so the fill for an empty cell does not apply and only the
  // first half changes.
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
  // ASSERT rather than EXPECT, since the next line reads the first message and must not run on an
  // empty list.
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].Line(), "Message: Containers must have different names");
  EXPECT_EQ(a.name, "a");
  // The name is looked up among the stored entries, so a row that has no entry itself is refused a
  // taken name just the same.
  ContainerRow fresh{"0f0e", "", ""};  // a new row, never written
  EXPECT_FALSE(ApplyContainerCellChange(&fresh, kContainerNameColumn, "a", false));
  EXPECT_EQ(Entries(), "a=k1;k1 b=k2;k3 ");

  ASSERT_TRUE(ApplyContainerCellChange(&a, kContainerNameColumn, "c", false));
  // The entry for "c" is added after "b" and the one for "a" then removed, hence the changed
  // order.
  EXPECT_EQ(Entries(), "b=k2;k3 c=k1;k1 ");
}

// A rename to a name the provider's file can hold moves the entry; one it
// cannot hold is refused with why, and the container keeps its name and
// its line, byte for byte.
TEST_F(ContainerRowsEnv, ARenameTheFileCannotHoldKeepsTheContainer) {
  // The marks '#', '[' and ']' are refused only at the start of a name: "web01 [2024]" passes and
  // "[2024] web01" does not. '=' is refused inside a name too.
  const struct {
    const char* to;
    bool renamed;
    const char* why;  // what the message says, for a refusal
  } rows[] = {
      {"web01 [2024]", true, ""},
      {"web01 retired #2", true, ""},
      {"#retired web01", false, "its name begins with '#', ';' or '['"},
      {";web01", false, "its name begins with '#', ';' or '['"},
      {"[2024] web01", false, "its name begins with '#', ';' or '['"},
      {"CN=web01", false, "its name holds '='"},
      {" web01", false, "begins or ends with a blank"},
      {"web01 ", false, "begins or ends with a blank"},
      {"web01\n[x]", false, "a line break"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.to);
    ASSERT_TRUE(MakeFolderPath(GetCspConfigDir()));
    // Written afresh for each case, so that an earlier rename cannot affect the next. The "other"
    // entry shows that a neighbour survives both outcomes.
    vq_test::WriteWholeFile(GetCspIniPath(), "[containers]\nother=k2;k2\nweb01=k1;k1\n");
    vq_test::ScriptedInteraction ui;
    ContainerRow row_shown{"web01", "k1", "k1"};
    EXPECT_EQ(ApplyContainerCellChange(&row_shown, kContainerNameColumn, row.to, false), row.renamed);
    if (row.renamed) {
      EXPECT_EQ(row_shown.name, row.to);
      EXPECT_EQ(Entries(), "other=k2;k2 " + std::string(row.to) + "=k1;k1 ");
      EXPECT_TRUE(ui.messages.empty());
      continue;
    }
    EXPECT_EQ(row_shown.name, "web01");
    // Compares the raw file rather than the parsed entries, which would not show a rewrite that
    // changed only the layout.
    EXPECT_EQ(vq_test::ReadWholeFile(GetCspIniPath()), "[containers]\nother=k2;k2\nweb01=k1;k1\n");
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_NE(ui.messages[0].Line().find("The container cannot be named \"" + std::string(row.to) + "\": "),
              std::string::npos)
        << ui.messages[0].Line();
    EXPECT_NE(ui.messages[0].Line().find(row.why), std::string::npos) << ui.messages[0].Line();
  }
}

// A rename whose new entry cannot be written (a full disk) leaves the
// container under its old name: the new entry is written first.
TEST_F(ContainerRowsEnv, ARenameThatCannotBeWrittenKeepsTheOldEntry) {
  ASSERT_TRUE(MakeFolderPath(GetCspConfigDir()));
  const std::string before = "[containers]\nweb01=k1;k1\n";
  vq_test::WriteWholeFile(GetCspIniPath(), before);
  std::vector<std::string> said;
  // The handler holds a reference to `said`, so it has to be removed before this test returns. The
  // checks up to that point are EXPECTs, which do not leave the test early.
  SetFileWriteFailureHandler([&](const std::string& text, const std::string&) { said.push_back(text); });
  vq_test::ScriptedInteraction ui;
  ContainerRow row{"web01", "k1", "k1"};
  {
    // The limit is the 25 bytes the file already has. Adding the line "web02=k1;k1" takes 12 more,
    // so the write cannot fit. The block ends the limit before the file is read back and compared.
    vq_test::FileSizeLimit limit(before.size());
    EXPECT_FALSE(ApplyContainerCellChange(&row, kContainerNameColumn, "web02", false));
  }
  SetFileWriteFailureHandler(nullptr);
  EXPECT_EQ(row.name, "web01");
  EXPECT_EQ(vq_test::ReadWholeFile(GetCspIniPath()), before);
  EXPECT_EQ(said.size(), 1u) << "the writer says why";
}

// A key the provider's file cannot hold as the signature key id is refused
// with why; the entry stays as it was.
TEST_F(ContainerRowsEnv, AKeyTheFileCannotHoldIsRefused) {
  SetCspContainer("c1", "k1;k1", false);
  vq_test::ScriptedInteraction ui;
  ContainerRow row{"c1", "k1", "k1"};
  // Stored as it is, "a;b" beside "k1" would give "a;b;k1", where the border between the two ids
  // is lost.
  EXPECT_FALSE(ApplyContainerCellChange(&row, kSignatureKeyColumn, "a;b", false));
  EXPECT_EQ(row.signature_key, "k1");
  EXPECT_EQ(Entries(), "c1=k1;k1 ");
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].Line(),
            "Message: The container c1 cannot take the key \"a;b\": its signature key id holds ';', which parts the "
            "two key ids in the provider's file.");
}

// Both edits return true and show no message, though the file stays the same: first a stored row
// loses its name, then a row that never had one gets a key.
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

// Renaming a row that was never stored writes the new name with two empty keys, which leaves just
// the separator. The delete of the old UUID finds no entry, but its result is not used, so the
// change still counts as made.
TEST_F(ContainerRowsEnv, ANewRowWithoutKeysIsStoredWithASemicolon) {
  vq_test::ScriptedInteraction ui;
  const std::string uuid = NewContainerName();
  ContainerRow row{uuid, "", ""};
  ASSERT_TRUE(ApplyContainerCellChange(&row, kContainerNameColumn, "mine", false));
  EXPECT_EQ(Entries(), "mine=; ");
  EXPECT_EQ(GetCspContainer("mine", false), ";");
}

// Three deletes in turn: a stored name goes silently, a missing name gives one message, and an
// empty name adds none, so the count stays at 1.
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

// The rows stand in another order than the entries and outnumber them, so a refresh that went by
// position would fail here.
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
