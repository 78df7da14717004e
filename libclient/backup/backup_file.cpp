// SPDX-License-Identifier: Apache-2.0
#include "backup/backup_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/lib_log.h"
#include "velkor.h"

BackupFileWriter::~BackupFileWriter() { Discard(); }

int BackupFileWriter::Open(const char* path) {
  if (path == nullptr || *path == '\0') {
    VQ_LOG_ERROR(nullptr, D_OPEN_FILE_FAILED, "Can't open backup file.", "path=NULL mode=wb");
    return D_OPEN_FILE_FAILED;
  }
  path_ = path;
  std::vector<char> name(path_.begin(), path_.end());
  const char suffix[] = ".partXXXXXX";
  name.insert(name.end(), suffix, suffix + sizeof(suffix));
  // mkstemp creates the file with mode 0600 and refuses an existing name.
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    VQ_LOG_ERROR(nullptr, D_OPEN_FILE_FAILED, "Can't open backup file.", "path='%s' mode=wb", path);
    return D_OPEN_FILE_FAILED;
  }
  temp_path_ = name.data();
  file_ = fdopen(fd, "wb");
  if (file_ == nullptr) {
    close(fd);
    Discard();
    VQ_LOG_ERROR(nullptr, D_OPEN_FILE_FAILED, "Can't open backup file.", "path='%s' mode=wb", path);
    return D_OPEN_FILE_FAILED;
  }
  return D_SUCCESS;
}

int BackupFileWriter::Write(const void* data, size_t len) {
  if (file_ == nullptr || (len != 0 && std::fwrite(data, 1, len, file_) != len)) {
    VQ_LOG_ERROR(nullptr, D_FILE_ACCESS_ERROR, "Can't write backup file.", "path='%s'", path_.c_str());
    return D_FILE_ACCESS_ERROR;
  }
  return D_SUCCESS;
}

int BackupFileWriter::Commit() {
  if (file_ == nullptr) return D_FILE_ACCESS_ERROR;
  bool ok = std::fflush(file_) == 0 && fsync(fileno(file_)) == 0;
  ok = std::fclose(file_) == 0 && ok;
  file_ = nullptr;
  if (ok) ok = std::rename(temp_path_.c_str(), path_.c_str()) == 0;
  if (!ok) {
    VQ_LOG_ERROR(nullptr, D_FILE_ACCESS_ERROR, "Can't write backup file.", "path='%s'", path_.c_str());
    Discard();
    return D_FILE_ACCESS_ERROR;
  }
  temp_path_.clear();
  return D_SUCCESS;
}

void BackupFileWriter::Discard() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (!temp_path_.empty()) {
    unlink(temp_path_.c_str());
    temp_path_.clear();
  }
}

BackupFileReader::~BackupFileReader() {
  if (file_ != nullptr) std::fclose(file_);
}

int BackupFileReader::Open(const char* path) {
  file_ = path != nullptr ? std::fopen(path, "rb") : nullptr;
  if (file_ == nullptr) {
    VQ_LOG_ERROR(nullptr, D_OPEN_FILE_FAILED, "Can't open backup file.", "path='%s' mode=rb",
                 path != nullptr ? path : "(null)");
    return D_OPEN_FILE_FAILED;
  }
  return D_SUCCESS;
}
