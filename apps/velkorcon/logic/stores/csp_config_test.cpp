// SPDX-License-Identifier: Apache-2.0
#include "stores/csp_config.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include "stores/cloud_accounts.h"
#include "common/config_bag.h"
#include "stores/credential_store.h"
#include "file_size_limit.h"
#include "files/folder_lock.h"
#include "folder_lock_watch.h"
#include "time_bounds.h"
#include "stores/csp_password.h"
#include "stores/saved_credentials.h"
#include "stores/settings_store.h"
#include "stores/file_writes.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

class CspConfigTest : public vq_test::ConsoleEnvTest {
 protected:
  std::string File() { return vq_test::ReadWholeFile(GetCspIniPath()); }
};

constexpr const char* kDefaultFile =
    "[general]\nport=4433\nhost=\ndebug=\nshow_dlg=0\nspb_mode=0\nsess_timeout=240\nauto_reconnect=1\n"
    "keep_alive=0\nretpd=300\nenc_section=1\nthread_safe=0\nforce_legacy_key_spec=0\nvs_timeout=0\n"
    "[containers]\n[vs_containers]\n";

TEST_F(CspConfigTest, FileIsTheOneTheProviderReads) {
  EXPECT_EQ(GetCspIniPath(), CConfigBag::get_path(kCurrentUser));
  EXPECT_EQ(GetCspIniPathFor(true), GetLocalMachineCBagIniPath());
}

TEST_F(CspConfigTest, ResetWritesTheDefaultsInOrder) {
  ResetCspIni();
  EXPECT_EQ(File(), kDefaultFile);
  EXPECT_EQ(GetCspShortLivedSession(), "");
  EXPECT_EQ(GetCspVsUrl(), "");
  struct stat st {};
  ASSERT_EQ(::stat(GetCspIniPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(CspConfigTest, EnsureSettingsFoldersWritesVsUrlLast) {
  EnsureSettingsFolders();
  EXPECT_EQ(GetCspVsUrl(), std::string(kCloudServiceBase));
  const std::string text = File();
  EXPECT_NE(text.find("vs_timeout=0\nvs_url="), std::string::npos) << text;
}

// Three starts over a file written by hand: a file that has its vs_url line
// (whatever its value) is never rewritten, not even with the same bytes;
// one without it gets that line once, every other byte kept.
TEST_F(CspConfigTest, AStartAddsVsUrlOnlyToAFileThatLacksIt) {
  const struct {
    const char* what;
    std::string file;
    std::string after;  // the file after the first start ("" when as it was)
    const char* vs_url;
  } rows[] = {
      {"a hand-set address, CR LF, a byte-order mark, blanks and comments",
       "\xEF\xBB\xBF; set by hand\r\n[General]\r\n  host = 10.0.0.7 \r\n\tport\t=\t5000\r\n# the cloud\r\n"
       "vs_url = https://vs.example.test/api \r\n\r\n[containers]\r\nc1 = k1;k1\r\n",
       "", "https://vs.example.test/api"},
      {"an empty address the person left", "[general]\nhost=h\nvs_url=\n", "", ""},
      {"the address this start would write", "[general]\nvs_url=https://cloud.velkor.com\n", "",
       "https://cloud.velkor.com"},
      {"no address: added after the last line of [general]",
       "\xEF\xBB\xBF; set by hand\r\n[general]\r\nhost = h\r\n# a comment\r\n\r\n[containers]\r\n",
       "\xEF\xBB\xBF; set by hand\r\n[general]\r\nhost = h\r\nvs_url=https://cloud.velkor.com\r\n# a comment\r\n"
       "\r\n[containers]\r\n",
       "https://cloud.velkor.com"},
      {"another letter case is another key", "[general]\nVS_URL=https://x.test\n",
       "[general]\nVS_URL=https://x.test\nvs_url=https://cloud.velkor.com\n", "https://cloud.velkor.com"},
  };
  const std::string path = GetCspIniPath();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(MakeFolderPath(GetCspConfigDir()));
    vq_test::WriteWholeFile(path, row.file);
    struct stat written {};
    ASSERT_EQ(::stat(path.c_str(), &written), 0);
    EnsureSettingsFolders();
    const std::string first = row.after.empty() ? row.file : row.after;
    EXPECT_EQ(File(), first);
    EXPECT_EQ(GetCspVsUrl(), row.vs_url);
    struct stat after_first {};
    ASSERT_EQ(::stat(path.c_str(), &after_first), 0);
    // Not written at all: the same file, not a copy of the same bytes.
    if (row.after.empty()) {
      EXPECT_EQ(after_first.st_ino, written.st_ino);
    }
    for (int start = 2; start <= 3; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      EnsureSettingsFolders();
      EXPECT_EQ(File(), first);
      struct stat now {};
      ASSERT_EQ(::stat(path.c_str(), &now), 0);
      EXPECT_EQ(now.st_ino, after_first.st_ino);
    }
  }
}

// The address follows the settings' server: one a start wrote for another
// server moves (that line alone), one set by hand stays.
TEST_F(CspConfigTest, AStartMovesTheCloudAddressItWroteToTheServersAndKeepsOneSetByHand) {
  const struct {
    const char* server;
    std::string file;
    std::string after;
  } rows[] = {
      {"homologacao", "; mine\r\n[general]\r\nhost = h\r\nvs_url = https://cloud.velkor.com\r\n",
       "; mine\r\n[general]\r\nhost = h\r\nvs_url=https://dev.cloud.velkor.com\r\n"},
      {"local", "[general]\nvs_url=https://dev.cloud.velkor.com\nport=5000\n",
       "[general]\nvs_url=https://localhost:8080/\nport=5000\n"},
      {"", "[general]\nvs_url=https://localhost:8080/\n", "[general]\nvs_url=https://cloud.velkor.com\n"},
      {"homologacao", "[general]\nvs_url = https://vs.example.test/api\n", "[general]\nvs_url = https://vs.example.test/api\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.server) + ": " + row.file);
    ASSERT_TRUE(WriteSetting("server", "environment", row.server));
    ASSERT_TRUE(MakeFolderPath(GetCspConfigDir()));
    vq_test::WriteWholeFile(GetCspIniPath(), row.file);
    EnsureSettingsFolders();
    EXPECT_EQ(File(), row.after);
    EnsureSettingsFolders();
    EXPECT_EQ(File(), row.after);
  }
}

// Another program holds the folder of a file the console changes and does
// not let go (stopped, or not ours): each change gives up within the folder
// lock's bound and the box names the file and says that another program
// holds it; nothing waits for the holder.
TEST_F(CspConfigTest, EveryChangeRefusesAFolderAnotherProgramKeepsAndSaysSo) {
  struct Row {
    const char* name;
    std::function<std::string()> path;    // the file the box names
    std::function<bool()> change;
  };
  const Row rows[] = {
      {"the console's settings", [] { return GetSettingsFilePath(); },
       [] { return WriteSetting("IP", "SN1", "10.1.2.3"); }},
      {"the provider's address", [] { return GetCspIniPath(); }, [] { return SetCspHost("10.1.2.3"); }},
      {"the provider's defaults", [] { return GetCspIniPath(); },
       [] {
         ::unlink(GetCspIniPath().c_str());
         return ResetCspIni();
       }},
  };
  const auto bound =
      std::chrono::milliseconds(vq::platform::kFolderLockWaitMs) + vq_test::Bound(std::chrono::milliseconds(2000));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.change()) << "the change failed with its folder free";
    std::vector<std::string> said;
    std::mutex said_lock;
    SetFileWriteFailureHandler([&](const std::string& text, const std::string&) {
      std::lock_guard<std::mutex> hold(said_lock);
      said.push_back(text);
    });
    const std::string path = row.path();
    vq_test::PausedHolder holder;
    ASSERT_TRUE(holder.Hold(vq::platform::FolderOf(path)));
    auto changed = std::async(std::launch::async, row.change);
    const bool ended = changed.wait_for(bound) == std::future_status::ready;
    holder.End();  // lets a change that waits without a bound finish
    const bool ok = changed.get();
    SetFileWriteFailureHandler(nullptr);
    EXPECT_TRUE(ended) << "the change waited for the holder past its bound";
    EXPECT_FALSE(ok) << "the change was made without the folder's lock";
    ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
    EXPECT_NE(said[0].find(path), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("another program holds the lock on its folder"), std::string::npos) << said[0];
  }
}

// Another program changes the file while a start waits for the folder's
// lock: the start's choice is made on the file as that program left it,
// so an address set by hand stays and a line removed is added again; a
// file it made where there was none is not replaced by the defaults.
TEST_F(CspConfigTest, AStartChoosesTheCloudAddressOnTheFileAsAnotherProgramLeftIt) {
  const struct {
    const char* what;
    std::string file;   // before the start ("": none)
    std::string other;  // written while the start waits
    std::string after;
  } rows[] = {
      {"a file made meanwhile where there was none stays", "",
       "; made by hand\n[general]\nhost = 10.9.9.9\nvs_url=https://vs.example.test\n[containers]\nc1=k;k\n",
       "; made by hand\n[general]\nhost = 10.9.9.9\nvs_url=https://vs.example.test\n[containers]\nc1=k;k\n"},
      {"an address set by hand meanwhile stays", "[general]\nhost=h\n",
       "[general]\nhost=h\nvs_url=https://vs.example.test\n", "[general]\nhost=h\nvs_url=https://vs.example.test\n"},
      {"an address set by hand over the console's stays", "[general]\nvs_url=https://dev.cloud.velkor.com\n",
       "[general]\nvs_url=https://vs.example.test\n", "[general]\nvs_url=https://vs.example.test\n"},
      {"a line removed meanwhile is added", "[general]\nhost=h\nvs_url=https://vs.example.test\n",
       "[general]\nhost=h\n", "[general]\nhost=h\nvs_url=https://cloud.velkor.com\n"},
  };
  ASSERT_TRUE(MakeFolderPath(GetCspConfigDir()));
  char real[4096] = {};
  ASSERT_NE(::realpath(GetCspConfigDir().c_str(), real), nullptr);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.file.empty()) ::unlink(GetCspIniPath().c_str());
    else vq_test::WriteWholeFile(GetCspIniPath(), row.file);
    auto lock = std::make_unique<vq::platform::FolderLock>();
    ASSERT_EQ(lock->Lock(GetCspIniPath(), true, vq::platform::kFolderLockWaitMs), 0);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread start([&] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      EnsureSettingsFolders();
      done = true;
    });
    // A start that reads before it locks may never come to the lock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool waits = false;
    while (!done && std::chrono::steady_clock::now() < deadline &&
           !(waits = tid != 0 && vq_test::FolderLockAwaited(real)))
      std::this_thread::yield();
    EXPECT_TRUE(waits) << "the start never waited for the folder's lock";
    vq_test::WriteWholeFile(GetCspIniPath(), row.other);
    lock.reset();
    start.join();
    EXPECT_EQ(File(), row.after);
  }
}

// A new host gets port 4433 first; the host written again as the file has
// it (the pages' Apply) keeps the file's port, byte for byte.
TEST_F(CspConfigTest, HostWritesPort4433FirstUnlessTheHostStays) {
  ResetCspIni();
  ASSERT_TRUE(SetCspPort("5000"));
  ASSERT_TRUE(SetCspHost("10.0.0.7"));
  EXPECT_EQ(GetCspPort(), "4433");
  EXPECT_EQ(GetCspHost(), "10.0.0.7");
  // On a new file the port comes before the host.
  ::unlink(GetCspIniPath().c_str());
  ASSERT_TRUE(SetCspHost("h"));
  EXPECT_EQ(File(), "[general]\nport=4433\nhost=h\n");
  const struct {
    const char* what;
    std::string file;
    const char* host;
    std::string after;  // "" when the file stays as it was
  } rows[] = {
      {"the same host keeps a hand-set port", "[General]\r\n host = 10.0.0.7 \r\n\tport = 5000\r\n", "10.0.0.7", ""},
      {"the same host keeps an empty port", "[general]\nhost=h\nport=\n", "h", ""},
      {"the last host line is the host", "[general]\nhost=a\nport=5000\nhost=b\n", "b", ""},
      {"the same host without a port gets 4433", "[general]\nhost=10.0.0.7\n", "10.0.0.7",
       "[general]\nhost=10.0.0.7\nport=4433\n"},
      {"another host gets 4433", "[general]\r\nhost = 10.0.0.7\r\nport = 5000\r\n", "10.0.0.8",
       "[general]\r\nhost=10.0.0.8\r\nport=4433\r\n"},
      {"another letter case is another host text", "[general]\nhost=HSM.lab\nport=5000\n", "hsm.lab",
       "[general]\nhost=hsm.lab\nport=4433\n"},
      {"no host line: a host is new", "[general]\nport=5000\n", "", "[general]\nport=4433\nhost=\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    vq_test::WriteWholeFile(GetCspIniPath(), row.file);
    struct stat before {};
    ASSERT_EQ(::stat(GetCspIniPath().c_str(), &before), 0);
    ASSERT_TRUE(SetCspHost(row.host));
    EXPECT_EQ(File(), row.after.empty() ? row.file : row.after);
    struct stat now {};
    ASSERT_EQ(::stat(GetCspIniPath().c_str(), &now), 0);
    if (row.after.empty()) {
      EXPECT_EQ(now.st_ino, before.st_ino) << "rewritten";
    }
  }
}

TEST_F(CspConfigTest, ContainerHeadersAndEntries) {
  ASSERT_TRUE(SetCspHost("h"));
  ASSERT_TRUE(SetCspContainer("", "", false));
  EXPECT_EQ(File(), "[general]\nport=4433\nhost=h\n[containers]\n");
  ASSERT_TRUE(SetCspContainer("", "", false));
  EXPECT_EQ(File(), "[general]\nport=4433\nhost=h\n[containers]\n");

  ASSERT_TRUE(SetCspContainer("zeta", "sigZ;excZ", false));
  ASSERT_TRUE(SetCspContainer("alpha", "sigA", false));
  ASSERT_TRUE(SetCspContainer("beta", "sigZ;", false));
  EXPECT_EQ(ListCspContainerNames(false), (std::vector<std::string>{"zeta", "alpha", "beta"}));
  const auto list = ListCspContainers(false);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].signature_key, "sigZ");
  EXPECT_EQ(list[0].exchange_key, "excZ");
  EXPECT_EQ(list[1].signature_key, "sigA");
  EXPECT_EQ(list[1].exchange_key, "");
  std::vector<std::string> by_key;
  ListContainersBySignatureKey(&by_key, "sigZ", false);
  EXPECT_EQ(by_key, (std::vector<std::string>{"zeta", "beta"}));
  EXPECT_EQ(GetCspContainer("alpha", false), "sigA");
  EXPECT_TRUE(ListCspContainerNames(true).empty());

  ASSERT_TRUE(DeleteCspContainer("zeta", false));
  ASSERT_TRUE(DeleteCspContainer("alpha", false));
  ASSERT_TRUE(DeleteCspContainer("beta", false));
  EXPECT_FALSE(DeleteCspContainer("beta", false));
  EXPECT_EQ(File().find("[containers]"), std::string::npos);
  ConfigureCspForHsm("h2", "u", "p");
  EXPECT_NE(File().find("[containers]\n"), std::string::npos);
  EXPECT_NE(File().find("[vs_containers]\n"), std::string::npos);
}

TEST_F(CspConfigTest, ApiTokenNeverReachesTheFile) {
  ASSERT_TRUE(SaveSecret("a@x.com", "old", kCspCloudTarget));
  ASSERT_TRUE(SetCspHost("h"));
  ASSERT_TRUE(SetCspVsApiToken("tok-123"));
  EXPECT_EQ(File().find("tok-123"), std::string::npos);
  EXPECT_EQ(GetCspVsApiToken().view(), "tok-123");
  EXPECT_EQ(GetSecretUser(kCspCloudTarget), "a@x.com");
  auto bag = std::make_unique<CConfigBag>(kCurrentUser, GetCspIniPath());
  bag->disable_autosave();
  EXPECT_STREQ(bag->GetVSAPIToken(), "tok-123");
  EXPECT_EQ(GetCspLogFile(), get_usr_log_path("VQ_HsmCsp.log"));
}

TEST_F(CspConfigTest, ContainerNamesReachTheProviderAsGiven) {
  ResetCspIni();
  const std::string name = "{8F3A-11C2} le key#1";
  ASSERT_TRUE(SetCspContainer(name, "sig;exc", false));
  ASSERT_TRUE(SetCspContainer("other", "o", false));
  ASSERT_TRUE(SetCspHost("h2"));  // a later general write keeps the lines
  EXPECT_NE(File().find("[containers]\n" + name + "=sig;exc\nother=o\n"), std::string::npos) << File();
  EXPECT_EQ(GetCspContainer(name, false), "sig;exc");
  auto bag = std::make_unique<CConfigBag>(kCurrentUser, GetCspIniPath());
  bag->disable_autosave();
  char* id = nullptr;
  ASSERT_TRUE(bag->find_container(name.c_str(), false, &id, nullptr, CConfigBag::kexc));
  EXPECT_STREQ(id, "exc");
  EXPECT_FALSE(SetCspContainer("a=b", "x", false));
  EXPECT_FALSE(SetCspContainer("a", "x\ny=z", false));
  ASSERT_TRUE(DeleteCspContainer(name, false));
  ASSERT_TRUE(DeleteCspContainer("other", false));
  EXPECT_EQ(File().find("[containers]"), std::string::npos);
  EXPECT_NE(File().find("[vs_containers]"), std::string::npos);
}

TEST_F(CspConfigTest, DeleteSettingKeepsTheGroup) {
  ASSERT_TRUE(SetCspDebug("3"));
  EXPECT_TRUE(DeleteCspSetting("debug"));
  EXPECT_FALSE(DeleteCspSetting("debug"));
  EXPECT_EQ(File(), "[general]\n");
  // A key the console read from the machine's file beneath: the user's file
  // is without it, which is what was asked; neither file is written.
  ASSERT_TRUE(MakeFolderPath(GetSystemProfileCspDir()));
  vq_test::WriteWholeFile(GetCspIniPathFor(true), "[general]\nlog_path=/var/log/csp.log\n");
  ASSERT_EQ(ReadCspSetting("log_path"), "/var/log/csp.log");
  EXPECT_TRUE(DeleteCspSetting("log_path"));
  EXPECT_EQ(File(), "[general]\n");
  EXPECT_EQ(vq_test::ReadWholeFile(GetCspIniPathFor(true)), "[general]\nlog_path=/var/log/csp.log\n");
}

TEST_F(CspConfigTest, TheProviderReadsWhatTheConsoleWrote) {
  ResetCspIni();
  EXPECT_EQ(ConfigureCspForHsm("10.1.2.3", "operator", "s3cret"), 0);
  ASSERT_TRUE(SetCspPort("4500"));
  ASSERT_TRUE(SetCspSessTimeout("60"));
  ASSERT_TRUE(SetCspContainer("ctr1", "sig1;exc1", false));
  ASSERT_TRUE(SetCspContainer("vctr", "vsig", true));
  auto bag = std::make_unique<CConfigBag>(kCurrentUser, GetCspIniPath());
  bag->disable_autosave();
  ASSERT_TRUE(bag->IsLoaded());
  EXPECT_STREQ(bag->GetHost(), "10.1.2.3");
  EXPECT_EQ(bag->GetPort(), 4500);
  EXPECT_EQ(bag->GetSessionTimeout(), 60);
  EXPECT_STREQ(bag->GetUserId(), "operator");
  EXPECT_STREQ(bag->GetPwd(), "s3cret");
  EXPECT_FALSE(bag->IsPwdFromIni());
  char* id = nullptr;
  ASSERT_TRUE(bag->find_container("ctr1", false, &id, nullptr, CConfigBag::ksig));
  EXPECT_STREQ(id, "sig1");
  ASSERT_TRUE(bag->find_container("ctr1", false, &id, nullptr, CConfigBag::kexc));
  EXPECT_STREQ(id, "exc1");
  ASSERT_TRUE(bag->find_container("vctr", true, &id, nullptr, CConfigBag::ksig));
  EXPECT_STREQ(id, "vsig");
  EXPECT_EQ(GetCspUser(), "operator");
  EXPECT_EQ(GetCspPassword().view(), "s3cret");
}

TEST_F(CspConfigTest, StoredPasswordIsTheProvidersForm) {
  ASSERT_TRUE(SetCspHost("h"));
  ASSERT_TRUE(SetCspUser("fileuser"));
  ASSERT_TRUE(SetCspPassword("filepass"));
  EXPECT_FALSE(SetCspPassword(std::string(48, 'x')));
  EXPECT_EQ(File().find("filepass"), std::string::npos);
  auto bag = std::make_unique<CConfigBag>(kCurrentUser, GetCspIniPath());
  bag->disable_autosave();
  EXPECT_STREQ(bag->GetPwd(), "filepass");
  EXPECT_TRUE(bag->IsPwdFromIni());
}

TEST_F(CspConfigTest, MoveCredentialsToStore) {
  // A credential with a user: nothing changes.
  ASSERT_TRUE(SetCspCredential("keep", "kp"));
  ASSERT_TRUE(SetCspUser("fileuser"));
  ASSERT_TRUE(SetCspPassword("filepass"));
  EXPECT_TRUE(MoveCspCredentialsToStore());
  EXPECT_EQ(ReadCspSetting("user"), "fileuser");
  EXPECT_EQ(GetCspUser(), "keep");

  // No credential user: the file's pair moves to the store.
  ASSERT_TRUE(DeleteSecret(kCspHsmTarget));
  EXPECT_TRUE(MoveCspCredentialsToStore());
  EXPECT_EQ(GetCspUser(), "fileuser");
  EXPECT_EQ(GetCspPassword().view(), "filepass");
  EXPECT_EQ(ReadCspSetting("user"), "");
  EXPECT_EQ(ReadCspSetting("password"), "");

  // Neither: an empty credential is stored.
  ASSERT_TRUE(DeleteSecret(kCspHsmTarget));
  EXPECT_TRUE(MoveCspCredentialsToStore());
  EXPECT_TRUE(SecretExists(kCspHsmTarget));
  EXPECT_EQ(GetCspUser(), "");
}

TEST_F(CspConfigTest, MachineFileIsCopiedOnlyWhenTheUserFileIsMissing) {
  ASSERT_TRUE(MakeFolderPath(GetSystemProfileCspDir()));
  vq_test::WriteWholeFile(GetCspIniPathFor(true), "[general]\nhost=machine\n");
  EXPECT_TRUE(CopySystemProfileCspIni());
  EXPECT_EQ(GetCspHost(), "machine");
  EXPECT_NE(File().find("host=machine"), std::string::npos);
  ASSERT_TRUE(SetCspHost("user"));
  vq_test::WriteWholeFile(GetCspIniPathFor(true), "[general]\nhost=other\n");
  EXPECT_TRUE(CopySystemProfileCspIni());
  EXPECT_EQ(GetCspHost(), "user");
  EXPECT_TRUE(CopyCspIniToVirtualStore());
}

// The provider writes the same file from every program that loads it: each
// side's change is made on the file as the other left it, comments kept.
TEST_F(CspConfigTest, TheProvidersChangesAndCommentsAreKept) {
  ASSERT_TRUE(MakeFolderPath(GetCspConfigDir()));
  vq_test::WriteWholeFile(GetCspIniPath(), "; by hand\n[general]\nhost=h\n# note\nport=4433\n[containers]\n; c\n");
  auto provider = std::make_unique<CConfigBag>(kCurrentUser, GetCspIniPath());
  provider->disable_autosave();
  ASSERT_TRUE(SetCspContainer("from-console", "s1;e1", false));
  ASSERT_TRUE(provider->add_container("from-provider", false, "s2", CConfigBag::ksig));
  ASSERT_TRUE(SetCspPort("4500"));
  ASSERT_TRUE(provider->update_container("from-console", false, "e9", CConfigBag::kexc));
  ASSERT_TRUE(SetCspContainer("from-provider", "s3;", false));
  EXPECT_EQ(File(),
            "; by hand\n[general]\nhost=h\n# note\nport=4500\n[containers]\n; c\nfrom-console=s1;e9\n"
            "from-provider=s3;\n");
  ASSERT_TRUE(DeleteCspContainer("from-console", false));
  ASSERT_TRUE(provider->del_container("from-provider", false));
  EXPECT_EQ(File(), "; by hand\n[general]\nhost=h\n# note\nport=4500\n[containers]\n; c\n");
}

TEST_F(CspConfigTest, ConsoleAndProviderAddingAtOnceLoseNoContainer) {
  ASSERT_TRUE(SetCspHost("h"));
  constexpr int kEach = 30;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto provider = std::make_unique<CConfigBag>(kCurrentUser, GetCspIniPath());
    provider->disable_autosave();
    int bad = 0;
    for (int i = 0; i < kEach; ++i)
      if (!provider->add_container(("p" + std::to_string(i)).c_str(), false, "id", CConfigBag::ksig)) ++bad;
    ::_exit(bad);
  }
  int bad = 0;
  for (int i = 0; i < kEach; ++i)
    if (!SetCspContainer("c" + std::to_string(i), "id;", false)) ++bad;
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(bad, 0);
  const std::vector<std::string> names = ListCspContainerNames(false);
  EXPECT_EQ(names.size(), 2u * kEach);
  for (int i = 0; i < kEach; ++i) {
    EXPECT_NE(std::find(names.begin(), names.end(), "p" + std::to_string(i)), names.end()) << i;
    EXPECT_NE(std::find(names.begin(), names.end(), "c" + std::to_string(i)), names.end()) << i;
  }
}

// Two consoles changing the provider's file at once (each change made on
// the file as the other left it, under the folder's lock): every change of
// each is there afterwards.
TEST_F(CspConfigTest, TwoConsolesChangingTheFileAtOnceLoseNothing) {
  ASSERT_TRUE(SetCspHost("h"));
  constexpr int kEach = 40;
  pid_t pids[2];
  for (int p = 0; p < 2; ++p) {
    pids[p] = ::fork();
    ASSERT_GE(pids[p], 0);
    if (pids[p] == 0) {
      int bad = 0;
      for (int i = 0; i < kEach; ++i) {
        const std::string n = std::to_string(p) + "_" + std::to_string(i);
        // Settings of [general] and containers, as the pages write them.
        if (!WriteCspSetting("k" + n, "v" + n)) ++bad;
        if (i % 4 == 0 && !SetCspContainer("c" + n, "s;e", p == 1)) ++bad;
      }
      ::_exit(bad);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  int missing = 0;
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < kEach; ++i) {
      const std::string n = std::to_string(p) + "_" + std::to_string(i);
      if (ReadCspSetting("k" + n) != "v" + n) ++missing;
      if (i % 4 == 0 && GetCspContainer("c" + n, p == 1) != "s;e") ++missing;
    }
  EXPECT_EQ(missing, 0) << File().substr(0, 2000);
  EXPECT_EQ(GetCspHost(), "h");
}

// The forms people give the provider's file by hand: the provider and the
// console read each the same way, to the same values (or both leave it).
TEST_F(CspConfigTest, EveryHandEditedFormReadsTheSameInTheProviderAndTheConsole) {
  const struct {
    const char* name;
    std::string text;
    const char* host;  // "" where neither reader takes it
    int port;
    const char* sig;   // container k's signature key; nullptr: no container k
    const char* exc;
  } cases[] = {
      {"plain", "[general]\nhost=h1\nport=5000\n[containers]\nk=s1;e1\n", "h1", 5000, "s1", "e1"},
      {"blanks around =", "[general]\nhost = h1\nport = 5000\n[containers]\nk = s1;e1\n", "h1", 5000, "s1", "e1"},
      {"blanks around ;", "[general]\nhost=h1\n[containers]\nk=s1 ; e1\n", "h1", 4433, "s1", "e1"},
      {"tabs", "[general]\n\thost\t=\th1\n\tport\t=\t5000\n[containers]\n\tk\t=\ts1;e1\n", "h1", 5000, "s1", "e1"},
      {"CR LF", "[general]\r\nhost=h1\r\nport=5000\r\n[containers]\r\nk=s1;e1\r\n", "h1", 5000, "s1", "e1"},
      {"byte-order mark", "\xEF\xBB\xBF[general]\nhost=h1\nport=5000\n[containers]\nk=s1;e1\n", "h1", 5000, "s1",
       "e1"},
      {"comments", "; by hand\n[general]\n# a note\n;host=no\nhost=h1\n[containers]\n; k=no;no\nk=s1;e1\n", "h1",
       4433, "s1", "e1"},
      {"trailing blanks", "[general]  \nhost=h1  \nport=5000 \n[containers]\nk=s1;e1 \t\n", "h1", 5000, "s1", "e1"},
      {"sections in capitals", "[GENERAL]\nhost=h1\n[Containers]\nk=s1;e1\n", "h1", 4433, "s1", "e1"},
      {"a container commented out with #", "[general]\nhost=h1\n[containers]\n# k=s1;e1\n#k=s2\n", "h1", 4433,
       nullptr, nullptr},
      {"commented out after blanks", "[general]\nhost=h1\n[containers]\n  # k=s1;e1\n\t;k=s2\n", "h1", 4433,
       nullptr, nullptr},
      {"keys in capitals are other keys", "[general]\nHOST=h1\nPort=5000\n", "", 4433, nullptr, nullptr},
      {"last of two wins", "[general]\nhost=h0\nhost=h1\n[containers]\nk=s1\n", "h1", 4433, "s1", ""},
      {"a container written again", "[general]\nhost=h1\n[containers]\nk=s0;e0\nk = s1;e1\n", "h1", 4433, "s1", "e1"},
      {"all at once", "\xEF\xBB\xBF; c\r\n[General] \r\n host = h1 \r\n\tport\t= 5000\r\n[containers]\r\nk = s1 ;\r\n",
       "h1", 5000, "s1", ""},
  };
  ASSERT_TRUE(MakeFolderPath(GetCspConfigDir()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vq_test::WriteWholeFile(GetCspIniPath(), c.text);
    auto provider = std::make_unique<CConfigBag>(kCurrentUser, GetCspIniPath());
    provider->disable_autosave();
    EXPECT_STREQ(provider->GetHost(), c.host);
    EXPECT_EQ(provider->GetPort(), c.port);
    EXPECT_EQ(GetCspHost(), c.host);
    EXPECT_EQ(GetCspPort(), c.port == 4433 ? "" : std::to_string(c.port));
    char* id = nullptr;
    EXPECT_EQ(provider->find_container("k", false, &id, nullptr, CConfigBag::ksig), c.sig != nullptr);
    const std::vector<CspContainer> list = ListCspContainers(false);
    if (c.sig == nullptr) {
      EXPECT_TRUE(list.empty());
      continue;
    }
    EXPECT_STREQ(id, c.sig);
    ASSERT_TRUE(provider->find_container("k", false, &id, nullptr, CConfigBag::kexc));
    EXPECT_STREQ(id, c.exc);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "k");
    EXPECT_EQ(list[0].signature_key, c.sig);
    EXPECT_EQ(list[0].exchange_key, c.exc);
    // A console's change keeps the file's other lines and its form.
    ASSERT_TRUE(SetCspSessTimeout("60"));
    const std::string after = File();
    EXPECT_EQ(after.rfind(c.text.substr(0, 3), 0), 0u) << after;
    auto again = std::make_unique<CConfigBag>(kCurrentUser, GetCspIniPath());
    again->disable_autosave();
    EXPECT_STREQ(again->GetHost(), c.host);
    EXPECT_EQ(again->GetSessionTimeout(), 60);
  }
}

// Every rewrite of the provider's file by the console, put-backs
// included, keeps the file's owner and group: run as root (sudo -E) over a
// user's file it stays the user's. Run as another user, it is refused, and
// the person is told whose file it is.
TEST_F(CspConfigTest, EveryRewriteKeepsTheFilesOwnerAndGroup) {
  ASSERT_EQ(::geteuid(), 0u) << "files of other users are made as root";
  const std::string before = "[general]\nhost=h\n[containers]\nc1=s1;e1\nc2=s2;e2\n";
  const struct {
    const char* name;
    std::function<bool()> write;
  } rows[] = {
      {"a setting", [] { return WriteCspSetting("port", "4500"); }},
      {"a container", [] { return SetCspContainer("c3", "s3;e3", false); }},
      {"a container from its keys", [] { return SetCspContainerKeys("c1", "s9", "e9", false); }},
      {"a container removed", [] { return DeleteCspContainer("c2", false); }},
      {"a removal put back in place (Certificates Disable)",
       [] {
         CspFileRemoval removal;
         removal.Before();
         if (!DeleteCspContainer("c2", false)) return false;
         removal.After();
         const std::optional<bool> back = removal.TakeBackInPlace();
         return back.has_value() && *back;
       }},
  };
  ASSERT_TRUE(MakeFolderPath(GetCspConfigDir()));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    vq_test::WriteWholeFile(GetCspIniPath(), before);
    ASSERT_EQ(::chmod(GetCspIniPath().c_str(), 0640), 0);
    ASSERT_EQ(::chown(GetCspIniPath().c_str(), 65534, 65533), 0);
    EXPECT_TRUE(row.write());
    struct stat st {};
    ASSERT_EQ(::stat(GetCspIniPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65533u);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Root's file in a folder the user may write: refused, said, unchanged.
    vq_test::WriteWholeFile(GetCspIniPath(), before);
    ASSERT_EQ(::chown(GetCspIniPath().c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(GetCspIniPath().c_str(), 0644), 0);
    for (std::string up = GetCspConfigDir(); up.size() >= root_.size(); up = up.substr(0, up.rfind('/')))
      ::chmod(up.c_str(), 0755);
    ASSERT_EQ(::chown(GetCspConfigDir().c_str(), 65534, 65534), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      std::vector<std::string> said;
      SetFileWriteFailureHandler([&](const std::string& text, const std::string&) { said.push_back(text); });
      if (row.write()) ::_exit(1);
      const std::string owner = "is owned by another user, root (uid 0); refusing to replace it";
      ::_exit(!said.empty() && said[0].find(GetCspIniPath()) != std::string::npos &&
                      said[0].find(owner) != std::string::npos
                  ? 0
                  : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: written; 2: the rights could not be dropped; 3: not said whose file";
    EXPECT_EQ(File(), before);
    ASSERT_EQ(::chown(GetCspConfigDir().c_str(), 0, 0), 0);
  }
}

// A container written again by hand: a console's change goes to the line
// the provider reads, its last, and every other byte stays.
TEST_F(CspConfigTest, AContainerWrittenAgainIsChangedWhereTheProviderReadsIt) {
  ASSERT_TRUE(MakeFolderPath(GetCspConfigDir()));
  vq_test::WriteWholeFile(GetCspIniPath(), "[general]\nhost=h1\n[containers]\nk=s0;e0\nj=t;t\nk=s1;e1\n");
  ASSERT_TRUE(SetCspContainer("k", "s2;e2", false));
  EXPECT_EQ(File(), "[general]\nhost=h1\n[containers]\nk=s0;e0\nj=t;t\nk=s2;e2\n");
  auto provider = std::make_unique<CConfigBag>(kCurrentUser, GetCspIniPath());
  provider->disable_autosave();
  char* id = nullptr;
  ASSERT_TRUE(provider->find_container("k", false, &id, nullptr, CConfigBag::ksig));
  EXPECT_STREQ(id, "s2");
  EXPECT_EQ(ListCspContainerNames(false), (std::vector<std::string>{"k", "j"}));
}

// A provider's file past the reader's limit: neither the provider nor the
// console reads it (in part or whole), the console says the limit, and a
// change never writes over it.
TEST_F(CspConfigTest, AFilePastTheLimitIsRefusedByEveryReaderNamingIt) {
  ASSERT_TRUE(MakeFolderPath(GetCspConfigDir()));
  std::string text = "[general]\nhost=h1\n";
  text.resize(8 * 1024 * 1024 + 1, '\n');
  vq_test::WriteWholeFile(GetCspIniPath(), text);
  std::string said;
  SetFileWriteFailureHandler([&](const std::string& words, const std::string&) { said += words + "\n"; });
  EXPECT_EQ(GetCspHost(), "");
  EXPECT_FALSE(SetCspPort("5000"));
  SetFileWriteFailureHandler(nullptr);
  EXPECT_NE(said.find("could not be read: it is larger than 8 MiB, the most this file can hold."), std::string::npos)
      << said;
  EXPECT_EQ(vq_test::ReadWholeFile(GetCspIniPath()).size(), text.size());
  auto provider = std::make_unique<CConfigBag>(kCurrentUser, GetCspIniPath());
  provider->disable_autosave();
  EXPECT_FALSE(provider->IsLoaded());
  EXPECT_STREQ(provider->GetHost(), "");
  ASSERT_FALSE(provider->read_notes().empty());
  EXPECT_NE(provider->read_notes()[0].find("larger than its limit: the file 8 MiB"), std::string::npos)
      << provider->read_notes()[0];
}

// The provider reads 6,000 containers a group: the console adds none past
// them (it would be linked here and "not found" there), and says so; an
// existing one still changes.
TEST_F(CspConfigTest, NoContainerIsAddedPastTheProvidersLimit) {
  ASSERT_TRUE(MakeFolderPath(GetCspConfigDir()));
  std::string text = "[general]\nhost=h\n[containers]\n; note\n";
  for (size_t i = 0; i < vq::kCspMaxContainers; ++i) text += "c" + std::to_string(i) + "=k;k\n";
  vq_test::WriteWholeFile(GetCspIniPath(), text);
  std::string said;
  SetFileWriteFailureHandler([&](const std::string& words, const std::string&) { said += words + "\n"; });
  EXPECT_FALSE(SetCspContainer("one_more", "k;k", false));
  SetFileWriteFailureHandler(nullptr);
  EXPECT_NE(said.find("The container one_more was not added to " + GetCspIniPath() +
                      ": the group holds 6000 containers, the most the provider reads."),
            std::string::npos)
      << said;
  EXPECT_EQ(File(), text);
  ASSERT_TRUE(SetCspContainer("c7", "k2;k2", false));
  EXPECT_EQ(GetCspContainer("c7", false), "k2;k2");
  ASSERT_TRUE(DeleteCspContainer("c8", false));
  EXPECT_TRUE(SetCspContainer("one_more", "k;k", false));
  auto provider = std::make_unique<CConfigBag>(kCurrentUser, GetCspIniPath());
  provider->disable_autosave();
  EXPECT_TRUE(provider->find_container("one_more", false, nullptr, nullptr, CConfigBag::ksig));
  for (const std::string& note : provider->read_notes()) EXPECT_EQ(note.find("6000"), std::string::npos) << note;
}

// A FIFO where the provider's file should be: reading a setting does not wait
// on it, and a change never writes over it and says so, naming what the
// path is (a start, a page's host, one setting).
TEST_F(CspConfigTest, AFifoAtTheProvidersFileNeitherWaitsNorIsReplaced) {
  const std::string fifo = GetCspIniPath();
  ASSERT_TRUE(MakeFolderPath(GetCspConfigDir()));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);
    std::string said;
    SetFileWriteFailureHandler([&said](const std::string& words, const std::string&) { said += words + "\n"; });
    const std::string not_written = "The file " + fifo + " could not be written: is a FIFO, not a regular file; "
                                    "refusing to replace it.\n";
    const std::string not_read = "The file " + fifo + " could not be read: not a regular file.\n";
    int failed = 0;
    const struct {
      std::function<bool()> change;
      const std::string& words;
    } changes[] = {
        {[] { return WriteCspSetting("host", "10.0.0.1"); }, not_written},
        {[] { return SetCspHost("10.0.0.1"); }, not_written},
        {[] { EnsureSettingsFolders(); return false; }, not_written},
        // It may hold the container: not a missing one.
        {[] { return DeleteCspContainer("c1", false); }, not_read},
        {[] { std::string value; return ReadCspContainer("c1", false, &value); }, not_read},
    };
    for (size_t i = 0; i < std::size(changes); ++i) {
      said.clear();
      if (changes[i].change() || said != changes[i].words) failed |= 1 << i;
    }
    if (!ReadCspSetting("host").empty()) failed |= 1 << 6;
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "bits: 1 a setting, 2 the host, 4 the start, 8 a container's removal, 16 its read; 64 the read";
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A start that cannot make the provider's missing file says so once, and
// leaves what is at the path: the cloud address is not tried on a file the
// start could not make. Row: what is at the path -> the one failure said.
TEST_F(CspConfigTest, AStartThatCannotMakeTheProvidersFileSaysSoOnce) {
  const std::string path = GetCspIniPath();
  ASSERT_TRUE(MakeFolderPath(GetCspConfigDir()));
  const struct Row {
    const char* name;
    std::function<void()> make;
    std::string words;
    bool limit;  // under a file-size limit of a few bytes
  } rows[] = {
      {"dangling link", [&] { ASSERT_EQ(::symlink((GetCspConfigDir() + "/gone.ini").c_str(), path.c_str()), 0); },
       "The file " + path + " could not be written: is a link that cannot be followed: No such file or directory.\n",
       false},
      {"ulimit -f", [] {}, "The file " + path + " could not be written: File too large.\n", true},
      {"a file where its folder goes", [] {
         ASSERT_EQ(::rmdir(GetCspConfigDir().c_str()), 0);
         vq_test::WriteWholeFile(GetCspConfigDir(), "x");
       }, "The file " + path + " could not be written: Not a directory.\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ::unlink(path.c_str());
    row.make();
    struct stat before {};
    const bool was = ::lstat(path.c_str(), &before) == 0;
    std::string said;
    SetFileWriteFailureHandler([&said](const std::string& words, const std::string&) { said += words + "\n"; });
    {
      std::optional<vq_test::FileSizeLimit> limit;
      if (row.limit) limit.emplace(8);
      EnsureSettingsFolders();
    }
    SetFileWriteFailureHandler(nullptr);
    EXPECT_EQ(said, row.words);
    struct stat after {};
    EXPECT_EQ(::lstat(path.c_str(), &after) == 0, was);
    if (was) {
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
    ::unlink(path.c_str());
    ::unlink(GetCspConfigDir().c_str());
    ASSERT_TRUE(MakeFolderPath(GetCspConfigDir()));
  }
}

}  // namespace
}  // namespace velkorcon
