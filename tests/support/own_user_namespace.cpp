// SPDX-License-Identifier: Apache-2.0
#include "own_user_namespace.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vq_test {
namespace {

// Runs a test body in a forked child and hands its text back to the parent through a pipe. The
// child first drops root if it has it, then for the namespace variant unshares and maps itself
// before calling the body; both public wrappers differ only in that flag. Setup failures travel
// the same pipe as the body's result, so callers tell them apart only by the text.
bool WriteProcFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

}  // namespace

namespace {

std::string InChild(const std::function<std::string()>& body, bool own_namespace) {
  int fds[2];
  if (::pipe(fds) != 0) return "setup: pipe";
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return "setup: fork";
  }
  if (pid == 0) {
    ::close(fds[0]);
    // Ends the child every time, so code after a call to it never runs; _exit skips the parent's
    // inherited atexit handlers and stdio buffers.
    auto reply = [&](const std::string& text) {
      if (::write(fds[1], text.data(), text.size()) < 0) ::_exit(2);
      ::_exit(0);
    };
    if (::geteuid() == 0) {
      // Root would stay root inside; a plain user first.
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNamespaceUser) != 0 || ::setuid(kNamespaceUser) != 0)
        reply("setup: cannot leave root");
      // So that the process's own /proc files are its own to write.
      ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    }
    if (!own_namespace) reply(body());
    // Read before unshare: until the maps are written, the new namespace reports the overflow ids
    // instead.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER) != 0) reply(std::string("setup: unshare: ") + std::strerror(errno));
    const std::string inside = std::to_string(kNamespaceUser) + " ";
    // The kernel refuses an unprivileged gid_map until setgroups is denied. With outer uid 1000
    // the uid line is "4242 1000 1": inside id, outside id, length one.
    if (!WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map", inside + std::to_string(uid) + " 1") ||
        !WriteProcFile("/proc/self/gid_map", inside + std::to_string(gid) + " 1"))
      reply(std::string("setup: maps: ") + std::strerror(errno));
    if (::geteuid() != kNamespaceUser) reply("setup: not user " + std::to_string(kNamespaceUser) + " in the namespace");
    reply(body());
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  // Drained before waitpid, since a child filling the pipe would otherwise block forever; end of
  // file needs the parent's write end closed too.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof(buf))) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // This is the raw wait status, so _exit(2) shows as 512.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += "\nsetup: the child ended with status " + std::to_string(status);
  return text;
}

}  // namespace

std::string InOwnUserNamespace(const std::function<std::string()>& body) { return InChild(body, true); }

std::string AsPlainUser(const std::function<std::string()>& body) { return InChild(body, false); }

std::string RootOwnedLink() {
  for (const char* path : {"/etc/os-release", "/bin", "/lib", "/sbin"}) {
    struct stat st;
    // lstat examines the link itself; stat would follow it and never report a link.
    if (::lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid == 0) return path;
  }
  return "";
}

}  // namespace vq_test
