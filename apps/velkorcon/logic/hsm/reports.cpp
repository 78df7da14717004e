// SPDX-License-Identifier: Apache-2.0
#include "hsm/reports.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/intl.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "files/atomic_file.h"
#include "hsm/user_interaction.h"
#include "stores/file_writes.h"
#include "vq_secure.h"

// Builds two HTML reports, each around one secret (an initialization password or an account's
// master key), and writes them to the person's documents folder. A save call derives the path from
// the folder and a filtered serial or account id, builds the body in a wiping buffer, and hands
// both to WriteReport, which replaces the file atomically. Values put into the body are escaped
// first. The person hears of the result through Ui(), unless the caller asked for the failure text
// itself.
extern char** environ;

namespace velkorcon {
namespace {

bool IsFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first line `xdg-user-dir DOCUMENTS` prints (argument vector, no shell).
std::string XdgDocumentsFolder() {
  // Both pipe ends are close-on-exec, but the copy that dup2 puts on the child's standard output
  // is not, so that is the one end the child keeps.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  char program[] = "xdg-user-dir";
  char which[] = "DOCUMENTS";
  char* argv[] = {program, which, nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  if (spawned == 0) {
    char buffer[512];
    ssize_t n = 0;
    // Ends at end of file, at a read error or once 8192 bytes are collected. End of file can
    // arrive only because this process closed its own write end above; an interrupted read is
    // tried again.
    while (out.size() < 8192 && ((n = ::read(fds[0], buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR))) {
      if (n > 0) out.append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // What a failed run printed is dropped, so the caller sees an empty path and falls back.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out.clear();
  }
  ::close(fds[0]);
  const size_t end = out.find('\n');
  if (end != std::string::npos) out.resize(end);
  return out;
}

// Appends `text` HTML-escaped; the buffer wipes every copy it leaves behind.
void AppendEscaped(vq::SecureString* out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out->append("&amp;"); break;
      case '<': out->append("&lt;"); break;
      case '>': out->append("&gt;"); break;
      case '"': out->append("&quot;"); break;
      case '\'': out->append("&#39;"); break;
      default: out->append(std::string_view(&c, 1));
    }
  }
}

// The file holds a secret: the user's alone, written whole or not at all
// (an earlier report stays as it was). A failure is shown with the path
// and its cause.
// A failure is shown in its own box, or given to the caller for the box it shows.
bool WriteReport(const std::string& path, vq::SecureString line, std::string* failure = nullptr) {
  line.append("\r\n");
  int sync_error = 0;
  if (vq::platform::WriteFileAtomically(path, line.view(), 0600, false, vq::platform::Links::kFollowOwn,
                                        &sync_error)) {
    // The report is in place; the person learns it may not survive a crash.
    if (sync_error != 0) ReportFileUnsynced(path, sync_error);
    return true;
  }
  // Read before any other call can change it; a failure that left errno at 0 is shown as an I/O
  // error, so the text has a cause.
  const int error = errno != 0 ? errno : EIO;
  if (failure != nullptr) *failure = FileWriteFailureText(path, error);
  else Ui().ShowMessage(FileWriteFailureText(path, error), Tr("Error"), MessageKind::kError);
  return false;
}

}  // namespace

std::string GetAppDocumentsFolder() {
  std::string folder = XdgDocumentsFolder();
  // An empty answer (no pipe, no program, a failed run) is no folder, so it leads to HOME just as
  // a path that does not exist.
  if (!IsFolder(folder)) {
    const char* home = std::getenv("HOME");
    folder = home != nullptr ? home : "";
  }
  // A subfolder named after the application is preferred, but only when it already exists: none is
  // created here. A process without a wx application keeps the plain folder.
  if (wxAppConsole* app = wxAppConsole::GetInstance(); app != nullptr) {
    const std::string sub = folder + "/" + std::string(app->GetAppName().utf8_str());
    if (IsFolder(sub)) folder = sub;
  }
  return folder;
}

// Keeps letters, digits, '-' and '_' and drops the rest, so "12/../A 7" becomes "12A7" and the
// result can never add a path separator. Text with none of these gives an empty part. The loop
// takes unsigned char because std::isalnum is undefined for negative values.
std::string ReportFileNamePart(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_') out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string InitPasswordReportPath(const std::string& serial) {
  return GetAppDocumentsFolder() + "/tessel_init_password_" + ReportFileNamePart(serial) + ".html";
}

// No separator stands before the id: account "a1" gives "velkor_cloud_master_keya1.html".
std::string MasterKeyReportPath(const std::string& account_id) {
  return GetAppDocumentsFolder() + "/velkor_cloud_master_key" + ReportFileNamePart(account_id) + ".html";
}

std::string ReportDate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[128] = {};
  std::strftime(text, sizeof(text), "%d/%m/%y %T %Z", &local);
  return text;
}

// For text that is no secret: the result is an ordinary string that is not wiped, so secrets go
// through AppendEscaped instead. One pass over the input means the ampersand of an inserted entity
// is not escaped again.
std::string EscapeHtml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

// The heading, the secret in red and the safe-keeping line both reports open
// with; the secret is escaped straight into the wiping buffer.
vq::SecureString SecretReportOpening(const std::string& heading, std::string_view secret) {
  vq::SecureString line;
  line.append(heading);
  line.append("<h1 style=\"text-align: center;\"><span style=\"color: #ff0000;\">");
  AppendEscaped(&line, secret);
  line.append("</span></h1>");
  line.append(Tr("<h2 style=\"text-align: center;\">Please keep it in a safe place!</h2>"));
  return line;
}

}  // namespace

vq::SecureString InitPasswordReportLine(std::string_view password, const std::string& serial,
                                        const std::string& date) {
  vq::SecureString line = SecretReportOpening(
      Tr("<h2 style=\"text-align: center;\">This is your Tessel Initialization password:</h2>"), password);
  // The translated text carries the opening tag and the code adds the closing one, so a
  // translation must keep that tag.
  line.append(Tr("<h2 style=\"text-align: center;\">Serial Number: ") + EscapeHtml(serial) + "</h2>");
  line.append(Tr("<h2 style=\"text-align: center;\">Date: ") + EscapeHtml(date) + "</h2>");
  line.append(Tr("<h2 style=\"text-align: center;\">Only the device administrators should have access to "
                 "this password</h2>"));
  line.append(Tr("<h2 style=\"text-align: center;\">Atention! Without it you will not be able to initialize "
                 "or recover the device</h2>"));
  return line;
}

vq::SecureString MasterKeyReportLine(std::string_view master_key, const std::string& email, const std::string& date) {
  vq::SecureString line = SecretReportOpening(
      Tr("<h2 style=\"text-align: center;\">This is the masterkey for your account:</h2>"), master_key);
  line.append(Tr("<h2 style=\"text-align: center;\">email: ") + EscapeHtml(email) + "</h2>");
  line.append(Tr("<h2 style=\"text-align: center;\">Date: ") + EscapeHtml(date) + "</h2>");
  return line;
}

// The path is set before the write, so the caller has it after a failure too. With a failure
// string the error text goes there and no error box is shown; with null, WriteReport shows the box
// itself.
bool WriteInitPasswordReport(std::string_view password, const std::string& serial, std::string* path,
                             std::string* failure) {
  *path = InitPasswordReportPath(serial);
  return WriteReport(*path, InitPasswordReportLine(password, serial, ReportDate()), failure);
}

// Passes no failure string, so a failed write has already been shown when this returns false. The
// last parameter is not used.
bool SaveInitPasswordReport(std::string_view password, const std::string& serial, const std::string&) {
  std::string path;
  if (!WriteInitPasswordReport(password, serial, &path)) return false;
  Ui().ShowMessage(Tr("A file with the initialization password has been saved to: ") + path,
                   Tr("Initialization password file"), MessageKind::kInfo);
  return true;
}

bool SaveMasterKeyReport(std::string_view master_key, const std::string& email, const std::string& account_id) {
  const std::string path = MasterKeyReportPath(account_id);
  if (!WriteReport(path, MasterKeyReportLine(master_key, email, ReportDate()))) return false;
  Ui().ShowMessage(Tr("A backup file with your master key been saved to: ") + path, Tr("Masterkey file"),
                   MessageKind::kWarning);
  return true;
}

}  // namespace velkorcon
