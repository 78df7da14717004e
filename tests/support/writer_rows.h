// SPDX-License-Identifier: Apache-2.0
// writer_rows.h - one row of the table every caller of the product's file
// writer is checked against: the target as an existing file, a folder, a
// path under a regular file, and a file-size limit (RLIMIT_FSIZE with
// SIGXFSZ ignored, so the write meets EFBIG). Each ends with the whole new
// file or the old bytes and mode, and never with a hidden file beside it.
//
// A row is declared with WRITER_ROW("<product file>", ...): the name is the
// caller's source file, and tests/scripts/test_writer_rows.py fails when a
// product file calls the writer and no test declares its row.
#ifndef TESTS_SUPPORT_WRITER_ROWS_H
#define TESTS_SUPPORT_WRITER_ROWS_H

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

namespace vq::test {

struct WriterRow {
  const char* caller;  // the product file, as the inventory names it
  // Where the caller writes, given a fresh folder (a caller with a fixed
  // place points its settings into the folder here).
  std::function<std::string(const std::string& folder)> target_in;
  // Writes `content` to `target` the caller's way; true on success.
  std::function<bool(const std::string& target, const std::string& content)> write;
  // What the caller puts in the file for `content` over `old` (the bytes
  // there before, "" for a new file); null when it is `content` itself.
  std::function<std::string(const std::string& content, const std::string& old)> expected;
  mode_t mode;
  // A replaced file keeps its own mode (a public output) instead.
  bool keeps_mode = false;
};

namespace writer_rows_detail {

inline std::string Slurp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "(absent)";
  if (!S_ISREG(st.st_mode)) return "(not a file)";
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

inline std::set<std::string> Hidden(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != ".." && n[0] == '.') names.insert(n);
      if (n.find(".tmp") != std::string::npos || n.find(".part") != std::string::npos) names.insert(n);
    }
    ::closedir(d);
  }
  return names;
}

inline std::string Dirname(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

inline void Remove(const std::string& path) {
  const std::string cmd = "rm -rf '" + path + "'";
  [[maybe_unused]] int rc = std::system(cmd.c_str());
}

}  // namespace writer_rows_detail

// Runs every condition for one row.
inline void CheckWriterRow(const WriterRow& row) {
  using namespace writer_rows_detail;
  const std::string content = "new " + std::string(64 * 1024, 'n') + "\n";
  enum Condition { kNew, kExisting, kFolder, kUnderFile, kSizeLimit };
  static const char* const kNames[] = {"new file", "existing file", "folder", "under a regular file",
                                       "file-size limit"};
  for (Condition c : {kNew, kExisting, kFolder, kUnderFile, kSizeLimit}) {
    SCOPED_TRACE(std::string(row.caller) + " / " + kNames[c]);
    char tmpl[] = "/tmp/vq_writer_row_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string folder = tmpl;
    const std::string target = row.target_in(folder);
    const std::string parent = Dirname(target);
    const std::string cmd = "mkdir -p '" + parent + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string watched = target;  // the name whose bytes must stay
    if (c == kExisting || c == kSizeLimit) {
      std::ofstream(target, std::ios::binary) << "old bytes\n";
      ::chmod(target.c_str(), 0640);
    } else if (c == kFolder) {
      ::mkdir(target.c_str(), 0700);
    } else if (c == kUnderFile) {
      Remove(parent);
      std::ofstream(parent, std::ios::binary) << "old bytes\n";
      ::chmod(parent.c_str(), 0640);
      watched = parent;
    }
    const std::string old_bytes = Slurp(watched);
    const mode_t old_mode = ModeOf(watched);
    bool ok = false;
    if (c == kSizeLimit) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl {4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        ::_exit(row.write(target, content) ? 0 : 1);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    } else {
      ok = row.write(target, content);
    }
    const bool should_land = c == kNew || c == kExisting;
    EXPECT_EQ(ok, should_land);
    if (should_land) {
      const std::string want = row.expected ? row.expected(content, c == kExisting ? old_bytes : "") : content;
      const std::string got = Slurp(target);
      // Compared whole, reported short: the texts are tens of kilobytes.
      EXPECT_TRUE(got == want) << "the whole new file: " << got.size() << " bytes, " << want.size() << " wanted";
      EXPECT_EQ(ModeOf(target) & 0777, c == kExisting && row.keeps_mode ? 0640u : row.mode);
    } else {
      EXPECT_EQ(Slurp(watched), old_bytes) << "the old bytes stay";
      EXPECT_EQ(ModeOf(watched), old_mode) << "and the old mode";
    }
    if (c != kUnderFile) {
      EXPECT_EQ(Hidden(parent), std::set<std::string>{}) << "no working file is left";
    }
    Remove(folder);
  }
}

// A log kept across runs is appended to, not replaced: created owner-only
// whatever the umask, an older log of wider mode narrowed, its lines kept,
// a link or a folder in its place refused.
// `file_of` maps the configured name to the file the product writes (a
// product that adds its process id to the name, say).
inline void CheckLogRow(const char* caller, const std::function<bool(const std::string& setting)>& open_log,
                        const std::function<void()>& close_log,
                        const std::function<std::string(const std::string& setting)>& file_of = nullptr) {
  using namespace writer_rows_detail;
  enum Condition { kNew, kWider, kLink, kFolder };
  static const char* const kNames[] = {"new log", "older log of wider mode", "a link", "a folder"};
  for (Condition c : {kNew, kWider, kLink, kFolder}) {
    SCOPED_TRACE(std::string(caller) + " / " + kNames[c]);
    char tmpl[] = "/tmp/vq_log_row_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string folder = tmpl;
    const std::string setting = folder + "/product.log";
    const std::string path = file_of ? file_of(setting) : setting;
    if (c == kWider || c == kLink) {
      std::ofstream(folder + "/older.log", std::ios::binary) << "older line\n";
      ::chmod((folder + "/older.log").c_str(), 0644);
    }
    if (c == kWider) ::rename((folder + "/older.log").c_str(), path.c_str());
    if (c == kLink) {
      ASSERT_EQ(::symlink((folder + "/older.log").c_str(), path.c_str()), 0);
    }
    if (c == kFolder) ::mkdir(path.c_str(), 0700);
    const mode_t mask = ::umask(0);
    const bool opened = open_log(setting);
    ::umask(mask);
    close_log();
    EXPECT_EQ(opened, c == kNew || c == kWider);
    if (c == kNew || c == kWider) {
      EXPECT_EQ(ModeOf(path) & 0777, 0600u) << "a log names addresses and users";
      if (c == kWider) {
        EXPECT_EQ(Slurp(path).rfind("older line\n", 0), 0u) << "its lines are kept";
      }
    } else if (c == kLink) {
      EXPECT_EQ(Slurp(folder + "/older.log"), "older line\n");
      EXPECT_EQ(ModeOf(folder + "/older.log") & 0777, 0644u) << "nothing is written through the link";
    }
    Remove(folder);
  }
}

}  // namespace vq::test

// Declares the row of one caller in the inventory; the name is checked
// against the product's callers by tests/scripts/test_writer_rows.py.
#define WRITER_ROW(caller_file) caller_file

#endif  // TESTS_SUPPORT_WRITER_ROWS_H
