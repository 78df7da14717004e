// SPDX-License-Identifier: Apache-2.0
#include "backup/backup_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/lib_log.h"
#include "files/file_reader.h"
#include "velkor.h"

int BackupFileWriter::Open(const char* path) {
  if (path == nullptr || *path == '\0') {
    VQ_LOG_ERROR(nullptr, D_OPEN_FILE_FAILED, "Can't open backup file.", "path=NULL mode=wb");
    return D_OPEN_FILE_FAILED;
  }
  path_ = path;
  // A backup holds the HSM's whole database: owner-only from the first byte.
  if (const int err = writer_.Open(path_, 0600); err != 0) {
    VQ_LOG_ERROR(nullptr, D_OPEN_FILE_FAILED, "Can't open backup file.", "path='%s' mode=wb cause='%s'", path,
                 std::strerror(err));
    errno = err;
    return D_OPEN_FILE_FAILED;
  }
  return D_SUCCESS;
}

int BackupFileWriter::Write(const void* data, size_t len) {
  if (const int err = writer_.Write(data, len); err != 0) {
    VQ_LOG_ERROR(nullptr, D_FILE_ACCESS_ERROR, "Can't write backup file.", "path='%s' cause='%s'", path_.c_str(),
                 std::strerror(err));
    errno = err;
    return D_FILE_ACCESS_ERROR;
  }
  return D_SUCCESS;
}

int BackupFileWriter::Commit() {
  if (const int err = writer_.Commit(); err != 0) {
    VQ_LOG_ERROR(nullptr, D_FILE_ACCESS_ERROR, "Can't write backup file.", "path='%s' cause='%s'", path_.c_str(),
                 std::strerror(err));
    errno = err;
    return D_FILE_ACCESS_ERROR;
  }
  // The backup is in place; only its survival of a crash is in doubt, and
  // no one but the log is there to hear it.
  if (const int err = writer_.folder_sync_error(); err != 0) {
    VQ_LOG_FN(Logger::kError, __func__, nullptr, Logger::kMid, 0, false,
              "Backup file written, but its folder could not be synced.", "path='%s' cause='%s'", path_.c_str(),
              std::strerror(err));
  }
  return D_SUCCESS;
}

BackupFileReader::~BackupFileReader() {
  if (file_ != nullptr) std::fclose(file_);
}

int BackupFileReader::Open(const char* path) {
  // Streamed in pieces (a backup may be large); only a regular file is
  // read, so a FIFO or a device at the name never holds the restore.
  int fd = -1;
  const int err = path != nullptr ? vq::platform::OpenRegularFileForReading(path, &fd) : EINVAL;
  file_ = err == 0 ? fdopen(fd, "rb") : nullptr;
  if (file_ == nullptr) {
    if (fd >= 0) ::close(fd);
    VQ_LOG_ERROR(nullptr, D_OPEN_FILE_FAILED, "Can't open backup file.", "path='%s' mode=rb cause=\"%s\"",
                 path != nullptr ? path : "(null)", vq::platform::ReadErrorText(err != 0 ? err : errno).c_str());
    return D_OPEN_FILE_FAILED;
  }
  return D_SUCCESS;
}
