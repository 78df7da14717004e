// SPDX-License-Identifier: Apache-2.0
#include "stores/file_writes.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace velkorcon
