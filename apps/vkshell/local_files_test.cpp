// SPDX-License-Identifier: Apache-2.0
// The console's file writer and reader: what is on disk after each way an
// output can go, read back with plain system calls.
#include "local_files.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "console_input.h"

namespace {
// Exercises the console's output, input, result and working-file types, mostly on real files under
// /tmp, and judges them by the names, contents and modes found on disk afterwards. Folder supplies
// the directory and clears it away, Put plants what is there beforehand, and Get, ModeOf and Names
// read back what is left. The operator's answer comes either from a function handed to Open or
// from piped input behind the console's real question. The umask definition below raises this
// counter, so a test compares it before and after an Open.
std::atomic<int> g_umask_calls{0};
}  // namespace

// Every change of the process's file mask goes through here, so a test can
// tell that the console only read it: a moment of umask(0) would give a file
// another thread creates then the widest mode.
extern "C" mode_t umask(mode_t mask) {
  using Umask = mode_t (*)(mode_t);
  // RTLD_NEXT finds the definition that follows this one in the search order, the C library's.
  // Calling umask by name here would come straight back to this function. The static makes the
  // lookup happen once.
  static const Umask real = reinterpret_cast<Umask>(dlsym(RTLD_NEXT, "umask"));
  // Calls made by the tests themselves count too, so a baseline has to be read after a test has
  // set its own mask.
  g_umask_calls.fetch_add(1);
  return real(mask);
}

namespace {

using vq_test::CaptureConsole;
using vq_test::ConsoleOutput;
using vq_test::PipedInput;

// Ready answers for Open that read no input. With No on a free name, a question asked by mistake
// would turn the expected kOk into kCancelled.
bool Yes(const std::string&) { return true; }
bool No(const std::string&) { return false; }

// Declare it before the LocalOutput or ScratchFile that works in it: destruction runs in reverse
// order, so the working file goes first and the folder after it.
class Folder {
 public:
  Folder() {
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char templ[] = "/tmp/vkshell_files_XXXXXX";
    path_ = mkdtemp(templ);
  }
  ~Folder() { Remove(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }
  // Every name in the folder, hidden ones included.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    DIR* d = opendir(path_.c_str());
    while (dirent* e = readdir(d)) {
      // Hidden names stay in the set on purpose: a forgotten temporary file would show up here
      // whatever it is called.
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
    }
    closedir(d);
    return names;
  }

 private:
  static void Remove(const std::string& p) {
    struct stat st {};
    // lstat looks at a link itself, so a link planted by a test is unlinked and the removal never
    // descends through it into another folder.
    if (lstat(p.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      DIR* d = opendir(p.c_str());
      // The names are collected and the directory closed before anything is deleted, so entries do
      // not vanish under readdir and the recursion holds one directory open at a time.
      std::vector<std::string> names;
      while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
      }
      closedir(d);
      // Children go first because rmdir takes only an empty directory.
      for (const auto& n : names) Remove(p + "/" + n);
      rmdir(p.c_str());
    } else {
      unlink(p.c_str());
    }
  }
  std::string path_;
};

// The stream is a temporary that is flushed and closed at the end of its statement, before chmod
// runs. Setting the mode with chmod makes it exact, whatever the process mask is.
void Put(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), mode);
}

// A missing file reads as an empty string, so tests that care about absence look at the folder's
// names or use stat.
std::string Get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Follows links, and answers 0 for a missing file. The 07777 keeps the set-id and sticky bits, so
// an unexpected one makes a comparison fail.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// stat follows links, so the identity is that of the file reached, which is what Open compares
// with its list of inputs.
FileId IdOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return FileId{st.st_dev, st.st_ino};
}

// umask returns the previous mask as it sets the new one, so one call does both. The mask belongs
// to the whole process, which is why it is put back on every way out of the scope.
struct UmaskGuard {
  mode_t old;
  explicit UmaskGuard(mode_t m) : old(umask(m)) {}
  ~UmaskGuard() { umask(old); }
};

// One way an output can go: the folder is prepared, the target named, and
// the file on disk afterwards (content and mode) is what the case says.
struct OutputCase {
  const char* name;
  std::function<std::string(const Folder&)> prepare;  // gives the target path
  Secrecy secrecy;
  OverwriteQuestion ask;
  bool commit;  // false: the operation fails after Open (the HSM refused, ...)
  FileStatus open_status;
  const char* cause;  // part of the message, when refused or failed
  const char* after;  // the target's content afterwards (null: no target file)
  mode_t mode;        // the target's mode afterwards (with umask 022)
};

TEST(LocalOutput, WhatEachWayLeavesOnDisk) {
  // Fixes the mode of a new public file at 0666 & ~022 = 0644, whatever mask the tests were
  // started with.
  UmaskGuard mask(022);
  const std::string kNew = "new content";
  const OutputCase cases[] = {
      {"new public file", [](const Folder& f) { return f / "out"; }, Secrecy::kPublic, No, true, FileStatus::kOk,
       "", "new content", 0644},
      {"new secret file", [](const Folder& f) { return f / "out"; }, Secrecy::kOwnerOnly, No, true, FileStatus::kOk,
       "", "new content", 0600},
      {"existing replaced after yes keeps its mode",
       [](const Folder& f) {
         // 0640 differs from the 0644 that the mask would give, so finding 0640 afterwards shows
         // that the mode came from the replaced file.
         Put(f / "out", "old", 0640);
         return f / "out";
       },
       Secrecy::kPublic, Yes, true, FileStatus::kOk, "", "new content", 0640},
      {"existing secret becomes owner-only",
       [](const Folder& f) {
         // The opposite of the row above: owner-only output ignores the old 0644 and ends as 0600.
         Put(f / "out", "old", 0644);
         return f / "out";
       },
       Secrecy::kOwnerOnly, Yes, true, FileStatus::kOk, "", "new content", 0600},
      {"existing kept after no",
       [](const Folder& f) {
         Put(f / "out", "old", 0644);
         return f / "out";
       },
       Secrecy::kOwnerOnly, No, true, FileStatus::kCancelled, "", "old", 0644},
      {"existing kept when the operation fails",
       [](const Folder& f) {
         // The new bytes are written but never committed. The destructor's Discard drops them, so
         // the old content and its mode must still be there.
         Put(f / "out", "old", 0644);
         return f / "out";
       },
       Secrecy::kOwnerOnly, Yes, false, FileStatus::kOk, "", "old", 0644},
      {"no new file when the operation fails", [](const Folder& f) { return f / "out"; }, Secrecy::kPublic, Yes,
       false, FileStatus::kOk, "", nullptr, 0},
      {"a folder is refused",
       [](const Folder& f) {
         mkdir((f / "sub").c_str(), 0755);
         return f / "sub";
       },
       Secrecy::kPublic, Yes, true, FileStatus::kRefused, "Is a directory", nullptr, 0},
      {"a path ending in a slash is refused", [](const Folder& f) { return f.path() + "/"; }, Secrecy::kPublic, Yes,
       true, FileStatus::kRefused, "Is a directory", nullptr, 0},
      {"a missing folder fails", [](const Folder& f) { return f / "missing/out"; }, Secrecy::kPublic, Yes, true,
       FileStatus::kFailed, "No such file or directory", nullptr, 0},
      {"a folder that is a file fails (also as root)",
       [](const Folder& f) {
         // Here lstat answers ENOTDIR and Open fails at its first check. In the missing-folder row
         // it answers ENOENT, which passes as a free name, and the failure comes from the writer
         // instead.
         Put(f / "plain", "x", 0644);
         return f / "plain/out";
       },
       Secrecy::kPublic, Yes, true, FileStatus::kFailed, "Not a directory", nullptr, 0},
      {"a device is refused", [](const Folder&) { return std::string("/dev/null"); }, Secrecy::kPublic, Yes, true,
       FileStatus::kRefused, "Not a regular file", nullptr, 0},
      {"a link is followed and the linked file replaced",
       [](const Folder& f) {
         // The mode to keep is taken from the file the link names. Get and ModeOf follow the link
         // as well, so the checks at its path see the content and mode of "real".
         Put(f / "real", "old", 0640);
         symlink((f / "real").c_str(), (f / "link").c_str());
         return f / "link";
       },
       Secrecy::kPublic, Yes, true, FileStatus::kOk, "", "new content", 0640},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    const std::string target = c.prepare(folder);
    // Taken after prepare, so planted files belong to the expected names and only what the output
    // adds or leaves can differ.
    const std::set<std::string> before = folder.Names();
    {
      // The inner scope ends the output before the disk is examined, so the cleanup done by its
      // destructor is part of what is tested.
      LocalOutput out;
      const FileResult r = out.Open(target, c.secrecy, {}, c.ask);
      EXPECT_EQ(r.status(), c.open_status);
      if (r.status() == FileStatus::kRefused || r.status() == FileStatus::kFailed) {
        EXPECT_NE(r.Message().find(target), std::string::npos) << r.Message();
        EXPECT_NE(r.Message().find(c.cause), std::string::npos) << r.Message();
      }
      // A cancelled Open skips the write as a refused one does; the row with answer No then finds
      // "old" untouched.
      if (r.ok()) {
        EXPECT_TRUE(out.Write(kNew.data(), kNew.size()).ok());
        if (c.commit) {
          EXPECT_TRUE(out.Commit().ok());
        }
      }
    }
    // /dev/null exists in any case, and a path ending in a slash names the folder itself, so
    // neither can be checked as a target file. The comparison of names below still applies to
    // them.
    const std::string file = target == "/dev/null" || target.back() == '/' ? "" : target;
    if (!file.empty()) {
      if (c.after == nullptr) {
        struct stat st {};
        // A folder may stand at the target, as in the "sub" row, since it was there before; any
        // other kind of entry means that something was created.
        EXPECT_TRUE(stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) << "a file was left at " << file;
      } else {
        EXPECT_EQ(Get(file), c.after);
        EXPECT_EQ(ModeOf(file), c.mode);
      }
    }
    // No working file is ever left behind, whatever the outcome.
    std::set<std::string> expected = before;
    // Only a committed output may add a name, here the part after the last slash. For a target
    // that existed already the insert changes nothing.
    if (c.after != nullptr && c.open_status == FileStatus::kOk && c.commit) expected.insert(file.substr(file.rfind('/') + 1));
    EXPECT_EQ(folder.Names(), expected);
  }
}

// A new public file takes the mask's mode, and the mask is read, never
// set, to learn it.
TEST(LocalOutput, NewFileModeFollowsTheMaskWithoutSettingIt) {
  // Each wanted mode is 0666 with the mask's bits removed: 027 clears group write and all rights
  // of others, giving 0640, and 077 leaves only the owner's 0600.
  const struct {
    mode_t mask;
    mode_t want;
  } rows[] = {{022, 0644}, {027, 0640}, {077, 0600}, {002, 0664}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mask);
    UmaskGuard mask(row.mask);
    Folder folder;
    LocalOutput out;
    // Read after the guard has set the mask, because that call is counted as well.
    const int calls = g_umask_calls.load();
    ASSERT_TRUE(out.Open(folder / "out", Secrecy::kPublic).ok());
    // CurrentUmask normally reads /proc/self/status. Its fallback sets the mask and puts it back,
    // which would raise the count by 2.
    EXPECT_EQ(g_umask_calls.load(), calls) << "the mask was set to be read";
    ASSERT_TRUE(out.Write("x", 1).ok());
    ASSERT_TRUE(out.Commit().ok());
    EXPECT_EQ(ModeOf(folder / "out"), row.want);
  }
}

// Three names lead to one inode: the path itself, a symbolic link and a hard link. Comparing paths
// would miss the last two, so Open compares device and inode.
TEST(LocalOutput, TheInputIsNeverTheOutput) {
  Folder folder;
  Put(folder / "message", "clear text", 0644);
  symlink((folder / "message").c_str(), (folder / "alias").c_str());
  link((folder / "message").c_str(), (folder / "hard").c_str());
  for (const char* name : {"message", "alias", "hard"}) {
    SCOPED_TRACE(name);
    LocalOutput out;
    // The answer is Yes, so a refusal here can only come from the check of inputs, which runs
    // before the question and before a temporary file is made.
    const FileResult r = out.Open(folder / name, Secrecy::kOwnerOnly, {IdOf(folder / "message")}, Yes);
    EXPECT_EQ(r.status(), FileStatus::kRefused);
    EXPECT_NE(r.Message().find("input"), std::string::npos) << r.Message();
  }
  EXPECT_EQ(Get(folder / "message"), "clear text");
  EXPECT_EQ(ModeOf(folder / "message"), 0644u);
  EXPECT_EQ(folder.Names(), (std::set<std::string>{"message", "alias", "hard"}));
}

TEST(LocalOutput, HeaderWrittenLastAndLibraryWritesByName) {
  Folder folder;
  {
    LocalOutput out;
    ASSERT_TRUE(out.Open(folder / "msg", Secrecy::kOwnerOnly, {}, No).ok());
    // Four placeholder bytes hold the header's room. WriteAt then overwrites bytes 0 to 3 and
    // leaves the rest, giving "HEADbody".
    ASSERT_TRUE(out.Write("....body", 8).ok());
    ASSERT_TRUE(out.WriteAt(0, "HEAD", 4).ok());
    ASSERT_TRUE(out.Commit().ok());
  }
  EXPECT_EQ(Get(folder / "msg"), "HEADbody");
  {
    // A routine that replaces the working file by a rename of its own, as the
    // library's backup writer does; the result still gets the final mode.
    LocalOutput out;
    ASSERT_TRUE(out.Open(folder / "backup", Secrecy::kOwnerOnly, {}, No).ok());
    // A name beside the temporary file stays on the same file system, which rename needs.
    const std::string own = out.TempPath() + ".part";
    // The mode is 0644 on purpose: the rename brings in another inode with its own mode, and the
    // committed file must still end as 0600.
    Put(own, "backup bytes", 0644);
    ASSERT_EQ(rename(own.c_str(), out.TempPath().c_str()), 0);
    ASSERT_TRUE(out.Commit().ok());
  }
  EXPECT_EQ(Get(folder / "backup"), "backup bytes");
  EXPECT_EQ(ModeOf(folder / "backup"), 0600u);
  {
    LocalOutput out;
    ASSERT_TRUE(out.Open(folder / "log", Secrecy::kPublic, {}, No).ok());
    // Asking for the stream marks the output as streamed, and from then on Write and WriteAt
    // answer EBADF until a Discard.
    FILE* stream = out.Stream();
    ASSERT_NE(stream, nullptr);
    fputs("line\n", stream);
    EXPECT_FALSE(out.Write("x", 1).ok());  // one way of writing at a time
    // Commit finds the remembered error, discards the temporary file and returns that error, so
    // "log" is missing from the names checked below.
    EXPECT_FALSE(out.Commit().ok());       // and the refused write is not forgotten
  }
  EXPECT_EQ(folder.Names(), (std::set<std::string>{"msg", "backup"}));
}

TEST(LocalOutput, TheQuestionIsTheConsolesOwn) {
  Folder folder;
  Put(folder / "out", "old", 0644);
  // The order matters: both answers that keep the file come first and need "old" in place, and "y"
  // replaces it last. The empty line takes the default, which is no.
  for (const char* answer : {"n\n", "\n", "y\n"}) {
    SCOPED_TRACE(answer);
    PipedInput in(answer);
    FileResult r = FileResult::Ok();
    // No question is passed, so this goes through the default AskOverwrite and its real prompt.
    const ConsoleOutput o = CaptureConsole([&] { r = WriteLocalFile(folder / "out", "new", 3, Secrecy::kPublic); });
    EXPECT_EQ(o.out, "File already exists, overwrite (y/[n]): ");
    EXPECT_EQ(r.status(), answer[0] == 'y' ? FileStatus::kOk : FileStatus::kCancelled);
    EXPECT_EQ(Get(folder / "out"), answer[0] == 'y' ? "new" : "old");
  }
}

// A name free when the output was opened and taken before Commit (another
// console's file, a link, a FIFO, a folder). A regular file is asked about
// then: the end of input, "n" or no way to ask keeps it, saying the file was
// not written; "y" replaces it. Anything else is refused at once, named for
// what it is, whatever the operator would have answered: nobody is asked.
TEST(LocalOutput, ANameTakenMeanwhileIsAskedAboutAndKept) {
  // kEnd is input that ends without an answer, and kCannotAsk passes a null question to Open.
  enum Answer { kNo, kEnd, kYes, kCannotAsk };
  struct Row {
    const char* kind;
    Answer answer;
    bool asked;
    FileStatus status;
    const char* words;  // the whole message, {} for the path; nullptr when written
  };
  // These words follow a question that was not answered with yes. With no question to ask, Commit
  // reports the plain EEXIST text instead, as in the kCannotAsk row.
  const char* kept = "File not written. {}: File exists; the existing file is kept";
  const char* link =
      "Error writing to the file. {}: is now a link, and the name was free when the write began; "
      "refusing to replace it";
  const char* fifo = "Error writing to the file. {}: is a FIFO, not a regular file; refusing to replace it";
  // The writer's cause is the same text as strerror gives, so WriterFailure makes this kFailed.
  // The link and FIFO rows carry the writer's own words and become kRefused.
  const char* folder_words = "Error writing to the file. {}: Is a directory";
  const Row rows[] = {
      {"file", kNo, true, FileStatus::kRefused, kept},
      {"file", kEnd, true, FileStatus::kRefused, kept},
      {"file", kCannotAsk, false, FileStatus::kRefused, "Error writing to the file. {}: File exists"},
      {"file", kYes, true, FileStatus::kOk, nullptr},
      {"link", kNo, false, FileStatus::kRefused, link},
      {"link", kEnd, false, FileStatus::kRefused, link},
      {"link", kYes, false, FileStatus::kRefused, link},
      {"dangling", kYes, false, FileStatus::kRefused,
       "Error writing to the file. {}: is a link that cannot be followed: No such file or directory"},
      {"fifo", kNo, false, FileStatus::kRefused, fifo},
      {"fifo", kEnd, false, FileStatus::kRefused, fifo},
      {"fifo", kYes, false, FileStatus::kRefused, fifo},
      {"folder", kYes, false, FileStatus::kFailed, folder_words},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.kind) + " " + std::to_string(row.answer));
    Folder folder;
    const std::string out = folder / "out";
    const std::string kind = row.kind;
    PipedInput in(row.answer == kYes ? "y\n" : row.answer == kNo ? "n\n" : "");
    // Open calls the question only for an existing file. The name is still free at that point, so
    // the null is first looked at in Commit.
    OverwriteQuestion ask = row.answer == kCannotAsk ? nullptr : AskOverwrite;
    LocalOutput output;
    ASSERT_TRUE(output.Open(out, Secrecy::kPublic, {}, ask).ok());
    ASSERT_TRUE(output.Write("new", 3).ok());
    // Planting between Write and Commit makes the race happen the same way on each run: Open has
    // already recorded the name as free.
    if (kind == "file") {
      Put(out, "precious\n", 0640);
    } else if (kind == "link") {
      Put(folder / "victim", "precious\n", 0640);
      ASSERT_EQ(symlink((folder / "victim").c_str(), out.c_str()), 0);
    } else if (kind == "dangling") {
      ASSERT_EQ(symlink((folder / "elsewhere").c_str(), out.c_str()), 0);
    } else if (kind == "fifo") {
      ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
    } else {
      ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    }
    const std::set<std::string> planted = [&] {
      std::set<std::string> names = folder.Names();
      // Removes the output's own temporary file from the expected names, cutting the folder's path
      // and the slash off its full path. This has to happen before Commit, while that file still
      // exists.
      names.erase(output.TempPath().substr(folder.path().size() + 1));
      return names;
    }();
    FileResult r = FileResult::Ok();
    const ConsoleOutput o = CaptureConsole([&] { r = output.Commit(); });
    EXPECT_EQ(o.out, row.asked ? "File already exists, overwrite (y/[n]): " : "");
    EXPECT_EQ(r.status(), row.status);
    if (row.words == nullptr) {
      EXPECT_EQ(Get(out), "new");
    } else {
      std::string words = row.words;
      words.replace(words.find("{}"), 2, out);
      EXPECT_EQ(r.Message(), words);
      struct stat st {};
      // lstat is used so that a planted link is seen as a link and not as what it leads to.
      ASSERT_EQ(lstat(out.c_str(), &st), 0);
      if (kind == "fifo") {
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
      } else if (kind == "folder") {
        EXPECT_TRUE(S_ISDIR(st.st_mode));
      } else if (kind == "dangling") {
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        // Writing through the dangling link would have created the file it names.
        EXPECT_FALSE(folder.Names().count("elsewhere"));
      } else {
        // In the link row Get reads through the link, so this shows that the victim behind it kept
        // its content.
        EXPECT_EQ(Get(out), "precious\n");
        EXPECT_EQ(ModeOf(kind == "link" ? folder / "victim" : out), 0640u);
      }
    }
    // The output is still in scope, so its temporary file must be gone by the end of Commit,
    // without help from the destructor.
    EXPECT_EQ(folder.Names(), planted);  // nothing waiting is left
  }
}

TEST(LocalInput, RefusedBeforeAnythingIsRead) {
  Folder folder;
  Put(folder / "in", "abc", 0644);
  struct Case {
    std::string path;
    FileStatus status;
    const char* cause;
  };
  const Case cases[] = {
      {folder / "in", FileStatus::kOk, ""},
      {folder.path(), FileStatus::kRefused, "Is a directory"},
      {folder / "missing", FileStatus::kFailed, "No such file or directory"},
      {folder / "in/x", FileStatus::kFailed, "Not a directory"},
      {"/dev/null", FileStatus::kRefused, "Not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<uint8_t> data;
    const FileResult r = ReadLocalFile(c.path, &data);
    EXPECT_EQ(r.status(), c.status);
    // CheckLocalInput goes through the same LocalInput::Open, so both entry points must give the
    // same status for a path.
    EXPECT_EQ(CheckLocalInput(c.path).status(), c.status);
    if (r.ok()) {
      EXPECT_EQ(std::string(data.begin(), data.end()), "abc");
    } else {
      EXPECT_TRUE(data.empty());
      // Every failing row stops in Open, before ReadAll, so the message always begins with the
      // opening error and data stays empty.
      EXPECT_EQ(r.Message(), "Error opening the file. " + c.path + ": " + c.cause);
    }
  }
}

TEST(FileResult, ReportNamesPathAndCause) {
  const FileResult failed = FileResult::Failed("Error writing to the file.", "/x/y", ENOSPC);
  EXPECT_EQ(failed.HandlerCode(), 1);
  ConsoleOutput o = CaptureConsole([&] { failed.Report(); });
  EXPECT_EQ(o.err, "\nError writing to the file. /x/y: No space left on device\n");
  // Only the first words change; the path and the cause still come from the result.
  o = CaptureConsole([&] { failed.Report("Error reading the file."); });
  EXPECT_EQ(o.err, "\nError reading the file. /x/y: No space left on device\n");
  o = CaptureConsole([&] { FileResult::Cancelled().Report(); });
  EXPECT_EQ(o.err, "\nOperation cancelled!\n");
  // Cancelled prints no error line but still counts as not done: only kOk gives 0.
  EXPECT_EQ(FileResult::Cancelled().HandlerCode(), 1);
  EXPECT_EQ(FileResult::Ok().HandlerCode(), 0);
}

// A folder the user may write in but not open (no read right) takes the
// renamed file, and then cannot be synced: the file is in place, listed as
// written, and the output is a failure that says so with the path and cause.
TEST(LocalOutput, AFileWhoseFolderCannotBeSyncedIsWrittenAndSaid) {
  Folder folder;
  const std::string out = folder / "out";
  // Giving the folder to another user needs root, and so does the change of identity in the child.
  ASSERT_EQ(chown(folder.path().c_str(), 65534, 65534), 0);
  // Write and search rights let the child create and rename files here. Opening the folder itself,
  // which syncing it requires, needs the read right that is left out.
  ASSERT_EQ(chmod(folder.path().c_str(), 0300), 0);
  // Giving up root cannot be undone, so a child does it and the parent keeps the rights to inspect
  // and clean up.
  const pid_t pid = fork();
  if (pid == 0) {
    // The user id goes last, because without root the groups could no longer be changed. The codes
    // 100 to 104 tell which step failed, and _exit keeps the child from running the Folder
    // destructor and the test framework's own ending.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    LocalOutput output;
    if (!output.Open(out, Secrecy::kOwnerOnly).ok() || !output.Write("new", 3).ok()) _exit(101);
    const FileResult r = output.Commit();
    // The one status where ok() and written() disagree: the file has its name, yet the handler
    // must report failure.
    if (r.status() != FileStatus::kUnsynced || r.ok() || !r.written() || r.HandlerCode() != 1) _exit(102);
    if (r.Message() != "File written, but its folder could not be synced, so it may be missing after a crash. " + out +
                           ": Permission denied")
      _exit(103);
    // The screen's own words for a failed write do not replace these.
    const ConsoleOutput o = CaptureConsole([&] { r.Report("Error writing the file."); });
    _exit(o.err == "\n" + r.Message() + "\n" ? 0 : 104);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit code means something only if the child ended by itself and not by a signal.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  chmod(folder.path().c_str(), 0700);
  EXPECT_EQ(Get(out), "new");
  EXPECT_EQ(folder.Names(), (std::set<std::string>{"out"}));
}

TEST(ScratchFile, NewOnlyAndGoneAfterwards) {
  Folder folder;
  Put(folder / "taken", "keep", 0644);
  {
    // A name taken (a leftover of an interrupted run) never blocks the
    // next working file, and is never touched.
    ScratchFile beside;
    // The given path only says where the working file belongs; Create has to pick another name
    // beside it, even when that path is taken.
    ASSERT_TRUE(beside.Create(folder / "taken").ok());
    EXPECT_NE(beside.path(), std::string(folder / "taken"));
    ScratchFile work;
    ASSERT_TRUE(work.Create(folder / "work").ok());
    fputs("raw", work.Stream());
    // The three bytes may still wait in the stream's buffer, so Check is asked before the size is
    // compared.
    EXPECT_TRUE(work.Check().ok());
    EXPECT_EQ(work.Size(), 3u);
    EXPECT_EQ(ModeOf(work.path()), 0600u);
  }
  // Both working files went out of scope above, and only the file that was there before may
  // remain.
  EXPECT_EQ(Get(folder / "taken"), "keep");
  EXPECT_EQ(folder.Names(), (std::set<std::string>{"taken"}));
}

}  // namespace

#include "writer_rows.h"

namespace {

TEST(WriterRows, ConsoleOutput) {
  for (Secrecy secrecy : {Secrecy::kOwnerOnly, Secrecy::kPublic}) {
    // Sets the mask that the 0644 expected for the public row depends on, and keeps the old one to
    // restore after the check.
    const mode_t mask = ::umask(022);
    vq::test::CheckWriterRow({WRITER_ROW("apps/vkshell/local_files.cpp"),
                              [](const std::string& folder) { return folder + "/export.bin"; },
                              [&](const std::string& target, const std::string& content) {
                                // The question is always answered yes, so a target that exists is
                                // replaced. Because only ok() counts, a file in place whose folder
                                // could not be synced is a failure here.
                                return WriteLocalFile(target, content.data(), content.size(), secrecy, {},
                                                      [](const std::string&) { return true; })
                                    .ok();
                              },
                              nullptr, secrecy == Secrecy::kOwnerOnly ? 0600u : 0644u,
                              secrecy == Secrecy::kPublic});
    ::umask(mask);
  }
}

TEST(ReaderRows, ConsoleInput) {
  vq::test::CheckReaderRow({READER_ROW("apps/vkshell/local_files.cpp"),
                            [](const std::string& folder) { return folder + "/input.bin"; },
                            [] { return std::string("console input\n"); },
                            [](const std::string& path) {
                              std::vector<uint8_t> data;
                              // The text must match what the lambda above supplies. Comparing the
                              // whole string catches a short read as well as wrong bytes.
                              return ReadLocalFile(path, &data).ok() &&
                                     std::string(data.begin(), data.end()) == "console input\n";
                            }});
}

}  // namespace
