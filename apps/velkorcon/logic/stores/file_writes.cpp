// SPDX-License-Identifier: Apache-2.0
#include "stores/file_writes.h"

#include <wx/fileconf.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/stream.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "files/atomic_file.h"
#include "files/file_reader.h"
#include "files/folder_lock.h"
#include "files/line_form.h"
#include "stores/catalogue.h"

namespace velkorcon {

namespace {

std::string FillPathAndCause(std::string text, const std::string& path, const std::string& cause) {
  const size_t first = text.find("%s");
  if (first != std::string::npos) text.replace(first, 2, path);
  const size_t second = text.find("%s", first == std::string::npos ? 0 : first + path.size());
  if (second != std::string::npos) text.replace(second, 2, cause);
  return text;
}

}  // namespace

namespace {

// The system's words a failed file operation most often gives.
constexpr const char* kErrorWords[] = {
    wxTRANSLATE("Permission denied"),     wxTRANSLATE("No such file or directory"),
    wxTRANSLATE("Is a directory"),        wxTRANSLATE("Not a directory"),
    wxTRANSLATE("File too large"),        wxTRANSLATE("No space left on device"),
    wxTRANSLATE("Read-only file system"), wxTRANSLATE("Disk quota exceeded"),
    wxTRANSLATE("Input/output error"),    wxTRANSLATE("Too many levels of symbolic links"),
    wxTRANSLATE("Operation not permitted"), wxTRANSLATE("Invalid argument"),
    wxTRANSLATE("File exists"),           wxTRANSLATE("File name too long"),
    wxTRANSLATE("not a regular file"),
};

// The writer's words for a path it refuses; "%s" is what the path is, or
// the system's words.
constexpr const char* kRefusedForms[] = {
    wxTRANSLATE("is a link, and this file is not written through a link"),
    wxTRANSLATE("is a link owned by another user; refusing it"),
    wxTRANSLATE("leads through a link owned by another user; refusing it"),
    wxTRANSLATE("is a link that cannot be followed: %s"),
    wxTRANSLATE("is a link to a folder; refusing to replace it"),
    wxTRANSLATE("is a link to %s, not a regular file; refusing to replace it"),
    wxTRANSLATE("is %s, not a regular file; refusing to replace it"),
    wxTRANSLATE("is owned by another user, %s; refusing to replace it"),
    wxTRANSLATE("belongs to the group %s, which this user cannot give the file that replaces it; refusing to "
                "replace it"),
};
constexpr const char* kKinds[] = {
    wxTRANSLATE("a FIFO"), wxTRANSLATE("a socket"), wxTRANSLATE("a character device"), wxTRANSLATE("a block device"),
};

std::string TranslatedKnown(std::string_view words) {
  for (const char* known : kErrorWords)
    if (words == known) return Tr(known);
  for (const char* known : kKinds)
    if (words == known) return Tr(known);
  return std::string(words);
}

}  // namespace

std::string TranslatedErrorText(int error) { return TranslatedKnown(std::strerror(error)); }
std::string TranslatedErrorText(std::string_view words) { return TranslatedKnown(words); }

std::string FileWriteCause(const std::string& path, int error) {
  // The folder lock's bound ran out: another program holds the file's
  // folder (stopped, or not ours), which no errno text says.
  if (error == ETIMEDOUT)
    return FillIn(Tr(wxTRANSLATE("another program holds the lock on its folder; gave up after %s s")),
                  {std::to_string(vq::platform::kFolderLockWaitMs / 1000)});
  std::string described = vq::platform::DescribeFileError(path, error);
  const std::string prefix = path + ": ";
  if (described.compare(0, prefix.size(), prefix) == 0) described.erase(0, prefix.size());
  if (described == std::strerror(error)) return TranslatedErrorText(error);
  for (const char* form : kRefusedForms) {
    const std::string_view whole(form);
    const size_t mark = whole.find("%s");
    if (mark == std::string_view::npos) {
      if (described == whole) return Tr(form);
      continue;
    }
    const std::string_view head = whole.substr(0, mark);
    const std::string_view tail = whole.substr(mark + 2);
    if (described.size() < head.size() + tail.size() || described.compare(0, head.size(), head) != 0 ||
        described.compare(described.size() - tail.size(), tail.size(), tail) != 0)
      continue;
    const std::string part = described.substr(head.size(), described.size() - head.size() - tail.size());
    std::string text = Tr(form);
    const size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, TranslatedKnown(part));
    return text;
  }
  return described;
}

std::string FileWriteFailureText(const std::string& path, int error) {
  return FillPathAndCause(Tr(wxTRANSLATE("The file %s could not be written: %s.")), path,
                          FileWriteCause(path, error));
}

std::string FileUnsyncedText(const std::string& path, int error) {
  return FillPathAndCause(
      Tr(wxTRANSLATE("The file %s was written, but its folder could not be synced, so it may be missing after a "
                     "crash: %s.")),
      path, TranslatedErrorText(error));
}

std::string FileReadFailureText(const std::string& path, int error) {
  return FillPathAndCause(Tr(wxTRANSLATE("The file %s could not be read: %s.")), path,
                          TranslatedKnown(vq::platform::ReadErrorText(error)));
}

std::string FileTooLargeText(const std::string& path, const std::string& limit) {
  return FillPathAndCause(Tr(wxTRANSLATE("The file %s could not be read: %s.")), path,
                          FillIn(Tr(wxTRANSLATE("it is larger than %s, the most this file can hold")), {limit}));
}

namespace {

std::mutex& HandlerMutex() {
  static std::mutex mutex;
  return mutex;
}

FileWriteFailureHandler& Handler() {
  static FileWriteFailureHandler handler;
  return handler;
}

struct HeldReport {
  std::string text;
  std::string caption;
};

thread_local int t_hold_depth = 0;
thread_local std::vector<HeldReport> t_held;

thread_local CollectFailureReports* t_collector = nullptr;

void Say(const std::string& text, const std::string& caption) {
  if (CollectFailureReports::Keep(text, caption)) return;
  if (t_hold_depth > 0) {
    for (const HeldReport& held : t_held)
      if (held.text == text && held.caption == caption) return;
    t_held.push_back({text, caption});
    return;
  }
  FileWriteFailureHandler handler;
  {
    std::lock_guard<std::mutex> lock(HandlerMutex());
    handler = Handler();
  }
  if (handler) handler(text, caption);
  else wxLogError("%s", text);
}

}  // namespace

HoldFileReports::HoldFileReports() { ++t_hold_depth; }

HoldFileReports::~HoldFileReports() {
  if (--t_hold_depth > 0) return;
  std::vector<HeldReport> held;
  held.swap(t_held);
  for (const HeldReport& report : held) Say(report.text, report.caption);
}

CollectFailureReports::CollectFailureReports() : outer_(t_collector) { t_collector = this; }

CollectFailureReports::~CollectFailureReports() { t_collector = outer_; }

std::string CollectFailureReports::Text() const { return text_; }

std::string CollectFailureReports::Caption() const {
  return mixed_ || caption_.empty() ? FileWriteFailureCaption() : caption_;
}

bool CollectFailureReports::NotesOnly() const {
  return !text_.empty() && !mixed_ && caption_ == FolderNotSyncedCaption();
}

bool CollectFailureReports::Keep(const std::string& text, const std::string& caption) {
  CollectFailureReports* collector = t_collector;
  if (collector == nullptr) return false;
  if (("\n" + collector->text_ + "\n").find("\n" + text + "\n") != std::string::npos) return true;
  if (collector->text_.empty()) collector->caption_ = caption;
  else if (caption != collector->caption_) collector->mixed_ = true;
  if (!collector->text_.empty()) collector->text_ += "\n";
  collector->text_ += text;
  return true;
}

void ReportFailureText(const std::string& text, const std::string& caption) { Say(text, caption); }

void ReportFileWriteFailure(const std::string& path, int error) {
  Say(FileWriteFailureText(path, error), FileWriteFailureCaption());
}

void ReportFileReadFailure(const std::string& path, int error) {
  Say(FileReadFailureText(path, error), Tr(wxTRANSLATE("File not read")));
}

void ReportFileTooLarge(const std::string& path, const std::string& limit) {
  Say(FileTooLargeText(path, limit), Tr(wxTRANSLATE("File not read")));
}

std::string FileWriteFailureCaption() { return Tr(wxTRANSLATE("File not saved")); }

std::string FolderNotSyncedCaption() { return Tr(wxTRANSLATE("File saved, folder not synced")); }

std::string WithNotes(const std::string& words, const std::string& notes) {
  if (words.empty()) return notes;
  return notes.empty() ? words : words + "\n\n" + notes;
}

void ReportFileUnsynced(const std::string& path, int error) { Say(FileUnsyncedText(path, error), FolderNotSyncedCaption()); }

void ReportSplitLinks() {
  for (const std::string& path : vq::platform::TakeSplitLinks())
    Say(FillIn(Tr("%s was saved, but the file had other names (hard links): they keep the text it had before, and "
                  "only this name holds what was saved now."),
               {path}),
        Tr(wxTRANSLATE("File saved")));
}

void ReportFolderSyncFailure() {
  const vq::platform::FolderSyncFailure failure = vq::platform::TakeFolderSyncFailure();
  if (failure.error != 0) ReportFileUnsynced(failure.path, failure.error);
  ReportSplitLinks();
}

void SetFileWriteFailureHandler(FileWriteFailureHandler handler) {
  std::lock_guard<std::mutex> lock(HandlerMutex());
  Handler() = std::move(handler);
}

bool WriteConsoleFile(const std::string& path, std::string_view content, mode_t mode) {
  // A file that already holds these bytes with this mode is left alone: an
  // action that changes nothing neither rewrites nor fails on a folder
  // that takes no new file.
  struct stat st {};
  std::string now;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == (mode & 0777) &&
      static_cast<size_t>(st.st_size) == content.size() &&
      vq::platform::ReadWholeFile(path, content.size(), &now) == 0 && now == content)
    return true;
  int sync_error = 0;
  if (vq::platform::WriteFileAtomically(path, content, mode, false, vq::platform::Links::kFollowOwn, &sync_error)) {
    // The file is in place: the caller goes on with it, and the person is
    // told that it may not survive a crash.
    if (sync_error != 0) ReportFileUnsynced(path, sync_error);
    ReportSplitLinks();
    return true;
  }
  const int error = errno != 0 ? errno : EIO;
  ReportFileWriteFailure(path, error);
  errno = error;
  return false;
}

namespace {

// The toolkit's memory stream grows its buffer by exactly each write, a
// line at a time, so a file of many lines costs the square of their count;
// a string grows by doubling.
class StringOutputStream : public wxOutputStream {
 public:
  explicit StringOutputStream(std::string* text) : text_(text) {}

 protected:
  size_t OnSysWrite(const void* buffer, size_t size) override {
    text_->append(static_cast<const char*>(buffer), size);
    return size;
  }

 private:
  std::string* text_;
};

bool SaveToText(wxFileConfig& config, std::string* text) {
  text->clear();
  StringOutputStream out(text);
  return config.Save(out, wxConvUTF8);
}

}  // namespace

std::string ConfigFileText(wxFileConfig& config) {
  std::string text;
  SaveToText(config, &text);
  return text;
}

namespace {

// The toolkit reads CR LF lines and a byte-order mark but writes neither: a
// file written by hand keeps its mark and, line by line, the ending each
// line had (none for a last line without one), so the lines a change did
// not touch stay byte for byte. A line the change made takes the first
// line's ending. Lines are paired in order, each with the next equal line
// of the file as read.
std::string InFormOf(const std::string& text, std::string_view as_read) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  std::string out;
  if (as_read.substr(0, kMark.size()) == kMark) {
    out += kMark;
    as_read.remove_prefix(kMark.size());
  }
  std::vector<vq::platform::ReadLine> read;
  for (size_t pos = 0; pos < as_read.size();) {
    size_t stop = as_read.find('\n', pos);
    const bool last = stop == std::string_view::npos;
    if (last) stop = as_read.size();
    size_t body_end = stop;
    if (!last && body_end > pos && as_read[body_end - 1] == '\r') --body_end;
    read.push_back({as_read.substr(pos, body_end - pos),
                    last ? std::string_view() : as_read.substr(body_end, stop + 1 - body_end)});
    pos = last ? stop : stop + 1;
  }
  std::vector<std::string_view> lines;
  const std::string_view written(text);
  for (size_t pos = 0; pos < written.size();) {
    const size_t stop = std::min(written.find('\n', pos), written.size());
    lines.push_back(written.substr(pos, stop - pos));
    pos = stop + 1;
  }
  const std::string_view fallback = !read.empty() && !read.front().end.empty() ? read.front().end : "\n";
  return out + vq::platform::LinesInForm(lines, read, fallback, written.empty() || written.back() == '\n');
}

}  // namespace

bool SaveConfigFile(wxFileConfig& config, const std::string& path, std::string_view as_read) {
  std::string text;
  if (!SaveToText(config, &text)) {
    ReportFileWriteFailure(path, EIO);
    errno = EIO;
    return false;
  }
  return SaveConfigText(text, path, as_read);
}

bool SaveConfigText(const std::string& text, const std::string& path, std::string_view as_read) {
  // A settings file its owner made read-only stays so.
  return WriteConsoleFile(path, InFormOf(text, as_read), vq::platform::ModeKeptFor(path, 0600));
}

bool ToolkitMayRead(const std::string& path, size_t max_bytes, const std::string& limit) {
  if (path.empty()) return true;
  // Read whole once through the bounded reader: the toolkit reads a file of
  // any size by name, and the console would wait on it for ever.
  std::string text;
  const int err = vq::platform::ReadWholeFile(path, max_bytes, &text);
  if (err == EFBIG) ReportFileTooLarge(path, limit);
  return err == 0 || err == ENOENT;
}

}  // namespace velkorcon
