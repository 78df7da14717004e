// SPDX-License-Identifier: Apache-2.0
// atomic_file.h - a file replaced whole: the new text goes to a temporary
// file beside it (never through a link), is flushed to disk, and takes the
// file's name in one step, so a reader sees the old text or the new one,
// never a mix, and a failed write leaves the old file alone.
#ifndef PLATFORM_ATOMIC_FILE_H
#define PLATFORM_ATOMIC_FILE_H

#include <sys/types.h>

#include <string>
#include <string_view>

namespace vq::platform {

// False on any failure, with errno saying why (the temporary file is
// removed). With `exclusive`, an existing file is kept and the call fails
// (EEXIST) instead of replacing it.
bool WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode = 0600,
                         bool exclusive = false);

}  // namespace vq::platform

#endif  // PLATFORM_ATOMIC_FILE_H
