// SPDX-License-Identifier: Apache-2.0
#include "environment/user_environment.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <cstring>
#include <cerrno>
#include <sstream>

#include "files/app_folders.h"
#include "files/atomic_file.h"
#include "files/file_reader.h"
#include "files/folder_lock.h"
#include "environment/environment_d.h"
#include "files/line_form.h"
#include "waits/bounded_wait.h"

extern char** environ;


namespace vq::platform {
namespace {

// An environment file is a few settings; a FIFO, a device or a file that
// never ends is refused (EINVAL, EFBIG), never waited on.
constexpr size_t kEnvironmentFileLimit = 1 << 20;

bool ValidName(const std::string& name) { return IsEnvironmentName(name); }

// What the file can hold so that the service manager reads it back: no
// control character (a line break would end the line, a NUL drops the
// file, and a tab or any other reaches the session as an escape, "\t" or
// "\001", not as itself), UTF-8 (the manager drops the rest of a file at a
// value that is not).
bool ValidValue(const std::string& value) {
  return !HasControlCharacter(value) && IsUtf8(value);
}

// False with errno when the file is there but cannot be read whole: a
// write built on a partial reading would drop the settings it missed. A
// missing file reads as empty.
bool ReadLines(const std::string& path, std::vector<std::string>* lines, std::vector<std::string>* ends = nullptr) {
  lines->clear();
  if (ends != nullptr) ends->clear();
  // A read error is an error, never a short file.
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

// The user's file as lines, with what the service manager makes of it.
struct FileLines {
  std::string path;
  std::string text;
  std::vector<std::string> lines;
  std::vector<std::string> ends;
  std::vector<EnvironmentEntry> entries;
  // `lines` in the file's form: the lines kept keep their endings.
  std::string Render(const std::vector<std::string>& changed) const {
    std::vector<ReadLine> read;
    for (size_t i = 0; i < lines.size(); ++i) read.push_back({lines[i], ends[i]});
    return LinesInForm(std::vector<std::string_view>(changed.begin(), changed.end()), read,
                       !ends.empty() && ends[0] == "\r\n" ? "\r\n" : "\n");
  }
  // The lines of every assignment of `name` (one that sets nothing
  // included), or false when one of them shares a line with something
  // else: that line cannot be changed alone.
  bool LinesOf(const std::string& name, std::vector<bool>* mark) const {
    for (const EnvironmentEntry& entry : entries) {
      if (entry.name != name) continue;
      if (!entry.alone) return false;
      for (size_t l = entry.first_line; l <= entry.last_line && l < mark->size(); ++l) (*mark)[l] = true;
    }
    return true;
  }
};

EnvironmentInForce InForceOf(const std::vector<std::string>& files, const std::string& path,
                             const std::optional<std::string>& text,
                             std::map<std::string, std::string>* user_values = nullptr) {
  EnvironmentFileText replace;
  if (text) replace = std::make_pair(path, *text);
  return EvaluateEnvironment(ManagerEnvironment(files, replace), files, replace, path, user_values);
}

EnvironmentInForce InForce(const std::string& path, const std::optional<std::string>& text,
                           std::map<std::string, std::string>* user_values = nullptr, int* listing_error = nullptr) {
  const std::vector<std::string> files = EnvironmentFiles(listing_error);
  EnvironmentFileText replace;
  if (text) replace = std::make_pair(path, *text);
  return EvaluateEnvironment(ManagerEnvironment(files, replace), files, replace, path, user_values);
}

// The value the user's file gives `name` at its last assignment there, as
// the service manager reads it (expanded in the order of all the files).
bool FindIn(const std::string& path, const std::string& name, std::string* value) {
  std::vector<std::string> lines;
  std::string text;
  if (ReadWholeFile(path, kEnvironmentFileLimit, &text) != 0) return false;
  std::map<std::string, std::string> own;
  InForce(path, text, &own);
  const auto found = own.find(name);
  if (found == own.end()) return false;
  if (value != nullptr) *value = found->second;
  return true;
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
// old text. `change` is given the file as read and edits its lines; it
// answers whether to write them (false with errno saying why).
template <typename Change>
bool ChangeLines(const std::string& path, Change change) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || !MakeFolders(path.substr(0, slash))) return false;
  // Another process's change holds the lock for its file work only; one
  // that keeps it past the bound is stopped or is not ours, and the change
  // fails with ETIMEDOUT rather than waiting for ever. The folder lock's
  // piece, so a forked child never keeps it.
  FolderLock dir;
  bool ok = false;
  int err = dir.Open(path.substr(0, slash));
  if (err != 0) {
    errno = err;
    return false;
  }
  err = dir.Take(true, kFolderLockWaitMs);
  if (err == 0) {
    FileLines file;
    file.path = path;
    struct stat st {};
    if (!ReadLines(path, &file.lines, &file.ends)) {
      err = errno;
    } else {
      for (size_t i = 0; i < file.lines.size(); ++i) file.text += file.lines[i] + file.ends[i];
      file.entries = ParseEnvironmentText(file.text);
      std::vector<std::string> lines = file.lines;
      errno = 0;
      if (!change(file, &lines)) {
        err = errno != 0 ? errno : EINVAL;
      } else if (lines == file.lines && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // Nothing changes: the file is left as it is (a folder that takes no
        // new file refuses nothing then).
        ok = true;
      } else {
        ok = WriteFileAtomically(path, file.Render(lines), ModeKeptFor(path, 0600));
        err = errno;
      }
    }
  }
  dir.Unlock();  // releases the lock
  errno = err;
  return ok;
}


bool RunBounded(const std::vector<std::string>& args, const Deadline& deadline) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  const pid_t r = WaitChildUntil(pid, &status, deadline);
  if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (r == 0) {
    // Past the bound: the child is ended, and a killed child ends at once.
    ::kill(pid, SIGKILL);
    WaitChildUntil(pid, &status, Deadline::Never());
  }
  return false;
}

}  // namespace

std::string UserEnvironmentFilePath() {
  const std::string base = RoamingAppDataPath();
  return base.empty() ? std::string() : base + "/environment.d/60-velkor.conf";
}

std::string MachineEnvironmentDir() { return MachineAppDataPath() + "/environment.d"; }

bool HasControlCharacter(const std::string& value) {
  for (const char c : value)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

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
  const std::vector<EnvironmentEntry> entries = ParseEnvironmentText("X=" + text);
  if (entries.empty() || !entries[0].text) return std::string();
  return ExpandEnvironmentReferences(*entries[0].text, [](std::string_view) { return nullptr; });
}

bool SetUserEnvironmentValue(const std::string& name, const std::string& value) {
  return SetUserEnvironmentValues({{name, value}});
}

namespace {

// The line that gives `name` the value `value` as the service manager
// reads it; an empty value has a form of its own (see EmptyValueText).
std::string AssignmentLine(const std::string& name, const std::string& value) {
  return name + "=" + (value.empty() ? EmptyValueText(name) : EncodeEnvironmentValue(value));
}

// Who keeps `name` from reading `want` once the user's file holds `text`:
// the file read after it that sets the name, or "" when it reads `want`
// (an empty `want`: unset or empty).
std::string Overrider(const EnvironmentInForce& env, const std::string& path, const std::string& name,
                      const std::string& want) {
  const auto value = env.values.find(name);
  const bool reads = value == env.values.end() ? want.empty() : value->second == want;
  if (reads) return std::string();
  const auto source = env.source.find(name);
  return source != env.source.end() ? source->second : path;
}

}  // namespace

bool SetUserEnvironmentValues(const std::vector<std::pair<std::string, std::string>>& set,
                              const std::vector<std::string>& remove, EnvironmentWriteReport* report) {
  const std::string path = UserEnvironmentFilePath();
  bool valid = !path.empty();
  for (const auto& [name, value] : set) valid = valid && ValidName(name) && ValidValue(value);
  for (const std::string& name : remove) valid = valid && ValidName(name);
  if (!valid) {
    errno = EINVAL;
    return false;
  }
  // A listing of the folders cut short may hide a file that sets a name
  // after the user's: nothing can be said in force, so nothing is written.
  // The one listing of this write: each look below at what is in force
  // reads these files, so no later listing cut short can make a value seem
  // in force, or not, that is not.
  int listing = 0;
  const std::vector<std::string> files = EnvironmentFiles(&listing);
  if (listing != 0) {
    if (report != nullptr) report->listing_cut = listing;
    errno = listing;
    return false;
  }
  EnvironmentWriteReport said;
  // A name removed and a name set empty are one thing to the programs that
  // read them: no value.
  std::vector<std::pair<std::string, std::string>> wanted = set;
  for (const std::string& name : remove) wanted.emplace_back(name, std::string());
  const bool written = ChangeLines(path, [&](const FileLines& file, std::vector<std::string>* lines) {
    said = EnvironmentWriteReport();
    const EnvironmentInForce before = InForceOf(files, path, file.text);
    std::vector<bool> drop(lines->size(), false);
    std::vector<std::string> replaced(lines->size());
    std::vector<bool> replace_at(lines->size(), false);
    std::vector<std::string> added;
    for (const auto& [name, value] : wanted) {
      // A value already in force stays as it is written, whatever its form
      // ("$HOME/logs" is kept, not made "/home/me/logs"): an Apply that
      // keeps a shown value changes nothing of it.
      if (Overrider(before, path, name, value).empty()) continue;
      std::vector<bool> mark(lines->size(), false);
      if (!file.LinesOf(name, &mark)) {
        said.shared_line = name;
        errno = EINVAL;
        return false;
      }
      // The new line takes the place of the first one of the name; the
      // others go, so one assignment of it is left.
      bool placed = value.empty();
      for (size_t l = 0; l < mark.size(); ++l) {
        if (!mark[l]) continue;
        if (!placed) {
          replace_at[l] = true;
          replaced[l] = AssignmentLine(name, value);
          placed = true;
        } else {
          drop[l] = true;
        }
      }
      if (!placed) added.push_back(AssignmentLine(name, value));
    }
    std::vector<std::string> kept;
    for (size_t l = 0; l < lines->size(); ++l) {
      if (replace_at[l]) kept.push_back(replaced[l]);
      else if (!drop[l]) kept.push_back((*lines)[l]);
    }
    auto joined = [&kept](const std::vector<std::string>& tail, bool pad) {
      std::vector<std::string> out = kept;
      if (pad && !tail.empty()) out.emplace_back();
      out.insert(out.end(), tail.begin(), tail.end());
      return out;
    };
    // A value cleared that a file read before this one still sets is set
    // empty here, in the one form the manager takes.
    EnvironmentInForce after = InForceOf(files, path, file.Render(joined(added, false)));
    for (const auto& [name, value] : wanted) {
      if (!value.empty()) continue;
      const std::string by = Overrider(after, path, name, value);
      if (by.empty() || after.Place(by) >= after.Place(path)) continue;
      added.push_back(AssignmentLine(name, value));
      said.emptied.emplace_back(name, by);
    }
    // Lines added at the end are read as lines of their own unless the
    // file ends inside a comment that goes on over the next line (a ""
    // at its end): a blank line is then given to the comment.
    std::string failed;
    for (const bool pad : {false, true}) {
      const std::vector<std::string> out = joined(added, pad);
      after = InForceOf(files, path, file.Render(out));
      failed.clear();
      for (const auto& [name, value] : wanted) {
        if (!Overrider(after, path, name, value).empty()) {
          failed = name;
          break;
        }
      }
      if (failed.empty()) {
        *lines = out;
        return true;
      }
      if (added.empty()) break;
    }
    const auto source = after.source.find(failed);
    const std::string by = source != after.source.end() ? source->second : path;
    if (after.Place(by) > after.Place(path) && after.Place(by) < after.files.size()) {
      // A file read after this one that sets the name keeps it: the value
      // would never be in force, so nothing is written.
      said.overridden_name = failed;
      said.overridden_by = by;
      errno = EPERM;
    } else {
      // The line written is not read as written: a quote or a "" left
      // open before it runs into it.
      said.shared_line = failed;
      errno = EINVAL;
    }
    return false;
  });
  if (report != nullptr) *report = said;
  if (!written) return false;
  // Success means the values are in force from the files now.
  errno = 0;
  std::string text;
  if (ReadWholeFile(path, kEnvironmentFileLimit, &text) != 0) text.clear();
  const EnvironmentInForce now = InForceOf(files, path, text);
  for (const auto& [name, value] : wanted) {
    if (!Overrider(now, path, name, value).empty()) {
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
    valid = valid && ValidName(item.name) && (!item.before || ValidValue(*item.before));
  if (!valid) {
    errno = EINVAL;
    return false;
  }
  std::vector<std::string> kept_by_others;
  const bool written = ChangeLines(path, [&](const FileLines& file, std::vector<std::string>* lines) {
    kept_by_others.clear();
    std::map<std::string, std::string> own;
    InForce(path, file.text, &own);
    std::vector<bool> drop(lines->size(), false);
    std::vector<std::string> replaced(lines->size());
    std::vector<bool> replace_at(lines->size(), false);
    std::vector<std::string> added;
    for (const EnvironmentPutBack& item : items) {
      // The value in force is the last assignment, as the service manager reads it.
      const auto found = own.find(item.name);
      const std::optional<std::string> now =
          found == own.end() ? std::nullopt : std::optional<std::string>(found->second);
      std::vector<bool> mark(lines->size(), false);
      if (now != item.written || !file.LinesOf(item.name, &mark)) {
        kept_by_others.push_back(item.name);
        continue;
      }
      bool placed = !item.before.has_value();
      for (size_t l = 0; l < mark.size(); ++l) {
        if (!mark[l]) continue;
        if (!placed) {
          replace_at[l] = true;
          replaced[l] = AssignmentLine(item.name, *item.before);
          placed = true;
        } else {
          drop[l] = true;
        }
      }
      if (!placed) added.push_back(AssignmentLine(item.name, *item.before));
    }
    std::vector<std::string> out;
    for (size_t l = 0; l < lines->size(); ++l) {
      if (replace_at[l]) out.push_back(replaced[l]);
      else if (!drop[l]) out.push_back((*lines)[l]);
    }
    out.insert(out.end(), added.begin(), added.end());
    *lines = std::move(out);
    return true;
  });
  if (changed != nullptr) *changed = kept_by_others;
  return written;
}

bool DeleteUserEnvironmentValue(const std::string& name) {
  const std::string path = UserEnvironmentFilePath();
  if (path.empty()) return false;
  const bool written = ChangeLines(path, [&](const FileLines& file, std::vector<std::string>* lines) {
    std::vector<bool> mark(lines->size(), false);
    if (!file.LinesOf(name, &mark)) {
      errno = EINVAL;
      return false;
    }
    if (std::find(mark.begin(), mark.end(), true) == mark.end()) {
      errno = ENOENT;
      return false;
    }
    std::vector<std::string> out;
    for (size_t l = 0; l < lines->size(); ++l)
      if (!mark[l]) out.push_back((*lines)[l]);
    *lines = std::move(out);
    return true;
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

bool ReadEnvironmentValueInForce(const std::string& name, std::string* value, std::string* source,
                                 int* listing_error) {
  const std::string path = UserEnvironmentFilePath();
  const EnvironmentInForce env = InForce(path, std::nullopt, nullptr, listing_error);
  const auto found = env.values.find(name);
  if (found == env.values.end()) return false;
  if (value != nullptr) *value = found->second;
  if (source != nullptr) *source = env.source.at(name);
  return true;
}

int UserEnvironmentFileReadError() {
  const std::string path = UserEnvironmentFilePath();
  if (path.empty()) return ENOENT;
  std::vector<std::string> lines;
  return ReadLines(path, &lines) ? 0 : errno;
}

bool ReadMachineEnvironmentValue(const std::string& name, std::string* value) {
  // The machine's files alone, in the order the manager reads them.
  const std::string dir = MachineEnvironmentDir();
  std::vector<std::string> files;
  for (const std::string& file : EnvironmentFiles())
    if (file.compare(0, dir.size() + 1, dir + "/") == 0) files.push_back(file);
  const EnvironmentInForce env = EvaluateEnvironment(ManagerEnvironment(files), files);
  const auto found = env.values.find(name);
  if (found == env.values.end()) return false;
  if (value != nullptr) *value = found->second;
  return true;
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
  const Deadline deadline = Deadline::InMs(timeout_ms);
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
