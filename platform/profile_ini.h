// SPDX-License-Identifier: Apache-2.0
// profile_ini.h - INI ("profile") files read and written one whole section
// at a time, as the Windows profile functions do. Lines may end in LF or
// CR LF; section names compare without regard to case.
#ifndef PLATFORM_PROFILE_INI_H
#define PLATFORM_PROFILE_INI_H

#include <functional>
#include <string>
#include <vector>

#include "win_types.h"

namespace vq::platform {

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
BOOL ChangePrivateProfileSection(const char* section, const char* path,
                                 const std::function<bool(std::vector<std::string>* lines)>& change,
                                 bool drop_empty = false);

}  // namespace vq::platform

#endif  // PLATFORM_PROFILE_INI_H
