// SPDX-License-Identifier: Apache-2.0
// The local-environment pages over values people write: the environment
// file as the session manager reads it (references, several list files,
// values cleared), each checked against systemd's own generator, and the
// load-balance lists against the library's own reader.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "environment_generator.h"
#include "generated_values.h"
#include "settings/local_settings.h"
#include "stores/csp_config.h"
#include "stores/file_writes.h"
#include "stores/saved_credentials.h"
#include "stores/workstation_env.h"
#include "environment/user_environment.h"
#include "velkor.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

constexpr const char* kValueNames[] = {
    "HSM_LOG_LEVEL", "MIRVAX_LOG_LEVEL", "HSM_LOG_DIR", "MIRVAX_PKCS11_SPECIAL_PWD", "MIRVAX_PKCS11_ENCRYPTED",
    "MIRVAX_PKCS11_AUTO_RECONNECT", "MIRVAX_PKCS11_LARGE_FIND_LIST", "MIRVAX_PKCS11_IP", "HSM_LOAD_BALANCE_LIST",
    "HSM_LOAD_BALANCE_LIST_DISABLED", "MIRVAX_LOAD_BALANCE_LIST", "MIRVAX_LOAD_BALANCE_LIST_DISABLED",
    "HSM_BALANCE_SUSPEND_TIME", "MIRVAX_BALANCE_SUSPEND_TIME", "HSM_OSSL_ENGINE_IP", "HSM_OSSL_ENGINE_USER",
    "XDG_RUNTIME_DIR", "VQ_PAGE_VALUE"};

class EnvironmentValuesTest : public vq_test::ConsoleEnvTest {
 protected:
  void SetUp() override {
    vq_test::ConsoleEnvTest::SetUp();
    for (const char* name : kValueNames) {
      Save(name, "");
      ::unsetenv(name);
    }
    BroadcastEnvironmentChange();
    folder_ = root_ + "/config/environment.d";
    ASSERT_EQ(std::system(("mkdir -p '" + folder_ + "'").c_str()), 0);
    file_ = folder_ + "/60-velkor.conf";
    // What the console does is checked in a working folder of its own:
    // nothing may be made there.
    ASSERT_EQ(::mkdir((root_ + "/cwd").c_str(), 0700), 0);
    char here[4096] = {};
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    was_in_ = here;
    ASSERT_EQ(::chdir((root_ + "/cwd").c_str()), 0);
    SetFileWriteFailureHandler([this](const std::string& text, const std::string& caption) {
      said_.push_back(caption + ": " + text);
    });
  }
  void TearDown() override {
    SetFileWriteFailureHandler(nullptr);
    [[maybe_unused]] int rc = ::chdir(was_in_.c_str());
    vq_test::ConsoleEnvTest::TearDown();
  }
  std::string Home() const { return root_ + "/home"; }
  // What the session manager sets at the next login.
  std::map<std::string, std::string> Generator() {
    auto set = vq_test::RunEnvironmentGenerator(root_ + "/config", {{"HOME", Home()}});
    EXPECT_TRUE(set.has_value()) << "the generator did not run";
    return set.value_or(std::map<std::string, std::string>{});
  }
  std::string InForce(const std::string& name) {
    const auto set = Generator();
    const auto it = set.find(name);
    return it == set.end() ? "<unset>" : it->second;
  }
  std::vector<std::string> CwdEntries() const {
    std::vector<std::string> names;
    if (DIR* d = ::opendir((root_ + "/cwd").c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
      ::closedir(d);
    }
    return names;
  }
  std::string Said() const {
    std::string all;
    for (const std::string& s : said_) all += s + "\n";
    return all;
  }

  std::string folder_, file_, was_in_;
  std::vector<std::string> said_;
};

// The lists the library reads from `setting` as its HSM_LOAD_BALANCE_LIST
// (none when it refuses them).
std::vector<std::vector<std::string>> ListsTheLibraryReads(const std::string& setting) {
  ::setenv("HSM_LOAD_BALANCE_LIST", setting.c_str(), 1);
  std::vector<std::vector<std::string>> out;
  if (DInitialize(0) != 0) return out;
  static HSM_ADDR entries[16][16];
  LOAD_BALANCE_LIST lists[16];
  for (int i = 0; i < 16; ++i) lists[i] = {entries[i], 16};
  DWORD count = 16;
  if (DGetLBList(LB_PARAM_LIST, lists, &count, 0) == 0) {
    for (DWORD i = 0; i < count; ++i) {
      out.emplace_back();
      for (DWORD k = 0; k < lists[i].dwLBListCount; ++k) out.back().push_back(entries[i][k].szAddr);
    }
  }
  DFinalize();
  ::unsetenv("HSM_LOAD_BALANCE_LIST");
  return out;
}

// The same with each server's port: "address port".
std::vector<std::vector<std::string>> ServersTheLibraryReads(const std::string& setting) {
  ::setenv("HSM_LOAD_BALANCE_LIST", setting.c_str(), 1);
  std::vector<std::vector<std::string>> out;
  if (DInitialize(0) != 0) return out;
  static HSM_ADDR entries[16][16];
  LOAD_BALANCE_LIST lists[16];
  for (int i = 0; i < 16; ++i) lists[i] = {entries[i], 16};
  DWORD count = 16;
  if (DGetLBList(LB_PARAM_LIST, lists, &count, 0) == 0) {
    for (DWORD i = 0; i < count; ++i) {
      out.emplace_back();
      for (DWORD k = 0; k < lists[i].dwLBListCount; ++k)
        out.back().push_back(std::string(entries[i][k].szAddr) + " " + std::to_string(entries[i][k].nPort));
    }
  }
  DFinalize();
  ::unsetenv("HSM_LOAD_BALANCE_LIST");
  return out;
}

std::vector<std::string> AllServers(const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::string> all;
  for (const auto& list : lists) all.insert(all.end(), list.begin(), list.end());
  return all;
}

// A folder written with $HOME: the page shows it as it is in force, and a
// Log page Apply that changed only the level leaves its line byte for byte.
TEST_F(EnvironmentValuesTest, LogApplyOfTheLevelKeepsAFolderNamedWithAReference) {
  vq_test::WriteWholeFile(file_, "HSM_LOG_DIR=$HOME/velkor-logs\nHSM_LOG_LEVEL=0\n");
  EXPECT_EQ(CurrentLogDir(), Home() + "/velkor-logs") << "shown as it is in force";
  EXPECT_EQ(CurrentLogLevel(), "0");
  ASSERT_TRUE(ApplyLogSettings(false, CurrentLogDir(), kLogComplete));
  EXPECT_EQ(vq_test::ReadWholeFile(file_), "HSM_LOG_DIR=$HOME/velkor-logs\nHSM_LOG_LEVEL=3\n");
  EXPECT_EQ(InForce("HSM_LOG_DIR"), Home() + "/velkor-logs");
  EXPECT_EQ(InForce("HSM_LOG_LEVEL"), "3");
  // A folder the person changes is written as chosen, "$" and all.
  ASSERT_TRUE(ApplyLogSettings(false, "/var/log/$velkor", kLogComplete));
  EXPECT_EQ(InForce("HSM_LOG_DIR"), "/var/log/$velkor");
  EXPECT_EQ(CurrentLogDir(), "/var/log/$velkor");
}

// A NUL byte in the user's file: the session manager drops the whole file,
// so the page shows none of its values as in force, and an Apply does not
// say "applied" for values the manager would not set.
TEST_F(EnvironmentValuesTest, AFileWithANulIsNotInForce) {
  const std::string text = std::string("HSM_LOG_LEVEL=0\nHSM_LOG_DIR=/var/log/v\n") + std::string(1, '\0') + "\n";
  vq_test::WriteWholeFile(file_, text);
  EXPECT_EQ(InForce("HSM_LOG_LEVEL"), "<unset>");
  EXPECT_EQ(CurrentLogLevel(), "1000") << "shown as the manager sets it";
  EXPECT_EQ(CurrentLogDir(), "");
  said_.clear();
  EXPECT_FALSE(ApplyLogSettings(false, "/var/log/w", kLogComplete));
  EXPECT_NE(Said(), "") << "the refusal is said";
  EXPECT_EQ(InForce("HSM_LOG_LEVEL"), "<unset>");
}

// A list setting at the library's 2,048 characters once expanded is
// applied; one past it, which the library reads as no list, is refused by
// the page with why, nothing written.
TEST_F(EnvironmentValuesTest, AListSettingPastTheLibrarysLengthIsRefused) {
  ASSERT_TRUE(SetCspCredential("csp-user", "csp-pass"));
  const std::string list = Home() + "/lb.txt";
  vq_test::WriteWholeFile(list, "127.0.0.1 4433\n");
  for (const size_t length : {size_t{2048}, size_t{2049}}) {
    SCOPED_TRACE(length);
    // "${HOME}/lb.txt" then ";" fields up to the length, as expanded.
    const std::string tail(length - list.size(), ';');
    vq_test::WriteWholeFile(file_, "HSM_LOAD_BALANCE_LIST=${HOME}/lb.txt" + tail + "\n");
    ASSERT_EQ(InForce("HSM_LOAD_BALANCE_LIST").size(), length);
    const bool library_reads = !ListsTheLibraryReads(InForce("HSM_LOAD_BALANCE_LIST")).empty();
    EXPECT_EQ(library_reads, length <= 2048);
    const std::string env_before = vq_test::ReadWholeFile(file_);
    const HsmPageState state = ReadHsmPageState();
    HsmApplyInput input;
    input.entries = state.entries;
    input.lists = state.lists;
    input.rows = state.rows;
    input.load_balance = true;
    input.address_field = state.address;
    input.user = "user";
    input.password = vq::SecureString("secret");
    input.suspension = "120";
    said_.clear();
    const HsmApplyResult result = ApplyHsmSettings(input);
    EXPECT_EQ(result.applied, library_reads) << Said();
    if (!library_reads) {
      EXPECT_NE(result.refusal.find("2,048"), std::string::npos) << result.refusal;
      EXPECT_EQ(vq_test::ReadWholeFile(file_), env_before);
    }
  }
}

// A tab or another control character in a page's value: refused with why,
// the file as it was, the value in force unchanged.
TEST_F(EnvironmentValuesTest, AControlCharacterInAValueIsRefusedWithWhy) {
  ASSERT_TRUE(ApplyLogSettings(false, "/var/log/v", kLogComplete));
  const std::string before = vq_test::ReadWholeFile(file_);
  for (const char* folder : {"/var/log/a\tb", "/var/log/a\x01b", "/var/log/a\x7f"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(folder)));
    said_.clear();
    EXPECT_FALSE(ApplyLogSettings(false, folder, kLogComplete));
    EXPECT_NE(Said().find("control character"), std::string::npos) << Said();
    EXPECT_EQ(vq_test::ReadWholeFile(file_), before);
    EXPECT_EQ(InForce("HSM_LOG_DIR"), "/var/log/v");
  }
}

// A list named with ${HOME}: the page shows its servers, makes nothing in
// its working folder, and an Apply leaves the setting as it is written.
TEST_F(EnvironmentValuesTest, AListNamedWithAReferenceShowsItsServers) {
  ASSERT_EQ(std::system(("mkdir -p '" + Home() + "/.config/velkor'").c_str()), 0);
  vq_test::WriteWholeFile(Home() + "/.config/velkor/lb.txt", "127.0.0.1 4433\n127.0.0.2 4433\n");
  vq_test::WriteWholeFile(file_, "HSM_LOAD_BALANCE_LIST=${HOME}/.config/velkor/lb.txt\n");
  const HsmPageState state = ReadHsmPageState();
  EXPECT_EQ(state.entries, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
  EXPECT_TRUE(state.load_balance);
  EXPECT_EQ(CwdEntries(), std::vector<std::string>{}) << "no folder named after the setting";
  EXPECT_EQ(AllServers(ListsTheLibraryReads(InForce("HSM_LOAD_BALANCE_LIST"))), state.entries);

  ASSERT_TRUE(SetCspCredential("csp-user", "csp-pass"));
  HsmApplyInput input;
  input.entries = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  input.load_balance = true;
  input.address_field = state.address;
  input.user = "user";
  input.password = vq::SecureString("secret");
  input.suspension = "120";
  const HsmApplyResult result = ApplyHsmSettings(input);
  ASSERT_TRUE(result.applied) << Said();
  EXPECT_EQ(vq_test::ReadWholeFile(file_).rfind("HSM_LOAD_BALANCE_LIST=${HOME}/.config/velkor/lb.txt\n", 0), 0u)
      << vq_test::ReadWholeFile(file_);
  EXPECT_EQ(AllServers(ListsTheLibraryReads(InForce("HSM_LOAD_BALANCE_LIST"))), input.entries);
  EXPECT_EQ(CwdEntries(), std::vector<std::string>{});
}

// A setting naming several files: the page shows the servers of all of
// them in the library's order, makes nothing, and an Apply writes a server
// added into the first list and says so; a list past the library's 16 is
// refused with the files as they were.
TEST_F(EnvironmentValuesTest, SeveralListFilesShowAndTakeAnAddedServer) {
  const std::string a = Home() + "/a.txt";
  const std::string b = Home() + "/b.txt";
  vq_test::WriteWholeFile(a, "127.0.0.1 4433\r\n127.0.0.2 5000\r\n");
  vq_test::WriteWholeFile(b, "127.0.0.3 4433\n");
  vq_test::WriteWholeFile(file_, "HSM_LOAD_BALANCE_LIST=$HOME/a.txt;${HOME}/b.txt\n");
  const HsmPageState state = ReadHsmPageState();
  EXPECT_EQ(state.entries, (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3"}));
  EXPECT_EQ(CwdEntries(), std::vector<std::string>{});
  const std::string setting = InForce("HSM_LOAD_BALANCE_LIST");
  EXPECT_EQ(AllServers(ListsTheLibraryReads(setting)), state.entries) << "what the page shows is what the library uses";

  said_.clear();
  std::vector<LoadBalanceRow> rows = state.rows;
  rows.push_back({"127.0.0.4", -1, -1});
  ASSERT_TRUE(SaveLoadBalanceRows(state.lists, rows));
  EXPECT_NE(Said().find(a), std::string::npos) << "says which file took the server: " << Said();
  EXPECT_EQ(ListsTheLibraryReads(setting),
            (std::vector<std::vector<std::string>>{{"127.0.0.1", "127.0.0.2", "127.0.0.4"}, {"127.0.0.3"}}));
  EXPECT_EQ(vq_test::ReadWholeFile(a), "127.0.0.1 4433\r\n127.0.0.2 5000\r\n127.0.0.4 4433\r\n");
  EXPECT_EQ(ReadHsmPageState().entries, AllServers(ListsTheLibraryReads(setting)));

  // Removing a server of the second list takes it from there; its last
  // one is refused: the library takes no list while one is empty.
  vq_test::WriteWholeFile(b, "127.0.0.3 4433\n127.0.0.5 4433\n");
  HsmPageState now = ReadHsmPageState();
  ASSERT_EQ(now.rows.size(), 5u);
  now.rows.erase(now.rows.begin() + 3);
  ASSERT_TRUE(SaveLoadBalanceRows(now.lists, now.rows));
  EXPECT_EQ(vq_test::ReadWholeFile(b), "127.0.0.5 4433\n");
  said_.clear();
  now = ReadHsmPageState();
  now.rows.pop_back();
  EXPECT_FALSE(SaveLoadBalanceRows(now.lists, now.rows));
  EXPECT_NE(Said().find(b), std::string::npos) << Said();
  EXPECT_EQ(vq_test::ReadWholeFile(b), "127.0.0.5 4433\n");
  EXPECT_EQ(AllServers(ListsTheLibraryReads(setting)).size(), 4u);

  // A file changed since the page read it: the rows would land on other
  // servers, so nothing is written and the page says why.
  now = ReadHsmPageState();
  vq_test::WriteWholeFile(b, "127.0.0.6 4433\n127.0.0.5 4433\n");
  now.rows.pop_back();
  said_.clear();
  EXPECT_FALSE(SaveLoadBalanceRows(now.lists, now.rows));
  EXPECT_NE(Said().find("changed since the page read it"), std::string::npos) << Said();
  EXPECT_EQ(vq_test::ReadWholeFile(b), "127.0.0.6 4433\n127.0.0.5 4433\n");

  // Seventeen servers in one list: the library would take no list at all.
  vq_test::WriteWholeFile(b, "127.0.0.3 4433\n");
  const std::string a_before = vq_test::ReadWholeFile(a);
  std::vector<std::string> many = ReadHsmPageState().entries;
  for (int i = 10; i < 24; ++i) many.push_back("127.0.1." + std::to_string(i));
  said_.clear();
  EXPECT_FALSE(SaveLoadBalanceList(many));
  EXPECT_NE(Said().find("16"), std::string::npos) << Said();
  EXPECT_EQ(vq_test::ReadWholeFile(a), a_before);
  EXPECT_EQ(vq_test::ReadWholeFile(b), "127.0.0.3 4433\n");
}


// Hand-made list files the library refuses whole (it then uses no list):
// the page shows what it reads of them, and an Apply with load balancing on
// is refused naming the file and line, the file as it was; with load
// balancing off the kept list is not read by the library and is left alone.
TEST_F(EnvironmentValuesTest, AListTheLibraryRefusesIsNotSaidApplied) {
  const std::string a = Home() + "/a.txt";
  const struct {
    const char* name;
    std::string text;
    const char* line;
  } cases[] = {
      {"a comment line", "# my servers\r\n127.0.0.1 4433\r\n", "line 1"},
      {"a port that is no number", "127.0.0.1 4433\n127.0.0.2 https\n", "line 2"},
      {"a port of 0", "\xEF\xBB\xBF" "127.0.0.1 0\n", "line 1"},
      {"a last server with no port", "127.0.0.1 4433\n\n127.0.0.2\n", "line 3"},
      {"an address past 127 characters", std::string(128, 'h') + " 4433\n", "line 1"},
  };
  vq_test::WriteWholeFile(file_, "HSM_LOAD_BALANCE_LIST=$HOME/a.txt\n");
  const std::string setting = InForce("HSM_LOAD_BALANCE_LIST");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vq_test::WriteWholeFile(a, c.text);
    ASSERT_TRUE(ListsTheLibraryReads(setting).empty()) << "the library takes this list";
    const HsmPageState state = ReadHsmPageState();
    said_.clear();
    EXPECT_FALSE(SaveLoadBalanceRows(state.lists, state.rows)) << "said applied";
    EXPECT_NE(Said().find(a + ", " + c.line), std::string::npos) << Said();
    EXPECT_EQ(vq_test::ReadWholeFile(a), c.text);
    said_.clear();
    EXPECT_TRUE(SaveLoadBalanceRows(state.lists, state.rows, false)) << Said();
    EXPECT_EQ(vq_test::ReadWholeFile(a), c.text);
  }
  // The same file once mended reads as the library reads it.
  vq_test::WriteWholeFile(a, "127.0.0.1 4433\r\n");
  const HsmPageState state = ReadHsmPageState();
  EXPECT_TRUE(SaveLoadBalanceRows(state.lists, state.rows)) << Said();
  EXPECT_EQ(AllServers(ListsTheLibraryReads(setting)), state.entries);
}
// One list file named twice by the setting (by one path, or through a
// link): the library reads it twice and the page shows its servers twice.
// A change in one naming is the file's (written once per naming, an
// unchanged naming's rewrite undid it, or one naming's change another's,
// while the page said applied); changes that differ between namings are
// refused with the file as it was.
TEST_F(EnvironmentValuesTest, OneListFileNamedTwiceTakesTheChangeOfOneNaming) {
  const std::string a = Home() + "/a.txt";
  ASSERT_EQ(::symlink(a.c_str(), (Home() + "/link.txt").c_str()), 0);
  const std::string original = "127.0.0.1 4433\n127.0.0.2 4433\n";
  auto namings = [&](const std::vector<LoadBalanceRow>& rows) {
    std::vector<std::string> out;
    for (const LoadBalanceRow& row : rows) out.push_back(row.address);
    return out;
  };
  for (const char* setting_text : {"$HOME/a.txt;$HOME/a.txt", "$HOME/a.txt;$HOME/link.txt"}) {
    SCOPED_TRACE(setting_text);
    vq_test::WriteWholeFile(file_, std::string("HSM_LOAD_BALANCE_LIST=") + setting_text + "\n");
    const std::string setting = InForce("HSM_LOAD_BALANCE_LIST");
    const struct {
      const char* name;
      std::vector<size_t> kept;  // rows of the four read, in order
      const char* added;
      bool taken;
      std::string after;
    } cases[] = {
        {"the first naming's first server removed", {1, 2, 3}, nullptr, true, "127.0.0.2 4433\n"},
        {"the second naming's last server removed", {0, 1, 2}, nullptr, true, "127.0.0.1 4433\n"},
        {"the same server removed from each", {1, 3}, nullptr, true, "127.0.0.2 4433\n"},
        {"a server added", {0, 1, 2, 3}, "127.0.0.9", true, original + "127.0.0.9 4433\n"},
        {"another server removed from each", {1, 2}, nullptr, false, original},
        {"one removed here, with the added server", {1, 2, 3}, "127.0.0.9", true, "127.0.0.2 4433\n127.0.0.9 4433\n"},
        {"one added (to the first), one removed from the second", {0, 1, 2}, "127.0.0.9", false, original},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      vq_test::WriteWholeFile(a, original);
      const HsmPageState state = ReadHsmPageState();
      ASSERT_EQ(state.entries, AllServers(ListsTheLibraryReads(setting)));
      ASSERT_EQ(state.rows.size(), 4u);
      std::vector<LoadBalanceRow> rows;
      for (size_t k : c.kept) rows.push_back(state.rows[k]);
      if (c.added != nullptr) rows.push_back({c.added, -1, -1});
      said_.clear();
      EXPECT_EQ(SaveLoadBalanceRows(state.lists, rows), c.taken) << Said();
      EXPECT_EQ(vq_test::ReadWholeFile(a), c.after);
      if (!c.taken) {
        EXPECT_NE(Said().find("named more than once"), std::string::npos) << Said();
      }
      // What the library now reads is what the page shows when opened again.
      EXPECT_EQ(AllServers(ListsTheLibraryReads(setting)), namings(ReadHsmPageState().rows));
    }
  }
}

// A switch added to the file after the console started shows ticked, and
// an Apply that changed another switch keeps it as the file has it.
TEST_F(EnvironmentValuesTest, Pkcs11SwitchesComeFromTheFileAndOnlyTheChangedOneIsWritten) {
  ASSERT_TRUE(SetCspCredential("csp-user", "csp-pass"));
  vq_test::WriteWholeFile(file_, "MIRVAX_PKCS11_SPECIAL_PWD=1\nMIRVAX_PKCS11_ENCRYPTED=${NOPE:-1}\n");
  ASSERT_EQ(std::getenv(kP11SpecialPwdVar), nullptr);
  const Pkcs11SettingsInput shown = StoredPkcs11Settings();
  EXPECT_TRUE(shown.special_pin);
  EXPECT_TRUE(shown.encrypted);
  Pkcs11SettingsInput input = shown;
  input.large_find_list = !shown.large_find_list;
  ASSERT_TRUE(ApplyPkcs11Settings(input, shown));
  EXPECT_EQ(vq_test::ReadWholeFile(file_),
            "MIRVAX_PKCS11_SPECIAL_PWD=1\nMIRVAX_PKCS11_ENCRYPTED=${NOPE:-1}\nMIRVAX_PKCS11_LARGE_FIND_LIST=1\n");
  EXPECT_EQ(InForce(kP11SpecialPwdVar), "1");
  EXPECT_EQ(InForce(kP11AutoReconnectVar), "<unset>") << "the module's own default (on) stays";
  // A switch set in the file after the page was shown is kept too.
  vq_test::WriteWholeFile(file_, vq_test::ReadWholeFile(file_) + "MIRVAX_PKCS11_AUTO_RECONNECT=0\n");
  Pkcs11SettingsInput again = input;
  again.special_pin = false;
  ASSERT_TRUE(ApplyPkcs11Settings(again, input));
  EXPECT_EQ(InForce(kP11AutoReconnectVar), "0");
  EXPECT_EQ(InForce(kP11SpecialPwdVar), "0");
}

// Clearing a value: its line goes; a file read before the console's one
// that sets it is overridden with the empty form the manager takes, and
// said; one read after it refuses the write, said, the file as it was.
TEST_F(EnvironmentValuesTest, AClearedValueIsClearedForTheSessionManager) {
  vq_test::WriteWholeFile(file_, "HSM_LOAD_BALANCE_LIST=/srv/lb.txt\nHSM_LOG_LEVEL=3\n");
  ASSERT_TRUE(WriteEnvironmentSettings({{"HSM_LOAD_BALANCE_LIST", ""}}));
  EXPECT_EQ(vq_test::ReadWholeFile(file_), "HSM_LOG_LEVEL=3\n");
  EXPECT_EQ(InForce("HSM_LOAD_BALANCE_LIST"), "<unset>");
  EXPECT_EQ(Said(), "");

  vq_test::WriteWholeFile(folder_ + "/50-site.conf", "HSM_LOAD_BALANCE_LIST=/srv/site.txt\n");
  vq_test::WriteWholeFile(file_, "HSM_LOAD_BALANCE_LIST=\nHSM_LOG_LEVEL=3\n");
  EXPECT_EQ(EnvironmentValueInForce("HSM_LOAD_BALANCE_LIST", ""), "/srv/site.txt") << "a line with nothing sets nothing";
  ASSERT_TRUE(WriteEnvironmentSettings({{"HSM_LOAD_BALANCE_LIST", ""}}));
  EXPECT_EQ(vq_test::ReadWholeFile(file_), "HSM_LOG_LEVEL=3\nHSM_LOAD_BALANCE_LIST=${HSM_LOAD_BALANCE_LIST:+}\n");
  EXPECT_EQ(InForce("HSM_LOAD_BALANCE_LIST"), "");
  EXPECT_EQ(EnvironmentValueInForce("HSM_LOAD_BALANCE_LIST", "").value_or("<unset>"), "");
  EXPECT_NE(Said().find(folder_ + "/50-site.conf"), std::string::npos) << "says what it did: " << Said();
  EXPECT_NE(Said().find("HSM_LOAD_BALANCE_LIST=${HSM_LOAD_BALANCE_LIST:+}"), std::string::npos) << Said();

  said_.clear();
  vq_test::WriteWholeFile(folder_ + "/70-site.conf", "HSM_LOG_LEVEL=0\n");
  const std::string before = vq_test::ReadWholeFile(file_);
  EXPECT_FALSE(WriteEnvironmentSettings({{"HSM_LOG_LEVEL", "3"}}));
  EXPECT_EQ(vq_test::ReadWholeFile(file_), before);
  EXPECT_NE(Said().find(folder_ + "/70-site.conf"), std::string::npos) << Said();
  EXPECT_EQ(InForce("HSM_LOG_LEVEL"), "0");

  // An older name a later file sets stops no page: it is moved to its new
  // name, and left where it is.
  vq_test::WriteWholeFile(folder_ + "/70-site.conf", "MIRVAX_LOG_PATH=/srv/old\n");
  EXPECT_TRUE(WritePageEnvironment({{"HSM_LOG_DIR", "/srv/new"}})) << Said();
  EXPECT_EQ(InForce("HSM_LOG_DIR"), "/srv/new");
  EXPECT_EQ(InForce("HSM_LOG_PATH"), "/srv/old");
}

// The pages' writer with values made up: each reads back as written for
// the console and for the session manager, or is refused with the file
// as it was.
TEST_F(EnvironmentValuesTest, PageValuesReadBackAsWrittenOrAreRefused) {
  vq_test::Generated gen(vq_test::PropertySeed(11603));
  PROPERTY_SEED_TRACE(gen);
  const std::vector<std::string> hand = {"", "# mine\n", "VQ_PAGE_VALUE=$HOME/x\r\n", "HSM_LOG_DIR = 'a b' \n",
                                         "HSM_LOG_LEVEL=${NOPE:-3}\nVQ_PAGE_VALUE=\n"};
  for (int round = 0; round < 120; ++round) {
    std::string value = gen.Text(vq_test::ValuePieces(), 6, 9);
    const std::string name = gen.Pick(std::vector<std::string>{"VQ_PAGE_VALUE", "HSM_LOG_DIR", "HSM_LOG_LEVEL"});
    SCOPED_TRACE(testing::Message() << "round " << round << ": " << name << " = [" << value << "]");
    vq_test::WriteWholeFile(file_, gen.Pick(hand));
    const std::string before = vq_test::ReadWholeFile(file_);
    said_.clear();
    const bool ok = name == "HSM_LOG_DIR" && !value.empty() ? ApplyLogSettings(false, value, kLogComplete)
                                                            : WriteEnvironmentSettings({{name, value}});
    if (!ok) {
      EXPECT_EQ(vq_test::ReadWholeFile(file_), before);
      EXPECT_NE(Said(), "") << "a refusal is said";
      // A line break, a tab or any other control character.
      EXPECT_TRUE(vq::platform::HasControlCharacter(value)) << "refused: " << Said();
      continue;
    }
    if (value.empty()) {
      EXPECT_TRUE(InForce(name) == "<unset>" || InForce(name).empty());
    } else {
      EXPECT_EQ(InForce(name), value);
      EXPECT_EQ(EnvironmentValueInForce(name, "").value_or("<unset>"), value);
    }
  }
}

// Lists made up, spread over one to three files with addresses repeated
// in a file (other ports) and across files, named in the setting in the
// forms people write it: the page shows what the library reads; rows
// removed, changed and added on the page leave exactly the lists a model
// of the rows says (each row in its own file, at its own port), as the
// library reads them back, or a refusal with the files as they were.
TEST_F(EnvironmentValuesTest, GeneratedListsReadAsTheLibraryReadsThem) {
  vq_test::Generated gen(vq_test::PropertySeed(11604));
  PROPERTY_SEED_TRACE(gen);
  ASSERT_TRUE(SetCspCredential("csp-user", "csp-pass"));
  // Few addresses, so that they repeat.
  auto address = [&gen] { return "127.0.0." + std::to_string(1 + gen.Below(4)); };
  auto port = [&gen] { return gen.Pick(std::vector<std::string>{"4433", "5000", "5001"}); };
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const size_t files = 1 + gen.Below(3);
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> model(files);  // "address port" per file, in order
    std::string setting_text;
    for (size_t f = 0; f < files; ++f) {
      const std::string name = "list" + std::to_string(round) + "_" + std::to_string(f) + ".txt";
      std::string text;
      const size_t n = 1 + gen.Below(5);
      for (size_t i = 0; i < n; ++i) {
        const std::string a = address();
        const std::string p = port();
        text += a + gen.Pick(std::vector<std::string>{" ", "\t", "\n"}) + p +
                gen.Pick(std::vector<std::string>{"\n", "\r\n", " "});
        model[f].push_back(a + " " + p);
      }
      vq_test::WriteWholeFile(Home() + "/" + name, text);
      names.push_back(Home() + "/" + name);
      setting_text += std::string(f == 0 ? "" : gen.OneIn(3) ? ";;" : ";") +
                      gen.Pick(std::vector<std::string>{"$HOME/", "${HOME}/", "${NOPE:-$HOME}/", Home() + "/"}) + name;
    }
    vq_test::WriteWholeFile(file_, "HSM_LOAD_BALANCE_LIST=" + setting_text + "\n");
    SCOPED_TRACE(setting_text);
    const std::string setting = InForce("HSM_LOAD_BALANCE_LIST");
    const HsmPageState state = ReadHsmPageState();
    ASSERT_EQ(state.entries, AllServers(ListsTheLibraryReads(setting)));
    ASSERT_EQ(ServersTheLibraryReads(setting), model);
    EXPECT_EQ(CwdEntries(), std::vector<std::string>{});

    // The page's edits on its rows, and the model's on the same rows.
    struct Modelled {
      LoadBalanceRow row;
      std::string port;
    };
    std::vector<Modelled> edited;
    for (const LoadBalanceRow& row : state.rows) {
      const std::string& held = model[static_cast<size_t>(row.file)][static_cast<size_t>(row.server)];
      edited.push_back({row, held.substr(held.find(' ') + 1)});
    }
    for (size_t k = gen.Below(3); k > 0 && !edited.empty(); --k)
      edited.erase(edited.begin() + static_cast<std::ptrdiff_t>(gen.Below(edited.size())));
    for (size_t k = gen.Below(3); k > 0 && !edited.empty(); --k)
      edited[gen.Below(edited.size())].row.address = address();
    for (size_t k = gen.Below(6); k > 0; --k) edited.push_back({{address(), -1, -1}, "4433"});
    std::vector<LoadBalanceRow> rows;
    std::vector<std::vector<std::string>> want(files);
    for (const Modelled& m : edited) {
      rows.push_back(m.row);
      want[m.row.file < 0 ? 0 : static_cast<size_t>(m.row.file)].push_back(m.row.address + " " + m.port);
    }
    std::vector<std::string> before;
    for (const std::string& path : names) before.push_back(vq_test::ReadWholeFile(path));
    said_.clear();
    if (!SaveLoadBalanceRows(state.lists, rows)) {
      for (size_t f = 0; f < names.size(); ++f) EXPECT_EQ(vq_test::ReadWholeFile(names[f]), before[f]);
      EXPECT_NE(Said(), "") << "a refusal is said";
      bool refusable = false;
      for (const auto& list : want) refusable = refusable || list.size() > 16 || (files > 1 && list.empty());
      EXPECT_TRUE(refusable) << "refused a list the library takes: " << Said();
      continue;
    }
    // (One list emptied: the library reads no list at all.)
    if (files == 1 && want[0].empty()) want.clear();
    EXPECT_EQ(ServersTheLibraryReads(setting), want) << "each row in its own file, at its own port";
    EXPECT_EQ(ReadHsmPageState().entries, AllServers(ListsTheLibraryReads(setting)));
  }
}

}  // namespace
}  // namespace velkorcon
