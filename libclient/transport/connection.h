// SPDX-License-Identifier: Apache-2.0
// connection.h - turning a fresh session context into a connected (and
// optionally TLS, authenticated) connection to one HSM, and closing it for
// good.
#ifndef VQ_TRANSPORT_CONNECTION_H
#define VQ_TRANSPORT_CONNECTION_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "core/session_context.h"

uint16_t GetSessionType(DWORD flags, BOOL one_time_password, BOOL access_token, BOOL client_certificate);

// False for anonymous sessions, when tell-address is disabled by the
// configuration or bypassed by the open flags.
bool IsTellAddrEnabled(DWORD flags, int auth_type);

int InitializeConnection(SESSION_CTX* ctx, const char* host, int port, uint16_t session_type, int auth_type,
                         bool client_certificate, bool check_hsm_certificate, const void* record, DWORD flags);
int SetUpSocket(SESSION_CTX* ctx, int port);
// option: SO_SNDTIMEO or SO_RCVTIMEO.
int SetSocketTimeout(SESSION_CTX* ctx, int option, int milliseconds);
int GetSocketTimeout(SESSION_CTX* ctx, int option, DWORD* milliseconds);
int GetLibSocketError(int default_result);
int ConnectSocket(SESSION_CTX* ctx, const char* host, int port);
int Connect(int socket, const sockaddr_in& address, int retries, int timeout_ms);
int Hnd_Shake(SESSION_CTX* ctx, uint16_t session_type);
// Closes a session marked nRemovePhysically for good (close message, TLS
// shutdown, socket closed); leaves an unmarked one untouched. Callers that
// hold code-section lock 1 must pass FALSE: a failing close message would
// otherwise take that lock again.
int FinalizeConnection(SESSION_CTX* ctx, BOOL bCacheLBErrorHandling);

// Closes sdClient if open and sets it to -1; safe to call again.
void CloseSessionSocket(SESSION_CTX* ctx);

// Bytes the HSM sent that nobody read (an unfinished list or stream), or a
// connection the HSM already closed: such a session is unfit for the next
// caller, whose first reply would be someone else's. Does not block; TLS
// records that carry no application data (session tickets, key updates) do
// not count.
bool ConnectionHasUnreadInput(SESSION_CTX* ctx);
// The part of that look that needs no system call: bytes the library (or
// its TLS layer) already read from the socket and nobody asked for (TLS
// records read ahead are looked into only when there are some, and then
// without waiting).
bool ConnectionHasBufferedInput(SESSION_CTX* ctx);

// The same look before a cached connection is handed out again: false when
// the HSM closed it meanwhile (a restart shows as end of stream, over TLS
// too) or it holds bytes nobody asked for. A quiet open connection costs one
// zero-time poll.
bool CachedConnectionStillOpen(SESSION_CTX* ctx);

#endif  // VQ_TRANSPORT_CONNECTION_H
