// SPDX-License-Identifier: Apache-2.0
#include "files/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "files/unique_fd.h"

namespace vq::platform {
namespace {

// The first room for a file that tells no size (a file of the kernel's).
constexpr size_t kFirstRoomForUntold = 256;

// The bytes may be a secret: they are zeroed before the string lets go of
// them (a plain clear or a reallocation would leave them in freed memory).
void Wipe(std::string* s) {
  if (!s->empty()) {
    volatile char* p = s->data();
    for (size_t i = 0; i < s->size(); ++i) p[i] = 0;
  }
  s->clear();
}

int Fail(std::string* out, int err) {
  Wipe(out);
  return err;
}

int OpenRegular(const std::string& path, Fd* fd, struct stat* st) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
  // writer; fstat then refuses it before any read.
  int opened = -1;
  do {
    opened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (opened < 0 && errno == EINTR);
  fd->reset(opened);
  // A socket (or a device without its driver) cannot be opened at all:
  // ENXIO, which for this reader means "not a regular file".
  if (fd->get() < 0) return errno == ENXIO ? EINVAL : errno;
  if (::fstat(fd->get(), st) != 0) return errno;
  if (S_ISDIR(st->st_mode)) return EISDIR;
  if (!S_ISREG(st->st_mode) || st->st_size < 0) return EINVAL;
  return 0;
}

}  // namespace

std::string ReadErrorText(int err) { return err == EINVAL ? "not a regular file" : std::strerror(err); }

int OpenRegularFileForReading(const std::string& path, int* fd) {
  *fd = -1;
  Fd file;
  struct stat st {};
  if (const int err = OpenRegular(path, &file, &st); err != 0) return err;
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  *fd = file.release();
  return 0;
}

int ReadWholeFile(const std::string& path, size_t max_bytes, std::string* out) {
  Wipe(out);
  Fd fd;
  struct stat st {};
  if (const int err = OpenRegular(path, &fd, &st); err != 0) return err;
  const auto told = static_cast<unsigned long long>(st.st_size);
  if (told > max_bytes) return EFBIG;
  // The told size is a hint (a file of the kernel's tells 0, a file may
  // grow while read): read until end of file, never past max_bytes + 1.
  // Room for what the file tells and one byte more, so that a file that did
  // not grow is read in one read and its end seen by the next: a small
  // file costs what it holds, not a page of room.
  size_t cap = static_cast<size_t>(told) + 1;
  if (cap < kFirstRoomForUntold && told == 0) cap = kFirstRoomForUntold;
  if (max_bytes < SIZE_MAX && cap > max_bytes + 1) cap = max_bytes + 1;
  out->resize(cap);
  size_t have = 0;
  for (;;) {
    if (have == out->size()) {
      if (have > max_bytes) return Fail(out, EFBIG);
      size_t next = out->size() * 2;
      if (max_bytes < SIZE_MAX && next > max_bytes + 1) next = max_bytes + 1;
      std::string bigger(next, '\0');
      std::memcpy(bigger.data(), out->data(), have);
      Wipe(out);
      out->swap(bigger);
    }
    const ssize_t n = ::read(fd.get(), out->data() + have, out->size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(out, errno == EAGAIN ? EIO : errno);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > max_bytes) return Fail(out, EFBIG);
  // The room past `have` was zero-filled when made and read never wrote
  // into it: shrinking gives back nothing of the file.
  out->resize(have);
  return 0;
}

}  // namespace vq::platform
