// SPDX-License-Identifier: Apache-2.0
// file_writes.h - the console's files written whole through the product's
// one writer (platform/files/atomic_file.h), and the text a failed write shows.
#ifndef VELKORCON_FILE_WRITES_H
#define VELKORCON_FILE_WRITES_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

class wxFileConfig;

namespace velkorcon {

// Writes `content` as the whole file `path` (the old file stays as it was
// on any failure). On failure the text of FileWriteFailureText goes to the
// installed failure handler (else it is logged as an error) and false is
// returned with errno saying why. A file in place whose folder could not be
// synced is true, and FileUnsyncedText goes where a failure would.
bool WriteConsoleFile(const std::string& path, std::string_view content, mode_t mode = 0600);

// A settings file's own entries (not those read from beneath it) written
// whole to `path`, as WriteConsoleFile does, in the form of `as_read` (the
// file's text before the change): its CR LF endings and byte-order mark.
bool SaveConfigFile(wxFileConfig& config, const std::string& path, std::string_view as_read = {});
// As SaveConfigFile, for the text the toolkit saved (ConfigFileText).
bool SaveConfigText(const std::string& text, const std::string& path, std::string_view as_read);

// The bytes SaveConfigFile would write for `config`.
std::string ConfigFileText(wxFileConfig& config);

// The system's words for `error` (strerror) in the person's language; words
// the catalogue does not know stay as they are.
std::string TranslatedErrorText(int error);
std::string TranslatedErrorText(std::string_view words);

// Why `path` could not be written (errno `error`) in the person's language:
// what the path is when the writer refused it (a FIFO, a device, a link
// that leads nowhere), else the system's words.
std::string FileWriteCause(const std::string& path, int error);

// Says `text` under `caption` where a failed write is said.
void ReportFailureText(const std::string& text, const std::string& caption);

// "The file <path> could not be written: <cause>." in the person's language.
std::string FileWriteFailureText(const std::string& path, int error);

// Says that `path` could not be written (errno `error`): through the
// installed failure handler, else in the log.
void ReportFileWriteFailure(const std::string& path, int error);

// "The file <path> was written, but its folder could not be synced, so it
// may be missing after a crash: <cause>." in the person's language.
std::string FileUnsyncedText(const std::string& path, int error);

// Says that `path` is in place but its folder's sync failed (errno
// `error`), where a failed write is said.
void ReportFileUnsynced(const std::string& path, int error);

// Says the first folder that could not be synced after a file was put in
// place on this thread through a helper built on the writer (a settings
// section, the environment file, the credential store) since the last
// call, where a failed write is said; nothing when there was none.
void ReportFolderSyncFailure();
// Says, for each name the writer noted since (vq::platform::TakeSplitLinks),
// that the file's other names (hard links) keep the old text; called where
// a write went through (ReportFolderSyncFailure and WriteConsoleFile call
// it too).
void ReportSplitLinks();

// "The file <path> could not be read: <cause>." in the person's language,
// the cause as the one reader words it ("not a regular file" for a FIFO).
std::string FileReadFailureText(const std::string& path, int error);

// Says that `path` could not be read (errno `error`), where a failed write
// is said.
void ReportFileReadFailure(const std::string& path, int error);

// Whether the toolkit's settings reader may be given `path`: a missing file
// or a regular one of at most `max_bytes` that the one reader reads whole.
// The toolkit opens by name and would wait for ever on a FIFO, or read a
// device, or a file of any size, until memory runs out. A larger file is
// said, naming `limit` (the most the file can hold, "1 MiB").
bool ToolkitMayRead(const std::string& path, size_t max_bytes, const std::string& limit);

// "The file <path> could not be read: it is larger than <limit>, the most
// this file can hold." in the person's language, and where it is said.
std::string FileTooLargeText(const std::string& path, const std::string& limit);
void ReportFileTooLarge(const std::string& path, const std::string& limit);

// While one lives on a thread, that thread's failed reads and writes are
// held and said when the outermost one goes (the same line once): a store
// reports after it let go of its locks, so a box's own event loop may read
// the store again.
class HoldFileReports {
 public:
  HoldFileReports();
  ~HoldFileReports();
  HoldFileReports(const HoldFileReports&) = delete;
  HoldFileReports& operator=(const HoldFileReports&) = delete;
};

// While one lives on a thread, the failures said there (failed writes and
// reads, a refused credential store) are kept instead of shown: the
// operation that made them says them in its own one box, with what they
// mean for it.
class CollectFailureReports {
 public:
  CollectFailureReports();
  ~CollectFailureReports();
  CollectFailureReports(const CollectFailureReports&) = delete;
  CollectFailureReports& operator=(const CollectFailureReports&) = delete;
  // The failures kept so far, one a line, each once.
  std::string Text() const;
  // The caption for Text(): the one every kept line came with ("File
  // saved, folder not synced" when each says a file in place whose folder
  // could not be synced), else that of a failed write.
  std::string Caption() const;
  // Whether every kept line says a file in place whose folder could not be
  // synced (false when none was kept): notes for an operation's success box.
  bool NotesOnly() const;
  // False when none lives on this thread (the text is for the caller to
  // say then, under `caption`).
  static bool Keep(const std::string& text, const std::string& caption);

 private:
  CollectFailureReports* outer_;
  std::string text_;
  std::string caption_;
  bool mixed_ = false;
};

// The caption a failed write is shown under, in the person's language.
std::string FileWriteFailureCaption();

// The caption of notes said alone: files in place whose folder could not be
// synced, in the person's language.
std::string FolderNotSyncedCaption();

// `words`, then `notes` (what the writers said of an operation that went
// through) after a blank line, for the operation's one box.
std::string WithNotes(const std::string& words, const std::string& notes);

// Where a failed write is said: the windows install a box of their own, so
// the whole line is seen at once in the person's language; nullptr puts the
// log back.
using FileWriteFailureHandler = std::function<void(const std::string& text, const std::string& caption)>;
void SetFileWriteFailureHandler(FileWriteFailureHandler handler);

}  // namespace velkorcon

#endif  // VELKORCON_FILE_WRITES_H
