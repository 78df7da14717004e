// SPDX-License-Identifier: Apache-2.0
// Every file the console writes, under the two faults a person meets: a
// write that stops short (the file-size limit stands in for a full disk)
// and a credential store the platform refuses. Each writer leaves the old
// bytes or the whole new file, and a failure is shown with its path.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <wx/log.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "stores/credential_store.h"
#include "file_size_limit.h"
#include "hsm/reports.h"
#include "scripted_interaction.h"
#include "settings/local_settings.h"
#include "stores/csp_config.h"
#include "stores/saved_credentials.h"
#include "stores/settings_store.h"
#include "stores/workstation_env.h"
#include "environment/user_environment.h"
#include "velkorcon_test_env.h"
#include "test_paths.h"

namespace velkorcon {
namespace {

using vq_test::LogLines;

using vq_test::FileSizeLimit;

enum class WriterFault { kShortWrite, kRefusedStoreFolder, kRefusedStoreFile, kDamagedStore };
const char* WriterFaultName(WriterFault fault) {
  switch (fault) {
    case WriterFault::kShortWrite: return "short write";
    case WriterFault::kRefusedStoreFolder: return "store folder 0755";
    case WriterFault::kRefusedStoreFile: return "store file 0644";
    case WriterFault::kDamagedStore: return "damaged store";
  }
  return "?";
}

// One writer of the console: `write` makes the new content (long enough
// to pass the size limit); `file` is what it writes. `from_store` writers
// take what they write from the credential store, so a refused store keeps
// their file; the others write whatever the store's state.
struct Writer {
  const char* name;
  const char* source;  // the product file whose writer calls this row covers
  std::function<std::string()> file;
  std::function<bool()> write;
  bool from_store;
  bool grows = true;  // false: writes nothing a size limit stops (an empty file)
};

class ConsoleWritersTest : public vq_test::ConsoleEnvTest {
 protected:
  void SetUp() override {
    vq_test::ConsoleEnvTest::SetUp();
    for (const char* name : {"HSM_LOAD_BALANCE_LIST", "HSM_LOAD_BALANCE_LIST_DISABLED", "MIRVAX_LOAD_BALANCE_LIST",
                             "MIRVAX_LOAD_BALANCE_LIST_DISABLED", "XDG_RUNTIME_DIR"}) {
      Save(name, "");
      ::unsetenv(name);
    }
    Save("HOME", root_ + "/home");
    ASSERT_TRUE(MakeFolderPath(root_ + "/home/Docs"));
    vq_test::WriteWholeFile(root_ + "/config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
    ASSERT_TRUE(SetUserEnvironmentVariable(kHiveCurrentUser, kUserEnvironmentKey, "HSM_LOAD_BALANCE_LIST_DISABLED",
                                           root_ + "/list"));
    ::setenv("HSM_LOAD_BALANCE_LIST_DISABLED", (root_ + "/list").c_str(), 1);
  }

  std::string StorePath() const { return vq::platform::CredentialStorePath(); }

  void Spoil(WriterFault fault) {
    const std::string store = StorePath();
    const std::string folder = store.substr(0, store.rfind('/'));
    if (fault == WriterFault::kRefusedStoreFolder) {
      ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    }
    if (fault == WriterFault::kRefusedStoreFile) {
      ASSERT_EQ(::chmod(store.c_str(), 0644), 0);
    }
    if (fault == WriterFault::kDamagedStore) vq_test::WriteWholeFile(store, "velkor credentials\nthis is no entry\n");
  }

  void Mend(const std::string& store_bytes) {
    const std::string store = StorePath();
    const std::string folder = store.substr(0, store.rfind('/'));
    ::chmod(folder.c_str(), 0700);
    vq_test::WriteWholeFile(store, store_bytes);
    ::chmod(store.c_str(), 0600);
  }

  // `mark` makes each round's new content differ from the last round's.
  std::vector<Writer> Writers(char mark = 'x') {
    const std::string long_text(300, mark);
    return {
        {"settings file", "stores/settings_store.cpp", [] { return GetSettingsFilePath(); },
         [long_text] { return WriteSetting("alias", "/general", long_text); }, false},
        {"settings group removed", "stores/settings_store.cpp", [] { return GetSettingsFilePath(); },
         [] { return DeleteSettingGroup("SN-OLD"); }, false},
        {"provider settings", "stores/csp_config.cpp", [] { return GetCspIniPath(); },
         [long_text] { return SetCspVsUrl("https://" + long_text); }, false},
        {"provider containers", "stores/csp_config.cpp", [] { return GetCspIniPath(); },
         [mark] { return SetCspContainer("c1", std::string(80, mark), false); }, false},
        // Made where there is none: the old state is no file.
        {"provider's default file made at a start", "stores/csp_config.cpp",
         [] {
           ::unlink(GetCspIniPath().c_str());
           return GetCspIniPath();
         },
         [] { return ResetCspIni(); }, false},
        {"provider address from the HSM login", "stores/csp_config.cpp", [] { return GetCspIniPath(); },
         [] { return SaveSecret("new-user@10.9.9.9", "new-password-of-some-length", kHsmUserTarget); }, true},
        {"load-balance list", "settings/local_settings.cpp", [this] { return root_ + "/list"; },
         [long_text] { return SaveLoadBalanceList({long_text.substr(0, 120), "hsm.example"}); }, false},
        {"initialization password report", "hsm/reports.cpp",
         [] { return InitPasswordReportPath("SN1"); },
         [] { return SaveInitPasswordReport("new-init-password", "SN1", "10.0.0.1"); }, false},
        {"master key report", "hsm/reports.cpp", [] { return MasterKeyReportPath("acc"); },
         [] { return SaveMasterKeyReport("new-master-key", "me@example.com", "acc"); }, false},
        {"environment file", "stores/workstation_env.cpp", [] { return vq::platform::UserEnvironmentFilePath(); },
         [long_text] {
           return SetUserEnvironmentVariable(kHiveCurrentUser, kUserEnvironmentKey, "HSM_LOG_DIR", "/" + long_text);
         },
         false},
        {"environment file, a page's settings at once", "stores/workstation_env.cpp",
         [] { return vq::platform::UserEnvironmentFilePath(); },
         [long_text] {
           return SetUserEnvironmentVariables({{"HSM_LOG_DIR", "/" + long_text}, {"HSM_LOG_LEVEL", "3"}});
         },
         false},
        {"empty load-balance list made on first read", "stores/workstation_env.cpp",
         [this] { return root_ + "/list"; },
         [this] {
           ::unlink((root_ + "/list").c_str());
           std::vector<std::string> list;
           return LoadLoadBalanceList(&list) && list.empty();
         },
         false, false},
        {"credential store", "stores/saved_credentials.cpp", [this] { return StorePath(); },
         [] { return SaveSecret("csp", "a-new-password-long-enough", kCspHsmTarget); }, true},
    };
  }

  // Files every row starts from: each writer has an old file to keep.
  void WriteOldFiles() {
    ASSERT_TRUE(SaveSecret("old@10.0.0.1", "old-pw", kHsmUserTarget));
    ASSERT_TRUE(WriteSetting("alias", "/SN-OLD", "old"));
    // Kept by the group's removal, so the file that removal writes is larger
    // than the short write's limit.
    ASSERT_TRUE(WriteSetting("alias", "/SN-KEPT", std::string(100, 'k')));
    ASSERT_TRUE(SetCspContainer("c0", "old", false));
    ASSERT_TRUE(SaveLoadBalanceList({"10.0.0.1"}));
    ASSERT_TRUE(SaveInitPasswordReport("old-init", "SN1", ""));
    ASSERT_TRUE(SaveMasterKeyReport("old-key", "me@example.com", "acc"));
    ASSERT_TRUE(SetUserEnvironmentVariable(kHiveCurrentUser, kUserEnvironmentKey, "HSM_LOG_DIR", "/old"));
  }
};

TEST_F(ConsoleWritersTest, EachWriterKeepsTheOldFileOrWritesTheWholeNewOneAndSaysSo) {
  for (const WriterFault fault : {WriterFault::kShortWrite, WriterFault::kRefusedStoreFolder, WriterFault::kRefusedStoreFile,
                            WriterFault::kDamagedStore}) {
    for (const Writer& writer : Writers(static_cast<char>('a' + static_cast<int>(fault)))) {
      SCOPED_TRACE(std::string(writer.name) + " / " + WriterFaultName(fault));
      WriteOldFiles();
      const std::string path = writer.file();
      const std::string store_before = vq_test::ReadWholeFile(StorePath());
      if (fault != WriterFault::kShortWrite) Spoil(fault);
      const std::string before = vq_test::ReadWholeFile(path);
      messages_.clear();
      BeginStoreAttempt();
      vq_test::ScriptedInteraction ui;
      LogLines log;
      bool ok = false;
      if (fault == WriterFault::kShortWrite) {
        FileSizeLimit limit(64);
        ok = writer.write();
      } else {
        ok = writer.write();
      }
      wxLog::FlushActive();
      const std::string after = vq_test::ReadWholeFile(path);
      std::vector<std::string> shown = log.lines;
      for (const auto& m : ui.messages) shown.push_back(m.Line());
      shown.insert(shown.end(), messages_.begin(), messages_.end());
      const bool refused = fault != WriterFault::kShortWrite;
      Mend(store_before);

      if ((refused && !writer.from_store) || !writer.grows) {
        // The store's state is none of this writer's business; an empty
        // file passes any size limit.
        EXPECT_TRUE(ok);
        EXPECT_NE(after, before) << "the whole new file";
        continue;
      }
      EXPECT_FALSE(ok) << "a failed save answers false";
      EXPECT_EQ(after, before) << "the old bytes stay";
      ASSERT_FALSE(shown.empty()) << "the failure is shown";
      if (refused) {
        EXPECT_EQ(messages_.size(), 1u) << "the refusal is said once";
        EXPECT_NE(messages_[0].find("Credential store not read"), std::string::npos) << messages_[0];
      } else {
        // The file named, or for the store's own entries the target.
        const std::string named = writer.from_store ? "password for \"" : path;
        EXPECT_NE(shown.back().find(named), std::string::npos) << shown.back();
      }
      // Nothing half-written or temporary is left beside the file.
      const std::string folder = path.substr(0, path.rfind('/'));
      if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
          const std::string name = entry->d_name;
          EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        }
        ::closedir(dir);
      }
    }
  }
}

// Without the fault every writer writes its whole new file: the rows above
// prove something only if the writer really writes.
TEST_F(ConsoleWritersTest, EachWriterWritesWithoutAFault) {
  for (const Writer& writer : Writers()) {
    SCOPED_TRACE(writer.name);
    WriteOldFiles();
    const std::string path = writer.file();
    const std::string before = vq_test::ReadWholeFile(path);
    vq_test::ScriptedInteraction ui;
    EXPECT_TRUE(writer.write());
    EXPECT_NE(vq_test::ReadWholeFile(path), before);
  }
}

// The rows come from the writer calls in the console's sources: a call of
// the product's writer (or of a writer built on it) in a file the table
// does not cover, or more calls than the table knows, fails here until a
// row is added.
TEST_F(ConsoleWritersTest, EveryWriterCallOfTheConsoleHasARow) {
  const std::map<std::string, int> known = {
      {"stores/file_writes.cpp", 3},       {"stores/settings_store.cpp", 1}, {"stores/csp_config.cpp", 6},
      {"stores/saved_credentials.cpp", 2}, {"stores/workstation_env.cpp", 3}, {"settings/local_settings.cpp", 2},
      {"hsm/reports.cpp", 1},              {"widgets/text_fit.cpp", 1},
  };
  // A test hook's report, written only when VELKORCON_FIT_REPORT names a
  // file; the GUI walks read it.
  const std::set<std::string> no_row = {"widgets/text_fit.cpp"};
  const std::regex call(
      R"((WriteFileAtomically|WriteConsoleFile|SaveConfigFile|SaveConfigText|WritePrivateProfileSection|ChangePrivateProfileSection|SetPrivateProfileValues|ChoosePrivateProfileValues|SetUserEnvironmentValues?|CredStoreWrite)\()");
  const std::string root = std::string(vq_test::SourceDir()) + "/apps/velkorcon/";
  std::map<std::string, int> found;
  std::function<void(const std::string&)> walk = [&](const std::string& rel) {
    DIR* dir = ::opendir((root + rel).c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = rel.empty() ? name : rel + "/" + name;
      const std::string key = path.substr(path.find('/') + 1);
      struct stat st {};
      if (::stat((root + path).c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        walk(path);
        continue;
      }
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".cpp") != 0 || name.find("_test.cpp") != std::string::npos)
        continue;
      std::ifstream in(root + path);
      std::stringstream text;
      text << in.rdbuf();
      const std::string body = text.str();
      const int n = static_cast<int>(std::distance(std::sregex_iterator(body.begin(), body.end(), call), {}));
      // Definitions are not calls.
      int definitions = 0;
      if (key == "stores/file_writes.cpp") definitions = 3;
      if (n - definitions > 0) found[key] = n - definitions;
    }
    ::closedir(dir);
  };
  walk("logic");
  walk("views");
  walk("app");
  EXPECT_EQ(found, known);
  std::set<std::string> covered;
  for (const Writer& writer : Writers()) covered.insert(writer.source);
  for (const auto& [file, count] : known) {
    if (file == "stores/file_writes.cpp") continue;  // the writer itself, under every row
    if (no_row.count(file)) continue;
    EXPECT_TRUE(covered.count(file)) << file << " has writer calls but no row";
  }
}

}  // namespace
}  // namespace velkorcon
