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

#include "hsm/user_interaction.h"
#include "vq_secure.h"

extern char** environ;

namespace velkorcon {
namespace {

bool IsFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first line `xdg-user-dir DOCUMENTS` prints (argument vector, no shell).
std::string XdgDocumentsFolder() {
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
    while (out.size() < 8192 && ((n = ::read(fds[0], buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR))) {
      if (n > 0) out.append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out.clear();
  }
  ::close(fds[0]);
  const size_t end = out.find('\n');
  if (end != std::string::npos) out.resize(end);
  return out;
}

void Wipe(std::string* text) { vq::SecureZero(text->data(), text->size()); }

// Replaces the file's content with one line; the file is the user's alone.
bool WriteReport(const std::string& path, std::string line) {
  line += "\r\n";
  bool ok = false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ok = ::fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (ok && done < line.size()) {
      const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
  }
  Wipe(&line);
  return ok;
}

}  // namespace

std::string GetAppDocumentsFolder() {
  std::string folder = XdgDocumentsFolder();
  if (!IsFolder(folder)) {
    const char* home = std::getenv("HOME");
    folder = home != nullptr ? home : "";
  }
  if (wxAppConsole* app = wxAppConsole::GetInstance(); app != nullptr) {
    const std::string sub = folder + "/" + std::string(app->GetAppName().utf8_str());
    if (IsFolder(sub)) folder = sub;
  }
  return folder;
}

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

std::string InitPasswordReportLine(std::string_view password, const std::string& serial, const std::string& date) {
  std::string password_html = EscapeHtml(password);
  std::string line = Tr("<h2 style=\"text-align: center;\">This is your Tessel Initialization password:</h2>") +
                     "<h1 style=\"text-align: center;\"><span style=\"color: #ff0000;\">" + password_html +
                     "</span></h1>" + Tr("<h2 style=\"text-align: center;\">Please keep it in a safe place!</h2>") +
                     Tr("<h2 style=\"text-align: center;\">Serial Number: ") + EscapeHtml(serial) + "</h2>" +
                     Tr("<h2 style=\"text-align: center;\">Date: ") + EscapeHtml(date) + "</h2>" +
                     Tr("<h2 style=\"text-align: center;\">Only the device administrators should have access to "
                        "this password</h2>") +
                     Tr("<h2 style=\"text-align: center;\">Atention! Without it you will not be able to initialize "
                        "or recover the device</h2>");
  Wipe(&password_html);
  return line;
}

std::string MasterKeyReportLine(const std::string& master_key, const std::string& email, const std::string& date) {
  std::string key_html = EscapeHtml(master_key);
  std::string line = Tr("<h2 style=\"text-align: center;\">This is the masterkey for your account:</h2>") +
                     "<h1 style=\"text-align: center;\"><span style=\"color: #ff0000;\">" + key_html +
                     "</span></h1>" + Tr("<h2 style=\"text-align: center;\">Please keep it in a safe place!</h2>") +
                     Tr("<h2 style=\"text-align: center;\">email: ") + EscapeHtml(email) + "</h2>" +
                     Tr("<h2 style=\"text-align: center;\">Date: ") + EscapeHtml(date) + "</h2>";
  Wipe(&key_html);
  return line;
}

bool SaveInitPasswordReport(std::string_view password, const std::string& serial, const std::string&) {
  const std::string path = InitPasswordReportPath(serial);
  if (!WriteReport(path, InitPasswordReportLine(password, serial, ReportDate()))) return false;
  Ui().ShowMessage(Tr("A file with the initialization password has been saved to: ") + path,
                   Tr("Initialization password file"), MessageKind::kInfo);
  return true;
}

bool SaveMasterKeyReport(const std::string& master_key, const std::string& email, const std::string& account_id) {
  const std::string path = MasterKeyReportPath(account_id);
  if (!WriteReport(path, MasterKeyReportLine(master_key, email, ReportDate()))) return false;
  Ui().ShowMessage(Tr("A backup file with your master key been saved to: ") + path, Tr("Masterkey file"),
                   MessageKind::kWarning);
  return true;
}

}  // namespace velkorcon
