// SPDX-License-Identifier: Apache-2.0
// local_files.cpp - the console's file writer and reader (local_files.h).
#include "local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util.h"

namespace {

constexpr const char* kOpenError = "Error opening the file.";
constexpr const char* kReadError = "Error reading the file.";
constexpr const char* kWriteError = "Error writing to the file.";
constexpr const char* kNotRegular = "Not a regular file";
constexpr const char* kIsInput = "It is one of the input files";

mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// The folder a file lands in, and its name.
void SplitPath(const std::string& path, std::string* dir, std::string* base) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    *dir = ".";
    *base = path;
  } else {
    *dir = slash == 0 ? "/" : path.substr(0, slash);
    *base = path.substr(slash + 1);
  }
}

// The rename is durable once the folder's entry is on disk too.
void SyncFolder(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

bool SameFile(const struct stat& st, const std::vector<FileId>& ids) {
  for (const FileId& id : ids) {
    if (id.dev == st.st_dev && id.ino == st.st_ino) return true;
  }
  return false;
}

FileResult WriteAll(int fd, const void* data, size_t len, const off_t* at, const std::string& path) {
  const auto* p = static_cast<const unsigned char*>(data);
  size_t done = 0;
  while (done < len) {
    const ssize_t n = at != nullptr ? pwrite(fd, p + done, len - done, *at + static_cast<off_t>(done))
                                    : write(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return FileResult::Failed(kWriteError, path, n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  return FileResult::Ok();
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
  fprintf(stderr, "\n%s\n", Message().c_str());
}

void FileResult::Report(const char* what) const {
  if (status_ == FileStatus::kOk || status_ == FileStatus::kCancelled) {
    Report();
    return;
  }
  fprintf(stderr, "\n%s %s: %s\n", what, path_.c_str(), cause_.c_str());
}

bool AskOverwrite(const std::string& /*path*/) { return YesNo("File already exists, overwrite (y/[n]): ", 0) == 1; }

// ---- output -------------------------------------------------------------------------

LocalOutput::~LocalOutput() { Discard(); }

FileResult LocalOutput::Remember(FileResult r) {
  if (!r.ok() && first_error_.ok()) first_error_ = r;
  return r;
}

FileResult LocalOutput::Open(const std::string& path, Secrecy secrecy, const std::vector<FileId>& inputs,
                             OverwriteQuestion ask) {
  Discard();
  first_error_ = FileResult::Ok();
  if (path.empty()) return FileResult::Cancelled();
  path_ = path;
  target_ = path;
  bool exists = false;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      // A link is followed: the file it names is the one replaced.
      struct stat linked {};
      if (stat(path.c_str(), &linked) == 0) {
        char* real = realpath(path.c_str(), nullptr);
        if (real == nullptr) return FileResult::Failed(kOpenError, path, errno);
        target_ = real;
        free(real);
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

  std::string dir, base;
  SplitPath(target_, &dir, &base);
  if (base.empty()) return FileResult::Refused(kOpenError, path, strerror(EISDIR));
  std::string name = dir + "/." + base + ".vkshell-XXXXXX";
  std::vector<char> templ(name.begin(), name.end());
  templ.push_back('\0');
  const int fd = mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return FileResult::Failed(kOpenError, path, errno);
  fd_ = fd;
  temp_path_ = templ.data();
  if (fchmod(fd_, mode_) != 0) {
    const int err = errno;
    Discard();
    return FileResult::Failed(kOpenError, path, err);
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
  if (stream_ == nullptr && fd_ >= 0) {
    stream_ = fdopen(fd_, "w+b");
    if (stream_ != nullptr) fd_ = -1;  // the stream owns it now
  }
  return stream_;
}

FileResult LocalOutput::Write(const void* data, size_t len) {
  if (fd_ < 0) return Remember(FileResult::Failed(kWriteError, path_, EBADF));
  return Remember(WriteAll(fd_, data, len, nullptr, path_));
}

FileResult LocalOutput::WriteAt(uint64_t offset, const void* data, size_t len) {
  if (fd_ < 0) return Remember(FileResult::Failed(kWriteError, path_, EBADF));
  const off_t at = static_cast<off_t>(offset);
  return Remember(WriteAll(fd_, data, len, &at, path_));
}

FileResult LocalOutput::Commit() {
  if (temp_path_.empty()) return FileResult::Failed(kWriteError, path_, EBADF);
  if (!first_error_.ok()) {
    Discard();
    return first_error_;
  }
  if (stream_ != nullptr) {
    errno = 0;
    bool good = fflush(stream_) == 0 && ferror(stream_) == 0;
    const int err = errno != 0 ? errno : EIO;
    good = fclose(stream_) == 0 && good;
    stream_ = nullptr;
    if (!good) {
      Discard();
      return FileResult::Failed(kWriteError, path_, err);
    }
  }
  if (fd_ >= 0) {
    const int rc = close(fd_);
    fd_ = -1;
    if (rc != 0) {
      const int err = errno;
      Discard();
      return FileResult::Failed(kWriteError, path_, err);
    }
  }
  // Opened again by name: a library routine may have written the file there.
  const int fd = open(temp_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  int err = 0;
  struct stat st {};
  if (fd < 0) {
    err = errno;
  } else {
    if (fstat(fd, &st) != 0) err = errno;
    else if (!S_ISREG(st.st_mode)) err = EINVAL;
    else if (fchmod(fd, mode_) != 0 || fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && err == 0) err = errno;
  }
  if (err == 0 && rename(temp_path_.c_str(), target_.c_str()) != 0) err = errno;
  if (err != 0) {
    Discard();
    return FileResult::Failed(kWriteError, path_, err);
  }
  temp_path_.clear();
  std::string dir, base;
  SplitPath(target_, &dir, &base);
  SyncFolder(dir);
  return FileResult::Ok();
}

void LocalOutput::Discard() {
  if (stream_ != nullptr) {
    fclose(stream_);
    stream_ = nullptr;
  }
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (!temp_path_.empty()) {
    unlink(temp_path_.c_str());
    temp_path_.clear();
  }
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

ScratchFile::~ScratchFile() {
  if (stream_ != nullptr) fclose(stream_);
  else if (fd_ >= 0) close(fd_);
  if (!path_.empty()) unlink(path_.c_str());
}

FileResult ScratchFile::Create(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return FileResult::Failed(kOpenError, path, errno);
  fd_ = fd;
  path_ = path;
  return FileResult::Ok();
}

FILE* ScratchFile::Stream() {
  if (stream_ == nullptr && fd_ >= 0) {
    stream_ = fdopen(fd_, "w+b");
    if (stream_ != nullptr) fd_ = -1;
  }
  return stream_;
}

FileResult ScratchFile::Check() {
  if (stream_ == nullptr) return FileResult::Ok();
  errno = 0;
  if (fflush(stream_) == 0 && ferror(stream_) == 0) return FileResult::Ok();
  return FileResult::Failed(kWriteError, path_, errno != 0 ? errno : EIO);
}

uint64_t ScratchFile::Size() const {
  struct stat st {};
  const int fd = stream_ != nullptr ? fileno(stream_) : fd_;
  if (fd < 0 || fstat(fd, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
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
  const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return FileResult::Failed(kOpenError, path, errno);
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
  if (size_ > SIZE_MAX / 2) return FileResult::Failed(kReadError, path_, EFBIG);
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
