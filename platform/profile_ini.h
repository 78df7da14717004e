// SPDX-License-Identifier: Apache-2.0
// profile_ini.h - INI ("profile") files read and written one whole section
// at a time, as the Windows profile functions do. Lines may end in LF or
// CR LF; section names compare without regard to case.
#ifndef PLATFORM_PROFILE_INI_H
#define PLATFORM_PROFILE_INI_H

#include "win_types.h"

namespace vq::platform {

// Copies the lines of `section` (blank lines and ';' comments left out) into
// `buffer`, each followed by a NUL, then one more NUL. Returns the number of
// characters copied, the last NUL not counted. When the lines do not fit, as
// many characters as fit are copied, two NULs end the buffer and the result
// is size - 2. A missing file or section gives 0 (error ENOENT); a file that
// cannot be read gives 0 and its errno.
DWORD GetPrivateProfileSection(const char* section, char* buffer, DWORD size, const char* path,
                               int* error = nullptr);

// Replaces the lines of `section` with `lines` (the double-NUL form above);
// every other section and line stays as it was. A missing section is added
// at the end, a missing file created (0600). The file is written whole to a
// temporary file that is renamed over it. FALSE on failure (errno kept).
BOOL WritePrivateProfileSection(const char* section, const char* lines, const char* path);

}  // namespace vq::platform

#endif  // PLATFORM_PROFILE_INI_H
