// SPDX-License-Identifier: Apache-2.0
#include "agent_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "files/unique_fd.h"
#include "waits/bounded_wait.h"

namespace vq::platform {
namespace {

long Fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return -1;
}

// A poll a signal interrupts is polled again for what is left of the
// time-out, never for a new whole one: a program that takes a signal every
// second must still see a silent agent's time-out.
bool WaitFor(int fd, short events, const Deadline& deadline) {
  struct pollfd p = {fd, events, 0};
  const int rc = PollUntil(&p, 1, deadline);
  return rc == 1 && (p.revents & events) != 0;
}

}  // namespace

std::string RuntimeFolder() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value && value[0] == '/') return value;
  return "/run/user/" + std::to_string(::geteuid());
}

long AgentTransact(const std::string& name, const void* request, size_t request_len, void* reply,
                   size_t reply_size, int timeout_ms, std::string* error) {
  const std::string folder = RuntimeFolder();
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Fail(error, "no runtime folder " + folder);
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return Fail(error, "runtime folder " + folder + " is not private to the user");
  const std::string path = folder + "/" + name;
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return Fail(error, "agent socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  // Non-blocking: the connect to a Unix-domain socket answers at once (an
  // agent whose queue is full refuses), and the send and receive are made
  // once the bounded wait has seen the socket ready.
  // Each wait has the whole time-out.
  auto bound = [timeout_ms] { return timeout_ms >= 0 ? Deadline::InMs(timeout_ms) : Deadline::Never(); };
  Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return Fail(error, std::string("socket: ") + std::strerror(errno));
  if (::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0)
    return Fail(error, "no agent at " + path + ": " + std::strerror(errno));
  struct ucred peer = {};
  socklen_t peer_len = sizeof(peer);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0 || peer.uid != ::geteuid())
    return Fail(error, "the agent at " + path + " does not run as the user; nothing sent");
  if (!WaitFor(fd.get(), POLLOUT, bound())) return Fail(error, "agent not ready to receive");
  ssize_t sent;
  do {
    sent = ::send(fd.get(), request, request_len, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(request_len)) return Fail(error, "request not sent");
  if (!WaitFor(fd.get(), POLLIN, bound())) return Fail(error, "no reply from the agent in time");
  ssize_t got;
  do {
    got = ::recv(fd.get(), reply, reply_size, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return Fail(error, std::string("reply not read: ") + std::strerror(errno));
  return got;
}

}  // namespace vq::platform
