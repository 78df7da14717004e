// SPDX-License-Identifier: Apache-2.0
#include "transport/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

#include "core/config.h"
#include "transport/transport_hooks.h"
#include "transport/framing.h"
#include "transport/host_resolve.h"
#include "transport/io.h"
#include "transport/sigpipe_guard.h"
#include "transport/socket_error.h"
#include "transport/socket_helpers.h"
#include "ssl_error_queue.h"
#include "transport/tls.h"
#include "ossl_gate.h"
#include "transport/tlog.h"
#include "vq_aap.h"

using namespace vq_sock;

namespace {

const char* EncryptedText(uint16_t session_type) {
  return session_type == kSessionTypeTls ? "encrypted" : "non encrypted";
}

const char* OptName(int option) {
  if (option == SO_SNDTIMEO) return "SO_SNDTIMEO";
  if (option == SO_RCVTIMEO) return "SO_RCVTIMEO";
  return "OTHER";
}

void CopyText(char* dest, size_t dest_size, const char* src) {
  std::memset(dest, 0, dest_size);
  if (src != nullptr) std::strncpy(dest, src, dest_size - 1);
}

}  // namespace

uint16_t GetSessionType(DWORD flags, BOOL one_time_password, BOOL access_token, BOOL client_certificate) {
  uint16_t type = 0;
  if (flags & ENCRYPTED_CONN) type = kSessionTypeTls;
  if (flags & CLEAR_CONN) type = 0;
  if (one_time_password) type |= kSessionTypeOtp;
  if (access_token) type |= kSessionTypeAccessToken;
  if (client_certificate) type |= kSessionTypeTls | kSessionTypeClientCert;
  return type;
}

void CloseSessionSocket(SESSION_CTX* ctx) {
  if (ctx != nullptr && ctx->sdClient >= 0) {
    ::close(ctx->sdClient);
    ctx->sdClient = -1;
  }
}

int GetLibSocketError(int default_result) {
  return SocketError2LibClientError(LastSocketError(), default_result);
}

int SetSocketTimeout(SESSION_CTX* ctx, int option, int milliseconds) {
  TLOG_D(ctx, nullptr, "opt_name=%d opt_name_str=%s timeout=%d", option, OptName(option), milliseconds);
  if (ctx == nullptr || milliseconds < 0) return D_INVALID_PARAM;
  timeval tv{};
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = (milliseconds % 1000) * 1000;
  if (::setsockopt(ctx->sdClient, SOL_SOCKET, option, &tv, sizeof(tv)) != 0) {
    int rv = GetLibSocketError(D_SETSOCKOPT_FAILED);
    TLOG_E(ctx, "Can't set socket timeout.", "opt_name=%d opt_name_str=%s timeout=%d", option, OptName(option),
           milliseconds);
    return rv;
  }
  return D_SUCCESS;
}

int GetSocketTimeout(SESSION_CTX* ctx, int option, DWORD* milliseconds) {
  if (ctx == nullptr || milliseconds == nullptr) return D_INVALID_PARAM;
  timeval tv{};
  socklen_t len = sizeof(tv);
  if (::getsockopt(ctx->sdClient, SOL_SOCKET, option, &tv, &len) != 0) {
    int rv = GetLibSocketError(D_GETSOCKOPT_FAILED);
    TLOG_E(ctx, "Can't get socket timeout.", "opt_name=%d opt_name_str=%s", option, OptName(option));
    return rv;
  }
  // The kernel rounds to its tick; whole milliseconds are what was set.
  *milliseconds = static_cast<DWORD>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
  TLOG_D(ctx, nullptr, "timeout=%u opt_name=%d opt_name_str=%s", *milliseconds, option, OptName(option));
  return D_SUCCESS;
}

int SetUpSocket(SESSION_CTX* ctx, int port) {
  TLOG_D(ctx, nullptr, "port_number=%d", port);
  int attempt = 0;
  for (;;) {
    ctx->sdClient = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ctx->sdClient >= 0) break;
    int err = LastSocketError();
    attempt += 1;
    if (attempt >= g_nMaxSocketRetries) {
      int rv = SocketError2LibClientError(err, D_SOCKET_FAILED);
      TLOG_E(ctx, "Can't allocate socket.", "retry=%d", attempt);
      return rv;
    }
    TLOG_D(ctx, nullptr, "retry_count=%d socket_error=%d", attempt, err);
    VQ_Sleep(RetryPauseMs(kSocketRetryBasePauseMs, attempt));
  }
  if (SetNoSigpipeSockOpt(ctx->sdClient) != 0)
    TLOG_E(ctx, "Can't set SO_NOSIGPIPE.", "errno=%d", LastSocketError());
  if (g_nSendTimeout != 0) {
    if (SetSocketTimeout(ctx, SO_SNDTIMEO, g_nSendTimeout) == D_SUCCESS)
      ctx->nSendTimeoutMs = static_cast<DWORD>(g_nSendTimeout);
    else
      TLOG_E(ctx, "Can't set send timeout.", nullptr);
  }
  if (g_nRecvTimeout != 0) {
    if (SetSocketTimeout(ctx, SO_RCVTIMEO, g_nRecvTimeout) == D_SUCCESS)
      ctx->nRecvTimeoutMs = static_cast<DWORD>(g_nRecvTimeout);
    else
      TLOG_E(ctx, "Can't set receive timeout.", nullptr);
  }
  return D_SUCCESS;
}

int Connect(int socket, const sockaddr_in& address, int retries, int timeout_ms) {
  if (timeout_ms <= 0) return ConnectNoTimeout(socket, address, retries);
  int rv = SetSocketBlockMode(socket, false);
  if (rv != D_SUCCESS) {
    TLOG_E(nullptr, "SetSocketBlockMode block error.", "socket_id=%d", socket);
    return rv;
  }
  int attempt = 0;
  int last_ret = 0;
  int last_error = 0;
  pollfd pfd{};
  pfd.fd = socket;
  pfd.events = POLLRDNORM | POLLRDBAND | POLLWRNORM;
  rv = D_CONNECT_FAILED;
  for (;;) {
    if (ShouldConnect(attempt, last_ret, last_error)) {
      last_ret = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
      if (last_ret == 0) {
        rv = D_SUCCESS;
        break;
      }
      last_error = LastSocketError();
      if (IsConnectAbortError(last_ret, last_error)) {
        rv = SocketError2LibClientError(last_error, D_CONNECT_FAILED);
        TLOG_E(nullptr, "Connection is disconnected or aborted (connect).",
               "retries=%d socket_id=%d sock_return=%d socket_error=%d", attempt, socket, last_ret, last_error);
        break;
      }
    }
    pfd.revents = 0;
    int poll_rv = D_SUCCESS;
    if (IsConnected(pfd, 1, poll_rv, timeout_ms, last_ret, last_error)) {
      rv = D_SUCCESS;
      break;
    }
    if (poll_rv != D_SUCCESS) {
      rv = poll_rv;
      break;
    }
    attempt += 1;
    if (attempt >= retries) {
      // A poll that simply ran out of time leaves no socket error: that is a
      // time-out of the connect, reported as the generic connect failure.
      rv = SocketError2LibClientError(last_error, D_CONNECT_FAILED);
      TLOG_E(nullptr, "Connect error.", "retries=%d sock_return=%d socket_error=%d", attempt, last_ret,
             last_error);
      break;
    }
    VQ_Sleep(RetryPauseMs(kConnectRetryBasePauseMs, attempt));
  }
  int unblock = SetSocketBlockMode(socket, true);
  if (unblock != D_SUCCESS) {
    TLOG_E(nullptr, "SetSocketBlockMode unblock error.", "socket_id=%d", socket);
    rv = unblock;
  }
  return rv;
}

int ConnectSocket(SESSION_CTX* ctx, const char* host, int port) {
  TLOG_D(ctx, nullptr, "host_address=\"%s\" port_number=%d", host ? host : "NULL", port);
  CopyText(ctx->szDstHostName, sizeof(ctx->szDstHostName), host);
  in_addr ip{};
  if (!VQ_GetHostByName(host, &ip)) {
    TLOG_E(ctx, "Can't resolve HSM address.", "host_name=%s", host ? host : "NULL");
    return D_GETHOSTNAME_FAILED;
  }
  if (port <= 0 || port > 65535) {
    TLOG_E(ctx, "Invalid port.", "port_number=%d", port);
    return D_INVALID_PARAM;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr = ip;
  int rv = Connect(ctx->sdClient, address, g_nMaxConnectRetries, g_nConnectTimeout);
  if (rv != D_SUCCESS) {
    TLOG_E(ctx, "Failed to connect.", "rv=%d", rv);
    return rv;
  }
  ctx->nDstPort = port;
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  if (::getpeername(ctx->sdClient, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
    inet_ntop(AF_INET, &peer.sin_addr, ctx->szDstAddress, sizeof(ctx->szDstAddress));
  else
    TLOG_E(ctx, "Failed to get peer address.", "socket_error=%d", LastSocketError());
  sockaddr_in local{};
  len = sizeof(local);
  if (::getsockname(ctx->sdClient, reinterpret_cast<sockaddr*>(&local), &len) == 0)
    inet_ntop(AF_INET, &local.sin_addr, ctx->szSrcAddress, sizeof(ctx->szSrcAddress));
  else
    TLOG_E(ctx, "Failed to get local address.", "socket_error=%d", LastSocketError());
  int nodelay = g_bEnableNaggle != 0 ? 0 : 1;
  int sret = ::setsockopt(ctx->sdClient, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof(nodelay));
  if (sret != 0)
    TLOG_E(ctx, "Can't disable Nagle algorithm.", "socket_return=%d socket_error=%d", sret, LastSocketError());
  return D_SUCCESS;
}

int Hnd_Shake(SESSION_CTX* ctx, uint16_t session_type) {
  TLOG_D(ctx, nullptr, "session_type=\"%s\"", (session_type & kSessionTypeTls) ? "encrypted" : "non encrypted");
  TLOG_D(ctx, "Initiating server handshake", nullptr);
  DWORD limit = HandshakeTimeoutMs(ctx);
  HELO_MSG helo{};
  helo.dwMagic = VQ_HELO_MAGIC;
  helo.dwVersionAndType = VQ_HELO_VERSION | session_type;
  IoResult io = SockSendAll(ctx->sdClient, &helo, sizeof(helo), limit);
  if (io.kind != IO_OK) {
    int rv = IoResultToLibError(io, D_SEND_FAILED);
    TLOG_E(ctx, "Send error.", "errno=%d retries=%d", io.sock_err, io.retries);
    return rv;
  }
  BYTE answer[VQ_HELO_REPLY_LEN];
  io = SockRecvExact(ctx->sdClient, answer, sizeof(answer), limit);
  if (io.kind != IO_OK) {
    int rv = IoResultToLibError(io, D_RECV_FAILED);
    TLOG_E(ctx, "Receive error.", "errno=%d retries=%d peer_closed=%d", io.sock_err, io.retries,
           io.ret == 0 ? 1 : 0);
    return rv;
  }
  return D_SUCCESS;
}

bool IsTellAddrEnabled(DWORD flags, int auth_type) {
  if (auth_type == AUTH_TYPE_ANONYMOUS) return false;
  if (g_bDisableTellAddr != 0) return false;
  if (flags & TELL_ADDR_BYPASS) return false;
  return true;
}

namespace {

// The login step belongs to the auth family, reached through its hook.
int Authenticate(SESSION_CTX* ctx, int auth_type, const void* record) {
  const TransportHooks& hooks = GetTransportHooks();
  if (hooks.authenticate == nullptr) {
    TLOG_E(ctx, "No login step registered.", "auth_type=%d", auth_type);
    return D_INTERNAL_ERROR;
  }
  return hooks.authenticate(ctx, auth_type, record);
}

// The firmware-version probe and the tell-address request after the login
// are advisory: an error reply of the HSM to either is logged and the
// session opens as it would have without them. A step that got no reply
// (time-out, lost connection) has left the connection out of step with the
// HSM and marked the session broken, so the opening fails with that step's
// code (a transport code: an error reply after which the HSM closes the
// connection gives the send failure, not the reply's code, which would read
// as a refused login) instead of handing out a session whose first request
// would fail.
int StepsAfterLogin(SESSION_CTX* ctx, DWORD flags, int auth_type) {
  const bool enabled = IsTellAddrEnabled(flags, auth_type);
  const TransportHooks& hooks = GetTransportHooks();
  const bool supported = enabled && hooks.tell_addr_supported != nullptr && hooks.tell_addr != nullptr &&
                         hooks.tell_addr_supported(ctx);
  if (ctx->nStreamFault != 0) return ctx->nStreamFault;
  if (!(enabled && supported)) {
    TLOG_D(ctx, "Tell address skipped.", "enabled=%d fw_supported=%d", enabled ? 1 : 0, supported ? 1 : 0);
    return D_SUCCESS;
  }
  const int tell = hooks.tell_addr(ctx);
  if (tell == D_SUCCESS) return D_SUCCESS;
  TLOG_E(ctx, "Failed to tell address to HSM.", "tell_ret=%d", tell);
  return ctx->nStreamFault;
}

}  // namespace

int InitializeConnection(SESSION_CTX* ctx, const char* host, int port, uint16_t session_type, int auth_type,
                         bool client_certificate, bool check_hsm_certificate, const void* record, DWORD flags) {
  VQ_LOG_ENTRY(ctx,
               "host_address=\"%s\" port_number=%d session_type=\"%s\" auth_type=%d is_mtls=%d "
               "check_hsm_cert=%d data_ptr=%p",
               host ? host : "NULL", port, EncryptedText(session_type), auth_type, client_certificate ? 1 : 0,
               check_hsm_certificate ? 1 : 0, record);
#define VQ_CONN_FAIL_FIELDS                                                                           \
  "host_address=\"%s\" port_number=%d session_type=\"%s\" auth_type=%d", host ? host : "NULL", port, \
      EncryptedText(session_type), auth_type
  int rv = SetUpSocket(ctx, port);
  if (rv != D_SUCCESS) {
    TLOG_E(ctx, "Failed to set up socket.", VQ_CONN_FAIL_FIELDS);
  } else if ((rv = ConnectSocket(ctx, host, port)) != D_SUCCESS) {
    TLOG_E(ctx, "Failed to connect socket.", VQ_CONN_FAIL_FIELDS);
  } else if ((rv = Hnd_Shake(ctx, session_type)) != D_SUCCESS) {
    TLOG_E(ctx, "Failed to do initial handshake.", VQ_CONN_FAIL_FIELDS);
  } else if ((rv = DoTLSHandshake(ctx, session_type, client_certificate, check_hsm_certificate,
                                  static_cast<const AUTH_PWD_EX*>(record))) != D_SUCCESS) {
    TLOG_E(ctx, "Failed to do TLS handshake.", VQ_CONN_FAIL_FIELDS);
  } else if ((rv = Authenticate(ctx, auth_type, record)) != D_SUCCESS) {
    TLOG_E(ctx, "Failed to authenticate connection.", VQ_CONN_FAIL_FIELDS);
  } else if ((rv = StepsAfterLogin(ctx, flags, auth_type)) != D_SUCCESS) {
    TLOG_E(ctx, "The HSM did not answer a step of the opening.", VQ_CONN_FAIL_FIELDS);
  }
#undef VQ_CONN_FAIL_FIELDS
  if (rv != D_SUCCESS && rv != D_ERR_PWD_EXPIRED) CloseSessionSocket(ctx);
  VQ_LOG_EXIT(ctx, rv);
  return rv;
}

int FinalizeConnection(SESSION_CTX* ctx, BOOL bCacheLBErrorHandling) {
  TLOG_D(ctx, nullptr, "session_ptr=%p", static_cast<void*>(ctx));
  if (ctx == nullptr) return D_SUCCESS;
  if (IsInheritedSession(ctx)) {
    // The parent still talks to the HSM over this connection: no close
    // message, no TLS shutdown; freeing the TLS object and closing our copy
    // of the descriptor leave the parent's connection as it is.
    int socket_id = ctx->sdClient;
    ReleaseSessionTls(ctx);
    CloseSessionSocket(ctx);
    ctx->i_buff_ptr = nullptr;
    ctx->i_buff_len = 0;
    TLOG_D(ctx, "Connection inherited from the parent process released.", "socket_id=%d", socket_id);
    return D_SUCCESS;
  }
  if (ctx->nRemovePhysically == 1 && ctx->sdClient == -1) {
    TLOG_D(ctx, "Connection already closed.", nullptr);
    ReleaseSessionTls(ctx);
    return D_SUCCESS;
  }
  if (ctx->nRemovePhysically == 1) {
    MSG_HEADER close_msg(VQ_HDR_CLOSE_ID, 0);
    int send_rv = SendDataEx(ctx, &close_msg, sizeof(close_msg), bCacheLBErrorHandling);
    int socket_id = ctx->sdClient;
    if (ctx->fSessionEncrypted && ctx->ssl != nullptr) {
      // Its close alert goes out if the socket takes it now; it never waits.
      // What it leaves on the error queue is the library's, and the
      // application's errors stay as they were.
      vq::platform::OsslCall gate;
      const vq::platform::SslErrorsSetAside aside;
      const TlsSocketNoWait no_wait(ctx->ssl);
      SSL_shutdown(ctx->ssl);
    }
    ReleaseSessionTls(ctx);
    CloseSessionSocket(ctx);
    ctx->i_buff_ptr = nullptr;
    ctx->i_buff_len = 0;
    // No HTTP client handle is ever made on a native session yet, so there
    // is none to release here.
    TLOG_D(ctx, "Connection closed.", "socket_id=%d send_ex_rv=%d", socket_id, send_rv);
    return D_SUCCESS;
  }
  TLOG_D(ctx, "Connection kept (stored in the connection cache).", "socket_id=%d", ctx->sdClient);
  return D_SUCCESS;
}

namespace {

// Whether the TLS input, read ahead or on the socket, holds application
// data. TLS 1.3 servers send session tickets and key updates at any moment
// after the handshake; those are not, and the look takes them in. The TLS
// layer looks without waiting.
bool TlsInputHoldsData(SESSION_CTX* ctx) {
  vq::platform::OsslCall gate;
  char byte;
  bool unread = true;
  {
    const vq::platform::SslErrorsSetAside aside;
    const TlsSocketNoWait no_wait(ctx->ssl);
    int n = SSL_peek(ctx->ssl, &byte, 1);
    if (n <= 0) {
      const int err = SSL_get_error(ctx->ssl, n);
      unread = err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE;
    }
  }
  return unread;
}

}  // namespace

bool ConnectionHasBufferedInput(SESSION_CTX* ctx) {
  if (ctx->i_buff_len > 0) return true;
  if (ctx->ssl == nullptr) return false;
  bool read_ahead;
  {
    // Records read ahead count too, not only the rest of the one being read.
    vq::platform::OsslCall gate;
    read_ahead = SSL_has_pending(ctx->ssl) != 0;
  }
  // Only when they hold application data (a ticket or a key update read
  // ahead is no one's reply).
  return read_ahead && TlsInputHoldsData(ctx);
}

bool ConnectionHasUnreadInput(SESSION_CTX* ctx) {
  if (ConnectionHasBufferedInput(ctx)) return true;
  // A look that never waits: no deadline to keep, no signal to wait out.
  pollfd pfd{ctx->sdClient, POLLIN, 0};
  if (::poll(&pfd, 1, 0) <= 0) return false;
  if (ctx->ssl == nullptr) return true;
  return TlsInputHoldsData(ctx);
}

bool CachedConnectionStillOpen(SESSION_CTX* ctx) {
  if (ctx->sdClient < 0) return false;
  // Whatever was buffered was looked at when the session was given back;
  // only what arrived since can make it unfit, and that makes it readable.
  pollfd pfd{ctx->sdClient, POLLIN, 0};
  if (::poll(&pfd, 1, 0) == 0) return ctx->i_buff_len == 0;
  return !ConnectionHasUnreadInput(ctx);
}
