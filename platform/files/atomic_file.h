// SPDX-License-Identifier: Apache-2.0
// atomic_file.h - the product's one file writer.
//
// A file is replaced whole: the new bytes go to a temporary file with a
// name of its own in the target's folder (never through a link), created
// with the final mode, synced, and renamed over the target only once whole;
// the folder is synced after the rename. A reader sees the old bytes or the
// new ones, never a mix, and a failed or abandoned write leaves the old file
// alone. Every temporary and working file this piece names is listed in a
// process-wide registry (no limit on how many) and removed on every
// failure, when its owner goes away, and when an ending signal (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, ...) ends the process: the handler removes them
// and then hands the signal to whatever handled it before. The handler is
// on top only while a file is live; it takes the flags and mask of the
// handling it stands in front of and puts that back exactly afterwards.
// Only the process that made a file removes it (a forked child never
// does). A temporary name carries its process: a file left by a process
// that is gone (SIGKILL, a crash) is removed at the next write to its
// folder. Temporary names fit wherever the target's name fits.
//
// Owner: the new file takes the owner and group of the file it replaces (a
// program run as root over a user's file leaves it the user's). A writer
// that cannot give them (not root) refuses another user's file (EPERM,
// naming the owner), and a file whose group it cannot give when the mode
// lets that group in; a new file is the writer's.
//
// Links: a regular file is replaced in place. A link owned by the user or
// by root that ends at a regular file is followed (the file it names is
// replaced, the link stays); any other link, a dangling one included, and a
// target that is not a regular file (folder, FIFO, socket, device) are
// refused with the path and the cause.
#ifndef PLATFORM_ATOMIC_FILE_H
#define PLATFORM_ATOMIC_FILE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>
#include <cstdio>
#include <csignal>
#include <string>
#include <string_view>

namespace vq::platform {

template <typename Owner>
struct FdCookie;

// Whether a link at the target is followed (under the rule above) or
// refused (ELOOP).
enum class Links { kFollowOwn, kRefuse };

// False on any failure, with errno saying why (the temporary file is
// removed). With `exclusive`, an existing file is kept and the call fails
// (EEXIST) instead of replacing it. True once the file is in place; with
// `folder_sync_error`, that is 0 or the errno of the folder's sync that
// failed after the rename (the file may then be missing after a crash).
// A `group` other than -1 is given to the file before it takes the name, as
// far as the writer may (a shared file stays its group's to read).
bool WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode = 0600,
                         bool exclusive = false, Links links = Links::kFollowOwn,
                         int* folder_sync_error = nullptr, gid_t group = static_cast<gid_t>(-1));

// The first folder sync that failed (after its file was put in place) on
// this thread since the last call, or error 0: for a caller of a helper
// built on the writer (a settings section, the environment file, the
// credential store) that tells a person what was written. Clears it.
struct FolderSyncFailure {
  std::string path;
  int error = 0;
};
FolderSyncFailure TakeFolderSyncFailure();

// Hard links: a file with more than one name is replaced whole at the name
// written, like any other (a crash never leaves it torn); its other names
// keep the old text. The names written so on this thread since the last
// call, for the caller to tell the person; clears them.
std::vector<std::string> TakeSplitLinks();

// The file a write to `path` replaces under the link rule above: where the
// user's own links lead, or `path` itself (also when a write would be
// refused). A lock that guards the file is taken on this file's folder.
std::string FileReplacedBy(const std::string& path);

// The mode a private file at `path` is written with: `mode`, narrowed to the
// bits the file has now, so a file its owner made read-only (0444, 0400)
// stays read-only to the owner instead of coming back writable; `mode`
// itself for a new file, or one its owner could not read.
mode_t ModeKeptFor(const std::string& path, mode_t mode);

// Whether `sig` is the SIGXFSZ the kernel sends a process whose write went
// past its file-size limit (a shell's `ulimit -f`): sent by the process to
// itself. A handler that lets it go by makes that write fail with EFBIG,
// which the writer says like any other failure. Async-signal-safe.
bool IsOwnFileSizeSignal(int sig, const siginfo_t* info);

// Blocks `set` in the calling thread for the object's life; a signal of it
// that comes meanwhile is delivered, as the program has it, once the mask
// is put back. When `set` holds SIGXFSZ and the program leaves it at its
// default, the one the kernel sends this thread for its own write past the
// file-size limit (the write fails with EFBIG) is taken before that, so it
// never ends the program; one another process sent is handed back as it
// came, and a program's own handler gets it as for any write.
class SignalsHeld {
 public:
  explicit SignalsHeld(const sigset_t& set);
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_;
  bool held_ = false;
  bool take_file_size_signal_ = false;
};

// SIGXFSZ alone held, around a log's write: a log past the file-size limit
// (a shell's `ulimit -f`) loses its line (EFBIG) and the call goes on,
// whatever the program does with SIGXFSZ, which stays as it set it.
class OwnFileSizeSignalHeld {
 public:
  OwnFileSizeSignalHeld();

 private:
  SignalsHeld held_;
};

// "<path>: <cause>", the cause as the system words errno (EFBIG reads
// "File too large"), or what the path is when the writer refused it.
std::string DescribeFileError(const std::string& path, int err);

// A file written in pieces (large outputs, streams, a library routine that
// writes by name) and put in place whole by Commit. Every call answers 0 or
// an errno value; the first failure is kept, so a stream's writer can stop
// and the caller can still name the cause.
class AtomicFileWriter {
 public:
  AtomicFileWriter() = default;
  ~AtomicFileWriter();  // abandons an uncommitted file
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // Creates the temporary file beside `path` with `mode`. With `exclusive`,
  // Commit refuses (EEXIST) a target that exists by then: whatever took the
  // name since (a file, a link, a FIFO) is never replaced.
  int Open(const std::string& path, mode_t mode = 0600, bool exclusive = false,
           Links links = Links::kFollowOwn);
  int Write(const void* data, size_t len);
  int WriteAt(uint64_t offset, const void* data, size_t len);
  // A read-write stdio stream over the temporary file, owned here. A failed
  // write through it is kept with its errno like any other.
  FILE* Stream();
  // The temporary file's name, for a routine that writes a file by name.
  const std::string& temp_path() const { return temp_path_; }
  // What an exclusive Commit does with its temporary file when the name is
  // taken: removes it, or keeps it so that the caller may ask and then
  // AllowReplace() and Commit again, or Abandon().
  enum class Taken { kAbandon, kKeep };
  // Flushes and syncs the content (a failed sync refuses), then gives it
  // the target's name and syncs the folder. 0 once the file is in place,
  // even when the folder's sync failed: folder_sync_error() tells that.
  int Commit(Taken taken = Taken::kAbandon);
  // After an exclusive Commit refused a taken name: the next Commit replaces
  // the file there, under the same rules as a write that was not exclusive.
  void AllowReplace() { exclusive_ = false; }
  // After an exclusive Commit refused a taken name, before asking anyone
  // whether to replace it: 0 when what took it is a file a replacing Commit
  // would replace; else that Commit's refusal (its words in ErrorCause()),
  // with the temporary file removed, so that nobody is asked about a thing
  // that is refused whatever the answer.
  int CheckReplaceable();
  // Removes the temporary file; the target stays as it was.
  void Abandon();

  bool is_open() const { return !temp_path_.empty(); }
  const std::string& path() const { return path_; }
  int error() const { return error_; }
  // DescribeFileError for the first failure; empty when there was none.
  std::string ErrorText() const;
  // The same without the path: the cause alone.
  std::string ErrorCause() const;
  // After a Commit that put the file in place: 0, or the errno of opening
  // or syncing its folder, which failed; the file's entry may then be
  // missing after a crash. FolderSyncCause() words it (empty when 0).
  int folder_sync_error() const { return folder_sync_error_; }
  std::string FolderSyncCause() const;

 private:
  friend struct FdCookie<AtomicFileWriter>;
  int Keep(int err);
  // What is at the target now, against what Open found there (its status
  // in *found when it is a file; st_mode 0 when none is there).
  int LookAgainAtTarget(struct stat* found);
  void ReleaseLock();
  std::string path_;
  std::string target_;  // the file replaced: path_, or the file its link names
  struct stat replaced_ {};  // the target as Open found it (st_mode 0: none)
  std::string temp_path_;
  std::string why_;  // words for a refusal of this writer's own
  int fd_ = -1;
  // The temporary file opened again by Commit, locked until it has its name
  // or is gone.
  int lock_fd_ = -1;
  FILE* stream_ = nullptr;
  mode_t mode_ = 0600;
  pid_t owner_ = 0;
  bool exclusive_ = false;
  bool follow_links_ = true;
  int error_ = 0;
  int folder_sync_error_ = 0;
};

// A working file of an operation: a new file with a name of its own in the
// folder of `near` (never over an existing file), readable by its owner
// only, removed when the object goes away or an ending signal comes.
class ScratchFile {
 public:
  ScratchFile() = default;
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // 0 or errno.
  int Create(const std::string& near);
  const std::string& path() const { return path_; }
  // The file as a read-write stdio stream; a failed write keeps its errno.
  FILE* Stream();
  // 0 when every write reached the file, else the first errno.
  int Check();
  // The size; 0 when it cannot be learnt, and Check() then names why.
  uint64_t Size();
  // Closes and removes the file now: 0 or errno. Either way the file is no
  // longer this object's: one that could not be removed stays where it is,
  // for the caller to name.
  int Remove();

 private:
  friend struct FdCookie<ScratchFile>;
  std::string path_;
  int fd_ = -1;
  FILE* stream_ = nullptr;
  pid_t owner_ = 0;
  int error_ = 0;
};

// A log file kept across runs: opened for appending, created with `mode`
// (0600: logs hold addresses and users), a file of wider mode narrowed to
// it, a link refused. The descriptor, or -1 with errno.
int OpenAppendLog(const std::string& path, mode_t mode = 0600);
// Says on standard error, once a process (and never after OpenAppendLog
// said that the log is another user's), that `who`'s log `path` cannot be
// opened for `err` and that nothing is logged: a log asked for and not
// written (a folder that is missing or not writable) is otherwise silent.
void SayLogNotOpened(const char* who, const std::string& path, int err);

// Removes a file the caller owns (a stored entry that is deleted). 0 or
// errno; a missing file is 0.
int RemoveFile(const std::string& path);

// Removes every temporary and working file that is live now. Safe to call
// from a signal handler; for a program that replaces the ending-signal
// handlers after this piece installed its own.
void RemoveLiveTemporaries();

}  // namespace vq::platform

#endif  // PLATFORM_ATOMIC_FILE_H
