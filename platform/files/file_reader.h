// SPDX-License-Identifier: Apache-2.0
// file_reader.h - the product's one whole-file reader.
//
// Reads a regular file whole, or refuses it. A link to a regular file is
// followed; a FIFO, socket or device node (also behind a link) is refused
// without waiting on it: the file is opened without blocking and checked
// before a byte is read. The caller bounds the size, so a file that grows
// without end (or a link to /dev/zero) never fills memory. A read error
// after the file opened is an error, never a short file.
#ifndef PLATFORM_FILE_READER_H
#define PLATFORM_FILE_READER_H

#include <cstddef>
#include <string>

namespace vq::platform {

// 0 or an errno value: ENOENT, EISDIR, EINVAL (not a regular file: FIFO,
// socket, device), EFBIG (past max_bytes), EACCES, EIO ...
// On failure `out` is overwritten with zeros and left empty. Callers that
// read secrets wipe `out` themselves once done with it.
int ReadWholeFile(const std::string& path, size_t max_bytes, std::string* out);

// The words for a failure of this reader: "not a regular file" for EINVAL,
// the system's words otherwise.
std::string ReadErrorText(int err);

// For a file read in pieces (a stream too large to hold whole): the same
// checks as ReadWholeFile, without a size bound. 0 with *fd set (blocking
// reads, close-on-exec), or an errno value as above.
int OpenRegularFileForReading(const std::string& path, int* fd);

}  // namespace vq::platform

#endif  // PLATFORM_FILE_READER_H
