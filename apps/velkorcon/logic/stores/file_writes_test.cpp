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

#include "files/atomic_file.h"
#include "stores/cert_store.h"
#include "certificates/cert_store_helpers.h"
#include "files/file_reader.h"
#include "stores/workstation_env.h"
#include "test_catalogue.h"
#include "test_cert_builder.h"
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


// The console's writers that go through a helper built on the writer, or
// make a file no one asked to save: each, when the file is in place but its
// folder cannot be synced (a folder the user may write in but not open),
// keeps what it wrote and says so once, in the box a failed write uses.
TEST_F(FileWritesTest, EveryHelperWriteWhoseFolderCannotBeSyncedIsSaid) {
  char made[] = "/tmp/vq-unsynced-rows-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const std::string base = made;
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  struct Row {
    const char* name;
    // As root, before the folder is closed to reading: what the row needs.
    std::function<void(const std::string& folder)> prepare;
    // As the folder's owner, who may not read it: the write; false when it
    // did not take.
    std::function<bool()> write;
    std::string file;  // the file the person must be told about
  };
  std::unique_ptr<vq::platform::CertStore> store;
  StoredCertificate held;
  const std::vector<Row> rows = {
      {"the load-balance list made at first use",
       [this](const std::string& folder) { Save("HSM_LOAD_BALANCE_LIST", folder + "/list"); },
       [] {
         std::vector<std::string> list;
         return LoadLoadBalanceList(&list) && list.empty();
       },
       "list"},
      {"a personal-store certificate whose key link is cleared",
       [&](const std::string& folder) {
         store = vq::platform::OpenFolderCertStore(folder);
         ASSERT_NE(store, nullptr);
         vq_test::CertSpec spec;
         spec.subject = {{"CN", "unsynced"}};
         spec.serial = {9};
         ASSERT_TRUE(store->Add(vq_test::MakeCert(spec, vq_test::TestRsaKey()),
                                vq::platform::AddDisposition::kAddNew, &held));
         ASSERT_TRUE(store->SetKeyProvInfo(held.thumbprint, KeyProvInfo{"c", kHsmProviderName, 1, 0, 2}));
       },
       [&] { return ClearCertificateKeyLink(CertRef{store.get(), held}) == kStoreLinked; }, ""},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string folder = base + "/row" + std::to_string(++index);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    row.prepare(folder);
    const std::string file = folder + "/" + (row.file.empty() ? held.thumbprint + ".props" : row.file);
    const std::string cmd = "chown -R 65534:65534 '" + folder + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
      std::vector<std::string> said;
      SetFileWriteFailureHandler([&](const std::string& text, const std::string& caption) {
        if (caption == "File saved, folder not synced") said.push_back(text);
      });
      if (!row.write()) ::_exit(101);
      ::_exit(said == std::vector<std::string>{FileUnsyncedText(file, EACCES)} ? 0 : 102);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "101: not written; 102: not said once";
    ::chmod(folder.c_str(), 0700);
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  }
  const std::string cmd = "rm -rf '" + base + "'";
  [[maybe_unused]] int rc = std::system(cmd.c_str());
}

}  // namespace
}  // namespace velkorcon
