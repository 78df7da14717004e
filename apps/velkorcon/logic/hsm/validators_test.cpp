// SPDX-License-Identifier: Apache-2.0
// The patterns, filters and helpers of the validators, with their edge cases.
#include "hsm/validators.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <wx/init.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include "test_paths.h"

namespace velkorcon {
namespace {

class Validators : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { static wxInitializer init; }
};

TEST_F(Validators, Ipv4Pattern) {
  const auto re = GetIpv4Regex();
  ASSERT_TRUE(re->IsValid());
  for (const char* ok : {"", "10.0.0.1", "255.255.255.255", "010.001.000.001", "0.0.0.0", "1.22.199.249"})
    EXPECT_TRUE(re->Matches(ok)) << ok;
  for (const char* bad : {"256.1.1.1", "1.2.3", "10.0.0.1 ", " 10.0.0.1", "1.2.3.4.5", "a.b.c.d", "300.0.0.1"})
    EXPECT_FALSE(re->Matches(bad)) << bad;
}

TEST_F(Validators, CpfAndCnpj) {
  for (const char* ok : {"987.654.321-00", "98765432100", "987654.321-00", "12.ABC.345/01DE-35", "12ABC34501DE35"})
    EXPECT_TRUE(IsCpfOrCnpj(ok)) << ok;
  for (const char* bad : {"987.654.321-0", "12.ABC.345/01DE-3X", "12ABC34501DEAB", "", "987.654.321-000"})
    EXPECT_FALSE(IsCpfOrCnpj(bad)) << bad;
}

TEST_F(Validators, UrlPatternMatchesEveryText) {
  const auto re = GetUrlRegex();
  ASSERT_TRUE(re->IsValid());
  for (const char* text : {"", "https://host:8080/a?b=c", "white space", "\xC3\xA9"}) EXPECT_TRUE(re->Matches(text));
}

bool Admits(const wxArrayString& list, char c) { return list.Index(wxString(c)) != wxNOT_FOUND; }

TEST_F(Validators, FilterCharacterLists) {
  EXPECT_EQ(IpAddressCharacters().size(), 11u);
  EXPECT_EQ(HostCharacters().size(), 72u);
  EXPECT_EQ(TaxIdCharacters().size(), 65u);
  EXPECT_EQ(NameExcludedCharacters().size(), 8u);
  for (char c = 'a'; c <= 'z'; ++c) {
    EXPECT_TRUE(Admits(HostCharacters(), c));
    EXPECT_TRUE(Admits(TaxIdCharacters(), c));
    EXPECT_TRUE(Admits(HostCharacters(), static_cast<char>(c - 'a' + 'A')));
    EXPECT_TRUE(Admits(TaxIdCharacters(), static_cast<char>(c - 'a' + 'A')));
  }
  EXPECT_FALSE(Admits(HostCharacters(), '-'));
  EXPECT_FALSE(Admits(HostCharacters(), ' '));
  EXPECT_FALSE(Admits(TaxIdCharacters(), '@'));
  EXPECT_FALSE(Admits(TaxIdCharacters(), ' '));
  EXPECT_FALSE(Admits(IpAddressCharacters(), ':'));
  for (char c : std::string("-/\\;:=\"'")) EXPECT_TRUE(Admits(NameExcludedCharacters(), c));
}

TEST_F(Validators, SplitString) {
  using Parts = std::vector<std::string>;
  EXPECT_EQ(SplitString("one two  three four", ' '), (Parts{"one", "two", "", "three", "four"}));
  EXPECT_EQ(SplitString("a b  c", ' '), (Parts{"a", "b", "", "c"}));
  EXPECT_EQ(SplitString("a b ", ' '), (Parts{"a", "b"}));
  EXPECT_EQ(SplitString("", ' '), Parts{});
  EXPECT_EQ(SplitString(" a", ' '), (Parts{"", "a"}));
  EXPECT_EQ(SplitString("x;y", ';'), (Parts{"x", "y"}));
}

TEST_F(Validators, BytesToHexIsUpperCaseHighNibbleFirst) {
  const uint8_t bytes[] = {0x0A, 0xFF, 0x00, 0x9B};
  char out[9];
  std::memset(out, 'z', sizeof(out));
  BytesToHex(bytes, 2, out);
  EXPECT_STREQ(out, "0AFF");
  EXPECT_EQ(BytesToHex(bytes, 4), "0AFF009B");
  EXPECT_EQ(BytesToHex(bytes, 0), "");
}

TEST_F(Validators, RsaAlgorithms) {
  for (uint32_t id : {4u, 5u, 6u, 11u, 121u, 122u, 123u, 124u, 126u, 127u, 128u, 129u, 130u, 131u}) {
    EXPECT_TRUE(IsRsaAlgorithm(id)) << id;
    EXPECT_TRUE(IsRsaAlgorithm(id | 0x80000000u)) << id;
  }
  for (uint32_t id : {0u, 1u, 12u, 13u, 125u, 132u, 0x8000000Du}) EXPECT_FALSE(IsRsaAlgorithm(id)) << id;
}

TEST_F(Validators, LoadBalancingFollowsTheProcessEnvironment) {
  const char* old = std::getenv("HSM_LOAD_BALANCE_LIST");
  const std::string saved = old != nullptr ? old : "";
  // The user's environment file and the older name are read too: neither
  // is there for this test.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::string saved_config = config != nullptr ? config : "";
  ::setenv("XDG_CONFIG_HOME", "/nonexistent/vq_validators_test", 1);
  const char* older = std::getenv("MIRVAX_LOAD_BALANCE_LIST");
  const std::string saved_older = older != nullptr ? older : "";
  const bool had_older = older != nullptr;
  ::unsetenv("MIRVAX_LOAD_BALANCE_LIST");
  ::unsetenv("HSM_LOAD_BALANCE_LIST");
  EXPECT_FALSE(IsLoadBalancingEnabled());
  ::setenv("HSM_LOAD_BALANCE_LIST", "", 1);
  EXPECT_FALSE(IsLoadBalancingEnabled());
  ::setenv("HSM_LOAD_BALANCE_LIST", "/tmp/list", 1);
  EXPECT_TRUE(IsLoadBalancingEnabled());
  if (old != nullptr) ::setenv("HSM_LOAD_BALANCE_LIST", saved.c_str(), 1);
  else ::unsetenv("HSM_LOAD_BALANCE_LIST");
  if (had_older) ::setenv("MIRVAX_LOAD_BALANCE_LIST", saved_older.c_str(), 1);
  if (config != nullptr) ::setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(Validators, LibusbFoundWhereTheLoaderLooks) {
  const std::string fake = std::string(vq_test::BinaryDir()) + "/tests/fake_libusb/fake";
  EXPECT_TRUE(IsLibusbInstalledIn({"/nonexistent", fake}));
  EXPECT_FALSE(IsLibusbInstalledIn({"/nonexistent", std::string(vq_test::SourceDir())}));

  const char* old = std::getenv("LD_LIBRARY_PATH");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("LD_LIBRARY_PATH", ("/nonexistent:" + fake).c_str(), 1);
  EXPECT_TRUE(IsLibusbInstalled());
  EXPECT_EQ(LibrarySearchFolders().at(1), fake);
  if (old != nullptr) ::setenv("LD_LIBRARY_PATH", saved.c_str(), 1);
  else ::unsetenv("LD_LIBRARY_PATH");
}

}  // namespace
}  // namespace velkorcon
