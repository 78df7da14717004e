// SPDX-License-Identifier: Apache-2.0
// Container names and key ids through every writer of the provider's file
// and every reader of it. A writer either writes a line that both readers
// (the provider's and the console's) read back as it was given, or refuses
// it, says why, and leaves the file byte for byte as it was. The values are
// generated (tests/support/container_name_values.h); a hand table holds the
// names people were seen to lose.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/config_bag.h"
#include "container_name_values.h"
#include "stores/csp_config.h"
#include "stores/file_writes.h"
#include "stores/settings_store.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

constexpr int kValues = 300;
constexpr const char* kFileHead = "[general]\nhost=h\n[containers]\nkept=s0;e0\n";

struct Entry {
  std::string name, sig, exc;
  bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << "{" << testing::PrintToString(e.name) << ", " << testing::PrintToString(e.sig) << ", "
             << testing::PrintToString(e.exc) << "}";
}

// Written apart from the readers: blanks and tabs at both ends off.
std::string Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

class CspContainerNamesTest : public vq_test::ConsoleEnvTest {
 protected:
  void SetUp() override {
    vq_test::ConsoleEnvTest::SetUp();
    ASSERT_TRUE(MakeFolderPath(GetCspConfigDir()));
    SetFileWriteFailureHandler([this](const std::string& text, const std::string&) { said_.push_back(text); });
  }
  void TearDown() override {
    SetFileWriteFailureHandler(nullptr);
    vq_test::ConsoleEnvTest::TearDown();
  }

  void Fresh(const std::string& text = kFileHead) {
    vq_test::WriteWholeFile(GetCspIniPath(), text);
    said_.clear();
  }
  std::string File() { return vq_test::ReadWholeFile(GetCspIniPath()); }

  // The provider's reader: every container it holds, in slot order.
  static std::vector<Entry> ProviderReads() {
    auto bag = std::make_unique<CConfigBag>(kCurrentUser, GetCspIniPath());
    bag->disable_autosave();
    std::vector<Entry> out;
    for (int i = 0;; ++i) {
      char name[kContainerNameLen], sig[kContainerKeyIdLen], exc[kContainerKeyIdLen];
      if (!bag->get_container(i, name, false, sig, CConfigBag::ksig)) break;
      bag->get_container(i, name, false, exc, CConfigBag::kexc);
      out.push_back({name, sig, exc});
    }
    return out;
  }
  // The console's reader.
  static std::vector<Entry> ConsoleReads() {
    std::vector<Entry> out;
    for (const CspContainer& c : ListCspContainers(false)) out.push_back({c.name, c.signature_key, c.exchange_key});
    return out;
  }

  // What a write did: read back as given by both readers, after the line
  // that was there; or refused, said once, the file as it was.
  void Check(bool wrote, const std::string& before, const Entry& given) {
    const std::vector<Entry> expected = {{"kept", "s0", "e0"}, given};
    if (wrote) {
      EXPECT_EQ(ProviderReads(), expected) << File();
      EXPECT_EQ(ConsoleReads(), expected) << File();
      EXPECT_TRUE(said_.empty());
      ++written_;
    } else {
      EXPECT_EQ(File(), before);
      EXPECT_EQ(said_.size(), 1u) << "a refusal says why, once";
      ++refused_;
    }
  }

  std::vector<std::string> said_;
  int written_ = 0;
  int refused_ = 0;
};

// The console's writer from a container's parts (the container dialog, a
// certificate's link): read back as given, or refused.
TEST_F(CspContainerNamesTest, TheConsolesWriterWritesWhatBothReadersGiveBack) {
  const uint64_t seed = vq_test::ValueSeed();
  vq_test::ContainerValues values(seed);
  for (int i = 0; i < kValues; ++i) {
    SCOPED_TRACE(vq_test::SeedNote(seed, i));
    const Entry e{values.Name(), values.KeyId(), values.KeyId()};
    if (e.name == "kept") continue;
    SCOPED_TRACE(testing::PrintToString(e));
    Fresh();
    Check(SetCspContainerKeys(e.name, e.sig, e.exc, false), kFileHead, e);
  }
  EXPECT_GT(written_, kValues / 10);
  EXPECT_GT(refused_, kValues / 10);
}

// The console's writer of a whole value as it stands (a put-back of a
// line read before): the value comes back meaning what it meant, its key
// ids parted at its first ';' with the blanks around each left out.
TEST_F(CspContainerNamesTest, AWholeValueComesBackMeaningWhatItMeant) {
  const uint64_t seed = vq_test::ValueSeed() + 1;
  vq_test::ContainerValues values(seed);
  for (int i = 0; i < kValues; ++i) {
    SCOPED_TRACE(vq_test::SeedNote(seed, i));
    const std::string name = values.Name();
    const std::string value = values.KeyId() + (i % 3 == 0 ? "" : ";" + values.KeyId());
    // No name and no value only makes sure of the group's header.
    if (name == "kept" || (name.empty() && value.empty())) continue;
    SCOPED_TRACE(testing::PrintToString(name) + " = " + testing::PrintToString(value));
    const size_t semi = value.find(';');
    const Entry e{name, Trimmed(value.substr(0, semi)), semi == std::string::npos ? "" : Trimmed(value.substr(semi + 1))};
    Fresh();
    Check(SetCspContainer(name, value, false), kFileHead, e);
  }
  EXPECT_GT(written_, kValues / 10);
  EXPECT_GT(refused_, kValues / 10);
}

// The provider's writer (what DCSPAddContainer and a new key set write):
// read back as given by the console too, or refused with the file as it was.
TEST_F(CspContainerNamesTest, TheProvidersWriterWritesWhatBothReadersGiveBack) {
  const uint64_t seed = vq_test::ValueSeed() + 2;
  vq_test::ContainerValues values(seed);
  for (int i = 0; i < kValues; ++i) {
    SCOPED_TRACE(vq_test::SeedNote(seed, i));
    const Entry e{values.Name(), values.KeyId(), values.KeyId()};
    if (e.name == "kept") continue;
    SCOPED_TRACE(testing::PrintToString(e));
    Fresh();
    bool wrote = false;
    {
      auto bag = std::make_unique<CConfigBag>(kCurrentUser, GetCspIniPath());
      bag->disable_autosave();
      wrote = bag->add_container_keys(e.name.c_str(), false, e.sig.c_str(), e.exc.c_str());
    }
    // The provider says its refusals in its log, not here.
    if (!wrote) said_.push_back("refused");
    Check(wrote, kFileHead, e);
  }
  EXPECT_GT(written_, kValues / 10);
  EXPECT_GT(refused_, kValues / 10);
}

// A line a person writes with an editor is read the same by the provider
// and the console, whatever it holds; and a line of parts every writer
// accepts reads back as those parts.
TEST_F(CspContainerNamesTest, APersonsLineReadsTheSameInBothReaders) {
  const uint64_t seed = vq_test::ValueSeed() + 3;
  vq_test::ContainerValues values(seed);
  for (int i = 0; i < kValues; ++i) {
    SCOPED_TRACE(vq_test::SeedNote(seed, i));
    const Entry e{values.Name(), values.KeyId(), values.KeyId()};
    SCOPED_TRACE(testing::PrintToString(e));
    Fresh(std::string(kFileHead) + e.name + "=" + e.sig + ";" + e.exc + "\nlast=s9;e9\n");
    const std::vector<Entry> provider = ProviderReads();
    EXPECT_EQ(ConsoleReads(), provider) << File();
    if (e.name != "kept" && e.name != "last" &&
        vq::CspContainerFault(e.name, e.sig, e.exc) == vq::CspLineFault::kNone) {
      EXPECT_EQ(provider, (std::vector<Entry>{{"kept", "s0", "e0"}, e, {"last", "s9", "e9"}})) << File();
      ++written_;
    }
  }
  EXPECT_GT(written_, kValues / 10);
}

// The names the people lost, through the console's writer and the
// provider's: refused with the file unchanged, or kept whole.
TEST_F(CspContainerNamesTest, NamesPeopleGiveAreKeptWholeOrRefused) {
  const struct {
    const char* name;
    std::string container;
    std::string sig;
    bool kept;
  } rows[] = {
      {"a distinguished name", "CN=John Doe", "k_sig", false},
      {"CN=web01", "CN=web01", "", false},
      {"a retired name", "#retired web01", "k", false},
      {"a semicolon first", ";web01", "k", false},
      {"a group first", "[x]", "k", false},
      {"a group inside", "web01 [2024]", "k", true},
      {"a blank in front", " web01", "k", false},
      {"a blank behind", "web01 ", "k", false},
      {"a tab behind", "web01\t", "k", false},
      {"a line break and a group", "web01\n[x]", "k", false},
      {"a carriage return", "web01\r", "k", false},
      {"a NUL", std::string("web\0", 4) + "01", "k", false},
      {"signs inside", "a#b;c$d\\e\"f'g", "k", true},
      {"non-ASCII", "certificação Ω 日本", "k", true},
      {"a semicolon in the signature key", "web01", "a;b", false},
      {"a blank around a key", "web01", " k", false},
      {"255 bytes", std::string(255, 'n'), "k", true},
      {"256 bytes", std::string(256, 'n'), "k", false},
      {"a key of 81 bytes", "web01", std::string(81, 'k'), false},
      {"empty", "", "k", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Entry e{row.container, row.sig, row.sig};
    Fresh();
    EXPECT_EQ(SetCspContainerKeys(e.name, e.sig, e.exc, false), row.kept);
    Check(row.kept, kFileHead, e);
    if (e.name.find('\0') != std::string::npos) continue;
    Fresh();
    auto bag = std::make_unique<CConfigBag>(kCurrentUser, GetCspIniPath());
    bag->disable_autosave();
    EXPECT_EQ(bag->add_container_keys(e.name.c_str(), false, e.sig.c_str(), e.exc.c_str()), row.kept);
    bag.reset();
    if (!row.kept) said_.push_back("refused");
    Check(row.kept, kFileHead, e);
  }
}

}  // namespace
}  // namespace velkorcon
