// SPDX-License-Identifier: Apache-2.0
#include "transport/io.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "ossl_gate.h"
#include "ssl_error_queue.h"
#include "transport/sigpipe_guard.h"
#include "transport/socket_error.h"
#include "transport/tlog.h"

using namespace vq_sock;

namespace {

// What the kernel knows of the connection's last moves, in milliseconds
// before now.
struct ConnectionMoves {
  bool known = false;
  uint32_t hsm_idle_ms = 0;      // since the HSM's last bytes or acknowledgement
  // Since our unacknowledged data went out: our last segment with data, or,
  // while the kernel sends that data again, about since its first sending
  // (the backed-off retransmission intervals counted back).
  uint32_t sent_idle_ms = 0;
};

ConnectionMoves LookAtConnection(int sd) {
  ConnectionMoves m;
  tcp_info info{};
  socklen_t len = sizeof(info);
  // errno belongs to the interrupted call until it is classified; the caller
  // has read it already, but a failed look-up here must not change it.
  const int saved_errno = errno;
  m.known = ::getsockopt(sd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
            len >= offsetof(tcp_info, tcpi_last_ack_recv) + sizeof(info.tcpi_last_ack_recv);
  errno = saved_errno;
  if (!m.known) return m;
  // An acknowledgement of our bytes or the HSM's own bytes: what the HSM
  // did. Our kernel's sends (every retransmission of an unanswered request
  // among them) are no sign of the HSM.
  m.hsm_idle_ms = std::min(info.tcpi_last_data_recv, info.tcpi_last_ack_recv);
  m.sent_idle_ms = info.tcpi_last_data_sent;
  // Every retransmission sets the time of our last send anew; the
  // intervals before it are those of the retransmission timer, doubled at
  // each try (rto is the current, backed-off one). The second one on are
  // counted back, rto - 2 * rto / 2^backoff in all (less when the doubling
  // met its ceiling); the first, which a loss probe may shorten, is not.
  // Only segments that left count: a send that failed in our own host (no
  // carrier) backs the timer off too, after a shorter interval. A wait so
  // counted may run long by that first interval, never short.
  const uint32_t sent_again = std::min<uint32_t>(info.tcpi_backoff, info.tcpi_retransmits);
  if (sent_again > 1 && sent_again < 32) {
    const uint64_t before_ms = (info.tcpi_rto - (info.tcpi_rto >> (sent_again - 1))) / 1000;
    m.sent_idle_ms = static_cast<uint32_t>(std::min<uint64_t>(UINT32_MAX, m.sent_idle_ms + before_ms));
  }
  return m;
}

}  // namespace

IoDeadline IoDeadline::FromNow(int sd, DWORD timeout_ms) {
  if (timeout_ms == 0) return IoDeadline(0);
  using vq::platform::Deadline;
  return IoDeadline(Deadline::At(vq::platform::WaitNow() + std::chrono::milliseconds(timeout_ms)), sd, timeout_ms);
}

IoDeadline IoDeadline::AfterSocketTimeout(int sd, DWORD timeout_ms) {
  if (timeout_ms == 0) return IoDeadline(0);
  using vq::platform::Deadline;
  const auto now = vq::platform::WaitNow();
  const ConnectionMoves m = LookAtConnection(sd);
  // The wait began a whole time-out ago: without a sign of the HSM since,
  // it is over.
  if (!m.known || m.hsm_idle_ms >= timeout_ms) return IoDeadline(Deadline::At(now), -1, 0);
  return IoDeadline(Deadline::At(now - std::chrono::milliseconds(m.hsm_idle_ms) + std::chrono::milliseconds(timeout_ms)),
                    sd, timeout_ms);
}

IoDeadline IoDeadline::FromInterruptedWait(int sd, DWORD timeout_ms) {
  if (timeout_ms == 0) return IoDeadline(0);
  using vq::platform::Deadline;
  const auto now = vq::platform::WaitNow();
  const ConnectionMoves m = LookAtConnection(sd);
  const auto bound = std::chrono::milliseconds(timeout_ms);
  if (!m.known) return IoDeadline(Deadline::At(now + bound), -1, timeout_ms);
  const uint32_t idle_ms = std::min(m.hsm_idle_ms, m.sent_idle_ms);
  // Idle for the whole time-out: the kernel's own time-out did not end the
  // wait because the process was stopped (a stop, a debugger, a suspended
  // machine) past it, and the stop's signal is what interrupted the call.
  // The bound is spent: what came meanwhile is looked at once, and nothing
  // more is waited for. Counting from now would add a whole time-out to
  // every late wake-up.
  if (idle_ms >= timeout_ms) return IoDeadline(Deadline::At(now), sd, timeout_ms);
  return IoDeadline(Deadline::At(now - std::chrono::milliseconds(idle_ms) + bound), sd, timeout_ms);
}

IoDeadline IoDeadline::Renewed() const {
  using vq::platform::Deadline;
  const auto now = vq::platform::WaitNow();
  if (sd_ < 0 || timeout_ms_ == 0) return IoDeadline(Deadline::At(now), -1, 0);
  const ConnectionMoves m = LookAtConnection(sd_);
  if (!m.known || m.hsm_idle_ms >= timeout_ms_) return IoDeadline(Deadline::At(now), -1, 0);
  return IoDeadline(Deadline::At(now - std::chrono::milliseconds(m.hsm_idle_ms) + std::chrono::milliseconds(timeout_ms_)),
                    sd_, timeout_ms_);
}

IoErrorKind ClassifySocketIoError(int sock_err) {
  // A signal came during the call: nothing was lost, the call is made again.
  if (sock_err == kWsaEintr) return IO_RETRY;
  if (sock_err == kWsaEwouldblock || sock_err == kWsaEtimedout) return IO_TIMEOUT;
  return IO_FATAL;
}

IoErrorKind ClassifySslIoError(int ssl_err, int sock_err) {
  if (ssl_err == SSL_ERROR_WANT_READ || ssl_err == SSL_ERROR_WANT_WRITE ||
      ssl_err == SSL_ERROR_SYSCALL)
    return ClassifySocketIoError(sock_err);
  return IO_FATAL;
}

IoErrorKind SocketClassify(int ret, int sock_err, int* ssl_err) {
  if (ssl_err != nullptr) *ssl_err = 0;
  if (ret == 0) return IO_FATAL;  // peer closed
  return ClassifySocketIoError(sock_err);
}

IoErrorKind SslClassify::operator()(int ret, int sock_err, int* ssl_err) const {
  if (ssl_ == nullptr) {
    if (ssl_err != nullptr) *ssl_err = SSL_ERROR_SSL;
    return IO_FATAL;
  }
  int err = SSL_get_error(ssl_, ret);
  if (err == SSL_ERROR_SSL) {
    // OpenSSL 3 reports a peer that closes the TCP connection without a TLS
    // close as a protocol error; it is the same event as a clear socket
    // reaching end of file, and is classified as such.
    unsigned long e = ERR_peek_error();
    if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      vq::platform::DropOwnSslErrors();
      err = SSL_ERROR_SYSCALL;
    }
  }
  if (ssl_err != nullptr) *ssl_err = err;
  return ClassifySslIoError(err, sock_err);
}

int LastIoSocketError() { return LastSocketError(); }

void LogIoRetry(const char* op_name, int retry, int sock_err) {
  TLOG_D(nullptr, "I/O interrupted, retrying.", "op=%s retry=%d errno=%d", op_name, retry, sock_err);
}

short RetryEvents(int ssl_err, short events) {
  if (ssl_err == SSL_ERROR_WANT_READ) return POLLIN;
  if (ssl_err == SSL_ERROR_WANT_WRITE) return POLLOUT;
  return events;
}

DWORD SocketTimeoutWithin(int sd, short events, DWORD timeout_ms) {
  timeval tv{};
  socklen_t len = sizeof(tv);
  const int saved_errno = errno;
  const bool known =
      ::getsockopt(sd, SOL_SOCKET, (events & POLLIN) != 0 ? SO_RCVTIMEO : SO_SNDTIMEO, &tv, &len) == 0;
  errno = saved_errno;
  if (!known) return timeout_ms;
  const uint64_t socket_ms = static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
  if (socket_ms == 0 || socket_ms >= timeout_ms) return timeout_ms;
  return static_cast<DWORD>(socket_ms);
}

IoErrorKind WaitAfterInterrupt(int sd, short events, const IoDeadline& deadline, int* sock_err) {
  pollfd pfd{};
  pfd.fd = sd;
  pfd.events = events;
  IoDeadline bound = deadline;
  int n;
  // Ran out while the HSM moved data the other way: wait on. Without a
  // bound, until the socket is ready (a send waits here for room).
  while ((n = vq::platform::PollUntil(&pfd, 1, bound.Bound())) == 0 && !(bound = bound.Renewed()).Expired()) {
  }
  if (n > 0) return IO_OK;  // ready, or an error the call itself reports
  if (n == 0) {
    if (sock_err != nullptr) *sock_err = kWsaEtimedout;
    return IO_TIMEOUT;
  }
  if (sock_err != nullptr) *sock_err = LastSocketError();
  return IO_FATAL;
}

void ClearSslErrorsIfAny() { vq::platform::DropOwnSslErrors(); }

IoResult SockSendAll(int sd, const void* buf, int len, DWORD timeout_ms) {
  IoResult r;
  int sent = 0;
  const char* p = static_cast<const char*>(buf);
  // The wait for room begins when the socket first has none and lasts
  // through the pieces sent meanwhile: room our kernel makes without the
  // HSM (a segment it gave up on) starts no new time-out, only what the
  // HSM takes does (IoDeadline::Renewed).
  IoDeadline room(0);
  bool stalled = false;
  while (sent < len) {
    errno = 0;
    const int ret = static_cast<int>(SockWriteNoSigpipe(sd, p + sent, static_cast<size_t>(len - sent)));
    if (ret > 0) {
      sent += ret;
      continue;
    }
    r.ret = ret;
    r.sock_err = ret == 0 ? 0 : LastIoSocketError();
    r.kind = SocketClassify(ret, r.sock_err, &r.ssl_err);
    if (r.kind == IO_FATAL) return r;
    if (r.kind == IO_RETRY) LogIoRetry("send", r.retries + 1, r.sock_err);
    if (!stalled) {
      room = IoDeadline::FromNow(sd, timeout_ms);
      stalled = true;
    }
    r.retries += 1;
    r.kind = WaitAfterInterrupt(sd, POLLOUT, room, &r.sock_err);
    if (r.kind != IO_OK) return r;
  }
  r = IoResult{};
  r.ret = sent;
  r.kind = IO_OK;
  return r;
}

IoResult SockRecvSome(int sd, void* buf, int len, DWORD timeout_ms) {
  return RunIoWithRetry(
      "recv", sd, POLLIN, timeout_ms,
      [&] { return static_cast<int>(::recv(sd, buf, static_cast<size_t>(len), 0)); }, SocketClassify);
}

IoResult SockRecvExact(int sd, void* buf, int len, DWORD timeout_ms) {
  IoResult r;
  int got = 0;
  char* p = static_cast<char*>(buf);
  while (got < len) {
    IoResult step = SockRecvSome(sd, p + got, len - got, timeout_ms);
    if (step.kind != IO_OK) return step;
    got += step.ret;
  }
  r.ret = got;
  r.kind = IO_OK;
  return r;
}

int SocketError2LibClientError(int err, int default_lib_error) {
  switch (err) {
    case kWsaEnetdown: return D_NETWORK_DOWN_ERROR;
    case kWsaEconnaborted:
    case kWsaEconnreset: return D_RESET_BY_PEER_ERROR;
    case kWsaEtimedout: return D_CONNECTION_TIMEDOUT_ERROR;
    case kWsaEconnrefused: return D_CONNECTION_REFUSED_ERROR;
    default:
      TLOG_D(nullptr, nullptr, "errno=%d", err);
      return default_lib_error;
  }
}

int IoResultToLibError(const IoResult& r, int default_err) {
  if (r.kind == IO_OK) return D_SUCCESS;
  if (r.kind == IO_RETRY || r.kind == IO_TIMEOUT) return D_CONNECTION_TIMEDOUT_ERROR;
  if (r.ssl_err == SSL_ERROR_SSL) {
    unsigned long e;
    char text[256] = {0};
    {
      // The error's text is looked up in OpenSSL's shared tables.
      vq::platform::OsslCall gate;
      e = ERR_peek_error();
      ERR_error_string_n(e, text, sizeof(text));
    }
    TLOG_E(nullptr, "SSL error occurred.", "ssl_error=%lu ssl_error_message=\"%s\"", e, text);
    (void)text;
    return D_SSL_ERROR;
  }
  if (r.ssl_err == SSL_ERROR_SYSCALL) {
    if (r.ret == 0) return default_err;
    return SocketError2LibClientError(r.sock_err, default_err);
  }
  if (r.ssl_err == SSL_ERROR_ZERO_RETURN) return D_SSL_ZERO_RETURN_ERROR;
  if (r.ssl_err != 0) return default_err;
  if (r.ret == 0) return default_err;
  return SocketError2LibClientError(r.sock_err, default_err);
}
