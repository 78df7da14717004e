// SPDX-License-Identifier: Apache-2.0
// The patterns, filters and helpers of the validators, with their edge cases.
#include "hsm/validators.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <wx/init.h>

#include <cctype>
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

// What each kind of field takes: every row's text is kept whole or refused
// naming its first refused character; none is taken with a character left
// out.
TEST_F(Validators, WhatEachFieldTakes) {
  const struct {
    FieldText kind;
    const char* text;
    const char* refused;  // the first character refused, "" when taken
  } rows[] = {
      {FieldText::kHost, "hsm-2.example.invalid", ""},
      {FieldText::kHost, "hsm-3.example", ""},
      {FieldText::kHost, "my_host", ""},
      {FieldText::kHost, "a+b~c", ""},
      // A port, user, path or URL reaches no HSM: the programs take the
      // address alone and connect to port 4433.
      {FieldText::kHost, "user@hsm.example", "@"},
      {FieldText::kHost, "hsm.example/x", "/"},
      {FieldText::kHost, "hsm.example#1", "#"},
      {FieldText::kHost, "a=b", "="},
      {FieldText::kHost, "hsm%eth0", "%"},
      {FieldText::kHost, "host:4433", ":"},
      {FieldText::kHost, "https://hsm.example", ":"},
      {FieldText::kHost, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.", ""},
      {FieldText::kHost, "10.0.0.5", ""},
      {FieldText::kHost, "hsm 2", " "},
      {FieldText::kHost, "hsm,2", ","},
      {FieldText::kHost, "hsm?x", "?"},
      {FieldText::kHost, "h\xc3\xa9sm", "\xc3\xa9"},
      {FieldText::kHost, "h\tsm", "\t"},
      {FieldText::kHost, "h\xffsm", "\xff"},
      {FieldText::kListAddress, "hsm-2.example.invalid", ""},
      {FieldText::kListAddress, "my_host", ""},
      {FieldText::kListAddress, "a+b~c", ""},
      {FieldText::kListAddress, "10.0.0.5", ""},
      // The library looks a server's address up alone, as written: its port
      // is the next word of the list file, and a user, path or URL no part
      // of a host.
      {FieldText::kListAddress, "https://hsm-2.example/a?b=c&d", ":"},
      {FieldText::kListAddress, "hsm-2.example:4433", ":"},
      {FieldText::kListAddress, "user@hsm-2.example", "@"},
      {FieldText::kListAddress, "hsm-2.example/x", "/"},
      {FieldText::kListAddress, "hsm%eth0", "%"},
      {FieldText::kListAddress, "hsm#1", "#"},
      {FieldText::kListAddress, "a=b", "="},
      {FieldText::kListAddress, "hsm?x", "?"},
      {FieldText::kListAddress, "a&b", "&"},
      {FieldText::kListAddress, "hsm\\2", "\\"},
      {FieldText::kListAddress, "hsm-2 4433", " "},
      {FieldText::kListAddress, "hsm;2", ";"},
      {FieldText::kListAddress, "h\xc3\xa9sm", "\xc3\xa9"},
      {FieldText::kIpv4Address, "10.0.0.5", ""},
      {FieldText::kIpv4Address, "10.0.0.a", "a"},
      {FieldText::kIpv4Address, "fe80::1", "f"},
      {FieldText::kIpv4Address, "10.0.0.-1", "-"},
      {FieldText::kTaxId, "12.ABC.345/01de-35", ""},
      {FieldText::kTaxId, "a@b", "@"},
      {FieldText::kTaxId, "987 654", " "},
      {FieldText::kHsmUser, "operator-1", ""},
      {FieldText::kHsmUser, "op\xc3\xa9rateur z", ""},
      {FieldText::kHsmUser, "op@hsm", "@"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(FirstRefusedCharacter(row.text, row.kind), row.refused);
    const std::string words = FieldCharacterRefusal("Field X", row.text, row.kind);
    if (*row.refused == '\0') {
      EXPECT_EQ(words, "");
      continue;
    }
    // The field, the text as typed and the character are named.
    EXPECT_EQ(words.rfind("Field X: \"" + std::string(row.text) + "\" holds " + CharacterName(row.refused), 0), 0u)
        << words;
    // An address's words offer none of what they refuse: no port, user or
    // path goes into one.
    if (row.kind == FieldText::kHost || row.kind == FieldText::kListAddress) {
      EXPECT_NE(words.find("no port, user, path"), std::string::npos) << words;
    }
  }
}

// The HSM address goes to the system's look-up as it is, IPv4 only and with
// no service (the module, the engine and the console alike). The forms
// below are decided by that look-up held to addresses (no name service is
// asked): the field keeps every form it reads as an address and refuses,
// by its ":", every form that names a port.
TEST_F(Validators, TheAddressFieldKeepsWhatTheLookUpTakesAsAnAddress) {
  const auto looked_up = [](const char* text) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(text, nullptr, &hints, &found);
    if (found != nullptr) ::freeaddrinfo(found);
    return rc == 0;
  };
  const struct {
    const char* text;
    bool address;  // what the look-up says, checked below
  } rows[] = {
      {"127.0.29.251", true},     {"10.0.0.5", true},         {"127.1", true},
      {"0x7f.0.0.1", true},       {"2130706433", true},       {"127.0.29.251:4433", false},
      {"10.0.0.5:65536", false},  {"10.0.0.5:0", false},      {"10.0.0.5:-1", false},
      {"10.0.0.5:0x10", false},   {":4433", false},           {":65536", false},
      {":0", false},              {":-1", false},             {":0x10", false},
      {"::1", false},             {"[::1]:4433", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    ASSERT_EQ(looked_up(row.text), row.address);
    const std::string refused = FirstRefusedCharacter(row.text, FieldText::kHost);
    EXPECT_EQ(refused, row.address ? "" : (row.text[0] == '[' ? "[" : ":"));
    if (!row.address) {
      const std::string words = FieldCharacterRefusal("IP/Address", row.text, FieldText::kHost);
      EXPECT_EQ(words.rfind("IP/Address: \"" + std::string(row.text) + "\" holds " + CharacterName(refused), 0), 0u)
          << words;
      EXPECT_NE(words.find("no port"), std::string::npos) << words;
    }
  }
}

// A load-balance server's address and the HSM address go to the same
// look-up, alone: over every printable ASCII character a row takes exactly
// what the address field takes, which is letters, digits and "- . _ + ~".
TEST_F(Validators, AListRowTakesWhatTheAddressFieldTakes) {
  const std::string marks = "-._+~";
  for (int c = 0x20; c < 0x7F; ++c) {
    const std::string text = std::string("a") + static_cast<char>(c) + "b";
    const bool taken = std::isalnum(c) != 0 || marks.find(static_cast<char>(c)) != std::string::npos;
    EXPECT_EQ(FirstRefusedCharacter(text, FieldText::kListAddress).empty(), taken) << text;
    EXPECT_EQ(FirstRefusedCharacter(text, FieldText::kHost).empty(), taken) << text;
  }
}

TEST_F(Validators, CharactersAreNamedSoAPersonCanFindThem) {
  const std::pair<const char*, const char*> rows[] = {
      {"-", "\"-\""},
      {" ", "a blank"},
      {"\t", "the control character U+0009"},
      {"\x7f", "the control character U+007F"},
      {"\xc3\xa9", "\"\xc3\xa9\" (U+00E9)"},
      {"\xf0\x9f\x94\x91", "\"\xf0\x9f\x94\x91\" (U+01F511)"},
      {"\xff", "the byte 0xFF, which is no UTF-8 text"},
  };
  for (const auto& [character, named] : rows) EXPECT_EQ(CharacterName(character), named);
}

// A PKCS#12 import's key name, checked before the key is made: the key's
// certificate is kept as "<name>_cert", and the HSM's names take at most 32
// characters of printable ASCII without " ' = ; # $ \ or blanks at the ends.
TEST_F(Validators, AKeyNameIsRefusedBeforeItsKeyIsMadeNamingTheCause) {
  const std::string n28(28, 'k');
  const std::string n27(27, 'k');
  const struct {
    std::string name;
    std::string suffix;
    std::string words;  // empty: taken
  } rows[] = {
      {"alice", "_cert", ""},
      {"with blank inside", "_cert", ""},
      {n27, "_cert", ""},
      {n28, "_cer", ""},
      {n28, "_cert",
       "The key name \"" + n28 + "\" is too long: the HSM keeps its certificate as \"" + n28 +
           "_cert\", 33 characters, and an object name on the HSM takes at most 32. A key name of at most 27 "
           "characters fits. Nothing was sent to the HSM."},
      {std::string(32, 'k'), "_cert", "33-"},  // length: named as above
      {"a=b", "_cert",
       "The key name \"a=b\" holds \"=\", which the name of an object on the HSM cannot hold (it takes letters, "
       "digits, blanks and the marks other than \" ' = ; # $ and \\). Nothing was sent to the HSM."},
      {"a\"b", "_cert", R"(holds """)"},
      {"a'b", "_cert", R"(holds "'")"},
      {"a;b", "_cert", "\";\""},
      {"a#b", "_cert", "\"#\""},
      {"a$b", "_cert", "\"$\""},
      {"a\\b", "_cert", R"(holds "\")"},
      {"caf\xc3\xa9", "_cert", "(U+00E9)"},
      {"tab\there", "_cert", "U+0009"},
      {" lead", "_cert", "begins or ends with a blank"},
      {"trail ", "_cert", "begins or ends with a blank"},
  };
  for (const auto& row : rows) {
    const std::string said = HsmKeyNameRefusal(row.name, row.name + row.suffix);
    if (row.words.empty()) {
      EXPECT_EQ(said, "") << row.name;
    } else if (row.words == "33-") {
      EXPECT_NE(said.find("37 characters, and an object name on the HSM takes at most 32"), std::string::npos) << said;
    } else if (row.words.rfind("The key name", 0) == 0) {
      EXPECT_EQ(said, row.words) << row.name;
    } else {
      EXPECT_NE(said.find(row.words), std::string::npos) << row.name << ": " << said;
    }
  }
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
