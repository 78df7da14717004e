// SPDX-License-Identifier: Apache-2.0
// socket_helpers.h - the small socket steps of connection set-up: blocking
// connect with pauses, block mode, the non-blocking connect checks, and the
// pause table shared by socket creation and connecting.
#ifndef VQ_TRANSPORT_SOCKET_HELPERS_H
#define VQ_TRANSPORT_SOCKET_HELPERS_H

#include <netinet/in.h>
#include <poll.h>

#include "velkor.h"
#include "vq_arch.h"

// Extra pause in ms after the attempt with this number failed (index 0..15).
extern const DWORD g_timeout_offset_ms[16];
constexpr DWORD kSocketRetryBasePauseMs = 1000;
constexpr DWORD kConnectRetryBasePauseMs = 5000;

// Pause between attempts: base + g_timeout_offset_ms[attempt] (attempt
// clamped into the table).
DWORD RetryPauseMs(DWORD base_ms, int attempt);

// The pause itself is VQ_Sleep (vq_arch). Tests replace it to record pauses
// instead of sleeping.
using RetrySleepFn = VQSleepFn;
inline RetrySleepFn SetRetrySleepFn(RetrySleepFn fn) { return VQ_SetSleepFn(fn); }  // null restores the default

int ConnectNoTimeout(int socket_id, const sockaddr_in& address, int max_retries);
int SetSocketBlockMode(int socket, bool block);
bool ShouldConnect(int retry, int socket_ret, int socket_error);
bool IsConnectAbortError(int connect_ret, int socket_error);
bool IsConnected(pollfd& poll_fd, int count, int& ret, int timeout, int& socket_ret, int& socket_error);

#endif  // VQ_TRANSPORT_SOCKET_HELPERS_H
