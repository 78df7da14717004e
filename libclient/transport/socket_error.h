// SPDX-License-Identifier: Apache-2.0
// socket_error.h - POSIX errno seen through the Windows Sockets codes the
// failure classifiers and the error mapping work with.
#ifndef VQ_TRANSPORT_SOCKET_ERROR_H
#define VQ_TRANSPORT_SOCKET_ERROR_H

namespace vq_sock {

constexpr int kWsaEintr = 10004;
constexpr int kWsaEbadf = 10009;
constexpr int kWsaEwouldblock = 10035;
constexpr int kWsaEinprogress = 10036;
constexpr int kWsaEalready = 10037;
constexpr int kWsaEnetdown = 10050;
constexpr int kWsaEnetunreach = 10051;
constexpr int kWsaEconnaborted = 10053;
constexpr int kWsaEconnreset = 10054;
constexpr int kWsaEisconn = 10056;
constexpr int kWsaEnotconn = 10057;
constexpr int kWsaEtimedout = 10060;
constexpr int kWsaEconnrefused = 10061;
constexpr int kWsaEhostunreach = 10065;

// errno value -> Windows Sockets code; values without a counterpart pass
// through unchanged (they stay below 10000 and so never match a table row).
int MapErrnoToWsa(int err) noexcept;

// MapErrnoToWsa(errno), read at once after the failing call.
int LastSocketError() noexcept;

// Text of the system error behind a Windows Sockets code (for log lines).
const char* SocketErrorText(int wsa_err) noexcept;

}  // namespace vq_sock

#endif  // VQ_TRANSPORT_SOCKET_ERROR_H
