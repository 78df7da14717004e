// SPDX-License-Identifier: Apache-2.0
#include "environment/user_environment.h"

#include "writer_rows.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

namespace vq::platform {
namespace {

// Exercises reading, writing and deleting settings in the user's environment.d file, the
// machine-wide lookup, and the call that tells the service manager about changes. SetUp makes a
// fresh folder under /tmp and points the two folder variables into it, so the functions under test
// find their files there; TearDown puts the variables back and deletes the folder. The environment
// belongs to the whole process, so a test that redirects another variable goes through Save as
// well. Two tests run systemd's own generator as the reference and need it at its fixed path.
class UserEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it has to be writable and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/vq_userenv_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    Save("XDG_CONFIG_HOME", root_ + "/config");
    Save("HSM_MACHINE_CONFIG_DIR", root_ + "/machine");
  }
  void TearDown() override {
    // Undone newest first, so a name saved twice ends at its oldest value: with entries {X,
    // original} and {X, first change}, a forward walk would leave X at the first change.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) ::setenv(it->name.c_str(), it->value.c_str(), 1);
      else ::unsetenv(it->name.c_str());
    }
    const std::string cmd = "rm -rf '" + root_ + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }
  void Save(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before setenv runs, which may invalidate the pointer getenv gave.
    // `had` tells a variable that was unset from one set to nothing, since both are stored as "".
    saved_.push_back({name, old ? old : "", old != nullptr});
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // A file that cannot be opened reads as "", so a comparison with "" holds for a missing file and
  // for an empty one alike.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The temporary stream is closed at the end of the statement, so the text can be read by the
  // next call or by a child process. The parent folder must exist: a failed open is not reported.
  static void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  std::string root_;
  struct SavedVar {
    std::string name, value;
    bool had;
  };
  std::vector<SavedVar> saved_;
};

// A control character reaches the session as an escape ("\t", "\001"),
// never as itself: every one is refused, the file left as it was.
TEST_F(UserEnvironmentTest, ControlCharactersAreRefused) {
  ASSERT_TRUE(SetUserEnvironmentValue("HSM_LOG_DIR", "/var/log/v"));
  const std::string before = Read(UserEnvironmentFilePath());
  for (const std::string& value : {std::string("tab\there"), std::string("a\x01b"), std::string("del\x7f"),
                                  std::string("esc\x1b[0m"), std::string("\t")}) {
    SCOPED_TRACE(testing::PrintToString(value));
    // Cleared so that EINVAL below can only come from this call.
    errno = 0;
    EXPECT_FALSE(SetUserEnvironmentValue("HSM_LOG_DIR", value));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(Read(UserEnvironmentFilePath()), before);
  }
}

TEST_F(UserEnvironmentTest, ValuesReadBackAsWritten) {
  // Pins the file's place below XDG_CONFIG_HOME, which SetUp set to root_ + "/config".
  EXPECT_EQ(UserEnvironmentFilePath(), root_ + "/config/environment.d/60-velkor.conf");
  // Characters with a meaning to the file's format or to a shell: "$HOME" has to come back as
  // those five characters, not as a folder.
  for (const std::string value :
       {"3", "$HOME", "${X:-y}", "a\\b", "C:\\dir\\", " lead and trail ", "q\"uo'te", "a$$b", "%X%"}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(SetUserEnvironmentValue("HSM_LOG_DIR", value));
    // A starting text no row uses, so a read that answers true without storing anything fails the
    // comparison.
    std::string back = "unset";
    ASSERT_TRUE(ReadUserEnvironmentValue("HSM_LOG_DIR", &back));
    EXPECT_EQ(back, value);
    // The same round trip without the file, which tells a fault in the encoding from one in
    // finding or rewriting the line.
    EXPECT_EQ(DecodeEnvironmentValue(EncodeEnvironmentValue(value)), value);
  }
  struct stat st {};
  ASSERT_EQ(::stat(UserEnvironmentFilePath().c_str(), &st), 0);
  // No right for group or others: 0600 & 0077 is 0, while 0640 would leave 040.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  // An empty value clears the name: the manager takes no "NAME=" line.
  ASSERT_TRUE(SetUserEnvironmentValue("HSM_LOG_DIR", ""));
  std::string back;
  EXPECT_FALSE(ReadUserEnvironmentValue("HSM_LOG_DIR", &back));
  EXPECT_EQ(Read(UserEnvironmentFilePath()), "");
}

TEST_F(UserEnvironmentTest, OneLinePerNameOtherLinesKept) {
  ASSERT_TRUE(SetUserEnvironmentValue("A", "1"));
  ASSERT_TRUE(SetUserEnvironmentValue("B", "2"));
  // The second value for A takes the place of the first line instead of being added at the end,
  // hence A=3 before B=2 below.
  ASSERT_TRUE(SetUserEnvironmentValue("A", "3"));
  EXPECT_EQ(Read(UserEnvironmentFilePath()), "A=3\nB=2\n");
  Write(UserEnvironmentFilePath(), "# mine\nA=3\nB=2\n");
  EXPECT_TRUE(DeleteUserEnvironmentValue("A"));
  // The answer says whether a line was removed: the first call took A out, so this one finds
  // nothing.
  EXPECT_FALSE(DeleteUserEnvironmentValue("A"));
  EXPECT_EQ(Read(UserEnvironmentFilePath()), "# mine\nB=2\n");
  std::string value;
  EXPECT_FALSE(ReadUserEnvironmentValue("A", &value));
}

TEST_F(UserEnvironmentTest, RefusesWhatTheFileCannotHold) {
  // A line break would end the setting early and leave "break" as a line of its own.
  EXPECT_FALSE(SetUserEnvironmentValue("A", "line\nbreak"));
  // The session manager's generator passes these on as escape texts ("\t",
  // "\001", "\177"), so the session would not get the value written.
  for (const std::string& value : {std::string("a\tb"), std::string("a\x01"), std::string("\x1b[0m"), std::string("x\x7f"),
                                  std::string("cr\rhere"), std::string("nul\0in", 6)}) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(SetUserEnvironmentValue("A", value));
  }
  // Names are held to rules too: no leading digit, no blank inside, not empty.
  EXPECT_FALSE(SetUserEnvironmentValue("1A", "x"));
  EXPECT_FALSE(SetUserEnvironmentValue("A B", "x"));
  EXPECT_FALSE(SetUserEnvironmentValue("", "x"));
  struct stat st {};
  // The folder is fresh and no call above succeeded, so the file must not exist: a refusal comes
  // before anything is created.
  EXPECT_NE(::stat(UserEnvironmentFilePath().c_str(), &st), 0);
}

// A regular file where the folder should be: the write fails with that
// cause, whatever errno an earlier call left behind.
TEST_F(UserEnvironmentTest, AFileInTheFoldersPlaceIsNotADirectory) {
  // Made by hand because Write creates no folders.
  ASSERT_EQ(::mkdir((root_ + "/config").c_str(), 0700), 0);
  Write(root_ + "/config/environment.d", "not a folder\n");
  // One value, a batch with removals, and a delete: the three ways to change the file must report
  // the same cause.
  const std::function<bool()> writes[] = {
      [] { return SetUserEnvironmentValue("HSM_MAX_CONNECT_RETRIES", "3"); },
      [] { return SetUserEnvironmentValues({{"A", "1"}, {"B", "2"}}, {"C"}); },
      [] { return DeleteUserEnvironmentValue("A"); },
  };
  for (const int before : {0, EIO, EAGAIN}) {
    for (size_t i = 0; i < std::size(writes); ++i) {
      SCOPED_TRACE(testing::Message() << "write " << i << ", errno before " << before);
      errno = before;
      EXPECT_FALSE(writes[i]());
      EXPECT_EQ(errno, ENOTDIR);
    }
  }
  EXPECT_EQ(Read(root_ + "/config/environment.d"), "not a folder\n");
}

TEST_F(UserEnvironmentTest, MachineValuesAreReadFromEveryConfFileInOrder) {
  const std::string dir = root_ + "/machine/environment.d";
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
  // 10-a.conf says 1 and 20-b.conf says 4, and the later name wins, so 4 is expected. 30-c.txt
  // would give 9, but it does not end in .conf and is passed over.
  Write(dir + "/10-a.conf", "HSM_LOG_LEVEL=1\nOTHER=x\n");
  Write(dir + "/20-b.conf", "HSM_LOG_LEVEL=4\n");
  Write(dir + "/30-c.txt", "HSM_LOG_LEVEL=9\n");
  std::string value;
  ASSERT_TRUE(ReadMachineEnvironmentValue("HSM_LOG_LEVEL", &value));
  EXPECT_EQ(value, "4");
  EXPECT_FALSE(ReadMachineEnvironmentValue("MISSING", &value));
}

TEST_F(UserEnvironmentTest, SystemdReadsTheValuesAsWritten) {
  const char* generator = "/usr/lib/systemd/user-environment-generators/30-systemd-environment-d-generator";
  const std::vector<std::string> values = {"$HOME", "a\\b$", " x y ", "q\"'", "plain"};
  for (size_t i = 0; i < values.size(); ++i)
    ASSERT_TRUE(SetUserEnvironmentValue("VQ_T" + std::to_string(i), values[i]));
  // The generator prints shell assignments; a shell turns them back into values.
  const std::string out = root_ + "/out";
  // env -i leaves the generator only these two variables. With HOME set to /nonexistent, a "$HOME"
  // that was expanded instead of kept would show up as that path in the output.
  std::string cmd = "env -i XDG_CONFIG_HOME='" + root_ + "/config' HOME=/nonexistent sh -c '";
  cmd += "eval \"$(" + std::string(generator) + ")\"; ";
  // The bar after each value makes leading and trailing blanks visible: " x y " prints as " x y
  // |".
  for (size_t i = 0; i < values.size(); ++i) cmd += "printf \"%s|\" \"$VQ_T" + std::to_string(i) + "\"; ";
  cmd += "' > '" + out + "'";
  // The status is that of the last printf, so it does not show that the generator worked; the
  // comparison at the end does.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string want;
  for (const std::string& v : values) want += v + "|";
  EXPECT_EQ(Read(out), want);
}

// A file written by hand reads as the user service manager reads it (its
// generator, run here, is the reference): blanks, tabs, CR LF, quotes.
TEST_F(UserEnvironmentTest, HandWrittenFormsReadAsTheServiceManagerReadsThem) {
  const char* generator = "/usr/lib/systemd/user-environment-generators/30-systemd-environment-d-generator";
  // The rows carry no expected value: what the generator makes of the line is the expectation.
  const struct {
    const char* name;
    const char* line;
  } rows[] = {
      {"plain", "VQ_T=3\n"},
      {"blanks around =", "VQ_T = 3\n"},
      {"tabs", "\tVQ_T\t=\t3\t\n"},
      {"CR LF", "VQ_T=3\r\n"},
      {"trailing blanks", "VQ_T=3   \n"},
      {"blanks inside", "VQ_T=a b  c\n"},
      {"double quotes", "VQ_T=\"3 4\"\n"},
      {"double quotes, escapes", "VQ_T=\"a\\\\b\\nc \\\"d\"\n"},
      {"single quotes", "VQ_T= 'a\\b c' \n"},
      {"quotes inside", "VQ_T=a'b c'd\"e\n"},
      {"escaped blank", "VQ_T=a\\ \n"},
      {"dollars", "VQ_T=a$$b\n"},
      {"no last line end", "VQ_T=3"},
      {"quoted parts apart", "VQ_T=\"a b\" 'c d'\t\"e\"\n"},
      {"quoted then bare", "VQ_T='a'b c  \n"},
      {"dollars in quotes", "VQ_T='a$$b' \"c$$d\"\n"},
      {"escaped dollar", "VQ_T=a\\$$b\n"},
      {"double quotes, other escape", "VQ_T=\"a\\tb\"\n"},
  };
  const std::string file = UserEnvironmentFilePath();
  // Creates the folder and the file, so that Write can replace the content for each row.
  ASSERT_TRUE(SetUserEnvironmentValue("VQ_T", "made"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Write(file, row.line);
    const std::string out = root_ + "/out";
    const std::string cmd = "env -i XDG_CONFIG_HOME='" + root_ + "/config' HOME=/nonexistent sh -c 'eval \"$(" +
                            generator + ")\"; printf \"%s|\" \"$VQ_T\"' > '" + out + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string value = "unset";
    EXPECT_TRUE(ReadUserEnvironmentValue("VQ_T", &value));
    // The shell printed a bar after the value, so one is added here before the two are compared.
    EXPECT_EQ(value + "|", Read(out));
  }
}

// A save rewrites the lines it changes and keeps every other byte: a
// byte-order mark, CR LF endings, blanks, a last line without an ending.
TEST_F(UserEnvironmentTest, ASaveKeepsTheLinesItDoesNotChange) {
  // Each row sets one name to 9. A changed line is rewritten whole but keeps its line ending, so
  // "A = 1\r\n" becomes "A=9\r\n"; in the mixed row the added line gets CR LF although the line
  // before it ends in LF.
  const struct {
    const char* name;
    const char* before;
    const char* set;
    const char* after;
  } rows[] = {
      {"CR LF, one changed", "# mine\r\nA = 1\r\n\tB=2  \r\n", "A", "# mine\r\nA=9\r\n\tB=2  \r\n"},
      {"CR LF, one added", "# mine\r\nB=2\r\n", "A", "# mine\r\nB=2\r\nA=9\r\n"},
      {"byte-order mark", "\xEF\xBB\xBF# mine\nB=2\n", "A", "\xEF\xBB\xBF# mine\nB=2\nA=9\n"},
      {"no last line end", "B=2", "A", "B=2\nA=9\n"},
      {"no last line end, kept", "A=1\nB=2", "A", "A=9\nB=2"},
      {"mixed endings", "B=2\r\nC=3\n", "A", "B=2\r\nC=3\nA=9\r\n"},
  };
  const std::string file = UserEnvironmentFilePath();
  // Only to have the folder and file made; the first row's text then replaces this setting.
  ASSERT_TRUE(SetUserEnvironmentValue("Z", "made"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Write(file, row.before);
    ASSERT_TRUE(SetUserEnvironmentValue(row.set, "9"));
    EXPECT_EQ(Read(file), row.after);
  }
}

TEST_F(UserEnvironmentTest, ServiceManagerGetsTheNamesSetAndUnset) {
  const std::string log = root_ + "/calls";
  const std::string fake = root_ + "/fake-systemctl";
  Write(fake, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" + log + "'\necho >> '" + log + "'\n");
  ASSERT_EQ(::chmod(fake.c_str(), 0700), 0);
  EXPECT_TRUE(NotifyUserServiceManager(fake, {{"A", "1 $x"}, {"B", ""}}, {"MIRVAX_LOG_LEVEL"}, 5000));
  EXPECT_EQ(Read(log), "[--user][set-environment][A=1 $x][B=]\n[--user][unset-environment][MIRVAX_LOG_LEVEL]\n");

  const std::string slow = root_ + "/slow";
  // Sleeps far longer than the limit of 100 passed below, so the call has to give up and answer
  // false.
  Write(slow, "#!/bin/sh\nsleep 10\n");
  ASSERT_EQ(::chmod(slow.c_str(), 0700), 0);
  EXPECT_FALSE(NotifyUserServiceManager(slow, {{"A", "1"}}, {}, 100));
  EXPECT_FALSE(NotifyUserServiceManager(root_ + "/missing", {{"A", "1"}}, {}, 100));

  // Saved like the others so that TearDown restores it. The test's folder holds nothing of a
  // running service manager, so the answer must be no.
  Save("XDG_RUNTIME_DIR", root_);
  EXPECT_FALSE(UserServiceManagerRunning());
}

// A file that is there but cannot be read is never replaced by a write
// built on nothing: the settings it holds would be lost.
TEST_F(UserEnvironmentTest, AnUnreadableFileRefusesTheWriteAndStaysAsItWas) {
  const std::string path = UserEnvironmentFilePath();
  ASSERT_TRUE(SetUserEnvironmentValue("FIRST", "1"));
  const std::string dir = path.substr(0, path.find_last_of('/'));
  struct Row {
    const char* name;
    std::function<void()> make_unreadable;
  };
  // Opening a link to itself fails with ELOOP, and a folder cannot be read as a file. Neither
  // depends on permission bits, which would not stop a test run as root.
  const Row rows[] = {
      {"a link that loops", [&] { ::symlink(path.c_str(), path.c_str()); }},
      {"a folder in its place", [&] { ::mkdir(path.c_str(), 0700); }},
  };
  for (const Row& row : rows) {
    // The row before may have left a file, a link or a folder: unlink removes the first two, rmdir
    // the last, and the call that does not fit simply fails.
    SCOPED_TRACE(row.name);
    ::unlink(path.c_str());
    ::rmdir(path.c_str());
    row.make_unreadable();
    struct stat before {};
    // lstat looks at the name itself; stat would follow the looping link and fail.
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    errno = 0;
    EXPECT_FALSE(SetUserEnvironmentValue("SECOND", "2"));
    EXPECT_NE(errno, 0);
    EXPECT_FALSE(DeleteUserEnvironmentValue("FIRST"));
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    // A write that renamed a new file over the name would change the inode even if the content
    // looked the same.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file is left as it was";
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
}

TEST_F(UserEnvironmentTest, WritersAtOnceKeepEachOthersSettings) {
  constexpr int kEach = 200;
  std::vector<pid_t> children;
  for (const char* prefix : {"A", "B"}) {
    // Separate processes, not threads: a lock held only in memory would not keep these writers
    // apart.
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The child leaves through _exit, so it never reaches TearDown, which would delete the
      // folder while the other writer still uses it.
      int failed = 0;
      for (int i = 0; i < kEach; ++i) {
        if (!SetUserEnvironmentValue(std::string(prefix) + "_" + std::to_string(i), std::to_string(i))) ++failed;
      }
      ::_exit(failed == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "every call answered success";
  }
  // Both writers rewrite one file. If one read it, the other saved, and the first then saved its
  // older copy, a setting would be lost and the count would fall below 2 * 200 = 400.
  int present = 0;
  for (const char* prefix : {"A", "B"}) {
    for (int i = 0; i < kEach; ++i) {
      std::string value;
      if (ReadUserEnvironmentValue(std::string(prefix) + "_" + std::to_string(i), &value) &&
          value == std::to_string(i)) {
        ++present;
      }
    }
  }
  EXPECT_EQ(present, 2 * kEach);
}

TEST_F(UserEnvironmentTest, WriterRow) {
  // Drops the last character, the line end of the content: "abc\n" gives "abc", since a value
  // cannot hold a line break.
  auto value_of = [](const std::string& content) { return content.substr(0, content.size() - 1); };
  vq::test::CheckWriterRow({WRITER_ROW("platform/environment/user_environment.cpp"),
                            [](const std::string& folder) {
                              ::setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
                              // Plain setenv is enough here: SetUp has already saved this
                              // variable, so TearDown restores it.
                              return UserEnvironmentFilePath();
                            },
                            [&](const std::string&, const std::string& content) {
                              return SetUserEnvironmentValue("ROW", value_of(content));
                            },
                            [&](const std::string& content, const std::string& old) {
                              // Lines that are not settings are kept as they were.
                              return old + "ROW=" + EncodeEnvironmentValue(value_of(content)) + "\n";
                            },
                            0600, false, /*fixed_name=*/true});
}

// A file that opens and then fails to read is not taken as a short (or
// empty) file: the change is refused and nothing is written.
TEST_F(UserEnvironmentTest, AReadErrorAfterTheOpenRefusesTheChange) {
  char tmpl[] = "/tmp/vq_env_mem_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string folder = tmpl;
  ::setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
  const std::string path = UserEnvironmentFilePath();
  // Nothing has been written in this folder yet, so the path to the file is made by hand.
  ASSERT_EQ(std::system(("mkdir -p '" + path.substr(0, path.find_last_of('/')) + "'").c_str()), 0);
  // /proc/self/mem opens like a file, but reading at offset 0 fails with EIO because nothing is
  // mapped at address 0.
  ASSERT_EQ(::symlink("/proc/self/mem", path.c_str()), 0);
  errno = 0;
  EXPECT_FALSE(SetUserEnvironmentValue("ROW", "value"));
  EXPECT_EQ(errno, EIO);
  std::string value;
  EXPECT_FALSE(ReadUserEnvironmentValue("ROW", &value));
  // readlink adds no terminator; the zeroed array and the size less one keep the text terminated
  // for the comparison below.
  char target[64] = {};
  EXPECT_GT(::readlink(path.c_str(), target, sizeof target - 1), 0) << "the link is left as it was";
  EXPECT_STREQ(target, "/proc/self/mem");
  // TearDown deletes only root_, so this second folder is removed here. rm takes the link away,
  // not what it points to.
  [[maybe_unused]] int rc = std::system(("rm -rf '" + folder + "'").c_str());
}

TEST_F(UserEnvironmentTest, ReaderRow) {
  vq::test::CheckReaderRow({READER_ROW("platform/environment/user_environment.cpp"),
                            [](const std::string& folder) {
                              ::setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
                              return UserEnvironmentFilePath();
                            },
                            [] { return std::string("ROW=read back\n"); },
                            [](const std::string&) {
                              // The stored line has a blank inside the value and no quotes, and
                              // the whole of "read back" must come back.
                              std::string value;
                              return ReadUserEnvironmentValue("ROW", &value) && value == "read back";
                            },
                            /*fixed_name=*/true});
}

}  // namespace
}  // namespace vq::platform
