// SPDX-License-Identifier: Apache-2.0
#include "stores/settings_store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <wx/debug.h>

#include "stores/csp_config.h"
#include "stores/file_writes.h"
#include "stores/workstation_env.h"
#include "environment/user_environment.h"

#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

class SettingsStoreTest : public vq_test::ConsoleEnvTest {};

TEST_F(SettingsStoreTest, FolderAndFileLieUnderTheUserConfigFolder) {
  EXPECT_EQ(GetSettingsFolder(), root_ + "/config/velkor");
  EXPECT_EQ(GetSettingsFilePath(), root_ + "/config/velkor/velkorcon.ini");
  ASSERT_TRUE(WriteSetting("maximized", "/general", "yes"));
  struct stat st {};
  ASSERT_EQ(::stat(GetSettingsFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(GetSettingsFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(SettingsStoreTest, MissingFileGroupOrKeyReadsEmpty) {
  EXPECT_EQ(ReadSetting("lastip", "/general"), "");
  ASSERT_TRUE(WriteSetting("theme_option", "/general", "dark"));
  EXPECT_EQ(ReadSetting("lastip", "/general"), "");
  EXPECT_EQ(ReadSetting("theme_option", "/nogroup"), "");
  EXPECT_EQ(GetThemeOption(), "dark");
}

TEST_F(SettingsStoreTest, ValuesReadBackAsWrittenWithoutExpansion) {
  for (const std::string value : {"$HOME", "%PATH%", "a$b%c%", "user@10.0.0.1", " lead", "back\\slash", "x=y;z"}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(WriteSetting("alias", "1234", value));
    EXPECT_EQ(ReadSetting("alias", "1234"), value);
    InitSettingsStore();  // read again from the file
    EXPECT_EQ(ReadSetting("alias", "1234"), value);
  }
}

TEST_F(SettingsStoreTest, RelativeGroupIsTakenFromTheRootAfterAnyOperation) {
  ASSERT_TRUE(WriteSetting("server", "environment", "local"));
  ASSERT_TRUE(WriteSetting("IP", "SN1", "10.0.0.1"));
  EXPECT_EQ(ReadSetting("currentacc", "/services/acc1"), "");
  EXPECT_EQ(ReadSetting("server", "environment"), "local");
  EXPECT_EQ(ReadSetting("maximized", "general"), ReadSetting("maximized", "/general"));
  EXPECT_EQ(ReadSetting("server", "/environment"), "local");
}

TEST_F(SettingsStoreTest, IpListKeepsOneEntryPerHsmInConnectionOrder) {
  AddToIpList("10.0.0.2", "SN2", "(RQA)");
  AddToIpList("10.0.0.2", "SN2", "(RQA)");
  EXPECT_EQ(ReadGeneralSetting("iplist"), "10.0.0.2 SN2 (RQA);");
  AddToIpList("10.0.0.1", "SN1", "(RQB)");
  EXPECT_EQ(ReadGeneralSetting("iplist"), "10.0.0.2 SN2 (RQA);10.0.0.1 SN1 (RQB);");
}

TEST_F(SettingsStoreTest, LoadIpListSortsAndDropsDuplicates) {
  struct Case {
    std::string stored;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"keep"}},
      {"B;A;B;", {"A", "B", "keep"}},
      {"B;;A;", {"", "A", "B", "keep"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(WriteSetting("iplist", "/general", c.stored));
    std::vector<std::string> list{"keep"};
    LoadIpList(&list);
    EXPECT_EQ(list, c.want);
  }
}

TEST_F(SettingsStoreTest, PatternCertAndExactWords) {
  for (auto [value, want] : std::vector<std::pair<std::string, int>>{
           {"1", 1}, {"yes", 0}, {"2", 0}, {"", 0}, {"1x", 0}}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(WriteSetting("pattern_cert", "/general", value));
    EXPECT_EQ(GetPatternCert(), want);
  }
  ASSERT_TRUE(WriteSetting("askforupdates", "/general", "No"));
  EXPECT_NE(GetAskForUpdates(), "no");  // only "no" stops the check
}

TEST_F(SettingsStoreTest, TwoThreadsWritingAndReadingLeaveEveryValue) {
  constexpr int kCount = 100;
  auto work = [](const std::string& group) {
    for (int i = 0; i < kCount; ++i) {
      WriteSetting("k" + std::to_string(i), group, std::to_string(i));
      ReadSetting("k0", group == "/a" ? "/b" : "/a");
    }
  };
  std::thread a(work, "/a"), b(work, "/b");
  a.join();
  b.join();
  InitSettingsStore();
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(ReadSetting("k" + std::to_string(i), "/a"), std::to_string(i));
    EXPECT_EQ(ReadSetting("k" + std::to_string(i), "/b"), std::to_string(i));
  }
}

TEST_F(SettingsStoreTest, MachineFileIsReadBeneathAndNeverWritten) {
  ASSERT_TRUE(MakeFolderPath(root_ + "/machine/VelkorNetworks"));
  vq_test::WriteWholeFile(GetMachineSettingsFilePath(), "[general]\nlimiteduser=yes\n");
  InitSettingsStore();
  EXPECT_EQ(GetLimitedUser(), "yes");
  ASSERT_TRUE(WriteSetting("limiteduser", "/general", "no"));
  EXPECT_EQ(GetLimitedUser(), "no");
  EXPECT_EQ(vq_test::ReadWholeFile(GetMachineSettingsFilePath()), "[general]\nlimiteduser=yes\n");
}

// A settings file past what it can hold is not given to the toolkit (which
// reads a file of any size whole): the store reads it as absent, the limit
// is said, and no change writes over it. One at the limit is read.
TEST_F(SettingsStoreTest, AFilePastItsLimitIsRefusedNamingIt) {
  ASSERT_TRUE(MakeFolderPath(GetSettingsFolder()));
  for (const size_t size : {size_t{1024 * 1024 + 1}, size_t{1024 * 1024}}) {
    SCOPED_TRACE(size);
    // Filled to the size by one long comment line: the limit is on bytes,
    // and a million blank lines would only make every read slow.
    std::string text = "[general]\nlimiteduser=yes\n;";
    text.resize(size, 'x');
    vq_test::WriteWholeFile(GetSettingsFilePath(), text);
    std::string said;
    SetFileWriteFailureHandler([&](const std::string& words, const std::string&) { said += words + "\n"; });
    InitSettingsStore();
    const std::string read = GetLimitedUser();
    const bool written = WriteSetting("theme_option", "/general", "dark");
    SetFileWriteFailureHandler(nullptr);
    CloseSettingsStore();
    const bool past = size > 1024 * 1024;
    EXPECT_EQ(read, past ? "" : "yes");
    EXPECT_EQ(written, !past);
    EXPECT_EQ(said.find("could not be read: it is larger than 1 MiB, the most this file can hold.") !=
                  std::string::npos,
              past)
        << said;
    if (past) {
      EXPECT_EQ(vq_test::ReadWholeFile(GetSettingsFilePath()), text);
    }
  }
}

// Another console (or the user with an editor) changed the file after this
// one read it: a write keeps that change, and the file's comments.
TEST_F(SettingsStoreTest, AnotherConsolesChangeAndCommentsAreKept) {
  ASSERT_TRUE(WriteSetting("theme_option", "/general", "dark"));
  vq_test::WriteWholeFile(GetSettingsFilePath(),
                          "# kept\n[general]\ntheme_option=dark\n; mine\nlastip=10.0.0.9\n[SN7]\nIP=10.0.0.7\n");
  ASSERT_TRUE(WriteSetting("maximized", "/general", "yes"));
  const std::string text = vq_test::ReadWholeFile(GetSettingsFilePath());
  for (const char* line : {"# kept\n", "; mine\n", "lastip=10.0.0.9\n", "[SN7]\nIP=10.0.0.7\n", "maximized=yes\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  EXPECT_EQ(ReadSetting("IP", "SN7"), "10.0.0.7");
  ASSERT_TRUE(DeleteSettingGroup("SN7"));
  vq_test::WriteWholeFile(GetSettingsFilePath(), vq_test::ReadWholeFile(GetSettingsFilePath()) + "[SN8]\nIP=10.0.0.8\n");
  ASSERT_TRUE(DeleteSettingGroup("general"));
  EXPECT_EQ(ReadSetting("IP", "SN8"), "10.0.0.8");
  EXPECT_NE(vq_test::ReadWholeFile(GetSettingsFilePath()).find("[SN8]\nIP=10.0.0.8\n"), std::string::npos);
}

// A file written by hand with CR LF endings or a byte-order mark keeps them:
// a change adds its line in the file's form, and every other line stays
// byte for byte. Row: the hand-written file -> the file after the change.
TEST_F(SettingsStoreTest, AHandWrittenFilesEndingsAndMarkAreKept) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string lf = "[general]\n; mine\nlastip=10.0.0.9\n[SN7]\nIP=10.0.0.7\n";
  const std::string lf_after = "[general]\n; mine\nlastip=10.0.0.9\nmaximized=yes\n[SN7]\nIP=10.0.0.7\n";
  auto crlf = [](std::string text) {
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.insert(at, "\r");
    return text;
  };
  const struct Row {
    const char* name;
    std::string before, after;
  } rows[] = {
      {"LF", lf, lf_after},
      {"CR LF", crlf(lf), crlf(lf_after)},
      {"byte-order mark", bom + lf, bom + lf_after},
      {"byte-order mark and CR LF", bom + crlf(lf), bom + crlf(lf_after)},
      // Each line keeps its own ending; the added line takes the first's.
      {"LF first, then CR LF", "[general]\n; mine\r\nlastip=10.0.0.9\r\n[SN7]\r\nIP=10.0.0.7\r\n",
       "[general]\n; mine\r\nlastip=10.0.0.9\r\nmaximized=yes\n[SN7]\r\nIP=10.0.0.7\r\n"},
      {"CR LF first, then LF", "[general]\r\n; mine\nlastip=10.0.0.9\n[SN7]\nIP=10.0.0.7\n",
       "[general]\r\n; mine\nlastip=10.0.0.9\nmaximized=yes\r\n[SN7]\nIP=10.0.0.7\n"},
      {"no last newline", "[general]\n; mine\nlastip=10.0.0.9\n[SN7]\nIP=10.0.0.7",
       "[general]\n; mine\nlastip=10.0.0.9\nmaximized=yes\n[SN7]\nIP=10.0.0.7"},
      {"CR LF, no last newline", "[general]\r\n; mine\r\nlastip=10.0.0.9\r\n[SN7]\r\nIP=10.0.0.7",
       "[general]\r\n; mine\r\nlastip=10.0.0.9\r\nmaximized=yes\r\n[SN7]\r\nIP=10.0.0.7"},
      {"blanks, tabs, comments, upper case",
       bom + "; top  \r\n\r\n[general]\r\n\tlastip = 10.0.0.9\r\n# note \n\r\n[SN7]\r\nIP\t=\t10.0.0.7\r\nNAME=Box A\n",
       bom + "; top  \r\n\r\n[general]\r\n\tlastip = 10.0.0.9\r\nmaximized=yes\r\n# note \n\r\n[SN7]\r\nIP\t=\t10.0.0.7\r\n"
             "NAME=Box A\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MakeFolderPath(GetSettingsFolder());
    vq_test::WriteWholeFile(GetSettingsFilePath(), row.before);
    InitSettingsStore();
    EXPECT_EQ(ReadSetting("lastip", "general"), "10.0.0.9");
    ASSERT_TRUE(WriteSetting("maximized", "/general", "yes"));
    EXPECT_EQ(vq_test::ReadWholeFile(GetSettingsFilePath()), row.after);
    EXPECT_EQ(ReadSetting("IP", "SN7"), "10.0.0.7");
  }
}

TEST_F(SettingsStoreTest, ConsolesWritingAtOnceLoseNoSetting) {
  constexpr int kProcs = 3, kEach = 30;
  ASSERT_TRUE(WriteSetting("before", "/general", "1"));
  for (int p = 0; p < kProcs; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      InitSettingsStore();  // each console reads the file once at its start
      int bad = 0;
      for (int i = 0; i < kEach; ++i)
        if (!WriteSetting("k" + std::to_string(i), "/p" + std::to_string(p), std::to_string(i))) ++bad;
      CloseSettingsStore();
      ::_exit(bad);
    }
  }
  for (int p = 0; p < kProcs; ++p) {
    int status = 0;
    ASSERT_GT(::wait(&status), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  InitSettingsStore();
  EXPECT_EQ(ReadSetting("before", "/general"), "1");
  for (int p = 0; p < kProcs; ++p)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(ReadSetting("k" + std::to_string(i), "/p" + std::to_string(p)), std::to_string(i)) << p << " " << i;
}

// A FIFO where the console's settings file or the machine's file should be:
// the store is made without waiting on it, reads nothing from it, and never
// writes over it. Run in a child with an alarm, so a wait fails the row.
TEST_F(SettingsStoreTest, AFifoAtASettingsFileNeitherWaitsNorIsReplaced) {
  for (const bool machine : {false, true}) {
    const std::string fifo = machine ? GetMachineSettingsFilePath() : GetSettingsFilePath();
    ASSERT_TRUE(MakeFolderPath(fifo.substr(0, fifo.find_last_of('/'))));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(20);
      InitSettingsStore();
      const bool read_empty = ReadSetting("lastip", "/general").empty();
      const bool written = WriteSetting("lastip", "/general", "10.0.0.1");
      ::_exit(read_empty && written == machine ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (machine ? "machine" : "user") << " " << status;
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << fifo;
    ::unlink(fifo.c_str());
    ::unlink(GetSettingsFilePath().c_str());
  }
}

// A failed change is said after the store let go of its lock: the box's
// own event loop runs timers that read and write settings. The handler
// reads the store from another thread, as such a timer would,
// and must not wait for the failing write to end.
TEST_F(SettingsStoreTest, AFailedChangeIsSaidWithTheStoreFree) {
  ASSERT_TRUE(WriteSetting("askforupdates", "/general", "yes"));
  ASSERT_EQ(::unlink(GetSettingsFilePath().c_str()), 0);
  ASSERT_EQ(::mkdir(GetSettingsFilePath().c_str(), 0700), 0);
  struct Row {
    const char* name;
    std::function<bool()> change;
  } rows[] = {
      {"write", [] { return WriteSetting("theme_option", "/general", "dark"); }},
      {"delete", [] { return DeleteSettingGroup("general"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> said;
    std::vector<bool> store_free;
    std::vector<std::thread> readers;
    SetFileWriteFailureHandler([&](const std::string& text, const std::string&) {
      said.push_back(text);
      auto done = std::make_shared<std::promise<void>>();
      std::future<void> finished = done->get_future();
      readers.emplace_back([done] {
        ReadSetting("askforupdates", "/general");
        done->set_value();
      });
      store_free.push_back(finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
    });
    EXPECT_FALSE(row.change());
    SetFileWriteFailureHandler(nullptr);
    for (std::thread& reader : readers) reader.join();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], "The file " + GetSettingsFilePath() + " could not be written: Is a directory.");
    EXPECT_EQ(store_free, std::vector<bool>{true});
  }
}

// A change is made on the file as the one reader read it: a file the
// toolkit's own reading takes for nothing (a byte-order mark of UTF-16
// with an odd byte after it) is refused, said, and left byte for byte,
// never rewritten with only the changed key.
TEST_F(SettingsStoreTest, AChangeOnAFileTheToolkitReadsAsNothingIsRefused) {
  ASSERT_TRUE(WriteSetting("askforupdates", "/general", "yes"));
  const std::string text = std::string("\xFF\xFE") + "[general]\naskforupdates=yes\nlastip=10.0.0.1\n" + "x";
  vq_test::WriteWholeFile(GetSettingsFilePath(), text);
  std::vector<std::string> said;
  SetFileWriteFailureHandler([&](const std::string& words, const std::string&) { said.push_back(words); });
  EXPECT_FALSE(WriteSetting("theme_option", "/general", "dark"));
  EXPECT_FALSE(DeleteSettingGroup("general"));
  SetFileWriteFailureHandler(nullptr);
  EXPECT_EQ(vq_test::ReadWholeFile(GetSettingsFilePath()), text);
  ASSERT_EQ(said.size(), 2u);
  EXPECT_NE(said[0].find(GetSettingsFilePath()), std::string::npos) << said[0];
}

// A write that changes nothing leaves the file itself in place (the
// writer's replacement is a new file): the start and a "Local environment"
// click write every setting they show, most of them unchanged.
TEST_F(SettingsStoreTest, AWriteThatChangesNothingLeavesTheFileInPlace) {
  struct Row {
    const char* name;
    std::string path;
    std::function<bool(const std::string&)> write;
  } rows[] = {
      {"settings", GetSettingsFilePath(), [](const std::string& v) { return WriteSetting("theme_option", "/general", v); }},
      {"provider", GetCspIniPath(), [](const std::string& v) { return SetCspVsUrl(v); }},
      {"environment", vq::platform::UserEnvironmentFilePath(),
       [](const std::string& v) { return SetUserEnvironmentVariables({{"HSM_LOG_LEVEL", v}, {"HSM_LOG_DIR", std::nullopt}}); }},
      {"console file", root_ + "/config/velkor/plain.txt",
       [this](const std::string& v) { return WriteConsoleFile(root_ + "/config/velkor/plain.txt", v); }},
  };
  auto inode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.write("1"));
    const ino_t first = inode(row.path);
    ASSERT_NE(first, ino_t{0});
    ASSERT_TRUE(row.write("1"));
    EXPECT_EQ(inode(row.path), first);
    // A store's unchanged setting is no change, whatever mode the file has.
    if (row.path != root_ + "/config/velkor/plain.txt") {
      ASSERT_EQ(::chmod(row.path.c_str(), 0640), 0);
      ASSERT_TRUE(row.write("1"));
      EXPECT_EQ(inode(row.path), first);
    }
    ASSERT_TRUE(row.write("2"));
    EXPECT_NE(inode(row.path), first);
  }
  // The same bytes under another mode are written again, with the mode asked.
  const std::string plain = root_ + "/config/velkor/plain.txt";
  ASSERT_EQ(::chmod(plain.c_str(), 0644), 0);
  const ino_t before = inode(plain);
  ASSERT_TRUE(WriteConsoleFile(plain, "2"));
  EXPECT_NE(inode(plain), before);
  struct stat st {};
  ASSERT_EQ(::stat(plain.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A settings file that reads short is said and never rewritten: a NUL byte
// (by hand, or a crash that zero-filled a part) would end the toolkit's
// reading there, and a save would keep only what came before it.
TEST_F(SettingsStoreTest, ANulByteRefusesEverySaveWithTheFileAsItWas) {
  std::vector<std::string> said;
  SetFileWriteFailureHandler([&said](const std::string& text, const std::string& caption) {
    said.push_back(caption + ": " + text);
  });
  const std::string path = GetSettingsFilePath();
  MakeFolderPath(GetSettingsFolder());
  using namespace std::string_literals;
  const std::string text = "[general]\ntheme_option=dark\n\0\0\0\0\n[mi]\ntrusted_certs="s + std::string(64, 'A') +
                           "\n[services]\ncurrentacc=acc1\n";
  ASSERT_EQ(text.find('\0'), 28u);
  vq_test::WriteWholeFile(path, text);
  InitSettingsStore();
  ASSERT_FALSE(said.empty()) << "the start said nothing of the NUL";
  EXPECT_NE(said[0].find("NUL byte (at byte 28)"), std::string::npos) << said[0];
  said.clear();
  EXPECT_FALSE(WriteSetting("theme_option", "/general", "light"));
  AddToIpList("10.0.0.9", "SN9", "(RQA)");
  EXPECT_EQ(vq_test::ReadWholeFile(path), text) << "a save cut the file at the NUL";
  ASSERT_FALSE(said.empty());
  EXPECT_NE(said[0].find(path), std::string::npos) << said[0];
  EXPECT_NE(said[0].find("NUL byte"), std::string::npos) << said[0];
  SetFileWriteFailureHandler(nullptr);
}

// A key set twice in a group (in any letter case, as the toolkit compares
// keys): read as its last line, as the toolkit reads it, said once in the
// console's words, and never in the toolkit's own English warning box.
TEST_F(SettingsStoreTest, AKeySetTwiceIsReadAsItsLastLineAndSaidInOurWords) {
  std::vector<std::string> said;
  SetFileWriteFailureHandler([&said](const std::string& text, const std::string& caption) {
    said.push_back(caption + ": " + text);
  });
  const std::string path = GetSettingsFilePath();
  MakeFolderPath(GetSettingsFolder());
  vq_test::WriteWholeFile(path, "[general]\ntheme_option=dark\nlastip=10.0.0.1\nTheme_Option = light\n[mi]\n"
                                "read_timeout=9\n");
  std::vector<std::string> toolkit;
  {
    vq_test::LogLines lines;
    InitSettingsStore();
    toolkit = lines.lines;
  }
  EXPECT_EQ(GetThemeOption(), "light");
  EXPECT_EQ(GetLastIp(), "10.0.0.1");
  EXPECT_EQ(ReadSetting("read_timeout", "/mi"), "9");
  EXPECT_TRUE(toolkit.empty()) << toolkit[0];
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("File read: The file " + path + " sets [general] Theme_Option more than once"),
            std::string::npos)
      << said[0];
  SetFileWriteFailureHandler(nullptr);
}

// A group named twice is read as one group, without the toolkit's
// assertion, and the file is never rewritten: said with its lines.
TEST_F(SettingsStoreTest, AGroupNamedTwiceIsReadAsOneAndTheFileIsNotRewritten) {
  static int asserts = 0;
  asserts = 0;
  const wxAssertHandler_t before = wxSetAssertHandler(
      [](const wxString&, int, const wxString&, const wxString&, const wxString&) { ++asserts; });
  std::vector<std::string> said;
  SetFileWriteFailureHandler([&said](const std::string& text, const std::string& caption) {
    said.push_back(caption + ": " + text);
  });
  const std::string path = GetSettingsFilePath();
  MakeFolderPath(GetSettingsFolder());
  for (const std::string& text :
       {std::string("[general]\ntheme_option=dark\n[mi]\nread_timeout=9\n[general]\nlastip=10.0.0.1\n"),
        std::string("[general]\r\ntheme_option=dark\r\n[mi]\r\nread_timeout=9\r\n  [/general]\r\nlastip=10.0.0.1"),
        // The toolkit takes "[General]" for "[general]".
        std::string("[general]\ntheme_option=dark\n[mi]\nread_timeout=9\n[General]\nlastip=10.0.0.1\n")}) {
    SCOPED_TRACE(text);
    said.clear();
    vq_test::WriteWholeFile(path, text);
    InitSettingsStore();
    EXPECT_EQ(asserts, 0) << "the toolkit asserted on the file";
    EXPECT_EQ(GetThemeOption(), "dark");
    EXPECT_EQ(GetLastIp(), "10.0.0.1");
    EXPECT_EQ(ReadSetting("read_timeout", "/mi"), "9");
    ASSERT_FALSE(said.empty());
    EXPECT_NE(said[0].find("[general] more than once (lines 1 and 5)"), std::string::npos) << said[0];
    EXPECT_FALSE(WriteSetting("theme_option", "/general", "light"));
    EXPECT_EQ(vq_test::ReadWholeFile(path), text);
    EXPECT_EQ(asserts, 0);
  }
  SetFileWriteFailureHandler(nullptr);
  wxSetAssertHandler(before);
}

TEST(SettingsGroups, GroupsNamedTwiceAreTakenAsOne) {
  const struct {
    const char* what;
    std::string text;
    std::string merged;
    std::vector<std::string> twice;
  } rows[] = {
      {"none twice", "a=1\n[g]\nb=2\n[h]\nc=3\n", "a=1\n[g]\nb=2\n[h]\nc=3\n", {}},
      {"one twice", "[g]\nb=2\n[h]\nc=3\n[g]\nd=4\n", "[g]\nb=2\nd=4\n[h]\nc=3\n", {"g"}},
      {"three times, by other spellings", "[g]\nb=2\n[/g]\nc=3\n[ g/./ ]\n[x/../g]\nd=4", "[g]\nb=2\nc=3\nd=4\n[ g/./ ]",
       {"g"}},
      {"a nested group twice", "[s/acc1]\ne=1\n[s]\nc=a\n[s/acc1]\nf=2\n", "[s/acc1]\ne=1\nf=2\n[s]\nc=a\n",
       {"s/acc1"}},
      {"an escaped bracket", "[a\\]b]\nk=1\n[a\\]b]\nl=2\n", "[a\\]b]\nk=1\nl=2\n", {"a]b"}},
      {"the root again", "[/]\nk=1\n[/]\nl=2\n", "[/]\nk=1\n[/]\nl=2\n", {}},
      {"comments and unclosed", "; [g]\n[g\n[g]\nk=1\n", "; [g]\n[g\n[g]\nk=1\n", {}},
      // The toolkit takes group names in any letter case as one.
      {"in another letter case", "[g]\nb=2\n[h]\nc=3\n[G]\nd=4\n", "[g]\nb=2\nd=4\n[h]\nc=3\n", {"g"}},
      {"a nested group in capitals", "[s/acc1]\ne=1\n[S/ACC1]\nf=2\n", "[s/acc1]\ne=1\nf=2\n", {"s/acc1"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> twice;
    EXPECT_EQ(MergedSettingsGroups(row.text, &twice), row.merged);
    EXPECT_EQ(twice, row.twice);
  }
}

// An HSM added to the list of those connected to joins the list the file holds at that
// moment: a start-up read that was cut, or another console's write since,
// never makes the addition replace the list.
TEST_F(SettingsStoreTest, AnAdditionJoinsTheListTheFileHoldsNow) {
  const std::string path = GetSettingsFilePath();
  MakeFolderPath(GetSettingsFolder());
  vq_test::WriteWholeFile(path, "[general]\niplist=10.0.0.1 SN1 (RQA);\n");
  InitSettingsStore();
  // What the store did not read: the rest of the file.
  vq_test::WriteWholeFile(path, "[general]\niplist=10.0.0.1 SN1 (RQA);10.0.0.2 SN2 (RQA);\n");
  AddToIpList("10.0.0.3", "SN3", "(RQB)");
  EXPECT_EQ(ReadGeneralSetting("iplist"), "10.0.0.1 SN1 (RQA);10.0.0.2 SN2 (RQA);10.0.0.3 SN3 (RQB);");
  // Already there: nothing changes.
  AddToIpList("10.0.0.2", "SN2", "(RQA)");
  EXPECT_EQ(ReadGeneralSetting("iplist"), "10.0.0.1 SN1 (RQA);10.0.0.2 SN2 (RQA);10.0.0.3 SN3 (RQB);");
}

}  // namespace
}  // namespace velkorcon
