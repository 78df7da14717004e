// SPDX-License-Identifier: Apache-2.0
#include "user_environment.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <sstream>

#include "app_folders.h"
#include "atomic_file.h"
#include "file_reader.h"
#include "line_form.h"

extern char** environ;


namespace vq::platform {
namespace {

bool ValidName(const std::string& name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// False with errno when the file is there but cannot be read whole: a
// write built on a partial reading would drop the settings it missed. A
// missing file reads as empty.
bool ReadLines(const std::string& path, std::vector<std::string>* lines, std::vector<std::string>* ends = nullptr) {
  lines->clear();
  if (ends != nullptr) ends->clear();
  // An environment file is a few settings; a FIFO, a device or a file
  // that never ends is refused (EINVAL, EFBIG), never waited on, and a
  // read error is an error, never a short file.
  constexpr size_t kEnvironmentFileLimit = 1 << 20;
  std::string text;
  if (const int err = ReadWholeFile(path, kEnvironmentFileLimit, &text); err != 0) {
    errno = err;
    return err == ENOENT;
  }
  // Each line's own ending is kept for a save, which rewrites only the
  // lines it changes.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.pop_back();
    if (ends != nullptr) ends->push_back(end == text.size() ? "" : cr ? "\r\n" : "\n");
    lines->push_back(std::move(line));
    pos = end + 1;
  }
  return true;
}

// The name of an assignment line, "" for comments and other lines.
std::string NameOf(const std::string& line, std::string* rest) {
  const size_t eq = line.find('=');
  if (eq == std::string::npos || line[0] == '#' || line[0] == ';') return std::string();
  // Blanks around the name are no part of it, as the service manager reads it.
  const size_t first = line.find_first_not_of(" \t");
  if (first == std::string::npos || first >= eq || line[first] == '#' || line[first] == ';') return std::string();
  std::string name = line.substr(first, eq - first);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  if (!ValidName(name)) return std::string();
  if (rest != nullptr) *rest = line.substr(eq + 1);
  return name;
}

bool FindIn(const std::string& path, const std::string& name, std::string* value) {
  bool found = false;
  std::vector<std::string> lines;
  if (!ReadLines(path, &lines)) return false;
  for (const std::string& line : lines) {
    std::string rest;
    if (NameOf(line, &rest) != name) continue;
    if (value != nullptr) *value = DecodeEnvironmentValue(rest);
    found = true;  // the last assignment wins
  }
  return found;
}

bool MakeFolders(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // The caller says why the write failed: a file in a folder's place is
    // that, not whatever errno an earlier call left behind.
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash))) return false;
  return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// Runs one change of the file under the folder's lock, as the known-HSMs
// file and the credential store do, so two writers never build on the same
// old text. `change` edits the lines and answers whether to write them.
template <typename Change>
bool ChangeLines(const std::string& path, Change change) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || !MakeFolders(path.substr(0, slash))) return false;
  int dir;
  do {
    dir = ::open(path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (dir < 0 && errno == EINTR);
  if (dir < 0) return false;
  bool ok = false;
  int err = 0;
  // Another process's change may hold the lock for a while: a signal that
  // interrupts the wait (a handler without SA_RESTART) is no failure.
  int locked;
  do {
    locked = ::flock(dir, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    err = errno;
  } else {
    std::vector<std::string> lines;
    std::vector<std::string> ends;
    struct stat st {};
    if (!ReadLines(path, &lines, &ends)) {
      err = errno;
    } else if (const std::vector<std::string> before = lines; !change(&lines)) {
      err = ENOENT;
    } else if (lines == before && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // Nothing changes: the file is left as it is (a folder that takes no
      // new file refuses nothing then).
      ok = true;
    } else {
      std::vector<ReadLine> read;
      for (size_t i = 0; i < before.size(); ++i) read.push_back({before[i], ends[i]});
      const std::string text = LinesInForm(std::vector<std::string_view>(lines.begin(), lines.end()), read,
                                           !ends.empty() && ends[0] == "\r\n" ? "\r\n" : "\n");
      ok = WriteFileAtomically(path, text);
      err = errno;
    }
  }
  ::close(dir);  // releases the lock
  errno = err;
  return ok;
}

int64_t NowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool RunBounded(const std::vector<std::string>& args, int64_t deadline) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (r < 0 && errno != EINTR) return false;
    if (NowMs() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    ::usleep(10000);
  }
}

}  // namespace

std::string UserEnvironmentFilePath() {
  const std::string base = RoamingAppDataPath();
  return base.empty() ? std::string() : base + "/environment.d/60-velkor.conf";
}

std::string MachineEnvironmentDir() { return MachineAppDataPath() + "/environment.d"; }

std::string EncodeEnvironmentValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '$') {
      out += "$$";  // "$$" is a plain "$" there; a backslash does not stop expansion
    } else if (c == '\\' || c == '"' || c == '\'' || c == ' ' || c == '\t') {
      out.push_back('\\');
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string DecodeEnvironmentValue(const std::string& text) {
  // As the user service manager reads a value written by hand, in two
  // steps. First the quoting: blanks before the value and between quoted
  // parts are skipped, '...' is taken as it is, "..." takes a backslash
  // before " \ ` $ only, outside quotes a backslash takes the next
  // character and unescaped blanks at the end are dropped; a quote inside
  // an unquoted run is text. Then "$$" in what is left is one "$", quoted
  // or not.
  enum { kBefore, kBare, kSingle, kDouble } state = kBefore;
  std::string raw;
  size_t trailing = std::string::npos;  // where the bare run's last blanks start
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool blank = c == ' ' || c == '\t';
    switch (state) {
      case kBefore:
      case kBare:
        if (state == kBefore && c == '\'') {
          state = kSingle;
        } else if (state == kBefore && c == '"') {
          state = kDouble;
        } else if (c == '\\') {
          if (i + 1 < text.size()) raw.push_back(text[++i]);
          state = kBare;
          trailing = std::string::npos;
        } else if (state == kBare || !blank) {
          raw.push_back(c);
          state = kBare;
          if (!blank) trailing = std::string::npos;
          else if (trailing == std::string::npos) trailing = raw.size() - 1;
        }
        break;
      case kSingle:
        if (c == '\'') state = kBefore;
        else raw.push_back(c);
        break;
      case kDouble:
        if (c == '"') {
          state = kBefore;
        } else if (c == '\\' && i + 1 < text.size()) {
          if (std::strchr("\"\\`$", text[i + 1]) == nullptr) raw.push_back(c);
          raw.push_back(text[++i]);
        } else {
          raw.push_back(c);
        }
        break;
    }
  }
  if (state == kBare && trailing != std::string::npos) raw.resize(trailing);
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    out.push_back(raw[i]);
    if (raw[i] == '$' && i + 1 < raw.size() && raw[i + 1] == '$') ++i;
  }
  return out;
}

bool SetUserEnvironmentValue(const std::string& name, const std::string& value) {
  return SetUserEnvironmentValues({{name, value}});
}

bool SetUserEnvironmentValues(const std::vector<std::pair<std::string, std::string>>& set,
                              const std::vector<std::string>& remove) {
  const std::string path = UserEnvironmentFilePath();
  bool valid = !path.empty();
  for (const auto& [name, value] : set)
    valid = valid && ValidName(name) && value.find_first_of(std::string("\n\r\0", 3)) == std::string::npos;
  for (const std::string& name : remove) valid = valid && ValidName(name);
  if (!valid) {
    errno = EINVAL;
    return false;
  }
  const bool written = ChangeLines(path, [&](std::vector<std::string>* lines) {
    std::vector<std::string> kept;
    std::vector<bool> replaced(set.size(), false);
    for (std::string& line : *lines) {
      const std::string name = NameOf(line, nullptr);
      if (std::find(remove.begin(), remove.end(), name) != remove.end()) continue;
      bool drop = false;
      for (size_t i = 0; i < set.size(); ++i) {
        if (set[i].first != name) continue;
        if (replaced[i]) drop = true;  // one assignment per name
        else line = name + "=" + EncodeEnvironmentValue(set[i].second);
        replaced[i] = true;
        break;
      }
      if (!drop) kept.push_back(std::move(line));
    }
    for (size_t i = 0; i < set.size(); ++i)
      if (!replaced[i]) kept.push_back(set[i].first + "=" + EncodeEnvironmentValue(set[i].second));
    *lines = std::move(kept);
    return true;
  });
  if (!written) return false;
  // Success means the file holds the values now.
  errno = 0;
  for (const auto& [name, value] : set) {
    std::string stored;
    if (!FindIn(path, name, &stored) || stored != value) {
      if (errno == 0) errno = EIO;
      return false;
    }
  }
  for (const std::string& name : remove) {
    if (FindIn(path, name, nullptr)) {
      errno = EIO;
      return false;
    }
  }
  return true;
}

bool PutBackUserEnvironmentValues(const std::vector<EnvironmentPutBack>& items, std::vector<std::string>* changed) {
  const std::string path = UserEnvironmentFilePath();
  if (path.empty()) return false;
  bool valid = true;
  for (const EnvironmentPutBack& item : items)
    valid = valid && ValidName(item.name) &&
            (!item.before || item.before->find_first_of(std::string("\n\r\0", 3)) == std::string::npos);
  if (!valid) {
    errno = EINVAL;
    return false;
  }
  std::vector<std::string> kept_by_others;
  const bool written = ChangeLines(path, [&](std::vector<std::string>* lines) {
    kept_by_others.clear();
    for (const EnvironmentPutBack& item : items) {
      // The value in force is the last assignment, as the service manager reads it.
      std::optional<std::string> now;
      for (const std::string& line : *lines) {
        std::string rest;
        if (NameOf(line, &rest) == item.name) now = DecodeEnvironmentValue(rest);
      }
      if (now != item.written) {
        kept_by_others.push_back(item.name);
        continue;
      }
      std::vector<std::string> out;
      bool placed = false;
      for (std::string& line : *lines) {
        if (NameOf(line, nullptr) != item.name) {
          out.push_back(std::move(line));
        } else if (item.before && !placed) {
          out.push_back(item.name + "=" + EncodeEnvironmentValue(*item.before));
          placed = true;
        }
      }
      if (item.before && !placed) out.push_back(item.name + "=" + EncodeEnvironmentValue(*item.before));
      *lines = std::move(out);
    }
    return true;
  });
  if (changed != nullptr) *changed = kept_by_others;
  return written;
}

bool DeleteUserEnvironmentValue(const std::string& name) {
  const std::string path = UserEnvironmentFilePath();
  if (path.empty()) return false;
  const bool written = ChangeLines(path, [&](std::vector<std::string>* lines) {
    const size_t before = lines->size();
    lines->erase(std::remove_if(lines->begin(), lines->end(),
                                [&](const std::string& line) { return NameOf(line, nullptr) == name; }),
                 lines->end());
    return lines->size() != before;
  });
  if (!written) return false;
  if (FindIn(path, name, nullptr)) {
    errno = EIO;
    return false;
  }
  return true;
}

bool ReadUserEnvironmentValue(const std::string& name, std::string* value) {
  const std::string path = UserEnvironmentFilePath();
  return !path.empty() && FindIn(path, name, value);
}

int UserEnvironmentFileReadError() {
  const std::string path = UserEnvironmentFilePath();
  if (path.empty()) return ENOENT;
  std::vector<std::string> lines;
  return ReadLines(path, &lines) ? 0 : errno;
}

bool ReadMachineEnvironmentValue(const std::string& name, std::string* value) {
  const std::string dir = MachineEnvironmentDir();
  std::vector<std::string> files;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string file = e->d_name;
      if (file.size() > 5 && file.compare(file.size() - 5, 5, ".conf") == 0) files.push_back(file);
    }
    ::closedir(d);
  }
  std::sort(files.begin(), files.end());
  bool found = false;
  for (const std::string& file : files) found = FindIn(dir + "/" + file, name, value) || found;
  return found;
}

bool UserServiceManagerRunning() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/systemd/private").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool NotifyUserServiceManager(const std::string& program,
                              const std::vector<std::pair<std::string, std::string>>& set,
                              const std::vector<std::string>& unset, int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  bool ok = true;
  if (!set.empty()) {
    std::vector<std::string> args{program, "--user", "set-environment"};
    for (const auto& [name, value] : set) args.push_back(name + "=" + value);
    ok = RunBounded(args, deadline) && ok;
  }
  if (!unset.empty()) {
    std::vector<std::string> args{program, "--user", "unset-environment"};
    args.insert(args.end(), unset.begin(), unset.end());
    ok = RunBounded(args, deadline) && ok;
  }
  return ok;
}

}  // namespace vq::platform
