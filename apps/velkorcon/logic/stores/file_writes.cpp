// SPDX-License-Identifier: Apache-2.0
#include "stores/file_writes.h"

#include <wx/fileconf.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "atomic_file.h"
#include "file_reader.h"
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

std::string FileWriteFailureText(const std::string& path, int error) {
  return FillPathAndCause(Tr(wxTRANSLATE("The file %s could not be written: %s.")), path, std::strerror(error));
}

std::string FileReadFailureText(const std::string& path, int error) {
  return FillPathAndCause(Tr(wxTRANSLATE("The file %s could not be read: %s.")), path,
                          vq::platform::ReadErrorText(error));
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

void Say(const std::string& text, const std::string& caption) {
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

void ReportFileWriteFailure(const std::string& path, int error) {
  Say(FileWriteFailureText(path, error), FileWriteFailureCaption());
}

void ReportFileReadFailure(const std::string& path, int error) {
  Say(FileReadFailureText(path, error), Tr(wxTRANSLATE("File not read")));
}

std::string FileWriteFailureCaption() { return Tr(wxTRANSLATE("File not saved")); }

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
  if (vq::platform::WriteFileAtomically(path, content, mode)) return true;
  const int error = errno != 0 ? errno : EIO;
  ReportFileWriteFailure(path, error);
  errno = error;
  return false;
}

namespace {

bool SaveToText(wxFileConfig& config, std::string* text) {
  wxMemoryOutputStream out;
  if (!config.Save(out, wxConvUTF8)) return false;
  const size_t size = static_cast<size_t>(out.GetLength());
  text->assign(size, '\0');
  if (size > 0) out.CopyTo(text->data(), size);
  return true;
}

}  // namespace

std::string ConfigFileText(wxFileConfig& config) {
  std::string text;
  SaveToText(config, &text);
  return text;
}

bool SaveConfigFile(wxFileConfig& config, const std::string& path) {
  std::string text;
  if (!SaveToText(config, &text)) {
    ReportFileWriteFailure(path, EIO);
    errno = EIO;
    return false;
  }
  return WriteConsoleFile(path, text, 0600);
}

bool ToolkitMayRead(const std::string& path) {
  if (path.empty()) return true;
  int fd = -1;
  const int err = vq::platform::OpenRegularFileForReading(path, &fd);
  if (fd >= 0) ::close(fd);
  return err == 0 || err == ENOENT;
}

}  // namespace velkorcon
