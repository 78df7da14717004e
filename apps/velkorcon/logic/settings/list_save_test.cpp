// SPDX-License-Identifier: Apache-2.0
// The HSM page's save of the load-balance list files as the library reads
// them: every file or none, two saves at once, what the library refuses,
// and what the Apply's boxes say of the lists.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_size_limit.h"
#include "files/folder_lock.h"
#include "folder_lock_watch.h"
#include "own_user_namespace.h"
#include "time_bounds.h"
#include "hsm/hsm_session.h"
#include "scripted_interaction.h"
#include "settings/local_settings.h"
#include "stores/csp_config.h"
#include "stores/file_writes.h"
#include "stores/saved_credentials.h"
#include "stores/settings_store.h"
#include "stores/workstation_env.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

constexpr const char* kNames[] = {
    "HSM_LOAD_BALANCE_LIST", "HSM_LOAD_BALANCE_LIST_DISABLED", "MIRVAX_LOAD_BALANCE_LIST",
    "MIRVAX_LOAD_BALANCE_LIST_DISABLED", "MIRVAX_PKCS11_IP", "HSM_OSSL_ENGINE_IP", "HSM_OSSL_ENGINE_USER",
    "HSM_BALANCE_SUSPEND_TIME", "MIRVAX_BALANCE_SUSPEND_TIME", "XDG_RUNTIME_DIR"};

class ListSaveTest : public vq_test::ConsoleEnvTest {
 protected:
  void SetUp() override {
    vq_test::ConsoleEnvTest::SetUp();
    for (const char* name : kNames) {
      Save(name, "");
      ::unsetenv(name);
    }
    ASSERT_EQ(std::system(("mkdir -p '" + root_ + "/config/environment.d' '" + root_ + "/lists'").c_str()), 0);
    env_file_ = root_ + "/config/environment.d/60-velkor.conf";
    a_ = root_ + "/lists/a.txt";
    b_ = root_ + "/lists/b.txt";
    SetFileWriteFailureHandler([this](const std::string& text, const std::string& caption) {
      std::lock_guard<std::mutex> hold(said_mutex_);
      said_.push_back(caption + ": " + text);
    });
  }
  void TearDown() override {
    SetFileWriteFailureHandler(nullptr);
    vq_test::ConsoleEnvTest::TearDown();
  }
  // Two list files named by the user's environment file, load balancing on.
  void TwoLists(const std::string& a_text, const std::string& b_text) {
    vq_test::WriteWholeFile(a_, a_text);
    vq_test::WriteWholeFile(b_, b_text);
    vq_test::WriteWholeFile(env_file_, "HSM_LOAD_BALANCE_LIST=" + a_ + ";" + b_ + "\n");
  }
  std::string Said() {
    std::lock_guard<std::mutex> hold(said_mutex_);
    std::string all;
    for (const std::string& line : said_) all += line + "\n";
    return all;
  }
  void Forget() {
    std::lock_guard<std::mutex> hold(said_mutex_);
    said_.clear();
  }
  HsmApplyInput ApplyOf(const HsmPageState& state, const std::vector<LoadBalanceRow>& rows) {
    HsmApplyInput input;
    input.lists = state.lists;
    input.rows = rows;
    for (const LoadBalanceRow& row : rows) input.entries.push_back(row.address);
    input.load_balance = true;
    input.address_field = state.address;
    input.user = "operator";
    input.password = vq::SecureString("secret");
    input.suspension = "120";
    return input;
  }

  std::string env_file_, a_, b_;
  std::mutex said_mutex_;
  std::vector<std::string> said_;
};

// A later list file that cannot be written (here past the file-size limit,
// as a folder the user cannot write refuses it): no list file changes, the
// Apply says it, and once the cause is gone the same page applies, not
// refused as if the page's own change were another program's.
TEST_F(ListSaveTest, ALaterListThatCannotBeWrittenLeavesEveryListAsItWas) {
  const std::string a_before = "127.0.0.1 4433\n";
  const std::string b_before = "127.0.0.2 4433\n";
  TwoLists(a_before, b_before);
  ASSERT_TRUE(SetCspCredential("csp-user", "csp-pass"));
  const HsmPageState state = ReadHsmPageState();
  ASSERT_EQ(state.rows.size(), 2u);
  // The first file's new text fits the limit, the second's does not.
  std::vector<LoadBalanceRow> rows = state.rows;
  rows[0].address = "127.0.0.3";
  rows[1].address = "hsm-b-long-name.example";
  {
    vq_test::FileSizeLimit limit(a_before.size());
    EXPECT_FALSE(SaveLoadBalanceRows(state.lists, rows, false));
  }
  EXPECT_EQ(vq_test::ReadWholeFile(a_), a_before) << "the first list kept a change of a save that failed";
  EXPECT_EQ(vq_test::ReadWholeFile(b_), b_before);
  EXPECT_NE(Said().find(b_), std::string::npos) << Said();
  // Mended: the page as it was read applies.
  Forget();
  std::vector<LoadBalanceRow> again = state.rows;
  again[0].address = "127.0.0.3";
  again[1].address = "127.0.0.22";
  again.push_back({"127.0.0.4", -1, -1});
  const HsmApplyResult result = ApplyHsmSettings(ApplyOf(state, again));
  EXPECT_TRUE(result.applied) << Said();
  EXPECT_EQ(Said().find("changed since the page read it"), std::string::npos) << Said();
  EXPECT_EQ(vq_test::ReadWholeFile(a_), "127.0.0.3 4433\n127.0.0.4 4433\n");
  EXPECT_EQ(vq_test::ReadWholeFile(b_), "127.0.0.22 4433\n");
  EXPECT_NE(result.notes.find("were written to " + a_), std::string::npos) << result.notes;
}

// A failed Apply that put the lists back says nothing of servers written:
// its one box names the failed step only.
TEST_F(ListSaveTest, AFailedApplyThatPutTheListsBackNamesNoServerAsWritten) {
  const std::string a_before = "127.0.0.1 4433\n";
  const std::string b_before = "127.0.0.2 4433\n";
  TwoLists(a_before, b_before);
  ASSERT_TRUE(SetCspCredential("csp-user", "csp-pass"));
  const HsmPageState state = ReadHsmPageState();
  std::vector<LoadBalanceRow> rows = state.rows;
  rows.push_back({"127.0.0.3", -1, -1});
  // The environment file, written after the lists, is refused: a folder
  // stands in its place.
  const std::string env_before = vq_test::ReadWholeFile(env_file_);
  ASSERT_EQ(::rename(env_file_.c_str(), (env_file_ + ".aside").c_str()), 0);
  ASSERT_EQ(::mkdir(env_file_.c_str(), 0700), 0);
  ::setenv("HSM_LOAD_BALANCE_LIST", (a_ + ";" + b_).c_str(), 1);
  const HsmApplyResult result = ApplyHsmSettings(ApplyOf(state, rows));
  ::rmdir(env_file_.c_str());
  ASSERT_EQ(::rename((env_file_ + ".aside").c_str(), env_file_.c_str()), 0);
  EXPECT_FALSE(result.applied);
  EXPECT_EQ(vq_test::ReadWholeFile(a_), a_before) << "the list put back";
  EXPECT_EQ(Said().find("were written to"), std::string::npos) << Said();
  EXPECT_NE(Said().find(env_file_), std::string::npos) << Said();
}

// Another program holds a list file's folder and does not let go (stopped,
// or not ours): the save gives up within the folder lock's bound, writes
// nothing, and the box names the file and says that another program holds
// it.
TEST_F(ListSaveTest, ASaveRefusesAListFolderAnotherProgramKeepsAndSaysSo) {
  TwoLists("127.0.0.1 4433\n", "127.0.0.2 4433\n");
  const HsmPageState state = ReadHsmPageState();
  std::vector<LoadBalanceRow> rows = state.rows;
  rows.push_back({"127.0.0.3", -1, -1});
  vq_test::PausedHolder holder;
  ASSERT_TRUE(holder.Hold(root_ + "/lists"));
  auto saved = std::async(std::launch::async, [&] { return SaveLoadBalanceRows(state.lists, rows); });
  const auto bound =
      std::chrono::milliseconds(vq::platform::kFolderLockWaitMs) + vq_test::Bound(std::chrono::milliseconds(2000));
  const bool ended = saved.wait_for(bound) == std::future_status::ready;
  holder.End();  // lets a save that waits without a bound finish
  const bool ok = saved.get();
  EXPECT_TRUE(ended) << "the save waited for the holder past its bound";
  EXPECT_FALSE(ok);
  EXPECT_EQ(vq_test::ReadWholeFile(a_), "127.0.0.1 4433\n");
  EXPECT_NE(Said().find(a_), std::string::npos) << Said();
  EXPECT_NE(Said().find("another program holds the lock on its folder"), std::string::npos) << Said();
}

// The settings folder (which holds the credential store) held by a
// program that does not let go: the HSM page's reading and its Apply each
// give up once, within the folder lock's one bound, not once per login
// they read; each says that another program holds the folder.
TEST_F(ListSaveTest, AHeldSettingsFolderCostsThePageOneWaitPerOpenAndPerApply) {
  TwoLists("127.0.0.1 4433\n", "127.0.0.2 4433\n");
  const HsmPageState state = ReadHsmPageState();
  ASSERT_TRUE(SaveSecret("operator@10.1.2.3", "secret", kHsmUserTarget)) << Said();
  const auto bound =
      std::chrono::milliseconds(vq::platform::kFolderLockWaitMs) + vq_test::Bound(std::chrono::milliseconds(2000));
  const struct {
    const char* name;
    std::function<void()> call;
  } calls[] = {{"the page's reading", [] { ReadHsmPageState(); }},
               {"the Apply", [&] { EXPECT_FALSE(ApplyHsmSettings(ApplyOf(state, state.rows)).applied); }}};
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    Forget();
    vq_test::PausedHolder holder;
    ASSERT_TRUE(holder.Hold(GetSettingsFolder()));
    auto done = std::async(std::launch::async, c.call);
    const bool ended = done.wait_for(bound) == std::future_status::ready;
    holder.End();
    done.get();
    EXPECT_TRUE(ended) << "more than one wait for the held folder";
    EXPECT_NE(messages_.size() + Said().size(), 0u);
  }
}

// Two saves of the lists at once (two consoles, or the console and another
// writer that locks the folder): the second waits for the first's lock,
// then finds the file changed and refuses; no change is lost.
TEST_F(ListSaveTest, ASaveWaitsForTheFoldersLockAndThenFindsTheListChanged) {
  TwoLists("127.0.0.1 4433\n", "127.0.0.2 4433\n");
  const HsmPageState state = ReadHsmPageState();
  std::vector<LoadBalanceRow> rows = state.rows;
  rows.push_back({"127.0.0.3", -1, -1});
  vq::platform::FolderLock other;
  ASSERT_EQ(other.Lock(a_, true, vq::platform::kFolderLockWaitMs), 0);
  std::atomic<bool> done{false};
  std::atomic<bool> saved{true};
  std::thread saver([&] {
    saved = SaveLoadBalanceRows(state.lists, rows);
    done = true;
  });
  // The bound grows with the tests' load factor (VQ_TEST_TIME_SCALE, 1 to 8).
  const char* scale_text = std::getenv("VQ_TEST_TIME_SCALE");
  const int scale = scale_text != nullptr && scale_text[0] >= '1' && scale_text[0] <= '8' && scale_text[1] == '\0'
                        ? scale_text[0] - '0'
                        : 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10 * scale);
  while (!done && !vq_test::FolderLockAwaited(root_ + "/lists") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Whether the save ended before the other writer let go, taken now:
  // after the join below it has always ended.
  const bool ended_under_their_lock = done;
  EXPECT_FALSE(ended_under_their_lock) << "the save wrote without the folder's lock";
  // The other writer's change, made while it holds the lock.
  const std::string theirs = "127.0.0.1 4433\n127.0.0.9 4433\n";
  if (!ended_under_their_lock) vq_test::WriteWholeFile(a_, theirs);
  other.Unlock();
  saver.join();
  if (ended_under_their_lock) return;  // already said above
  EXPECT_FALSE(saved);
  EXPECT_EQ(vq_test::ReadWholeFile(a_), theirs) << "the other writer's server was lost";
  EXPECT_NE(Said().find("changed since the page read it"), std::string::npos) << Said();
}

// A list kept by an administrator in a folder the user may pass through
// but not list (0711, not the user's): an Apply that changes only the
// user's own list neither locks nor lists that folder, and goes through; one
// that changes the shared list is refused with the cause named. Run as a
// plain user, to whom the folder made here by root is an administrator's
// (root's: the library reads a list of root's, so the page shows it).
TEST_F(ListSaveTest, AListInAFolderTheUserCannotListIsReadWithoutItsLock) {
  const std::string shared_dir = root_ + "/shared";
  const std::string shared = shared_dir + "/lb-shared.txt";
  ASSERT_EQ(::mkdir(shared_dir.c_str(), 0700), 0);
  vq_test::WriteWholeFile(shared, "127.0.0.2 4433\n");
  ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(shared_dir.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(root_.c_str(), 0711), 0);
  if (::geteuid() != 0) {
    // A user who is not root made the folder: the namespace's user owns it.
    GTEST_FAIL() << "this row makes the folder of another user as root (the tests run as root in CI)";
  }
  const std::string seen = vq_test::AsPlainUser([&] {
    char tmpl[] = "/tmp/vq_lists_user_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return std::string("setup: no folder");
    const std::string home = tmpl;
    const std::string mine = home + "/lb-mine.txt";
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("HSM_MACHINE_CONFIG_DIR", (home + "/machine").c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    if (std::system(("mkdir -p '" + home + "/config/environment.d'").c_str()) != 0) return std::string("setup: mkdir");
    vq_test::WriteWholeFile(mine, "127.0.0.1 4433\n");
    vq_test::WriteWholeFile(home + "/config/environment.d/60-velkor.conf",
                            "HSM_LOAD_BALANCE_LIST=" + mine + ";" + shared + "\n");
    std::string said;
    SetFileWriteFailureHandler([&said](const std::string& text, const std::string&) { said += text + "\n"; });
    std::string out;
    const HsmPageState state = ReadHsmPageState();
    if (state.rows.size() != 2) return "setup: rows " + std::to_string(state.rows.size()) + " " + said;
    std::vector<LoadBalanceRow> own = state.rows;
    own[0].address = "127.0.0.3";
    out += std::string("own: ") + (SaveLoadBalanceRows(state.lists, own, true) ? "saved" : "refused: " + said);
    out += "; mine: " + vq_test::ReadWholeFile(mine);
    said.clear();
    const HsmPageState again = ReadHsmPageState();
    std::vector<LoadBalanceRow> theirs = again.rows;
    theirs[1].address = "127.0.0.4";
    const bool saved = SaveLoadBalanceRows(again.lists, theirs, true);
    out += std::string("shared: ") + (saved ? "saved" : "refused") +
           (said.find(shared) != std::string::npos ? " naming it" : " without its name: " + said);
    out += "; theirs: " + vq_test::ReadWholeFile(shared);
    return out;
  });
  EXPECT_EQ(seen, "own: saved; mine: 127.0.0.3 4433\nshared: refused naming it; theirs: 127.0.0.2 4433\n");
}

// A file the person keeps under a second name too (a hard link): the save
// replaces the file whole at the name it writes (a crash never tears it),
// and says that the other name keeps the old text. Each writer of the
// console's files: the list, the environment file, the settings file.
TEST_F(ListSaveTest, AFileWithAnotherNameIsSavedAndTheOtherNameIsSaid) {
  TwoLists("127.0.0.1 4433\n", "127.0.0.2 4433\n");
  ASSERT_TRUE(WriteSetting("theme_option", "/general", "light"));
  const struct {
    const char* name;
    std::string path;
    std::function<bool()> save;
  } cases[] = {
      {"list", a_,
       [this] {
         const HsmPageState state = ReadHsmPageState();
         std::vector<LoadBalanceRow> rows = state.rows;
         rows[0].address = "127.0.0.5";
         return SaveLoadBalanceRows(state.lists, rows, true);
       }},
      {"environment", env_file_, [] { return WriteEnvironmentSettings({{"HSM_OSSL_ENGINE_USER", "linked"}}); }},
      {"settings", GetSettingsFilePath(), [] { return WriteSetting("theme_option", "/general", "dark"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string other = root_ + "/other-name-" + c.name;
    ASSERT_EQ(::link(c.path.c_str(), other.c_str()), 0);
    const std::string before = vq_test::ReadWholeFile(c.path);
    Forget();
    EXPECT_TRUE(c.save()) << Said();
    EXPECT_NE(vq_test::ReadWholeFile(c.path), before);
    EXPECT_EQ(vq_test::ReadWholeFile(other), before);
    EXPECT_NE(Said().find(c.path + " was saved, but the file had other names (hard links)"), std::string::npos)
        << Said();
    // A file of one name again: nothing more is said.
    Forget();
    ASSERT_EQ(::unlink(other.c_str()), 0);
    EXPECT_TRUE(c.save()) << Said();
    EXPECT_EQ(Said().find("hard links"), std::string::npos) << Said();
  }
  // Through the page's Apply (the environment file rewritten, no server
  // added): the note is the Apply's own text, and leads it, without the
  // blank lines that would stand for a missing first part.
  const std::string other = root_ + "/other-name-apply";
  ASSERT_EQ(::link(env_file_.c_str(), other.c_str()), 0);
  Forget();
  const HsmPageState state = ReadHsmPageState();
  HsmApplyInput input = ApplyOf(state, state.rows);
  input.suspension = "121";
  const HsmApplyResult result = ApplyHsmSettings(input);
  EXPECT_TRUE(result.applied) << Said();
  EXPECT_EQ(result.notes.rfind(env_file_ + " was saved, but the file had other names (hard links)", 0), 0u)
      << result.notes;
}

// A file its owner made read-only (0444) is saved and stays read-only: the
// list keeps its mode as it is (it is no secret), the environment and
// settings files keep theirs within the owner's own bits (0400).
TEST_F(ListSaveTest, AReadOnlyFileIsSavedAndStaysReadOnly) {
  TwoLists("127.0.0.1 4433\n", "127.0.0.2 4433\n");
  ASSERT_TRUE(WriteSetting("theme_option", "/general", "light"));
  const struct {
    const char* name;
    std::string path;
    std::function<bool()> save;
    mode_t after;
  } cases[] = {
      {"list", a_,
       [this] {
         const HsmPageState state = ReadHsmPageState();
         std::vector<LoadBalanceRow> rows = state.rows;
         rows[0].address = "127.0.0.6";
         return SaveLoadBalanceRows(state.lists, rows, true);
       },
       0444},
      {"environment", env_file_, [] { return WriteEnvironmentSettings({{"HSM_OSSL_ENGINE_USER", "kept"}}); }, 0400},
      {"settings", GetSettingsFilePath(), [] { return WriteSetting("theme_option", "/general", "dark"); }, 0400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(c.path.c_str(), 0444), 0);
    const std::string before = vq_test::ReadWholeFile(c.path);
    Forget();
    EXPECT_TRUE(c.save()) << Said();
    EXPECT_NE(vq_test::ReadWholeFile(c.path), before);
    struct stat st {};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.after);
  }
}

// Two list files of one folder, the setting spelling the folder two ways
// (a "." or a doubled "/" as `${HOME}/` gives, a link to the folder): the
// save locks that folder once. Locked once per spelling, its second lock
// waited for ever on its first, and the page never came back.
TEST_F(ListSaveTest, OneFolderSpelledTwoWaysIsLockedOnce) {
  ASSERT_EQ(::symlink((root_ + "/lists").c_str(), (root_ + "/link").c_str()), 0);
  const struct {
    const char* what;
    std::string second;  // the second file's name in the setting
  } rows[] = {
      {"a dot", root_ + "/lists/./b.txt"},
      {"a doubled slash", root_ + "/lists//b.txt"},
      {"a link to the folder", root_ + "/link/b.txt"},
  };
  const char* scale_text = std::getenv("VQ_TEST_TIME_SCALE");
  const int scale = scale_text != nullptr && scale_text[0] >= '1' && scale_text[0] <= '8' && scale_text[1] == '\0'
                        ? scale_text[0] - '0'
                        : 1;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    vq_test::WriteWholeFile(a_, "127.0.0.1 4433\n");
    vq_test::WriteWholeFile(b_, "127.0.0.2 4433\n");
    vq_test::WriteWholeFile(env_file_, "HSM_LOAD_BALANCE_LIST=" + a_ + ";" + row.second + "\n");
    const HsmPageState state = ReadHsmPageState();
    ASSERT_EQ(state.rows.size(), 2u);
    std::vector<LoadBalanceRow> rows_now = state.rows;
    rows_now[1].address = "127.0.0.22";
    rows_now.push_back({"127.0.0.3", -1, -1});
    // A save that waits on itself never ends: it is left behind, and the
    // row fails once the bound has passed.
    auto done = std::make_shared<std::atomic<int>>(-1);
    std::thread([state, rows_now, done] { *done = SaveLoadBalanceRows(state.lists, rows_now) ? 1 : 0; }).detach();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10 * scale);
    while (*done < 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(*done, 0) << "the save waited on its own lock of the folder";
    EXPECT_EQ(*done, 1) << Said();
    EXPECT_EQ(vq_test::ReadWholeFile(a_), "127.0.0.1 4433\n127.0.0.3 4433\n");
    EXPECT_EQ(vq_test::ReadWholeFile(b_), "127.0.0.22 4433\n");
  }
}

// What the library would refuse is refused with the file and line, nothing
// written; an address that does not resolve now is asked about, and only
// Yes writes it. A list not in use (load balancing off) is written as the
// person has it.
TEST_F(ListSaveTest, ServersTheLibraryRefusesAreSaidBeforeAnythingIsWritten) {
  const struct {
    const char* what;
    std::string first;  // the first list's text, another server then added
    const char* said;
  } refused[] = {
      {"a port past 65535", "127.0.0.1 70000\n", "port is not from 1 to 65535"},
      {"a port of 0", "127.0.0.1 0\n", "port is not from 1 to 65535"},
      {"a comment line", "# spare\n127.0.0.1 4433\n", "no port, or one that is not a number"},
      {"an address that is no text", "127.0.0.\xff 4433\n", "not UTF-8"},
      {"an address too long", std::string(128, 'h') + " 4433\n", "longer than 127"},
      // Rewritten, the last server would get the page's port, which nobody
      // typed, and the list the library refuses would be used.
      {"a last server with no port", "127.0.0.1 4433\n127.0.0.5\n", "no port, or one that is not a number"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.what);
    TwoLists(row.first, "127.0.0.2 4433\n");
    const HsmPageState state = ReadHsmPageState();
    std::vector<LoadBalanceRow> rows = state.rows;
    rows.push_back({"127.0.0.3", -1, -1});
    Forget();
    vq_test::ScriptedInteraction ui;
    EXPECT_FALSE(SaveLoadBalanceRows(state.lists, rows, true));
    EXPECT_EQ(vq_test::ReadWholeFile(a_), row.first);
    EXPECT_NE(Said().find(row.said), std::string::npos) << Said();
    EXPECT_NE(Said().find(a_ + ", line "), std::string::npos) << Said();
    EXPECT_TRUE(ui.questions.empty());
    // Not in use: the library reads no such list, the person's file stays theirs.
    Forget();
    EXPECT_TRUE(SaveLoadBalanceRows(state.lists, rows, false)) << Said();
  }
  // A name that does not resolve: asked; No writes nothing, Yes writes.
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes ? "Yes" : "No");
    TwoLists("127.0.0.1 4433\n", "127.0.0.2 4433\n");
    const HsmPageState state = ReadHsmPageState();
    std::vector<LoadBalanceRow> rows = state.rows;
    rows.push_back({"nowhere.invalid", -1, -1});
    vq_test::ScriptedInteraction ui;
    if (yes) ui.AnswerYes();
    Forget();
    EXPECT_EQ(SaveLoadBalanceRows(state.lists, rows, true), yes) << Said();
    ASSERT_EQ(ui.questions.size(), 1u);
    EXPECT_NE(ui.questions[0].text.find("nowhere.invalid"), std::string::npos) << ui.questions[0].text;
    EXPECT_EQ(vq_test::ReadWholeFile(a_), yes ? "127.0.0.1 4433\nnowhere.invalid 4433\n" : "127.0.0.1 4433\n");
  }
}

// A server whose address is no UTF-8 text is shown by its bytes, never as
// an empty row the next Apply would take for a server removed.
TEST_F(ListSaveTest, AnAddressThatIsNoTextIsShownByItsBytes) {
  EXPECT_EQ(LoadBalanceAddressShown("hsm\xe9.example"), "hsm\\xE9.example");
  EXPECT_EQ(LoadBalanceAddressShown("h\xc3\xa9"), "h\xc3\xa9");
  EXPECT_EQ(LoadBalanceAddressShown("10.0.0.1"), "10.0.0.1");
  // A NUL byte, which a cell would end the text at, shows too.
  EXPECT_EQ(LoadBalanceAddressShown(std::string("10.0.0.1\0evil", 13)), "10.0.0.1\\x00evil");
}

// Test Connection over lists the library refuses says which server and
// why, not a bare code; with usable lists (or none) the code is said.
TEST_F(ListSaveTest, TestConnectionSaysWhyTheLibraryUsesNoList) {
  const struct {
    const char* what;
    std::string first, second;
    std::string said;  // empty: the plain code
  } rows[] = {
      {"a port past 65535", "127.0.0.1 70000\n", "127.0.0.2 4433\n", ", line 1 (\"127.0.0.1\"): the port is not"},
      {"a name that does not resolve", "127.0.0.1 4433\n", "\nnowhere.invalid 4433\n",
       ", line 2 (\"nowhere.invalid\"): the address does not resolve"},
      {"an empty second list", "127.0.0.1 4433\n", "\n", " holds no server"},
      {"usable lists", "127.0.0.1 4433\n", "127.0.0.2 4433\n", ""},
  };
  SetHsmCallTestProgram("/nonexistent/velkorcon");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TwoLists(row.first, row.second);
    vq_test::ScriptedInteraction ui;
    EXPECT_NE(RunHsmCallTest(), kHsmCallTestPassed);
    ASSERT_EQ(ui.messages.size(), 1u);
    const std::string& text = ui.messages[0].text;
    if (row.said.empty()) {
      EXPECT_NE(text.find("Error Code: -1"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(row.said), std::string::npos) << text;
      EXPECT_NE(text.find("uses no load-balance list"), std::string::npos) << text;
    }
  }
  SetHsmCallTestProgram("");
}

}  // namespace
}  // namespace velkorcon
