// SPDX-License-Identifier: Apache-2.0
#include "files/profile_ini.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vq::platform::GetPrivateProfileSection;
using vq::platform::WritePrivateProfileSection;
using vq::platform::ChangePrivateProfileSection;
using vq::platform::GetPrivateProfileValue;
using vq::platform::SetPrivateProfileValues;
using vq::platform::ChoosePrivateProfileValues;
using vq::platform::ProfileValueChange;
using vq::platform::ProfileValues;

class ProfileIniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/vq-ini-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    path_ = dir_ + "/test.ini";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string Read() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The double-NUL list as lines.
  static std::vector<std::string> Lines(const char* buf) {
    std::vector<std::string> out;
    for (const char* p = buf; *p != '\0'; p += std::strlen(p) + 1) out.emplace_back(p);
    return out;
  }
  std::string dir_, path_;
};

TEST_F(ProfileIniTest, ReadsOneSectionInTheDoubleNulForm) {
  Write("[General]\r\nhost=10.0.0.1\r\n; a comment\r\n\r\nport=4433\r\n[containers]\r\nc1=a;b\r\n");
  char buf[256];
  int err = -1;
  DWORD n = GetPrivateProfileSection("general", buf, sizeof(buf), path_.c_str(), &err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(n, std::string("host=10.0.0.1").size() + 1 + std::string("port=4433").size() + 1);
  EXPECT_EQ(Lines(buf), (std::vector<std::string>{"host=10.0.0.1", "port=4433"}));
  EXPECT_EQ(buf[n], '\0');
  EXPECT_EQ(Lines(buf + 0).size(), 2u);
  // Missing section, missing file.
  EXPECT_EQ(GetPrivateProfileSection("nothing", buf, sizeof(buf), path_.c_str(), &err), 0u);
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(GetPrivateProfileSection("general", buf, sizeof(buf), (dir_ + "/none.ini").c_str(), &err), 0u);
  EXPECT_EQ(err, ENOENT);
}

TEST_F(ProfileIniTest, ASectionThatDoesNotFitAnswersSizeLessTwo) {
  Write("[s]\nkey=0123456789\nother=abcdef\n");
  char buf[12];
  std::memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(GetPrivateProfileSection("s", buf, sizeof(buf), path_.c_str()), sizeof(buf) - 2);
  EXPECT_EQ(buf[sizeof(buf) - 1], '\0');
  EXPECT_EQ(buf[sizeof(buf) - 2], '\0');
  // Exactly fitting: no truncation.
  char exact[32];
  EXPECT_EQ(GetPrivateProfileSection("s", exact, 29, path_.c_str()), 28u);
  EXPECT_EQ(Lines(exact), (std::vector<std::string>{"key=0123456789", "other=abcdef"}));
}

TEST_F(ProfileIniTest, WritingReplacesOneSectionAndKeepsTheRest) {
  Write("; top comment\n[general]\nhost=old\nuser=kept-by-caller\n[Other]\nx=1\n");
  const char lines[] = "host=new\0port=1\0";
  ASSERT_TRUE(WritePrivateProfileSection("GENERAL", lines, path_.c_str()));
  EXPECT_EQ(Read(), "; top comment\n[general]\nhost=new\nport=1\n[Other]\nx=1\n");
  // A new section goes at the end; a missing file is created private.
  ASSERT_TRUE(WritePrivateProfileSection("containers", "c1=a;b\0", path_.c_str()));
  EXPECT_EQ(Read(), "; top comment\n[general]\nhost=new\nport=1\n[Other]\nx=1\n[containers]\nc1=a;b\n");
  const std::string fresh = dir_ + "/fresh.ini";
  ASSERT_TRUE(WritePrivateProfileSection("s", "a=1\0", fresh.c_str()));
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An empty list empties the section.
  ASSERT_TRUE(WritePrivateProfileSection("Other", "\0", path_.c_str()));
  char buf[64];
  EXPECT_EQ(GetPrivateProfileSection("other", buf, sizeof(buf), path_.c_str()), 0u);
}

// The lines the section reader hides (comments and blank lines) stay where
// they were when the section is written back from what the reader gave.
TEST_F(ProfileIniTest, CommentsAndBlankLinesOfASectionAreKept) {
  const struct {
    const char* name;
    std::string before;
    std::vector<char> lines;  // double-NUL list written
    std::string after;
  } cases[] = {
      {"comment between lines", "[c]\na=1\n; about b\nb=2\n", {'a', '=', '9', 0, 'b', '=', '2', 0, 0},
       "[c]\na=9\n; about b\nb=2\n"},
      {"line removed, its comment kept", "[c]\n;a\na=1\n;b\nb=2\n\n[d]\n", {'b', '=', '3', 0, 0},
       "[c]\n;a\n;b\nb=3\n\n[d]\n"},
      {"line added after the last named line", "[c]\na=1\n; end note\n\n[d]\n", {'a', '=', '1', 0, 'z', '=', '0', 0, 0},
       "[c]\na=1\nz=0\n; end note\n\n[d]\n"},
      {"only comments before", "[c]\n; first\n\n[d]\nx=1\n", {'n', '=', '1', 0, 0}, "[c]\n; first\nn=1\n\n[d]\nx=1\n"},
      // A file written with CR LF (or a byte-order mark) keeps its form.
      {"CR LF comment", "[c]\r\n; win\r\na=1\r\n", {'a', '=', '2', 0, 0}, "[c]\r\n; win\r\na=2\r\n"},
      {"byte-order mark", "\xEF\xBB\xBF[c]\na=1\n", {'a', '=', '2', 0, 0}, "\xEF\xBB\xBF[c]\na=2\n"},
  };
  for (const auto& c : cases) {
    Write(c.before);
    ASSERT_TRUE(WritePrivateProfileSection("c", c.lines.data(), path_.c_str())) << c.name;
    EXPECT_EQ(Read(), c.after) << c.name;
  }
}

// A file that is there but cannot be read whole is never written: the write
// would drop whatever it did not read.
TEST_F(ProfileIniTest, AFileThatCannotBeReadIsNotWritten) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  EXPECT_FALSE(WritePrivateProfileSection("c", "a=1\0", path_.c_str()));
  struct stat st;
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "replaced";
  char buf[16];
  int err = 0;
  EXPECT_EQ(GetPrivateProfileSection("c", buf, sizeof(buf), path_.c_str(), &err), 0u);
  EXPECT_NE(err, 0);
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  EXPECT_FALSE(WritePrivateProfileSection("c", "a=1\0", path_.c_str()));
  EXPECT_TRUE(std::filesystem::is_directory(path_));
}

// A regular file its user cannot read (mode 0200, as a user without root's
// rights) is a file that cannot be read whole like the FIFO above: neither
// a section's write nor a change of one replaces it with what was given,
// and a change tells that the read failed. A file it can read in a folder
// it cannot write in fails at the write, which a change tells as no read.
TEST_F(ProfileIniTest, ARegularFileItsUserCannotReadIsNotWritten) {
  constexpr uid_t kNobody = 65534;
  const std::string old = "; the operator's\n[general]\nhost=10.0.0.1\n[c]\na=0\n";
  enum class Call { kWriteSection, kChangeSection, kChooseValues };
  const struct {
    const char* name;
    Call call;
    mode_t file_mode;
    mode_t folder_mode;
    bool unread;  // what the change must tell
  } rows[] = {
      {"a section's write, file unreadable", Call::kWriteSection, 0200, 0700, true},
      {"a section's change, file unreadable", Call::kChangeSection, 0200, 0700, true},
      {"a chosen change, file unreadable", Call::kChooseValues, 0200, 0700, true},
      {"a section's change, folder not writable", Call::kChangeSection, 0600, 0500, false},
      {"a chosen change, folder not writable", Call::kChooseValues, 0600, 0500, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    std::filesystem::remove(path_);
    Write(old);
    ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(path_.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(path_.c_str(), row.file_mode), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), row.folder_mode), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0) {
        ::_exit(2);
      }
      BOOL wrote = FALSE;
      bool unread = !row.unread;
      switch (row.call) {
        case Call::kWriteSection:
          wrote = WritePrivateProfileSection("c", "a=1\0", path_.c_str());
          unread = row.unread;  // says nothing of which
          break;
        case Call::kChangeSection:
          wrote = ChangePrivateProfileSection("c", path_.c_str(), [](std::vector<std::string>* body) {
            body->push_back("b=2");
            return true;
          }, false, &unread);
          break;
        case Call::kChooseValues:
          wrote = ChoosePrivateProfileValues("general", path_.c_str(), [](const ProfileValues&) {
            return ProfileValueChange{{{"host", "10.0.0.2"}}, {}};
          }, nullptr, &unread);
          break;
      }
      const int err = errno;
      if (wrote) ::_exit(1);
      if (unread != row.unread) ::_exit(3);
      ::_exit(err == EACCES ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "the rights could not be dropped";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: said written; 3: read and write told apart wrongly; 4: errno not EACCES";
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, row.file_mode) << "replaced";
    ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
    EXPECT_EQ(Read(), old);
  }
}

// Every change keeps the file's mode: the machine's file is 0644 so that
// every user's provider reads it, and a change made 0600 locked them out.
// Only the right of others to write it goes; the group stays.
TEST_F(ProfileIniTest, AChangeKeepsTheFilesMode) {
  // Root may give a file any group; another user keeps its own.
  const gid_t kOtherGroup = ::geteuid() != 0 ? ::getegid() : ::getegid() == 65534 ? 65533 : 65534;
  enum class Call { kWriteSection, kChangeSection, kSetValues, kChooseValues };
  const struct {
    const char* name;
    Call call;
    mode_t before;  // 0: no file
    mode_t after;
  } rows[] = {
      {"a section's write, 0644", Call::kWriteSection, 0644, 0644},
      {"a section's change, 0644", Call::kChangeSection, 0644, 0644},
      {"a value set, 0644", Call::kSetValues, 0644, 0644},
      {"a chosen change, 0644", Call::kChooseValues, 0644, 0644},
      {"a section's change, 0640", Call::kChangeSection, 0640, 0640},
      {"a section's change, 0600", Call::kChangeSection, 0600, 0600},
      {"a section's change, others may write", Call::kChangeSection, 0666, 0644},
      {"a value set, the group may write", Call::kSetValues, 0660, 0640},
      {"a section's change, new file", Call::kChangeSection, 0, 0600},
      {"a value set, new file", Call::kSetValues, 0, 0600},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(path_);
    if (row.before != 0) {
      Write("[general]\nhost=10.0.0.1\n[c]\na=0\n");
      ASSERT_EQ(::chmod(path_.c_str(), row.before), 0);
      // A group of its own, which a mode of 0640 lets read it.
      ASSERT_EQ(::chown(path_.c_str(), static_cast<uid_t>(-1), kOtherGroup), 0);
    }
    BOOL wrote = FALSE;
    switch (row.call) {
      case Call::kWriteSection: wrote = WritePrivateProfileSection("c", "a=1\0", path_.c_str()); break;
      case Call::kChangeSection:
        wrote = ChangePrivateProfileSection("c", path_.c_str(), [](std::vector<std::string>* body) {
          body->push_back("b=2");
          return true;
        }, false, nullptr);
        break;
      case Call::kSetValues: wrote = SetPrivateProfileValues("general", path_.c_str(), {{"port", "1"}}, {}); break;
      case Call::kChooseValues:
        wrote = ChoosePrivateProfileValues("general", path_.c_str(), [](const ProfileValues&) {
          return ProfileValueChange{{{"host", "10.0.0.2"}}, {}};
        });
        break;
    }
    ASSERT_TRUE(wrote) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, row.after);
    EXPECT_EQ(st.st_gid, row.before != 0 ? kOtherGroup : ::getegid());
  }
}

// Programs writing one file at once: each change is made on the file as the
// one before left it, so no line is lost and every success is true.
TEST_F(ProfileIniTest, ProcessesChangingTheFileAtOnceLoseNothing) {
  Write("; kept\n[general]\nhost=h\n");
  constexpr int kProcs = 4, kEach = 50;
  for (int p = 0; p < kProcs; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int bad = 0;
      for (int i = 0; i < kEach; ++i) {
        const std::string line = "p" + std::to_string(p) + "n" + std::to_string(i) + "=x";
        // Half add to a shared section, half write a section of their own.
        const bool ok = (i % 2 == 0)
                            ? ChangePrivateProfileSection("containers", path_.c_str(),
                                                          [&](std::vector<std::string>* lines) {
                                                            lines->push_back(line);
                                                            return true;
                                                          })
                            : [&] {
                                char buf[8192];
                                DWORD n = GetPrivateProfileSection(("own" + std::to_string(p)).c_str(), buf,
                                                                   sizeof(buf), path_.c_str());
                                std::string text(buf, n);
                                text.append(line).push_back('\0');
                                text.push_back('\0');
                                return WritePrivateProfileSection(("own" + std::to_string(p)).c_str(), text.c_str(),
                                                                  path_.c_str()) != FALSE;
                              }();
        if (!ok) ++bad;
      }
      ::_exit(bad);
    }
  }
  for (int p = 0; p < kProcs; ++p) {
    int status = 0;
    ASSERT_GT(::wait(&status), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string text = Read();
  EXPECT_EQ(text.rfind("; kept\n[general]\nhost=h\n", 0), 0u) << text;
  int found = 0;
  for (int p = 0; p < kProcs; ++p)
    for (int i = 0; i < kEach; ++i)
      if (text.find("\np" + std::to_string(p) + "n" + std::to_string(i) + "=x\n") != std::string::npos) ++found;
  EXPECT_EQ(found, kProcs * kEach);
}

// The forms people give a file by hand: each reads as the plain form does.
// (The provider's own table over every reader is in the console's tests.)
TEST_F(ProfileIniTest, HandEditedFormsReadAsThePlainForm) {
  const struct {
    const char* name;
    std::string text;
    const char* expected;  // host's value; nullptr: not found
  } cases[] = {
      {"plain", "[general]\nhost=h1\n", "h1"},
      {"blanks around =", "[general]\nhost = h1\n", "h1"},
      {"tabs", "[general]\n\thost\t=\th1\t\n", "h1"},
      {"CR LF", "[general]\r\nhost=h1\r\n", "h1"},
      {"byte-order mark", "\xEF\xBB\xBF[general]\nhost=h1\n", "h1"},
      {"byte-order mark, CR LF, blanks", "\xEF\xBB\xBF[general]\r\n host = h1 \r\n", "h1"},
      {"comments", "; top\n[general]\n# note\n;host=no\nhost=h1\n", "h1"},
      {"trailing blanks", "[general]  \nhost=h1   \n", "h1"},
      {"section in capitals", "[GENERAL]\nhost=h1\n", "h1"},
      {"blanks in the header", "[ general ]\nhost=h1\n", "h1"},
      {"last of two wins", "[general]\nhost=h0\nhost = h1\n", "h1"},
      {"name in capitals is another name", "[general]\nHOST=h1\n", nullptr},
      {"no =", "[general]\nhost h1\n", nullptr},
      {"empty value", "[general]\nhost=\n", ""},
  };
  for (const auto& c : cases) {
    Write(c.text);
    std::string value;
    const int err = GetPrivateProfileValue("general", "host", path_.c_str(), &value);
    if (c.expected == nullptr) {
      EXPECT_EQ(err, ENOENT) << c.name;
    } else {
      EXPECT_EQ(err, 0) << c.name;
      EXPECT_EQ(value, c.expected) << c.name;
    }
  }
}

// A file past the reader's limit is refused whole, never read in part.
TEST_F(ProfileIniTest, AFilePastTheLimitIsRefused) {
  std::string text = "[general]\nhost=h\n";
  text.resize(vq::platform::kMaxProfileFileBytes + 1, '\n');
  Write(text);
  std::string value;
  EXPECT_EQ(GetPrivateProfileValue("general", "host", path_.c_str(), &value), EFBIG);
  EXPECT_FALSE(SetPrivateProfileValues("general", path_.c_str(), {{"host", "x"}}, {}));
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(Read().size(), vq::platform::kMaxProfileFileBytes + 1);
  text.resize(vq::platform::kMaxProfileFileBytes);
  Write(text);
  EXPECT_EQ(GetPrivateProfileValue("general", "host", path_.c_str(), &value), 0);
  EXPECT_EQ(value, "h");
  // A change that would take the file past the limit is refused, and the
  // file stays as every reader can read it.
  errno = 0;
  EXPECT_FALSE(SetPrivateProfileValues("general", path_.c_str(), {{"port", "1"}}, {}));
  EXPECT_EQ(errno, EFBIG);
  EXPECT_FALSE(ChangePrivateProfileSection("containers", path_.c_str(), [](std::vector<std::string>* lines) {
    lines->push_back("c=k;k");
    return true;
  }));
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(Read(), text);
  EXPECT_EQ(GetPrivateProfileValue("general", "host", path_.c_str(), &value), 0);
}

// A value set takes the place of the line of its name, whatever its form;
// every other line stays byte for byte, and the file keeps its mark and
// line ends. Nothing changed: nothing written.
TEST_F(ProfileIniTest, SettingValuesKeepsTheFormOfEveryOtherLine) {
  const struct {
    const char* name;
    std::string before;
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> remove;
    std::string after;
  } cases[] = {
      {"blanks around = replaced", "[general]\nport = 5000\nhost = a\n", {{"host", "b"}}, {},
       "[general]\nport = 5000\nhost=b\n"},
      {"same value keeps its form", "[general]\nhost = a\n", {{"host", "a"}}, {}, "[general]\nhost = a\n"},
      {"mark and CR LF kept", "\xEF\xBB\xBF[General]\r\n; c\r\nhost=a\r\n", {{"host", "b"}, {"port", "1"}}, {},
       "\xEF\xBB\xBF[General]\r\n; c\r\nhost=b\r\nport=1\r\n"},
      {"last of two set", "[general]\nhost=a\nhost=b\n", {{"host", "c"}}, {}, "[general]\nhost=a\nhost=c\n"},
      {"removed, comment kept", "[general]\nhost=a\n; c\nport=1\n", {}, {"host"}, "[general]\n; c\nport=1\n"},
      {"new section", "; c\n", {{"host", "a"}}, {}, "; c\n[general]\nhost=a\n"},
      // Each line keeps its own ending; a line the change made takes the
      // first line's.
      {"LF first, then CR LF", "; top\n\n[general]\r\nport=1\r\nhost=a\r\n[x]\r\ny=1\r\n", {{"host", "b"}}, {},
       "; top\n\n[general]\r\nport=1\r\nhost=b\n[x]\r\ny=1\r\n"},
      {"CR LF first, then LF", "[general]\r\nport = 1\nhost=a\n; c\n", {{"host", "b"}}, {},
       "[general]\r\nport = 1\nhost=b\r\n; c\n"},
      // A repeated line keeps its own ending, not its first occurrence's.
      {"repeated lines of other endings", "[general]\r\n; note\r\nhost=a\n; note\n\r\n\nport=1\n",
       {{"host", "b"}}, {}, "[general]\r\n; note\r\nhost=b\r\n; note\n\r\n\nport=1\n"},
      {"no last newline kept", "[x]\ny=1\n[general]\nhost=a\n[z]\nw=2", {{"host", "b"}}, {},
       "[x]\ny=1\n[general]\nhost=b\n[z]\nw=2"},
      {"no last newline, a line after it", "[general]\nhost=a", {{"port", "1"}}, {}, "[general]\nhost=a\nport=1\n"},
      {"no last newline, new section", "; c", {{"host", "a"}}, {}, "; c\n[general]\nhost=a\n"},
  };
  for (const auto& c : cases) {
    Write(c.before);
    bool changed = false;
    ASSERT_TRUE(SetPrivateProfileValues("general", path_.c_str(), c.set, c.remove, &changed)) << c.name;
    EXPECT_EQ(Read(), c.after) << c.name;
    EXPECT_EQ(changed, c.before != c.after) << c.name;
  }
  // Unchanged: the file is the same file (no rename over it).
  Write("[general]\nhost = a\n");
  struct stat before {}, after {};
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  ASSERT_TRUE(SetPrivateProfileValues("general", path_.c_str(), {{"host", "a"}}, {}));
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // What the line form cannot hold is refused, never written.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"host", "a\nport=1"}, {"a=b", "x"}, {"host", " a"}, {"", "x"}, {"[x]", "y"}, {"; c", "x"}}) {
    errno = 0;
    EXPECT_FALSE(SetPrivateProfileValues("general", path_.c_str(), {{name, value}}, {})) << name << "=" << value;
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(Read(), "[general]\nhost = a\n");
}

// A change chosen on the section as the file holds it: the chooser sees
// each name's value as the reader reads it (blanks off, the last line of a
// name), none for a missing file; what it chooses is made as a set.
TEST_F(ProfileIniTest, AChosenChangeSeesTheSectionAsTheFileHoldsIt) {
  const struct {
    const char* name;
    std::string before;  // "" for no file
    ProfileValues seen;
    std::string after;
  } cases[] = {
      {"no file", "", {}, "[general]\nport=1\n"},
      {"blanks and the last of two", "[General]\r\n host = a \r\n; c=d\r\nhost=b\r\n[other]\r\nport=9\r\n",
       {{"host", "b"}}, "[General]\r\n host = a \r\n; c=d\r\nhost=b\r\nport=1\r\n[other]\r\nport=9\r\n"},
      {"a port there: nothing chosen, nothing written", "[general]\nport = 5\n", {{"port", "5"}},
       "[general]\nport = 5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    if (!c.before.empty()) Write(c.before);
    ProfileValues seen;
    bool changed = true;
    ASSERT_TRUE(ChoosePrivateProfileValues("general", path_.c_str(), [&seen](const ProfileValues& now) {
      seen = now;
      ProfileValueChange change;
      if (now.find("port") == now.end()) change.values.emplace_back("port", "1");
      return change;
    }, &changed));
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(Read(), c.after);
    EXPECT_EQ(changed, c.before != c.after);
  }
  // A chosen line the form cannot hold refuses the whole change.
  Write("[general]\nhost=a\n");
  errno = 0;
  EXPECT_FALSE(ChoosePrivateProfileValues("general", path_.c_str(), [](const ProfileValues&) {
    return ProfileValueChange{{{"port", "1"}, {"host", "b\nport=2"}}, {"host"}};
  }));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(Read(), "[general]\nhost=a\n");
}

}  // namespace
