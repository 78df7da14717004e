// SPDX-License-Identifier: Apache-2.0
// agent_socket.h - one request/reply exchange with a per-user local agent
// (the credential agent), the Linux form of a named-pipe transaction: an
// AF_UNIX SOCK_SEQPACKET socket named in the user's runtime folder. The
// folder must be the user's own with mode 0700, and the process serving the
// socket must run as the user (SO_PEERCRED): otherwise nothing is sent.
#ifndef PLATFORM_AGENT_SOCKET_H
#define PLATFORM_AGENT_SOCKET_H

#include <cstddef>
#include <string>

namespace vq::platform {

// $XDG_RUNTIME_DIR, else /run/user/<uid>.
std::string RuntimeFolder();

// Sends `request` as one message on the socket `name` of the runtime folder
// and reads one reply message into `reply` (at most reply_size bytes),
// waiting at most timeout_ms for each step. Returns the reply's length, or
// -1 with a reason in `error` (never any message content).
long AgentTransact(const std::string& name, const void* request, size_t request_len, void* reply,
                   size_t reply_size, int timeout_ms, std::string* error);

}  // namespace vq::platform

#endif  // PLATFORM_AGENT_SOCKET_H
