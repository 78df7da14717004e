// SPDX-License-Identifier: Apache-2.0
#include "profile_ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "atomic_file.h"

namespace vq::platform {
namespace {

// The file as lines without their end-of-line characters.
bool ReadLines(const char* path, std::vector<std::string>* lines, int* error) {
  lines->clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = errno != 0 ? errno : ENOENT;
    return false;
  }
  std::string line;
  // A last line without a line feed is still delivered, so it is not lost.
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines->push_back(line);
  }
  // Running into the end of the file sets only eofbit and failbit, so the normal end of the loop
  // is not taken for a read error.
  if (in.bad()) {
    *error = EIO;
    return false;
  }
  return true;
}

// The result is a view into the caller's characters, valid only as long as they are.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The name of a "[name]" line, or false for any other line.
bool SectionName(std::string_view line, std::string_view* name) {
  line = Trim(line);
  if (line.size() < 2 || line.front() != '[') return false;
  // Text after the first ']' is ignored: "[ a ] x" names the section "a".
  size_t close = line.find(']');
  if (close == std::string_view::npos) return false;
  *name = Trim(line.substr(1, close - 1));
  return true;
}

// Folds ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 letters, must
// match exactly.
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
    // The first header that matches wins; a later section of the same name is not looked at.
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

}  // namespace

DWORD GetPrivateProfileSection(const char* section, char* buffer, DWORD size, const char* path, int* error) {
  int err = 0;
  // A result of 0 with *error still 0 means that the section was found but gave no lines, or that
  // the buffer was null or shorter than two characters.
  if (error) *error = 0;
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  if (size == 1) return 0;
  buffer[1] = '\0';
  std::vector<std::string> lines;
  size_t begin = 0, end = 0;
  // err stays 0 when an argument is null or the section is absent, and both are then reported as
  // ENOENT. Only a failed read sets its own code.
  if (section == nullptr || path == nullptr || !ReadLines(path, &lines, &err) ||
      !FindSection(lines, section, &begin, &end)) {
    if (error) *error = err != 0 ? err : ENOENT;
    return 0;
  }
  size_t pos = 0;
  for (size_t i = begin; i < end; ++i) {
    std::string_view line = Trim(lines[i]);
    if (line.empty() || line.front() == ';') continue;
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
  // The check in the loop kept one place free after each line's NUL, so this one fits. For "a=1"
  // and "b=2" pos is 8 here: two lines of three characters and their two NULs.
  buffer[pos] = '\0';
  // With no lines there is no line NUL before the final one, so a second is written to keep the
  // double-NUL ending.
  if (pos == 0) buffer[1] = '\0';
  return static_cast<DWORD>(pos);
}

BOOL WritePrivateProfileSection(const char* section, const char* lines, const char* path) {
  if (section == nullptr || lines == nullptr || path == nullptr) {
    errno = EINVAL;
    return FALSE;
  }
  std::vector<std::string> file;
  int err = 0;
  // A missing file is no failure: the list of lines is empty then, and the section becomes the
  // file's first.
  if (!ReadLines(path, &file, &err) && err != ENOENT) {
    errno = err;
    return FALSE;
  }
  std::vector<std::string> body;
  // Each step skips one string and its NUL. The empty string ends the list, so a blank line cannot
  // be passed in, and a list that starts with NUL gives an empty body.
  for (const char* p = lines; *p != '\0'; p += std::strlen(p) + 1) body.emplace_back(p);

  size_t begin = 0, end = 0;
  if (FindSection(file, section, &begin, &end)) {
    file.erase(file.begin() + static_cast<long>(begin), file.begin() + static_cast<long>(end));
    file.insert(file.begin() + static_cast<long>(begin), body.begin(), body.end());
  } else {
    // The header takes the caller's spelling of the name; a section already there keeps the
    // spelling in the file.
    file.push_back(std::string("[") + section + "]");
    file.insert(file.end(), body.begin(), body.end());
  }
  std::string text;
  for (const std::string& line : file) text += line + "\n";

  return WriteFileAtomically(path, text) ? TRUE : FALSE;
}

}  // namespace vq::platform
