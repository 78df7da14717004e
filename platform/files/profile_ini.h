// SPDX-License-Identifier: Apache-2.0
// profile_ini.h - INI ("profile") files read and written one whole section
// at a time, as the Windows profile functions do. The one reader and writer
// of the form, for every program that reads or writes such a file (the
// provider's configuration file above all, which people edit by hand):
// lines may end in LF or CR LF, a UTF-8 byte-order mark may start the file
// (kept on a rewrite), blanks and tabs around a line and around its '=' are
// not part of the name or value, ';' and '#' start comment lines, section
// names compare without regard to case and names within a section exactly.
#ifndef PLATFORM_PROFILE_INI_H
#define PLATFORM_PROFILE_INI_H

#include <functional>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win_types.h"

namespace vq::platform {

// The largest file read: far above what a program's file of this form holds
// (the provider's, at its limits of 6,000 containers in each of two
// sections, is about 5 MiB). A larger file is refused (EFBIG), never read
// in part.
inline constexpr size_t kMaxProfileFileBytes = 8 * 1024 * 1024;

// "name = value" split at its first '=', blanks and tabs around both taken
// off. False for a line without '=' (or with nothing before it).
bool SplitProfileLine(std::string_view line, std::string_view* name, std::string_view* value);

// The lines of `section` as GetPrivateProfileSection gives them (blank lines
// and comments left out, blanks around each line taken off). 0 or an errno
// value: ENOENT for a missing file or section, EFBIG past
// kMaxProfileFileBytes, any error of the whole-file reader.
int ReadPrivateProfileSection(const char* section, const char* path, std::vector<std::string>* lines);

// The value of the last line named `name` in `section` (a name may repeat;
// the last one wins). 0, ENOENT when the file, section or name is missing,
// or an error of ReadPrivateProfileSection.
int GetPrivateProfileValue(const char* section, const char* name, const char* path, std::string* value);

// Copies the lines of `section` (blank lines and ';' and '#' comments left out) into
// `buffer`, each followed by a NUL, then one more NUL. Returns the number of
// characters copied, the last NUL not counted. When the lines do not fit, as
// many characters as fit are copied, two NULs end the buffer and the result
// is size - 2. A missing file or section gives 0 (error ENOENT); a file that
// cannot be read gives 0 and its errno.
DWORD GetPrivateProfileSection(const char* section, char* buffer, DWORD size, const char* path,
                               int* error = nullptr);

// Replaces the lines of `section` with `lines` (the double-NUL form above);
// every other section and line stays as it was, and so do the section's
// blank and comment lines, which the reader above leaves out: each stays where
// it was, a new line taking the place of the old line of the same name and
// lines of new names following the section's last named line. A missing
// section is added at the end, a missing file created (0600).
//
// Other programs write the same file: the change is made under the lock of
// the file's folder, on the file as it is then, so a line another program
// wrote in between is kept. A file that is there but cannot be read whole
// (or is not a plain file) is never written. The file is written whole to
// a temporary file that is renamed over it. FALSE on failure (errno kept).
BOOL WritePrivateProfileSection(const char* section, const char* lines, const char* path);

// One change of one section made the same way: under the folder's lock,
// `change` receives every line of the section as the file holds it then
// (without line ends; blank lines and comments included, none for a
// missing section) and edits them. When it answers false nothing is
// written and FALSE is returned (errno ENOENT unless `change` set another).
// With `drop_empty`, a section left without any line loses its header too.
// With `unread`, a FALSE also tells whether the file was there but could
// not be read (errno the reader's), as against a lock or write that failed:
// nothing was written either way, but a person is told which.
BOOL ChangePrivateProfileSection(const char* section, const char* path,
                                 const std::function<bool(std::vector<std::string>* lines)>& change,
                                 bool drop_empty = false, bool* unread = nullptr);

// Sets each name of `values` in `section` and removes every line of each
// name in `remove`, as one change (ChangePrivateProfileSection): the last
// line of a name takes its new value ("name=value", whatever blanks the old
// line had); a name the section lacks is added after its last named line; a
// missing section is added at the end. Every other line stays as it was.
// A change that changes nothing writes nothing (TRUE, *changed false). A
// name or value that the line form cannot hold (a line end, a '=' or '['
// in a name, blanks around either) is refused: FALSE, errno EINVAL.
BOOL SetPrivateProfileValues(const char* section, const char* path,
                             const std::vector<std::pair<std::string, std::string>>& values,
                             const std::vector<std::string>& remove, bool* changed = nullptr);

// A change of names and values, chosen on the section as the file holds it.
struct ProfileValueChange {
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::string> remove;
};
// The section's named values as the file holds them: the last line of a
// name wins; blank lines and comments are left out.
using ProfileValues = std::map<std::string, std::string, std::less<>>;
// SetPrivateProfileValues with the change chosen under the folder's lock,
// from the section's values at that moment (none for a missing file or
// section): a value another program wrote just before is seen. A chosen
// name or value the line form cannot hold refuses the whole change (FALSE,
// errno EINVAL, nothing written). `unread` as for ChangePrivateProfileSection.
BOOL ChoosePrivateProfileValues(const char* section, const char* path,
                                const std::function<ProfileValueChange(const ProfileValues& now)>& choose,
                                bool* changed = nullptr, bool* unread = nullptr);

}  // namespace vq::platform

#endif  // PLATFORM_PROFILE_INI_H
