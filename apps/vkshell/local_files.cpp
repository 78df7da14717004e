// SPDX-License-Identifier: Apache-2.0
// local_files.cpp - the console's file writer and reader (local_files.h).
#include "local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "files/file_reader.h"
#include "vq_number.h"
#include "menu_framework.h"
#include "util.h"

namespace {

constexpr const char* kOpenError = "Error opening the file.";
constexpr const char* kReadError = "Error reading the file.";
constexpr const char* kWriteError = "Error writing to the file.";
constexpr const char* kNotRegular = "Not a regular file";
constexpr const char* kNotWritten = "File not written.";
constexpr const char* kUnsyncedWords =
    "File written, but its folder could not be synced, so it may be missing after a crash.";
constexpr const char* kExistingKept = "File exists; the existing file is kept";
constexpr const char* kIsInput = "It is one of the input files";
constexpr const char* kLinkToFolder = "is a link to a folder";
constexpr const char* kIsLink = "is a link, and this file is not written through a link";

// Read, never set: setting the mask to learn it would, for that moment,
// give a file another thread creates the widest mode.
mode_t CurrentUmask() {
  std::string status;
  if (vq::platform::ReadWholeFile("/proc/self/status", 1 << 20, &status) == 0) {
    const size_t at = status.find("\nUmask:");
    if (at != std::string::npos) {
      const size_t from = status.find_first_not_of(" \t", at + 7);
      const size_t to = from == std::string::npos ? from : status.find('\n', from);
      const std::string octal = from == std::string::npos ? std::string() : status.substr(from, to - from);
      // Octal digits read as hexadecimal keep one digit to a nibble; each
      // nibble is then worth its octal place.
      uint64_t nibbles = 0;
      if (!octal.empty() && octal.size() <= 4 && octal.find_first_not_of("01234567") == std::string::npos &&
          vq::ParseHexNumber(octal, 0xFFFF, &nibbles)) {
        mode_t mask = 0;
        for (int place = 3; place >= 0; --place) mask = (mask << 3) | ((nibbles >> (4 * place)) & 07);
        return mask & 0777;
      }
    }
  }
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

bool SameFile(const struct stat& st, const std::vector<FileId>& ids) {
  for (const FileId& id : ids) {
    if (id.dev == st.st_dev && id.ino == st.st_ino) return true;
  }
  return false;
}

// The checks every input gets before its bytes go anywhere.
FileResult CheckRegularInput(const std::string& path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return FileResult::Refused(kOpenError, path, strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return FileResult::Refused(kOpenError, path, kNotRegular);
  return FileResult::Ok();
}

}  // namespace

// ---- results ------------------------------------------------------------------------

FileResult FileResult::Failed(const char* what, std::string path, int err) {
  return FileResult(FileStatus::kFailed, what, std::move(path), strerror(err));
}

FileResult FileResult::Unsynced(std::string path, int err) {
  return FileResult(FileStatus::kUnsynced, kUnsyncedWords, std::move(path), strerror(err));
}

std::string FileResult::Message() const {
  if (status_ == FileStatus::kOk || status_ == FileStatus::kCancelled) return "";
  return std::string(what_) + " " + path_ + ": " + cause_;
}

void FileResult::Report() const {
  if (status_ == FileStatus::kOk) return;
  if (status_ == FileStatus::kCancelled) {
    fprintf(stderr, "\n%s\n", kOperationCancelled);
    return;
  }
  // A refused target ends the operation undone just as a system error does.
  NoteOperationFailed();
  fprintf(stderr, "\n%s\n", Message().c_str());
}

void FileResult::Report(const char* what) const {
  // A file in place keeps its own words: a screen's "Error ..." would say
  // it was not written.
  if (status_ == FileStatus::kOk || status_ == FileStatus::kCancelled || status_ == FileStatus::kUnsynced) {
    Report();
    return;
  }
  NoteOperationFailed();
  fprintf(stderr, "\n%s %s: %s\n", what, path_.c_str(), cause_.c_str());
}

bool AskOverwrite(const std::string& /*path*/) { return YesNo("File already exists, overwrite (y/[n]): ", 0) == 1; }

bool AskOverwriteNamed(const std::string& path) {
  const std::string question = "File " + path + " already exists, overwrite (y/[n]): ";
  return YesNo(question.c_str(), 0) == 1;
}

// ---- output -------------------------------------------------------------------------

LocalOutput::~LocalOutput() { Discard(); }

FileResult LocalOutput::Remember(FileResult r) {
  if (!r.ok() && first_error_.ok()) first_error_ = r;
  return r;
}

// The writer's own refusal (a link, a FIFO, a name taken) in its words;
// a failure of the system as the system words it.
FileResult LocalOutput::WriterFailure(const char* what, int err) const {
  const std::string cause = writer_.ErrorCause();
  if (!cause.empty() && cause != strerror(err)) return FileResult::Refused(what, path_, cause);
  return FileResult::Failed(what, path_, err);
}

FileResult LocalOutput::Open(const std::string& path, Secrecy secrecy, const std::vector<FileId>& inputs,
                             OverwriteQuestion ask, vq::platform::Links links) {
  Discard();
  first_error_ = FileResult::Ok();
  if (path.empty()) return FileResult::Cancelled();
  path_ = path;
  target_ = path;
  bool exists = false;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode) && links == vq::platform::Links::kRefuse) {
      return FileResult::Refused(kOpenError, path, kIsLink);
    }
    if (S_ISLNK(st.st_mode)) {
      // Links follow the shared writer's one rule (it refuses a dangling
      // link and a link of another user); the file a link names is looked
      // at here for its kind and mode.
      struct stat linked {};
      if (stat(path.c_str(), &linked) == 0) {
        if (S_ISDIR(linked.st_mode)) return FileResult::Refused(kOpenError, path, kLinkToFolder);
        st = linked;
        exists = true;
      }
    } else {
      exists = true;
    }
  } else if (errno != ENOENT) {
    return FileResult::Failed(kOpenError, path, errno);
  }
  if (exists) {
    if (S_ISDIR(st.st_mode)) return FileResult::Refused(kOpenError, path, strerror(EISDIR));
    if (!S_ISREG(st.st_mode)) return FileResult::Refused(kOpenError, path, kNotRegular);
    if (SameFile(st, inputs)) return FileResult::Refused(kOpenError, path, kIsInput);
  }
  if (secrecy == Secrecy::kOwnerOnly) {
    mode_ = 0600;
  } else {
    mode_ = exists ? (st.st_mode & 0777) : (0666 & ~CurrentUmask());
  }
  if (!target_.empty() && target_.back() == '/') return FileResult::Refused(kOpenError, path, strerror(EISDIR));
  // A name that was free at this check is given without replacing what
  // took it meanwhile (Commit asks then); a file the operator agreed to
  // replace is replaced.
  ask_ = ask;
  if (const int err = writer_.Open(target_, mode_, !exists, links); err != 0) {
    return WriterFailure(kOpenError, err);
  }
  // Asked only once the file could be made, so that a folder that takes no
  // file is told at once.
  if (exists && !ask(path)) {
    Discard();
    return FileResult::Cancelled();
  }
  return FileResult::Ok();
}

FILE* LocalOutput::Stream() {
  streamed_ = true;
  return writer_.Stream();
}

FileResult LocalOutput::Write(const void* data, size_t len) {
  // One way of writing at a time: bytes behind a stream's buffer would
  // land out of order.
  if (!writer_.is_open() || streamed_) return Remember(FileResult::Failed(kWriteError, path_, EBADF));
  const int err = writer_.Write(data, len);
  return Remember(err == 0 ? FileResult::Ok() : FileResult::Failed(kWriteError, path_, err));
}

FileResult LocalOutput::WriteAt(uint64_t offset, const void* data, size_t len) {
  // One way of writing at a time: bytes behind a stream's buffer would
  // land out of order.
  if (!writer_.is_open() || streamed_) return Remember(FileResult::Failed(kWriteError, path_, EBADF));
  const int err = writer_.WriteAt(offset, data, len);
  return Remember(err == 0 ? FileResult::Ok() : FileResult::Failed(kWriteError, path_, err));
}

FileResult LocalOutput::StreamError() const {
  const int err = writer_.error();
  return err == 0 ? FileResult::Ok() : FileResult::Failed(kWriteError, path_, err);
}

FileResult LocalOutput::Commit() {
  if (!writer_.is_open()) return FileResult::Failed(kWriteError, path_, EBADF);
  if (!first_error_.ok()) {
    Discard();
    return first_error_;
  }
  int err = writer_.Commit(vq::platform::AtomicFileWriter::Taken::kKeep);
  if (err == EEXIST && writer_.is_open()) {
    // The name was free when the target was checked and is taken now: the
    // new content waits in its temporary file while the operator decides.
    if (ask_ == nullptr) {
      Discard();
      return FileResult::Refused(kWriteError, path_, strerror(EEXIST));
    }
    // Only a regular file can be replaced: a link, a FIFO or a folder that
    // took the name is refused before anyone is asked about it.
    if (const int refused = writer_.CheckReplaceable(); refused != 0) return WriterFailure(kWriteError, refused);
    if (!ask_(path_)) {
      Discard();
      return FileResult::Refused(kNotWritten, path_, kExistingKept);
    }
    writer_.AllowReplace();
    err = writer_.Commit();
  }
  if (err != 0) return WriterFailure(kWriteError, err);
  if (const int sync = writer_.folder_sync_error(); sync != 0) return FileResult::Unsynced(path_, sync);
  return FileResult::Ok();
}

void LocalOutput::Discard() {
  writer_.Abandon();
  streamed_ = false;
}

FileResult WriteLocalFile(const std::string& path, const void* data, size_t len, Secrecy secrecy,
                          const std::vector<FileId>& inputs, OverwriteQuestion ask) {
  LocalOutput out;
  FileResult r = out.Open(path, secrecy, inputs, ask);
  if (!r.ok()) return r;
  r = out.Write(data, len);
  if (!r.ok()) return r;
  return out.Commit();
}

// ---- working files ------------------------------------------------------------------

FileResult ScratchFile::Create(const std::string& near) {
  near_ = near;
  const int err = file_.Create(near);
  if (err != 0) return FileResult::Failed(kOpenError, near, err);
  return FileResult::Ok();
}

FileResult ScratchFile::Check() {
  const int err = file_.Check();
  return err == 0 ? FileResult::Ok() : FileResult::Failed(kWriteError, near_, err);
}

FileResult ScratchFile::Remove() {
  const std::string path = file_.path();
  const int err = file_.Remove();
  if (err != 0) return FileResult::Failed("Error removing the working file.", path, err);
  return FileResult::Ok();
}

// ---- input --------------------------------------------------------------------------

LocalInput::~LocalInput() {
  if (fd_ >= 0) close(fd_);
}

FileResult LocalInput::Open(const std::string& path) {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  path_ = path;
  if (path.empty()) return FileResult::Cancelled();
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return FileResult::Failed(kOpenError, path, errno);
  FileResult r = CheckRegularInput(path, st);
  if (!r.ok()) return r;
  // Opened without waiting: what was checked above may have become a FIFO
  // since, and is refused rather than waited on.
  int fd = -1;
  if (const int err = vq::platform::OpenRegularFileForReading(path, &fd); err != 0) {
    if (err == EINVAL) return FileResult::Refused(kOpenError, path, kNotRegular);
    return FileResult::Failed(kOpenError, path, err);
  }
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return FileResult::Failed(kOpenError, path, err);
  }
  r = CheckRegularInput(path, st);
  if (!r.ok()) {
    close(fd);
    return r;
  }
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  id_.dev = st.st_dev;
  id_.ino = st.st_ino;
  return FileResult::Ok();
}

FileResult LocalInput::Read(void* buf, size_t cap, size_t* got) {
  *got = 0;
  if (fd_ < 0) return FileResult::Failed(kReadError, path_, EBADF);
  auto* p = static_cast<unsigned char*>(buf);
  while (*got < cap) {
    const ssize_t n = read(fd_, p + *got, cap - *got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileResult::Failed(kReadError, path_, errno);
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return FileResult::Ok();
}

FileResult LocalInput::ReadAll(std::vector<uint8_t>* out) {
  out->clear();
  // Every file the console reads whole goes to the HSM with a 32-bit
  // length: a larger one is refused, never sent as its first bytes.
  if (size_ > kMaxWholeInput) return FileResult::Failed(kReadError, path_, EFBIG);
  out->resize(static_cast<size_t>(size_));
  size_t got = 0;
  FileResult r = Read(out->data(), out->size(), &got);
  if (!r.ok()) {
    out->clear();
    return r;
  }
  // A file cut short while it was read is not sent in part.
  if (got != out->size()) {
    out->clear();
    return FileResult::Failed(kReadError, path_, EIO);
  }
  return FileResult::Ok();
}

FileResult ReadLocalFile(const std::string& path, std::vector<uint8_t>* out, FileId* id) {
  LocalInput in;
  FileResult r = in.Open(path);
  if (!r.ok()) return r;
  if (id != nullptr) *id = in.id();
  return in.ReadAll(out);
}

FileResult CheckLocalInput(const std::string& path, FileId* id) {
  LocalInput in;
  FileResult r = in.Open(path);
  if (r.ok() && id != nullptr) *id = in.id();
  return r;
}
