// SPDX-License-Identifier: Apache-2.0
// backup_file.h - the local file a whole-HSM backup is written to. It is
// created with mode 0600 under a temporary name beside the target and only
// renamed to the target once every byte is written and the file closed
// cleanly; on any failure the temporary file is removed, so a backup file
// is either whole or absent.
#ifndef VQ_BACKUP_BACKUP_FILE_H
#define VQ_BACKUP_BACKUP_FILE_H

#include <cstddef>
#include <cstdio>
#include <string>

class BackupFileWriter {
 public:
  BackupFileWriter() = default;
  ~BackupFileWriter();  // removes the temporary file unless committed
  BackupFileWriter(const BackupFileWriter&) = delete;
  BackupFileWriter& operator=(const BackupFileWriter&) = delete;

  // D_OPEN_FILE_FAILED when the temporary file cannot be created.
  int Open(const char* path);
  // D_FILE_ACCESS_ERROR when not all bytes were written.
  int Write(const void* data, size_t len);
  // Flushes, syncs, closes and renames; D_FILE_ACCESS_ERROR on any failure
  // (the temporary file is then removed).
  int Commit();

 private:
  void Discard();
  std::string path_;
  std::string temp_path_;
  FILE* file_ = nullptr;
};

// An existing backup file opened for reading; closed with the object.
class BackupFileReader {
 public:
  BackupFileReader() = default;
  ~BackupFileReader();
  BackupFileReader(const BackupFileReader&) = delete;
  BackupFileReader& operator=(const BackupFileReader&) = delete;

  int Open(const char* path);  // D_OPEN_FILE_FAILED
  FILE* file() const { return file_; }

 private:
  FILE* file_ = nullptr;
};

#endif  // VQ_BACKUP_BACKUP_FILE_H
