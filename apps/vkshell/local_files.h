// SPDX-License-Identifier: Apache-2.0
// local_files.h - the one way the console writes and reads local files.
//
// LocalOutput is the console's question layer on the product's one file
// writer (platform/files/atomic_file.h): the target is checked and the writer's
// temporary file is made beside it before anything is asked of the HSM,
// and only a complete, synced file takes the target's name. So a refused,
// cancelled, failed or interrupted operation leaves an existing file
// exactly as it was and leaves no file behind.
// LocalInput reads a file that the console sends: folders and files that
// cannot be read are refused before the request. Every result is a
// FileResult, never a bare number, and a local failure never travels
// through the library's error table.
#ifndef VKSHELL_LOCAL_FILES_H
#define VKSHELL_LOCAL_FILES_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "files/atomic_file.h"

enum class FileStatus {
  kOk,
  kCancelled,  // the operator kept an existing file (or gave no name)
  kRefused,    // the target or input is unusable: a folder, the input itself, ...
  kFailed,     // the system refused: the path and strerror say why
  kUnsynced,   // the file is in place, but its folder could not be synced
};

class [[nodiscard]] FileResult {
 public:
  static FileResult Ok() { return FileResult(FileStatus::kOk, "", "", ""); }
  static FileResult Cancelled() { return FileResult(FileStatus::kCancelled, "", "", ""); }
  static FileResult Refused(const char* what, std::string path, std::string cause) {
    return FileResult(FileStatus::kRefused, what, std::move(path), std::move(cause));
  }
  static FileResult Failed(const char* what, std::string path, int err);
  // The file took its name, but the folder holding that name could not be
  // synced: the operation failed, and the file may be missing after a crash.
  static FileResult Unsynced(std::string path, int err);

  FileStatus status() const { return status_; }
  bool ok() const { return status_ == FileStatus::kOk; }
  // Whether the file is in place now (ok, or in place with its folder not
  // synced): what a screen lists as written.
  bool written() const { return status_ == FileStatus::kOk || status_ == FileStatus::kUnsynced; }
  const std::string& path() const { return path_; }
  const std::string& cause() const { return cause_; }
  // The whole line: "<what> <path>: <cause>"; empty when ok or cancelled.
  std::string Message() const;
  // Tells the operator on the error stream: "Operation cancelled!" or the
  // message line. Nothing when ok.
  void Report() const;
  // The same with the screen's own first words in place of the writer's
  // ("Error reading the file. <path>: <cause>").
  void Report(const char* what) const;
  // A handler's result: 0 when ok, 1 otherwise (never a library code).
  int HandlerCode() const { return ok() ? 0 : 1; }

 private:
  FileResult(FileStatus status, const char* what, std::string path, std::string cause)
      : status_(status), what_(what), path_(std::move(path)), cause_(std::move(cause)) {}
  FileStatus status_;
  const char* what_;
  std::string path_;
  std::string cause_;
};

// Who may read a file the console writes.
enum class Secrecy {
  kPublic,     // a new file gets 0666 less the umask; a replaced one keeps its mode
  kOwnerOnly,  // always 0600: key material, clear messages, backups
};

// Identity of a file on disk, to refuse an output that is one of the inputs.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

// The console's question before an existing file is replaced; true to
// replace. Tests give their own answer.
using OverwriteQuestion = bool (*)(const std::string& path);
bool AskOverwrite(const std::string& path);
// The same question naming the file: for a screen that writes several
// files whose names the operator did not type.
bool AskOverwriteNamed(const std::string& path);

class LocalOutput {
 public:
  LocalOutput() = default;
  ~LocalOutput();
  LocalOutput(const LocalOutput&) = delete;
  LocalOutput& operator=(const LocalOutput&) = delete;

  // Checks the target (a folder, a non-regular file or one of the inputs is
  // refused), asks before an existing file is replaced, and creates the
  // temporary file beside it with the final mode.
  // With Links::kRefuse a link at the target (to a file, a folder or
  // nowhere) is refused as a link, before and after the HSM is asked: for
  // a name that came from a document, not from the operator.
  FileResult Open(const std::string& path, Secrecy secrecy, const std::vector<FileId>& inputs = {},
                  OverwriteQuestion ask = AskOverwrite,
                  vq::platform::Links links = vq::platform::Links::kFollowOwn);
  FileResult Write(const void* data, size_t len);
  FileResult WriteAt(uint64_t offset, const void* data, size_t len);
  // For a library routine that writes a file by name: it writes here, and
  // Commit moves the result into place.
  const std::string& TempPath() const { return writer_.temp_path(); }
  // For a routine that writes a stdio stream: the temporary file as one
  // (owned here). A write that fails through it is kept with its cause.
  FILE* Stream();
  // The first failure of a write through Stream(), naming its cause.
  FileResult StreamError() const;
  // Flushes the whole content to disk and gives it the target's name, then
  // syncs the folder: a folder that cannot be synced answers kUnsynced,
  // with the file left in place. A
  // name that was free at Open and is taken by now is not replaced: the
  // question is asked then ("n" or the end of input keeps the existing file
  // and fails, saying so), or, with no question given, the write is refused
  // ("File exists").
  FileResult Commit();
  // Removes the temporary file; the target is left as it was.
  void Discard();

  bool is_open() const { return writer_.is_open(); }
  const std::string& path() const { return path_; }
  // The first failed write, kept so that a stream's callback can stop and
  // the caller can still name the cause.
  const FileResult& first_error() const { return first_error_; }

 private:
  FileResult Remember(FileResult r);
  FileResult WriterFailure(const char* what, int err) const;
  std::string path_;    // as the operator typed it
  std::string target_;  // where the file lands (a link is followed)
  vq::platform::AtomicFileWriter writer_;
  OverwriteQuestion ask_ = AskOverwrite;
  bool streamed_ = false;
  mode_t mode_ = 0600;
  FileResult first_error_ = FileResult::Ok();
};

// Open, write everything, commit.
FileResult WriteLocalFile(const std::string& path, const void* data, size_t len, Secrecy secrecy,
                          const std::vector<FileId>& inputs = {}, OverwriteQuestion ask = AskOverwrite);

// The largest file ReadAll and ReadLocalFile take (a 32-bit length).
constexpr uint64_t kMaxWholeInput = 0xFFFFFFFEu;

class LocalInput {
 public:
  LocalInput() = default;
  ~LocalInput();
  LocalInput(const LocalInput&) = delete;
  LocalInput& operator=(const LocalInput&) = delete;

  // Opens a regular file for reading; a folder, a missing or unreadable
  // file is refused naming the path and the cause.
  FileResult Open(const std::string& path);
  // Up to cap bytes; *got is 0 at the end of the file.
  FileResult Read(void* buf, size_t cap, size_t* got);
  FileResult ReadAll(std::vector<uint8_t>* out);
  uint64_t size() const { return size_; }
  FileId id() const { return id_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
  FileId id_;
};

// A working file of an operation (the raw log beside the log being made):
// a new file with a name of its own beside `near`, readable by its owner
// only, removed when it goes out of scope or an ending signal comes.
class ScratchFile {
 public:
  FileResult Create(const std::string& near);
  const std::string& path() const { return file_.path(); }
  // The file as a read-write stdio stream, positioned where it was left.
  FILE* Stream() { return file_.Stream(); }
  // Whether every write through Stream() reached the file; a failure names
  // the output the operator gave, not the working file's own name.
  FileResult Check();
  // 0 also when the size cannot be learnt; Check() then names why.
  uint64_t Size() { return file_.Size(); }
  // Removes the file now; a failure names the file, which stays.
  FileResult Remove();

 private:
  std::string near_;
  vq::platform::ScratchFile file_;
};

// Reads a whole file.
FileResult ReadLocalFile(const std::string& path, std::vector<uint8_t>* out, FileId* id = nullptr);
// For a library routine that reads a file by name: the same checks as
// LocalInput::Open, the file is not kept open.
FileResult CheckLocalInput(const std::string& path, FileId* id = nullptr);

#endif  // VKSHELL_LOCAL_FILES_H
