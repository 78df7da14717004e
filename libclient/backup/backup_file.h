// SPDX-License-Identifier: Apache-2.0
// backup_file.h - the local file a whole-HSM backup is written to, through
// the product's one file writer: mode 0600 from the start, a temporary name
// beside the target, renamed to the target only once every byte is written
// and synced; on any failure or ending signal the temporary file is
// removed, so a backup file is either whole or absent. A failure leaves its
// cause in errno.
#ifndef VQ_BACKUP_BACKUP_FILE_H
#define VQ_BACKUP_BACKUP_FILE_H

#include <cstddef>
#include <cstdio>
#include <string>

#include "files/atomic_file.h"

class BackupFileWriter {
 public:
  BackupFileWriter() = default;
  ~BackupFileWriter() = default;  // the temporary file goes unless committed
  BackupFileWriter(const BackupFileWriter&) = delete;
  BackupFileWriter& operator=(const BackupFileWriter&) = delete;

  // D_OPEN_FILE_FAILED when the temporary file cannot be created.
  int Open(const char* path);
  // D_FILE_ACCESS_ERROR when not all bytes were written.
  int Write(const void* data, size_t len);
  // Flushes, syncs, closes and renames; D_FILE_ACCESS_ERROR on any failure
  // (the temporary file is then removed).
  int Commit();
  // The errno of the first failure, 0 when none.
  int error() const { return writer_.error(); }

 private:
  std::string path_;
  vq::platform::AtomicFileWriter writer_;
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
