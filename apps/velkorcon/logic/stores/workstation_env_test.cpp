// SPDX-License-Identifier: Apache-2.0
#include "stores/workstation_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "stores/file_writes.h"
#include "stores/settings_store.h"
#include "environment/user_environment.h"
#include "velkorcon_test_env.h"
#include "test_paths.h"

namespace velkorcon {
namespace {

// Shared setup for the tests below: it clears the process variables they depend on, so a value
// from the developer's own login cannot decide a result. The user's file and the process are
// separate sources here, and a test chooses which of the two, or both, holds a name.
class WorkstationEnvTest : public vq_test::ConsoleEnvTest {
 protected:
  // The order matters: the base class prepares the test's folders first, then the names are
  // removed, then the broadcast runs. With XDG_RUNTIME_DIR unset no service manager is found, so
  // that broadcast just drops the pending names.
  void SetUp() override {
    vq_test::ConsoleEnvTest::SetUp();
    for (const char* name : {"MIRVAX_LOG_LEVEL", "HSM_LOAD_BALANCE_LIST", "HSM_LOAD_BALANCE_LIST_DISABLED",
                             "MIRVAX_LOAD_BALANCE_LIST", "MIRVAX_LOAD_BALANCE_LIST_DISABLED", "XDG_RUNTIME_DIR"}) {
      // Unsetting after Save leaves the name absent instead of empty; a set but empty value counts
      // as set when the value in force is looked up.
      Save(name, "");
      ::unsetenv(name);
    }
    BroadcastEnvironmentChange();  // nothing pending from another test
  }
  // Reads a name from the user's file, not from the process. "<absent>" tells a missing line from
  // an empty value, and "unset" would show up if the read returned true without filling the value.
  std::string User(const std::string& name) {
    std::string value = "unset";
    return ReadRegistryString(kHiveCurrentUser, kUserEnvironmentKey, name, &value) ? value : "<absent>";
  }
};

TEST_F(WorkstationEnvTest, LegacyLogLevelMovesToTheNewName) {
  ::setenv("MIRVAX_LOG_LEVEL", "3", 1);
  // Written through the platform call instead of the console's own setter, so the older name
  // stands in both the file and the process, as a login would leave it.
  ASSERT_TRUE(vq::platform::SetUserEnvironmentValue("MIRVAX_LOG_LEVEL", "3"));
  MigrateLegacyEnvironment();
  EXPECT_EQ(User("HSM_LOG_LEVEL"), "3");
  EXPECT_EQ(User("MIRVAX_LOG_LEVEL"), "<absent>");
}

// Both names are set with different values: the new one keeps 0, the older one's 3 is dropped, and
// the older line still goes.
TEST_F(WorkstationEnvTest, ExistingNewValueIsNeverOverwritten) {
  ::setenv("MIRVAX_LOG_LEVEL", "3", 1);
  ASSERT_TRUE(vq::platform::SetUserEnvironmentValue("MIRVAX_LOG_LEVEL", "3"));
  ASSERT_TRUE(SetUserEnvironmentVariable(kHiveCurrentUser, kUserEnvironmentKey, "HSM_LOG_LEVEL", "0"));
  MigrateLegacyEnvironment();
  EXPECT_EQ(User("HSM_LOG_LEVEL"), "0");
  EXPECT_EQ(User("MIRVAX_LOG_LEVEL"), "<absent>");
}

TEST_F(WorkstationEnvTest, EnabledListWinsOverADisabledOne) {
  ::setenv("HSM_LOAD_BALANCE_LIST", "/a", 1);
  ::setenv("HSM_LOAD_BALANCE_LIST_DISABLED", "/b", 1);
  MigrateLegacyEnvironment();
  // Cleared: no line (the session manager takes no "NAME=" line), and the
  // process follows.
  EXPECT_EQ(User("HSM_LOAD_BALANCE_LIST_DISABLED"), "<absent>");
  // Neither name was put in the file by this test, so this check on the process is the one that
  // shows the disabled list was really cleared.
  EXPECT_EQ(std::getenv("HSM_LOAD_BALANCE_LIST_DISABLED"), nullptr);
}

// The default path is recorded under the disabled name, so creating the empty list does not turn
// load balancing on.
TEST_F(WorkstationEnvTest, NoListVariableCreatesTheListInTheSettingsFolder) {
  std::vector<std::string> list;
  EXPECT_TRUE(LoadLoadBalanceList(&list));
  EXPECT_TRUE(list.empty());
  const std::string path = GetSettingsFolder() + "/loadBalanceList";
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(User("HSM_LOAD_BALANCE_LIST_DISABLED"), path);
}

TEST_F(WorkstationEnvTest, ListFileGivesTheAddresses) {
  const std::string path = root_ + "/lb list";
  // Read as the library reads it: blank lines are no servers, and a last
  // address without its port is still shown (the library refuses it).
  vq_test::WriteWholeFile(path, "10.0.0.1 4433\r\n10.0.0.2 4434\n\nlonely\n");
  ::setenv("HSM_LOAD_BALANCE_LIST", path.c_str(), 1);
  // The entry already in the vector must survive: addresses are appended after it, and their ports
  // are left out.
  std::vector<std::string> list{"kept"};
  EXPECT_TRUE(LoadLoadBalanceList(&list));
  EXPECT_EQ(list, (std::vector<std::string>{"kept", "10.0.0.1", "10.0.0.2", "lonely"}));
}

// A list path that is no regular file, or one far too large, is refused
// without waiting on it or filling memory, and said with its path and cause.
TEST_F(WorkstationEnvTest, ListThatIsNoFileIsRefusedAndSaid) {
  // One bad path: prepare makes it at the given place, and cause is the exact wording expected at
  // the end of the message.
  struct Row {
    const char* name;
    std::function<void(const std::string&)> prepare;
    const char* cause;
  };
  const Row rows[] = {
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      // The zero device is made in the test's own folder.
      {"link to a zero device",
       [](const std::string& p) {
         // Creating a device node needs the privilege for it (CAP_MKNOD on Linux). An ASSERT
         // inside these lambdas leaves just the lambda, so the row's later checks still run after
         // a failure here.
         ASSERT_EQ(::mknod((p + ".zero").c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
         ASSERT_EQ(::symlink((p + ".zero").c_str(), p.c_str()), 0);
       },
       "not a regular file"},
      {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, "Is a directory"},
      {"larger than any list",
       [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
         ASSERT_GE(fd, 0);
         // Extends the file without writing data, so it takes almost no disk space. At 64 MiB it
         // is 64 times kMaxLoadBalanceListBytes (1 MiB).
         ASSERT_EQ(::ftruncate(fd, 64 * 1024 * 1024), 0);
         ::close(fd);
       },
       "File too large"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = root_ + "/list " + row.name;
    row.prepare(path);
    ::setenv("HSM_LOAD_BALANCE_LIST", path.c_str(), 1);
    std::vector<std::string> said;
    SetFileWriteFailureHandler([&](const std::string& text, const std::string&) { said.push_back(text); });
    std::vector<std::string> list{"kept"};
    EXPECT_FALSE(LoadLoadBalanceList(&list));
    // The handler refers to this iteration's vector, so it is removed before that vector goes out
    // of scope.
    SetFileWriteFailureHandler(nullptr);
    // A refused list must leave the caller's vector exactly as it was, with nothing half added.
    EXPECT_EQ(list, std::vector<std::string>{"kept"});
    // Comparing the whole vector also proves that the failure was said once and not repeated.
    EXPECT_EQ(said, std::vector<std::string>{"The file " + path + " could not be read: " + row.cause + "."});
  }
}

// The environment file where it is no plain file: opening the page (the
// list's default recorded) writes nothing and says at most that the file
// could not be read; Apply says the write failed with the true cause, and
// the file is as it was. A link to a file is written through, the target's
// other lines kept.
TEST_F(WorkstationEnvTest, AnEnvironmentFileThatIsNoPlainFileIsReadAtOpenAndRefusedAtApply) {
  const std::string file = vq::platform::UserEnvironmentFilePath();
  const std::string elsewhere = root_ + "/elsewhere.conf";
  const std::string loops = std::string("Too many levels of symbolic links");
  struct Row {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> at_open;   // what opening says
    std::vector<std::string> at_apply;  // what Apply says; none: it is written
  };
  // "link to a file" has to stay the last row: each round starts by deleting the link's target,
  // and the check after the loop reads what that row left in it. The link that leads nowhere is
  // silent at opening, since it reads like a missing file, yet Apply refuses it.
  const Row rows[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       {"File not read: The file " + file + " could not be read: not a regular file."},
       {"File not saved: The file " + file + " could not be written: is a FIFO, not a regular file; refusing to "
        "replace it."}},
      {"link to itself", [&] { ASSERT_EQ(::symlink(file.c_str(), file.c_str()), 0); },
       {"File not read: The file " + file + " could not be read: " + loops + "."},
       {"File not saved: The file " + file + " could not be written: is a link that cannot be followed: " + loops +
        "."}},
      {"link that leads nowhere", [&] { ASSERT_EQ(::symlink((root_ + "/gone/env.conf").c_str(), file.c_str()), 0); },
       {},
       {"File not saved: The file " + file +
        " could not be written: is a link that cannot be followed: No such file or directory."}},
      {"folder", [&] { ASSERT_EQ(::mkdir(file.c_str(), 0700), 0); },
       {"File not read: The file " + file + " could not be read: Is a directory."},
       {"File not saved: The file " + file + " could not be written: Is a directory."}},
      {"link to a file",
       [&] {
         vq_test::WriteWholeFile(elsewhere, "OTHER_PROGRAM_SETTING=kept\n");
         ASSERT_EQ(::symlink(elsewhere.c_str(), file.c_str()), 0);
       },
       {},
       {}},
  };
  const std::string folder = file.substr(0, file.rfind('/'));
  // Describes the entry itself by lstat, without following a link, so a link or FIFO replaced by a
  // plain file would show as a difference. It does not look at contents; those of the link's
  // target are compared after the loop.
  auto what_is_there = [&] {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return std::string("nothing");
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> to(4096);
      const ssize_t n = ::readlink(file.c_str(), to.data(), to.size());
      // readlink adds no terminating zero, so the text is cut to the length it returned.
      return "link to " + std::string(to.data(), n > 0 ? static_cast<size_t>(n) : 0);
    }
    return std::to_string(st.st_mode & S_IFMT);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // unlink fails on a folder, so the folder row's leftover goes by rmdir. The two mkdir calls
    // that follow may find their folders already there, and their results are ignored.
    if (::unlink(file.c_str()) != 0) ::rmdir(file.c_str());
    ::unlink(elsewhere.c_str());
    ::mkdir(folder.substr(0, folder.rfind('/')).c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
    row.prepare();
    const std::string before = what_is_there();
    std::vector<std::string> said;
    SetFileWriteFailureHandler(
        [&](const std::string& text, const std::string& caption) { said.push_back(caption + ": " + text); });
    std::vector<std::string> list;
    // True in each row: trouble with the environment file affects whether the default path is
    // recorded, not whether the list itself can be loaded.
    EXPECT_TRUE(LoadLoadBalanceList(&list));
    EXPECT_EQ(said, row.at_open) << "opening";
    EXPECT_EQ(what_is_there(), before) << "opening";
    said.clear();
    const bool applied = SetUserEnvironmentVariables({{"HSM_LOG_LEVEL", std::string("4")}});
    SetFileWriteFailureHandler(nullptr);
    // An empty at_apply means the write is expected to succeed, so the result and the messages are
    // checked against the same column.
    EXPECT_EQ(applied, row.at_apply.empty());
    EXPECT_EQ(said, row.at_apply) << "Apply";
    EXPECT_EQ(what_is_there(), before) << "Apply";
  }
  // Through the link: the target holds its own line and both of ours.
  EXPECT_EQ(vq_test::ReadWholeFile(elsewhere), "OTHER_PROGRAM_SETTING=kept\nHSM_LOAD_BALANCE_LIST_DISABLED=" +
                                                   GetSettingsFolder() + "/loadBalanceList\nHSM_LOG_LEVEL=4\n");
}

TEST_F(WorkstationEnvTest, ReadRegistryString) {
  std::string value = "x";
  EXPECT_FALSE(ReadRegistryString(kHiveCurrentUser, kUserEnvironmentKey, "HSM_LOG_DIR", &value));
  // A failed read empties the caller's string instead of leaving the old "x" in it.
  EXPECT_EQ(value, "");
  // Values that the environment.d syntax would otherwise expand, unescape or trim: each must come
  // back byte for byte.
  for (const std::string v : {"$HOME/logs", "C:\\x\\", " two  blanks "}) {
    ASSERT_TRUE(SetUserEnvironmentVariable(kHiveCurrentUser, kUserEnvironmentKey, "HSM_LOG_DIR", v));
    EXPECT_EQ(User("HSM_LOG_DIR"), v);
  }
  ASSERT_TRUE(MakeFolderPath(root_ + "/machine/environment.d"));
  vq_test::WriteWholeFile(root_ + "/machine/environment.d/50-x.conf", "HSM_LOG_LEVEL=4\n");
  EXPECT_TRUE(ReadRegistryString(kHiveLocalMachine, kMachineEnvironmentKey, "HSM_LOG_LEVEL", &value));
  EXPECT_EQ(value, "4");
  // The machine's files can be read through hive 2, but a write to that hive is refused.
  EXPECT_FALSE(SetUserEnvironmentVariable(kHiveLocalMachine, kMachineEnvironmentKey, "HSM_LOG_LEVEL", "1"));
}

TEST_F(WorkstationEnvTest, BroadcastTellsARunningServiceManager) {
  const std::string log = root_ + "/calls";
  const std::string fake = root_ + "/fake-systemctl";
  vq_test::WriteWholeFile(fake, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" + log +
                                    "'\necho >> '" + log + "'\n");
  ASSERT_EQ(::chmod(fake.c_str(), 0700), 0);
  SetServiceManagerProgram(fake);

  // No manager running: nothing is run.
  ASSERT_TRUE(SetUserEnvironmentVariable(kHiveCurrentUser, kUserEnvironmentKey, "HSM_LOG_LEVEL", "3"));
  // Also uses up the pending HSM_LOG_LEVEL, which is why that name is missing from the calls
  // expected further down.
  BroadcastEnvironmentChange();
  EXPECT_EQ(vq_test::ReadWholeFile(log), "");

  ASSERT_TRUE(MakeFolderPath(root_ + "/run/systemd"));
  // Bound but not listened on: the socket's presence at systemd/private under the runtime folder
  // is enough here for a manager to count as running.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = root_ + "/run/systemd/private";
  // Strictly smaller, so the zeroed structure still holds a terminating zero after the copy.
  ASSERT_LT(sock.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, sock.c_str(), sock.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);

  ::setenv("MIRVAX_LOG_LEVEL", "2", 1);
  ASSERT_TRUE(vq::platform::SetUserEnvironmentValue("MIRVAX_LOG_LEVEL", "2"));
  ASSERT_TRUE(SetUserEnvironmentVariable(kHiveCurrentUser, kUserEnvironmentKey, "HSM_LOG_DIR", "/tmp/a $b"));
  // The file already holds HSM_LOG_LEVEL=3, so the older name's 2 is not moved; the older name is
  // just removed, which gives the unset call and no new set.
  MigrateLegacyEnvironment();
  BroadcastEnvironmentChange();
  EXPECT_EQ(vq_test::ReadWholeFile(log),
            "[--user][set-environment][HSM_LOG_DIR=/tmp/a $b]\n[--user][unset-environment][MIRVAX_LOG_LEVEL]\n");
  ::close(fd);
  // The program path outlives the test, so it is put back for those that follow in the same
  // process.
  SetServiceManagerProgram("/usr/bin/systemctl");
}

TEST_F(WorkstationEnvTest, QueriesOfTheWorkstation) {
  errno = 0;
  EXPECT_EQ(GetLastErrorText(), "");
  errno = ENOENT;
  EXPECT_EQ(GetLastErrorText(), std::strerror(ENOENT));
  // The expected answer is worked out from the same user and folder, so the test holds both for
  // root and for an ordinary user.
  EXPECT_EQ(IsProcessElevated(), ::geteuid() == 0 || ::access((root_ + "/machine/VelkorNetworks").c_str(), W_OK) == 0);
}

// A program started in a new login gets the file's variables: the library
// logs where HSM_LOG_DIR says, blanks and "$" in the path included.
TEST_F(WorkstationEnvTest, QuickstartLogsWhereTheFileSays) {
  // The "$x" and the blanks are deliberate: if either were expanded or split on the way, the log
  // would land in another folder and the search below would find nothing.
  const std::string logdir = root_ + "/log dir $x";
  ASSERT_TRUE(MakeFolderPath(logdir));
  ASSERT_TRUE(SetUserEnvironmentVariable(kHiveCurrentUser, kUserEnvironmentKey, "HSM_LOG_DIR", logdir));
  ASSERT_TRUE(SetUserEnvironmentVariable(kHiveCurrentUser, kUserEnvironmentKey, "HSM_LOG_LEVEL", "3"));
  const std::string quickstart = std::string(vq_test::BinaryDir()) + "/examples/quickstart";
  const std::string generator = "/usr/lib/systemd/user-environment-generators/30-systemd-environment-d-generator";
  // Imitates a fresh login: env -i drops the test's own variables, the generator prints those of
  // the environment.d files, and set -a exports what eval assigns. The quickstart path arrives as
  // $0 of the inner shell, which then becomes that program.
  const std::string cmd = "env -i PATH=/usr/bin:/bin XDG_CONFIG_HOME='" + root_ + "/config' HOME=/nonexistent "
                          "HSM_TEST_ADDR=127.0.0.1 HSM_TEST_PORT=1 HSM_TEST_USER=u HSM_TEST_PASSWORD=p "
                          "sh -c 'set -a; eval \"$(" + generator + ")\"; exec \"$0\"' '" + quickstart + "' >'" + root_ + "/out' 2>&1";
  // The status is kept for the failure message and not checked: the test asks for a log file, not
  // for a successful connection to port 1.
  const int rc = std::system(cmd.c_str());
  bool found = false;
  if (DIR* d = ::opendir(logdir.c_str())) {
    while (dirent* e = ::readdir(d)) found = found || std::string(e->d_name).rfind("voraxlib_", 0) == 0;
    ::closedir(d);
  }
  EXPECT_TRUE(found) << "no library log in " << logdir << " (exit status " << rc << ")";
}

}  // namespace
}  // namespace velkorcon
