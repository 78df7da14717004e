// SPDX-License-Identifier: Apache-2.0
#include "files/app_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace vq::platform {
namespace {

// Finds the folders for user and machine files from environment variables, taking only absolute
// paths. Without a usable variable, the user folders hang below the home folder, from HOME or else
// the effective user's account entry.
std::string Home() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof(buf), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return found->pw_dir;
  return "";
}

std::string XdgOr(const char* variable, const char* below_home) {
  const char* value = std::getenv(variable);
  if (value && value[0] == '/') return value;
  std::string home = Home();
  // An unknown home stays empty; adding the suffix would give "/.config" at the root.
  return home.empty() ? home : home + below_home;
}

}  // namespace

std::string RoamingAppDataPath() { return XdgOr("XDG_CONFIG_HOME", "/.config"); }
std::string LocalAppDataPath() { return XdgOr("XDG_STATE_HOME", "/.local/state"); }

std::string MachineAppDataPath() {
  const char* value = std::getenv("HSM_MACHINE_CONFIG_DIR");
  return (value && value[0] == '/') ? value : "/etc";
}

bool CreateFolder(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  if (::mkdir(path.c_str(), mode) == 0) return true;
  struct stat st;
  // A name already taken counts only if it is a folder; stat follows links, so a link to one does
  // too.
  return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ProcessImagePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  // readlink adds no terminator, so the length bounds the text.
  return std::string(buf, static_cast<size_t>(n));
}

unsigned long CurrentThreadId() { return static_cast<unsigned long>(::syscall(SYS_gettid)); }

}  // namespace vq::platform
