// SPDX-License-Identifier: Apache-2.0
#include "files/profile_ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/atomic_file.h"
#include "files/file_reader.h"
#include "files/folder_lock.h"
#include "files/line_form.h"

namespace vq::platform {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// How the file was written, so a rewrite keeps it: a byte-order mark in
// front, and CR LF line ends when its first line had one.
struct FileForm {
  bool bom = false;
  bool crlf = false;
  // Each line's own ending as read: "\r\n", "\n", or none (a last line
  // without one).
  std::vector<std::string_view> ends;
};

// The file as lines without their end-of-line characters. False with the
// errno when it is there but cannot be read whole: a write built on part of
// it would drop the rest. Opened without blocking, so a FIFO at the path
// cannot stall the caller, and refused unless it is a plain file.
bool ReadLines(const char* path, std::vector<std::string>* lines, int* error, FileForm* form = nullptr) {
  lines->clear();
  std::string text;
  const int err = ReadWholeFile(path, kMaxProfileFileBytes, &text);
  if (err != 0) {
    *error = err;
    return false;
  }
  size_t pos = 0;
  if (text.compare(0, kBom.size(), kBom) == 0) {
    pos = kBom.size();
    if (form != nullptr) form->bom = true;
  }
  bool first = true;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    bool cr = false;
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
      cr = true;
      if (first && form != nullptr && end < text.size()) form->crlf = true;
    }
    if (form != nullptr) form->ends.push_back(end == text.size() ? "" : cr ? "\r\n" : "\n");
    first = false;
    lines->push_back(std::move(line));
    pos = end + 1;
  }
  return true;
}

// The file's text for `lines`, in the form the file had when read as
// `read`: its mark, and each line the ending it had (a line the change
// made takes the first line's), so the lines a change did not touch stay
// byte for byte. Lines are paired in order, each with the next equal line
// read.
std::string FileText(const std::vector<std::string>& lines, const std::vector<std::string>& read,
                     const FileForm& form) {
  std::vector<ReadLine> as_read;
  for (size_t i = 0; i < read.size() && i < form.ends.size(); ++i) as_read.push_back({read[i], form.ends[i]});
  std::string text(form.bom ? kBom : std::string_view());
  text += LinesInForm(std::vector<std::string_view>(lines.begin(), lines.end()), as_read,
                      form.crlf ? "\r\n" : "\n");
  return text;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The name of a "[name]" line, or false for any other line.
bool SectionName(std::string_view line, std::string_view* name) {
  line = Trim(line);
  if (line.size() < 2 || line.front() != '[') return false;
  size_t close = line.find(']');
  if (close == std::string_view::npos) return false;
  *name = Trim(line.substr(1, close - 1));
  return true;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// [begin, end) of the section's lines (after its header); false when absent.
bool FindSection(const std::vector<std::string>& lines, std::string_view section, size_t* begin, size_t* end) {
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view name;
    if (!SectionName(lines[i], &name) || !SameName(name, section)) continue;
    size_t j = i + 1;
    std::string_view other;
    while (j < lines.size() && !SectionName(lines[j], &other)) ++j;
    *begin = i + 1;
    *end = j;
    return true;
  }
  return false;
}

// The lines the section reader leaves out: blank lines and comments (';',
// and '#' as the graphical console's writer also takes them).
bool HiddenLine(std::string_view line) {
  line = Trim(line);
  return line.empty() || line.front() == ';' || line.front() == '#';
}

// A line's name: its text before the first '=' (the whole line without one).
std::string LineName(std::string_view line) {
  std::string_view name, value;
  return std::string(SplitProfileLine(line, &name, &value) ? name : Trim(line));
}

}  // namespace

bool SplitProfileLine(std::string_view line, std::string_view* name, std::string_view* value) {
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  *name = Trim(line.substr(0, eq));
  *value = Trim(line.substr(eq + 1));
  return !name->empty();
}

int ReadPrivateProfileSection(const char* section, const char* path, std::vector<std::string>* out) {
  out->clear();
  if (section == nullptr || path == nullptr) return EINVAL;
  int err = 0;
  std::vector<std::string> lines;
  size_t begin = 0, end = 0;
  if (!ReadLines(path, &lines, &err)) return err;
  if (!FindSection(lines, section, &begin, &end)) return ENOENT;
  for (size_t i = begin; i < end; ++i) {
    if (HiddenLine(lines[i])) continue;
    out->emplace_back(Trim(lines[i]));
  }
  return 0;
}

int GetPrivateProfileValue(const char* section, const char* name, const char* path, std::string* value) {
  value->clear();
  std::vector<std::string> lines;
  if (const int err = ReadPrivateProfileSection(section, path, &lines); err != 0) return err;
  int err = ENOENT;
  for (const std::string& line : lines) {
    std::string_view key, text;
    if (!SplitProfileLine(line, &key, &text) || key != name) continue;
    value->assign(text);
    err = 0;
  }
  return err;
}

DWORD GetPrivateProfileSection(const char* section, char* buffer, DWORD size, const char* path, int* error) {
  if (error) *error = 0;
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  if (size == 1) return 0;
  buffer[1] = '\0';
  std::vector<std::string> lines;
  if (const int err = ReadPrivateProfileSection(section, path, &lines); err != 0) {
    if (error) *error = err;
    return 0;
  }
  size_t pos = 0;
  for (const std::string& line : lines) {
    // Room for the line, its NUL and the final NUL.
    if (pos + line.size() + 2 > size) {
      size_t room = size - 2 - pos;
      std::memcpy(buffer + pos, line.data(), room);
      buffer[size - 2] = '\0';
      buffer[size - 1] = '\0';
      return size - 2;
    }
    std::memcpy(buffer + pos, line.data(), line.size());
    pos += line.size();
    buffer[pos++] = '\0';
  }
  buffer[pos] = '\0';
  if (pos == 0) buffer[1] = '\0';
  return static_cast<DWORD>(pos);
}

BOOL ChangePrivateProfileSection(const char* section, const char* path,
                                 const std::function<bool(std::vector<std::string>* lines)>& change,
                                 bool drop_empty, bool* unread) {
  if (unread != nullptr) *unread = false;
  if (section == nullptr || path == nullptr) {
    errno = EINVAL;
    return FALSE;
  }
  FolderLock lock;
  // Bounded: a holder past kFolderLockWaitMs is stopped or not ours, and the
  // change fails with ETIMEDOUT for the caller to say so.
  int err = lock.Lock(path, true, kFolderLockWaitMs);
  if (err != 0) {
    errno = err;
    return FALSE;
  }
  std::vector<std::string> file;
  FileForm form;
  if (!ReadLines(path, &file, &err, &form) && err != ENOENT) {
    if (unread != nullptr) *unread = true;
    errno = err;
    return FALSE;
  }
  const std::vector<std::string> read = file;
  size_t begin = 0, end = 0;
  const bool found = FindSection(file, section, &begin, &end);
  std::vector<std::string> body;
  if (found) body.assign(file.begin() + static_cast<long>(begin), file.begin() + static_cast<long>(end));
  errno = ENOENT;
  if (!change(&body)) return FALSE;
  if (found && drop_empty && body.empty()) {
    file.erase(file.begin() + static_cast<long>(begin) - 1, file.begin() + static_cast<long>(end));
  } else if (found) {
    file.erase(file.begin() + static_cast<long>(begin), file.begin() + static_cast<long>(end));
    file.insert(file.begin() + static_cast<long>(begin), body.begin(), body.end());
  } else if (drop_empty && body.empty()) {
    // nothing to add
  } else {
    file.push_back(std::string("[") + section + "]");
    file.insert(file.end(), body.begin(), body.end());
  }
  const std::string text = FileText(file, read, form);
  // A file the reader refuses would be lost to every program that reads
  // it: the change that would make it so is refused instead.
  if (text.size() > kMaxProfileFileBytes) {
    errno = EFBIG;
    return FALSE;
  }
  // The file keeps the mode its owner gave it: the machine's file is read
  // by every user's provider, and 0600 would lock them all out. Others never
  // keep the right to write it (whoever may write it chooses the HSM that
  // receives the stored credentials), and a new file is its owner's alone.
  // The group stays too: a mode that lets the group read means nothing once
  // the file has the writer's group instead.
  struct stat st {};
  const bool kept = ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
  const mode_t mode = kept ? (st.st_mode & 0755) : 0600;
  return WriteFileAtomically(path, text, mode, false, Links::kFollowOwn, nullptr,
                             kept ? st.st_gid : static_cast<gid_t>(-1))
             ? TRUE
             : FALSE;
}

BOOL WritePrivateProfileSection(const char* section, const char* lines, const char* path) {
  if (lines == nullptr) {
    errno = EINVAL;
    return FALSE;
  }
  std::vector<std::string> wanted;
  for (const char* p = lines; *p != '\0'; p += std::strlen(p) + 1) wanted.emplace_back(p);
  return ChangePrivateProfileSection(section, path, [&](std::vector<std::string>* body) {
    // The lines the reader hides stay where they are; each named line takes
    // the place of the old line of its name.
    std::unordered_map<std::string, std::vector<size_t>> by_name;
    for (size_t i = wanted.size(); i-- > 0;) by_name[LineName(wanted[i])].push_back(i);
    std::vector<bool> placed(wanted.size(), false);
    std::vector<std::string> out;
    size_t after_named = std::string::npos;
    for (std::string& old : *body) {
      if (HiddenLine(old)) {
        out.push_back(std::move(old));
        continue;
      }
      auto it = by_name.find(LineName(old));
      if (it == by_name.end() || it->second.empty()) continue;  // removed
      const size_t i = it->second.back();
      it->second.pop_back();
      placed[i] = true;
      out.push_back(wanted[i]);
      after_named = out.size();
    }
    if (after_named == std::string::npos) {
      // No named line: new ones go before the blank lines that end the section.
      after_named = out.size();
      while (after_named > 0 && Trim(out[after_named - 1]).empty()) --after_named;
    }
    std::vector<std::string> added;
    for (size_t i = 0; i < wanted.size(); ++i)
      if (!placed[i]) added.push_back(wanted[i]);
    out.insert(out.begin() + static_cast<long>(after_named), added.begin(), added.end());
    *body = std::move(out);
    return true;
  });
}

}  // namespace vq::platform

namespace vq::platform {
namespace {

bool HasBlankEdge(std::string_view s) {
  return !s.empty() && (s.front() == ' ' || s.front() == '\t' || s.back() == ' ' || s.back() == '\t');
}

bool LineFormHolds(std::string_view name, std::string_view value) {
  return !name.empty() && name.find_first_of("=[\r\n") == std::string_view::npos &&
         value.find_first_of("\r\n") == std::string_view::npos && !HasBlankEdge(name) && !HasBlankEdge(value) &&
         name.front() != ';' && name.front() != '#';
}

}  // namespace

BOOL SetPrivateProfileValues(const char* section, const char* path,
                             const std::vector<std::pair<std::string, std::string>>& values,
                             const std::vector<std::string>& remove, bool* changed) {
  if (changed != nullptr) *changed = false;
  // Refused before the file is touched.
  for (const auto& [name, value] : values)
    if (!LineFormHolds(name, value)) {
      errno = EINVAL;
      return FALSE;
    }
  return ChoosePrivateProfileValues(
      section, path, [&](const ProfileValues&) { return ProfileValueChange{values, remove}; }, changed);
}

BOOL ChoosePrivateProfileValues(const char* section, const char* path,
                                const std::function<ProfileValueChange(const ProfileValues& now)>& choose,
                                bool* changed, bool* unread) {
  if (changed != nullptr) *changed = false;
  bool did = false;
  bool reached = false;
  bool refused = false;
  const BOOL ok = ChangePrivateProfileSection(section, path, [&](std::vector<std::string>* body) {
    reached = true;
    ProfileValues now;
    for (const std::string& line : *body) {
      std::string_view name, value;
      if (!HiddenLine(line) && SplitProfileLine(line, &name, &value)) now.insert_or_assign(std::string(name), value);
    }
    const ProfileValueChange change = choose(now);
    for (const auto& [name, value] : change.values)
      if (!LineFormHolds(name, value)) {
        refused = true;
        errno = EINVAL;
        return false;
      }
    const std::vector<std::string> before = *body;
    std::vector<std::string>& lines = *body;
    for (const std::string& name : change.remove)
      std::erase_if(lines, [&](const std::string& l) { return !HiddenLine(l) && LineName(l) == name; });
    for (const auto& [name, value] : change.values) {
      const std::string wanted = name + "=" + value;
      size_t last = std::string::npos, after_named = std::string::npos;
      for (size_t i = 0; i < lines.size(); ++i) {
        if (HiddenLine(lines[i])) continue;
        after_named = i + 1;
        if (LineName(lines[i]) == name) last = i;
      }
      if (last != std::string::npos) {
        std::string_view old_name, old_value;
        // A line that already says this value keeps its own form.
        if (!(SplitProfileLine(lines[last], &old_name, &old_value) && old_value == value)) lines[last] = wanted;
        continue;
      }
      if (after_named == std::string::npos) {
        after_named = lines.size();
        while (after_named > 0 && Trim(lines[after_named - 1]).empty()) --after_named;
      }
      lines.insert(lines.begin() + static_cast<long>(after_named), wanted);
    }
    did = lines != before;
    return did;  // nothing changed: nothing written
  }, false, unread);
  if (changed != nullptr) *changed = did;
  if (ok == FALSE && reached && !did && !refused) return TRUE;
  return ok;
}

}  // namespace vq::platform
