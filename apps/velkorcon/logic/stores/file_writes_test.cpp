// SPDX-License-Identifier: Apache-2.0
#include "stores/file_writes.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <functional>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "file_reader.h"
#include "test_catalogue.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

class FileWritesTest : public vq_test::ConsoleEnvTest {};

// A target that is no regular file is named for what it is, in the
// person's language, rather than by the system's bare words ("Invalid
// argument", "No such file or directory") for the refusal.
TEST_F(FileWritesTest, ATargetThatIsNoFileIsNamedForWhatItIs) {
  vq_test::TestCatalogue catalogue({
      {"The file %s could not be written: %s.", "Arquivo %s nao gravado: %s."},
      {"is %s, not a regular file; refusing to replace it", "e %s, nao um arquivo comum; recusado"},
      {"is a link to %s, not a regular file; refusing to replace it", "e um link para %s, nao um arquivo comum; recusado"},
      {"a FIFO", "um FIFO"},
      {"a character device", "um dispositivo de caracteres"},
      {"is a link that cannot be followed: %s", "e um link que nao leva a nada: %s"},
      {"No such file or directory", "Arquivo inexistente"},
      {"Is a directory", "E uma pasta"},
  });
  struct Row {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* cause;
  } rows[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "e um FIFO, nao um arquivo comum; recusado"},
      {"device",
       [this](const std::string& p) {
         ASSERT_EQ(::mknod((root_ + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
         ASSERT_EQ(::symlink((root_ + "/null").c_str(), p.c_str()), 0);
       },
       "e um link para um dispositivo de caracteres, nao um arquivo comum; recusado"},
      {"dangling link",
       [this](const std::string& p) { ASSERT_EQ(::symlink((root_ + "/gone/file").c_str(), p.c_str()), 0); },
       "e um link que nao leva a nada: Arquivo inexistente"},
      {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, "E uma pasta"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = root_ + "/target " + row.name;
    row.make(path);
    std::vector<std::string> said;
    SetFileWriteFailureHandler([&](const std::string& text, const std::string&) { said.push_back(text); });
    EXPECT_FALSE(WriteConsoleFile(path, "x"));
    SetFileWriteFailureHandler(nullptr);
    EXPECT_EQ(said, std::vector<std::string>{"Arquivo " + path + " nao gravado: " + row.cause + "."});
  }
}

// An operation that says its failures in a box of its own gets them,
// each once and in order, also those held until a store let go of its lock;
// none reaches the installed box, and after it goes they do again.
TEST_F(FileWritesTest, CollectedFailuresReachOnlyTheCollector) {
  std::vector<std::string> said;
  SetFileWriteFailureHandler([&](const std::string& text, const std::string&) { said.push_back(text); });
  const std::string folder = root_ + "/a folder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  std::string kept;
  {
    CollectFailureReports collect;
    EXPECT_FALSE(WriteConsoleFile(folder, "x"));
    {
      HoldFileReports hold;
      EXPECT_FALSE(WriteConsoleFile(folder, "x"));
      ReportFailureText("second", "caption");
    }
    kept = collect.Text();
  }
  EXPECT_TRUE(said.empty());
  EXPECT_EQ(kept, FileWriteFailureText(folder, EISDIR) + "\nsecond");
  EXPECT_FALSE(WriteConsoleFile(folder, "x"));
  SetFileWriteFailureHandler(nullptr);
  EXPECT_EQ(said, std::vector<std::string>{FileWriteFailureText(folder, EISDIR)});
}

// A folder the user may write in but not open (no read right) takes the
// renamed file and then cannot be synced. The file is in place, so the write
// succeeds, and the person is told, in their language, that it may be
// missing after a crash; so is a write made through a helper on the writer.
TEST_F(FileWritesTest, AFileWhoseFolderCannotBeSyncedIsSaid) {
  vq_test::TestCatalogue catalogue({
      {"The file %s was written, but its folder could not be synced, so it may be missing after a crash: %s.",
       "Arquivo %s gravado, pasta nao sincronizada: %s."},
      {"Permission denied", "Permissao negada"},
  });
  char made[] = "/tmp/vq-unsynced-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const std::string folder = made;
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);
  const std::string console_file = folder + "/settings";
  const std::string helper_file = folder + "/helper";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    std::vector<std::string> said;
    SetFileWriteFailureHandler([&](const std::string& text, const std::string&) { said.push_back(text); });
    if (!WriteConsoleFile(console_file, "console bytes")) ::_exit(101);
    if (said != std::vector<std::string>{"Arquivo " + console_file + " gravado, pasta nao sincronizada: Permissao negada."})
      ::_exit(102);
    said.clear();
    vq::platform::TakeFolderSyncFailure();
    if (!vq::platform::WriteFileAtomically(helper_file, "helper bytes")) ::_exit(103);
    ReportFolderSyncFailure();
    if (said != std::vector<std::string>{"Arquivo " + helper_file + " gravado, pasta nao sincronizada: Permissao negada."})
      ::_exit(104);
    said.clear();
    ReportFolderSyncFailure();  // told once
    ::_exit(said.empty() ? 0 : 105);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::chmod(folder.c_str(), 0700);
  std::string bytes;
  EXPECT_EQ(vq::platform::ReadWholeFile(console_file, 100, &bytes), 0);
  EXPECT_EQ(bytes, "console bytes");
  EXPECT_EQ(vq::platform::ReadWholeFile(helper_file, 100, &bytes), 0);
  EXPECT_EQ(bytes, "helper bytes");
  ::unlink(console_file.c_str());
  ::unlink(helper_file.c_str());
  ::rmdir(folder.c_str());
}

}  // namespace
}  // namespace velkorcon
