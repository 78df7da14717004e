// SPDX-License-Identifier: Apache-2.0
#include "transport/framing.h"

#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>

#include "core/code_section_lock.h"
#include "core/config.h"
#include "transport/io.h"
#include "ssl_error_queue.h"
#include "transport/sigpipe_guard.h"
#include "transport/transport_hooks.h"
#include "transport/tlog.h"
#include "transport/tls_io.h"
#include "vq_memory.h"

namespace {

constexpr int kStagingSize = 4096;

// Error reply and end-of-list rules shared by every header reader.
int ApplyHeaderRules(SESSION_CTX* ctx, const MSG_HEADER& header) {
  if (header.dwID == VQ_HDR_ERROR_ID && (header.dwPayloadLen & VQ_HDR_ERROR_BIT) != 0) {
    int code = static_cast<int>(header.dwPayloadLen & VQ_HDR_ERROR_CODE_MASK);
    if (code == D_SUCCESS) {
      // The error mark with code 0 is no reply any request has: never a success.
      TLOG_E(ctx, "Error reply without an error code.", "payload_len=0x%08x", header.dwPayloadLen);
      return D_INVALID_RESPONSE;
    }
    OnHsmErrorReply(ctx, code);
    return code;
  }
  if (header.dwPayloadLen == VQ_HDR_END_OF_LIST_LEN) return D_NO_MORE_OBJECT;
  return D_SUCCESS;
}

// The payload cannot be consumed, so what follows on the stream is unknown.
int RefuseOversizedPayload(SESSION_CTX* ctx, DWORD len) {
  TLOG_E(ctx, "Reply length out of range.", "payload_len=%u max_payload_len=%u", len,
         kMaxReplyPayloadLen);
  SetServerConnectionError(ctx, D_INVALID_PACKAGE_SIZE);
  return D_INVALID_PACKAGE_SIZE;
}

// Reads exactly len bytes with repeated Recv calls; the first failure's
// result is returned and *received tells how far it got.
int RecvExact(SESSION_CTX* ctx, void* dest, int len, int* received) {
  char* p = static_cast<char*>(dest);
  int got = 0;
  while (got < len) {
    int n = Recv(ctx, p + got, len - got);
    if (n <= 0) {
      if (received != nullptr) *received = got;
      return n < 0 ? n : D_RECV_FAILED;
    }
    got += n;
  }
  if (received != nullptr) *received = got;
  return D_SUCCESS;
}

int ReadRawHeader(SESSION_CTX* ctx, MSG_HEADER& header) {
  int got = 0;
  int rv = RecvExact(ctx, &header, sizeof(header), &got);
  if (rv != D_SUCCESS)
    TLOG_E(ctx, "Failed to receive header.", "bytes_received=%d bytes_to_receive=%d", got,
           static_cast<int>(sizeof(header)));
  return rv;
}

}  // namespace

int RefuseInheritedSession(SESSION_CTX* ctx) {
  if (ctx->nStreamFault == 0) ctx->nStreamFault = D_INVALID_CONTEXT;
  TLOG_E(ctx, "Session was opened before this process forked; it belongs to the parent.",
         "cause=%d", D_INVALID_CONTEXT);
  return D_INVALID_CONTEXT;
}

namespace {

// A request cut off half-way leaves the stream out of step whatever the
// caller asked about the cache and load-balancing marks.
void MarkSendFailure(SESSION_CTX* ctx, int rv, BOOL use_cache_lb_error_handling) {
  if (use_cache_lb_error_handling) {
    SetServerConnectionError(ctx, rv);
  } else if (ctx->nStreamFault == 0) {
    ctx->nStreamFault = rv;
  }
}

// Payloads are stored in steps of this size, so the memory a reply costs
// follows what arrives and not what its header announces.
constexpr DWORD kGrowStep = 64u * 1024u;

// Reads len bytes into a library buffer that already holds `offset` bytes
// (*buf may be null when offset is 0), growing it one step at a time. On
// failure *buf still owns what it held; the caller releases it.
int RecvIntoLibBuffer(SESSION_CTX* ctx, char** buf, DWORD offset, DWORD len, int* received) {
  DWORD got = 0;
  if (received != nullptr) *received = 0;
  if (len == 0 && *buf == nullptr) {
    *buf = static_cast<char*>(Malloc(offset == 0 ? 1 : offset));
    if (*buf == nullptr) return D_MEMORY_ALLOC;
  }
  while (got < len) {
    const DWORD step = std::min<DWORD>(len - got, kGrowStep);
    char* grown = static_cast<char*>(Realloc(*buf, offset + got + step));
    if (grown == nullptr) {
      TLOG_E(ctx, "Can't allocate memory.", "requested_size=%u", offset + got + step);
      SetServerConnectionError(ctx, D_MEMORY_ALLOC);
      return D_MEMORY_ALLOC;
    }
    *buf = grown;
    int n = 0;
    int rv = RecvExact(ctx, grown + offset + got, static_cast<int>(step), &n);
    got += static_cast<DWORD>(n);
    if (received != nullptr) *received = static_cast<int>(got);
    if (rv != D_SUCCESS) return rv;
  }
  return D_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------- send

int SendEx(SESSION_CTX* ctx, const void* data, int data_len, BOOL use_cache_lb_error_handling) {
  if (ctx == nullptr || (data == nullptr && data_len > 0) || data_len < 0) return D_INVALID_PARAM;
  if (IsInheritedSession(ctx)) {
    RefuseInheritedSession(ctx);
    return D_SEND_FAILED;  // the byte count's negative form; the gates say 1007
  }
  return SendGated(ctx, data, data_len, use_cache_lb_error_handling);
}

namespace {

[[gnu::noinline, gnu::cold]] int ClearSendFailed(SESSION_CTX* ctx, const IoResult& io, int data_len,
                                                 BOOL use_cache_lb_error_handling) {
  int rv = IoResultToLibError(io, D_SEND_FAILED);
  MarkSendFailure(ctx, rv, use_cache_lb_error_handling);
  TLOG_E(ctx, "Connection closed. Session terminated.", nullptr);
  TLOG_E(ctx, "Error sending data.", "data_len=%d session_ptr=%p socket_id=%d errno=%d retries=%d", data_len,
         static_cast<void*>(ctx), ctx->sdClient, io.sock_err, io.retries);
  return rv;
}

}  // namespace

namespace {

// The first TLS call of a send or receive was not made (the thread's error
// queue held errors, which are the application's and are set aside first).
constexpr int kFirstCallNotMade = INT_MIN;

// The general TLS send: the first SSL_write found errors queued (first_ret
// kFirstCallNotMade), or it was made on an empty queue and did not take
// every byte (first_ret its result).
[[gnu::noinline]] int SendTlsRest(SESSION_CTX* ctx, const void* data, int data_len,
                                  BOOL use_cache_lb_error_handling, int first_ret) {
  vq::platform::SslErrorsSetAside aside{vq::platform::SslErrorsSetAside::AtFirstCall{}};
  const char* p = static_cast<const char*>(data);
  int sent = 0;
  IoResult io;
  io.ret = -1;
  io.kind = IO_FATAL;
  io.ssl_err = SSL_ERROR_SSL;  // what the classifier reports without a TLS object
  bool first = first_ret != kFirstCallNotMade;
  if (first) aside.FirstCallMadeOnEmptyQueue();
  while (sent < data_len && ctx->ssl != nullptr) {
    SSL* ssl = ctx->ssl;
    // A step that waits is made again with the same arguments, as TLS asks.
    auto step = [&] {
      aside.BeforeCall();
      return SSL_write(ssl, p + sent, data_len - sent);
    };
    if (first) {
      first = false;
      if (first_ret > 0) {
        io = IoResult{};
        io.ret = first_ret;
      } else {
        io = FinishTlsStep(ssl, ctx->sdClient, ctx->nSendTimeoutMs, ctx->nSendTimeoutMs, step,
                           ClassifyTlsStep(ssl, first_ret));
      }
    } else {
      io = RunTlsStep(ssl, ctx->sdClient, ctx->nSendTimeoutMs, step);
    }
    if (io.kind != IO_OK) break;
    sent += io.ret;
  }
  if (sent < data_len) {
    aside.Failed();
    int rv = IoResultToLibError(io, D_SEND_FAILED);
    MarkSendFailure(ctx, rv, use_cache_lb_error_handling);
    TLOG_E(ctx, "Connection failed. Session will be terminated.", nullptr);
    TLOG_E(ctx, "Error sending data.",
           "data_sent=%d data_len=%d session_ptr=%p socket_id=%d errno=%d ssl_get_error=%d retries=%d",
           sent, data_len, static_cast<void*>(ctx), ctx->sdClient, io.sock_err, io.ssl_err, io.retries);
    return rv;
  }
  return data_len;
}

// A TLS send. Its usual case, one SSL_write on an empty error queue that
// takes every byte (its socket's write waiting, the gate let go, as long as
// the HSM needs: transport/sigpipe_guard.h), is made here inside one gate
// entry; anything else goes on in SendTlsRest. Kept apart from the clear
// path, so a clear send pays for none of its registers and stack.
[[gnu::noinline]] int SendTlsGated(SESSION_CTX* ctx, const void* data, int data_len,
                                   BOOL use_cache_lb_error_handling) {
  SSL* ssl = ctx->ssl;
  int ret = kFirstCallNotMade;
  if (ssl != nullptr && data_len > 0) [[likely]] {
    // Leaving the gate leaves errno as the call left it.
    vq::platform::OsslCall gate;
    if (ERR_peek_error() == 0) [[likely]] {
      errno = 0;
      ret = SSL_write(ssl, data, data_len);
    }
  }
  if (ret == data_len) [[likely]] return data_len;
  return SendTlsRest(ctx, data, data_len, use_cache_lb_error_handling, ret);
}

// What is left of a clear send whose first call did not take every byte:
// the rest through the loop that retries, or the failure.
[[gnu::noinline]] int SendClearRest(SESSION_CTX* ctx, const void* data, int data_len, IoResult io,
                                    BOOL use_cache_lb_error_handling) {
  if (io.kind == IO_OK)
    io = SockSendAll(ctx->sdClient, static_cast<const char*>(data) + io.ret, data_len - io.ret, ctx->nSendTimeoutMs);
  if (io.kind != IO_OK) return ClearSendFailed(ctx, io, data_len, use_cache_lb_error_handling);
  return data_len;
}

}  // namespace

int SendGated(SESSION_CTX* ctx, const void* data, int data_len, BOOL use_cache_lb_error_handling) {
  if (ctx->fSessionEncrypted) return SendTlsGated(ctx, data, data_len, use_cache_lb_error_handling);
  if (data_len == 0) return 0;
  // A request almost always goes out whole in one call.
  const int sd = ctx->sdClient;
  const IoResult io = RunIoWithRetry(
      "send", sd, POLLOUT, ctx->nSendTimeoutMs,
      [&] { return static_cast<int>(SockWriteNoSigpipe(sd, data, static_cast<size_t>(data_len))); },
      SocketClassify);
  if (io.kind == IO_OK && io.ret == data_len) [[likely]] return data_len;
  return SendClearRest(ctx, data, data_len, io, use_cache_lb_error_handling);
}

int Send(SESSION_CTX* ctx, const void* data, int data_len) { return SendEx(ctx, data, data_len, TRUE); }

int SendGatedWithHeader(SESSION_CTX* ctx, const MSG_HEADER& header, const void* data, int data_len) {
  if (data_len <= 0) return SendGated(ctx, &header, sizeof(header), TRUE);
  if (ctx->fSessionEncrypted) {
    // Two writes: a block longer than a TLS record goes out in several
    // records anyway, so the header's own record costs no more than copying
    // the caller's bytes behind it (and wiping the copy) would.
    const int rv = SendGated(ctx, &header, sizeof(header), TRUE);
    if (rv < 0) return rv;
    const int sent = SendGated(ctx, data, data_len, TRUE);
    return sent < 0 ? sent : data_len;
  }
  // Clear: the caller's bytes go out from where they are, in one call.
  const size_t total = sizeof(header) + static_cast<size_t>(data_len);
  if (total > static_cast<size_t>(INT_MAX)) {
    const int rv = SendGated(ctx, &header, sizeof(header), TRUE);
    if (rv < 0) return rv;
    const int sent = SendGated(ctx, data, data_len, TRUE);
    return sent < 0 ? sent : data_len;
  }
  iovec parts[2] = {{const_cast<MSG_HEADER*>(&header), sizeof(header)}, {const_cast<void*>(data), static_cast<size_t>(data_len)}};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = 2;
  const int sd = ctx->sdClient;
  const IoResult io = RunIoWithRetry(
      "sendmsg", sd, POLLOUT, ctx->nSendTimeoutMs,
      [&] { return static_cast<int>(::sendmsg(sd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT)); }, SocketClassify);
  if (io.kind != IO_OK) return ClearSendFailed(ctx, io, static_cast<int>(total), TRUE);
  const ssize_t sent = io.ret;
  if (sent == static_cast<ssize_t>(total)) return data_len;
  // A short write: the rest through the send path that retries.
  const size_t done = static_cast<size_t>(sent);
  if (done < sizeof(header)) {
    const int rv = SendGated(ctx, reinterpret_cast<const BYTE*>(&header) + done, static_cast<int>(sizeof(header) - done), TRUE);
    if (rv < 0) return rv;
  }
  const size_t data_done = done > sizeof(header) ? done - sizeof(header) : 0;
  const int rv = SendGated(ctx, static_cast<const BYTE*>(data) + data_done, data_len - static_cast<int>(data_done), TRUE);
  return rv < 0 ? rv : data_len;
}

int SendDataEx(HSESSIONCTX session, const void* data, int data_len, BOOL use_cache_lb_error_handling) {
  return SendEx(AsSession(session), data, data_len, use_cache_lb_error_handling);
}

int SendData(HSESSIONCTX session, const void* data, int data_len) {
  SESSION_CTX* ctx = AsSession(session);
  if (IsInheritedSession(ctx)) return RefuseInheritedSession(ctx);
  if (ctx != nullptr && ctx->nStreamFault != 0) {
    TLOG_E(ctx, "Session no longer usable. Close it and open a new one.", "cause=%d", ctx->nStreamFault);
    return ctx->nStreamFault;
  }
  return SendEx(ctx, data, data_len, TRUE);
}

// ---------------------------------------------------------------- receive

namespace {

// Notes, inside the read's own gate entry, whether the TLS object holds
// bytes beyond what this read took (HasUnreadReplyBytes).
inline void NoteTlsUnread(SESSION_CTX* ctx, SSL* ssl) {
  ctx->fTlsUnreadAfterRead = SSL_has_pending(ssl) != 0 ? 1 : 0;
}

}  // namespace

// The records behind a reply hold application data, or only TLS handshake
// messages (taken in by the peek, which never waits: what is on the socket
// is looked at too, what is not yet there is not waited for).
[[gnu::noinline, gnu::cold]] bool TlsReadAheadHoldsData(SESSION_CTX* ctx) {
  vq::platform::OsslCall gate;
  const vq::platform::SslErrorsSetAside aside;
  const TlsSocketNoWait no_wait(ctx->ssl);
  char byte;
  const int n = SSL_peek(ctx->ssl, &byte, 1);
  bool data = n > 0;
  if (n <= 0) {
    const int err = SSL_get_error(ctx->ssl, n);
    // Nothing readable now, or a key update's answer waiting for room: no
    // data. Anything else (the HSM's close, a broken record) is not a reply
    // the session can go on after.
    data = err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE;
  }
  ctx->fTlsUnreadAfterRead = data ? 1 : 0;
  return data;
}

namespace {

// The general TLS receive: the first SSL_read found errors queued
// (first_ret kFirstCallNotMade), or it was made on an empty queue and moved
// no bytes (first_ret its result).
[[gnu::noinline]] int RecvTlsRest(SESSION_CTX* ctx, void* buffer, int nDataLen, int first_ret) {
  vq::platform::SslErrorsSetAside aside{vq::platform::SslErrorsSetAside::AtFirstCall{}};
  SSL* ssl = ctx->ssl;
  IoResult io;
  io.ret = -1;
  io.kind = IO_FATAL;
  io.ssl_err = SSL_ERROR_SSL;
  if (ssl != nullptr) {
    auto step = [&] {
      aside.BeforeCall();
      const int r = SSL_read(ssl, buffer, nDataLen);
      if (r > 0) NoteTlsUnread(ctx, ssl);
      return r;
    };
    if (first_ret != kFirstCallNotMade) {
      aside.FirstCallMadeOnEmptyQueue();
      io = FinishTlsStep(ssl, ctx->sdClient, ctx->nRecvTimeoutMs, ctx->nRecvTimeoutMs, step,
                         ClassifyTlsStep(ssl, first_ret));
    } else {
      io = RunTlsStep(ssl, ctx->sdClient, ctx->nRecvTimeoutMs, step);
    }
  }
  if (io.kind != IO_OK) {
    aside.Failed();
    int rv = IoResultToLibError(io, D_RECV_FAILED);
    TLOG_E(ctx, "Error receiving data.",
           "data_len=%d session_ptr=%p socket_id=%d errno=%d ssl_get_error=%d retries=%d", nDataLen,
           static_cast<void*>(ctx), ctx->sdClient, io.sock_err, io.ssl_err, io.retries);
    SetServerConnectionError(ctx, rv);
    return rv;
  }
  return io.ret;
}

// A TLS receive: its usual case, one SSL_read on an empty error queue that
// moves bytes, here inside one gate entry; anything else in RecvTlsRest.
[[gnu::always_inline]] inline int RecvTlsInline(SESSION_CTX* ctx, void* buffer, int nDataLen) {
  SSL* ssl = ctx->ssl;
  int ret = kFirstCallNotMade;
  if (ssl != nullptr) [[likely]] {
    vq::platform::OsslCall gate;
    if (ERR_peek_error() == 0) [[likely]] {
      errno = 0;
      ret = SSL_read(ssl, buffer, nDataLen);
      if (ret > 0) [[likely]] NoteTlsUnread(ctx, ssl);
    }
  }
  if (ret > 0) [[likely]] return ret;
  return RecvTlsRest(ctx, buffer, nDataLen, ret);
}

[[gnu::noinline]] int RecvTls(SESSION_CTX* ctx, void* buffer, int nDataLen) {
  return RecvTlsInline(ctx, buffer, nDataLen);
}

[[gnu::noinline, gnu::cold]] int ClearRecvFailed(SESSION_CTX* ctx, const IoResult& io, int nDataLen) {
  ctx->i_buff_ptr = nullptr;
  ctx->i_buff_len = 0;
  int rv = IoResultToLibError(io, D_RECV_FAILED);
  TLOG_E(ctx, "Error receiving data.", "data_len=%d session_ptr=%p socket_id=%d errno=%d retries=%d peer_closed=%d",
         nDataLen, static_cast<void*>(ctx), ctx->sdClient, io.sock_err, io.retries, io.ret == 0 ? 1 : 0);
  SetServerConnectionError(ctx, rv);
  return rv;
}

}  // namespace

namespace {

// One receive call per refill of a clear session's buffer (made again when a
// signal interrupts it, within the receive time-out). 0, or the failure
// (logged, the session marked).
inline int RefillClear(SESSION_CTX* ctx, int want) {
  const int sd = ctx->sdClient;
  const IoResult io = RunIoWithRetry(
      "recv", sd, POLLIN, ctx->nRecvTimeoutMs,
      [&] { return static_cast<int>(::recv(sd, ctx->i_buff, kSessionRecvBufferSize, 0)); }, SocketClassify);
  if (io.kind != IO_OK) return ClearRecvFailed(ctx, io, want);
  ctx->i_buff_len = static_cast<int32_t>(io.ret);
  ctx->i_buff_ptr = ctx->i_buff;
  return 0;
}

}  // namespace

int Recv(SESSION_CTX* ctx, void* buffer, int nDataLen) {
  if (ctx == nullptr || buffer == nullptr || nDataLen <= 0) return D_INVALID_PARAM;
  if (IsInheritedSession(ctx)) {
    RefuseInheritedSession(ctx);
    return D_RECV_FAILED;
  }
  if (ctx->fSessionEncrypted) return RecvTls(ctx, buffer, nDataLen);
  if (ctx->i_buff_len == 0) {
    const int rv = RefillClear(ctx, nDataLen);
    if (rv != 0) return rv;
  }
  int n = std::min(nDataLen, ctx->i_buff_len);
  std::memcpy(buffer, ctx->i_buff_ptr, static_cast<size_t>(n));
  if (n == ctx->i_buff_len) {
    ctx->i_buff_ptr = nullptr;
    ctx->i_buff_len = 0;
  } else {
    ctx->i_buff_ptr += n;
    ctx->i_buff_len -= n;
  }
  return n;
}

namespace {

// The general clear receive: a payload longer than the session's buffer, or
// one that arrives in pieces. Out of line, so the usual clear reply pays for
// none of it.
[[gnu::noinline]] int RecvExactLoop(SESSION_CTX* ctx, void* dest, size_t n) {
  BYTE* p = static_cast<BYTE*>(dest);
  size_t got = 0;
  while (got < n) {
    const int want = static_cast<int>(std::min<size_t>(n - got, 0x40000000u));
    if (!ctx->fSessionEncrypted && ctx->i_buff_len == 0 && want >= kSessionRecvBufferSize) {
      // A long payload on a clear session: straight into its place, never
      // past its end, so the session's buffer is not needed.
      const int sd = ctx->sdClient;
      BYTE* at = p + got;
      const IoResult io = RunIoWithRetry(
          "recv", sd, POLLIN, ctx->nRecvTimeoutMs,
          [&] { return static_cast<int>(::recv(sd, at, static_cast<size_t>(want), 0)); }, SocketClassify);
      if (io.kind != IO_OK) return ClearRecvFailed(ctx, io, want);
      got += static_cast<size_t>(io.ret);
      continue;
    }
    // The gate has checked the session already.
    const int r = ctx->fSessionEncrypted ? RecvTls(ctx, p + got, want) : Recv(ctx, p + got, want);
    if (r <= 0) {
      const int rv = r < 0 ? r : D_RECV_FAILED;
      if (r == 0) SetServerConnectionError(ctx, rv);
      return rv;
    }
    got += static_cast<size_t>(r);
  }
  return D_SUCCESS;
}

// Exactly n bytes of a TLS session: a reply's header or payload is almost
// always one read.
[[gnu::noinline]] int RecvExactTls(SESSION_CTX* ctx, void* dest, size_t n) {
  BYTE* p = static_cast<BYTE*>(dest);
  for (;;) {
    const int r = RecvTlsInline(ctx, p, static_cast<int>(std::min<size_t>(n, 0x40000000u)));
    if (r <= 0) [[unlikely]] {
      const int rv = r < 0 ? r : D_RECV_FAILED;
      if (r == 0) SetServerConnectionError(ctx, rv);
      return rv;
    }
    n -= static_cast<size_t>(r);
    if (n == 0) return D_SUCCESS;
    p += r;
  }
}

}  // namespace

int RecvExactGated(SESSION_CTX* ctx, void* dest, size_t n) {
  if (n == 0) return D_SUCCESS;  // an empty payload: dest may be null
  if (!ctx->fSessionEncrypted) {
    // A reply almost always arrives whole in one segment: one refill, and
    // the bytes are taken from the session's buffer.
    if (ctx->i_buff_len == 0 && n <= static_cast<size_t>(kSessionRecvBufferSize)) {
      const int rv = RefillClear(ctx, static_cast<int>(n));
      if (rv != 0) return rv;
    }
    if (n <= static_cast<size_t>(ctx->i_buff_len)) {
      std::memcpy(dest, ctx->i_buff_ptr, n);
      ctx->i_buff_len -= static_cast<int32_t>(n);
      ctx->i_buff_ptr = ctx->i_buff_len == 0 ? nullptr : ctx->i_buff_ptr + n;
      return D_SUCCESS;
    }
    return RecvExactLoop(ctx, dest, n);
  }
  return RecvExactTls(ctx, dest, n);
}

int RecvHeader(SESSION_CTX* ctx, MSG_HEADER& header, BOOL /*use_hit_cache_time*/) {
  int rv = ReadRawHeader(ctx, header);
  if (rv == D_SUCCESS) rv = ApplyHeaderRules(ctx, header);
  return rv;
}

int RecvPayload(SESSION_CTX* ctx, DWORD dwPayloadLen, void* destination, BOOL /*bHitCacheTime*/) {
  if (dwPayloadLen == 0) return D_SUCCESS;
  if (dwPayloadLen > kMaxReplyPayloadLen) return RefuseOversizedPayload(ctx, dwPayloadLen);
  char staging[kStagingSize];
  char* dest = static_cast<char*>(destination);
  DWORD got = 0;
  int rv = D_SUCCESS;
  while (got < dwPayloadLen) {
    int want = static_cast<int>(std::min<DWORD>(dwPayloadLen - got, kStagingSize));
    int n = Recv(ctx, staging, want);
    if (n <= 0) {
      rv = n < 0 ? n : D_RECV_FAILED;
      TLOG_E(ctx, "Failed to receive payload.", "payload_len=%u bytes_received=%d bytes_to_receive=%d",
             dwPayloadLen, static_cast<int>(got), want);
      break;
    }
    if (dest != nullptr) std::memcpy(dest + got, staging, static_cast<size_t>(n));
    got += static_cast<DWORD>(n);
  }
  return rv;
}

namespace {

// Drains through the staging area: a payload the caller cannot take never
// costs an allocation of the size the peer announced.
int FlushPipeline(SESSION_CTX* ctx, DWORD payload_len) {
  return RecvPayload(ctx, payload_len, nullptr, TRUE);
}

}  // namespace

BOOL IsIgnoreHeaderPayload(DWORD dwHeaderId, DWORD dwParams) {
  return ((dwParams == VQ_RECV_ID0_NO_PAYLOAD && dwHeaderId == 0) || dwHeaderId == VQ_HDR_ONLY_ID) ? TRUE
                                                                                                   : FALSE;
}

int RecvDataOutAlloc(HSESSIONCTX session, MSG_HEADER& header, void* buffer, int* length, DWORD dwParams) {
  SESSION_CTX* ctx = AsSession(session);
  if (ctx == nullptr) return D_INVALID_CONTEXT;
  int rv = RecvHeader(ctx, header, FALSE);
  if (rv != D_SUCCESS) {
    if (rv != D_NO_MORE_OBJECT) TLOG_E(ctx, "Failed to receive header.", "rv=%d", rv);
    return rv;
  }
  if (IsIgnoreHeaderPayload(header.dwID, dwParams)) {
    if (length != nullptr) *length = 0;
    return D_SUCCESS;
  }
  if (header.dwPayloadLen == 0) {
    if (length != nullptr) *length = 0;
    return D_SUCCESS;
  }
  if (header.dwPayloadLen > kMaxReplyPayloadLen) return RefuseOversizedPayload(ctx, header.dwPayloadLen);
  if (buffer != nullptr && length != nullptr && static_cast<DWORD>(*length) >= header.dwPayloadLen) {
    *length = static_cast<int>(header.dwPayloadLen);
    rv = RecvPayload(ctx, header.dwPayloadLen, buffer, TRUE);
    if (rv != D_SUCCESS) TLOG_E(ctx, "Failed to receive payload.", "rv=%d", rv);
    return rv;
  }
  if ((dwParams & VQ_RECV_DRAIN_NO_MORE_DATA) == 0) {
    rv = D_MORE_DATA;
    TLOG_E(ctx, "Buffer too small.", "data=%p data_len=%d expected_data_len=%u", buffer,
           length != nullptr ? *length : 0, header.dwPayloadLen);
    if (length != nullptr) *length = static_cast<int>(header.dwPayloadLen);
  }
  int flush = FlushPipeline(ctx, header.dwPayloadLen);
  if (flush < 0) {
    TLOG_E(ctx, "Failed to flush pipeline.", "rv=%d", flush);
    rv = flush;
  }
  return rv;
}

int RecvDataOutAlloc(HSESSIONCTX session, void* buffer, int* length, DWORD dwParams) {
  MSG_HEADER header{};
  return RecvDataOutAlloc(session, header, buffer, length, dwParams);
}

int RecvReturnCodeOnly(HSESSIONCTX session, DWORD dwParams) {
  int length = 0;
  return RecvDataOutAlloc(session, nullptr, &length, dwParams | VQ_RECV_DRAIN_NO_MORE_DATA);
}

// ---------------------------------------------------------------- new buffers

int RecvDataInAlloc(HSESSIONCTX session, MSG_HEADER* header, char** out, int* length) {
  SESSION_CTX* ctx = AsSession(session);
  if (ctx == nullptr) return D_INVALID_CONTEXT;
  if (out == nullptr || length == nullptr) return D_INVALID_PARAM;
  *out = nullptr;
  MSG_HEADER local{};
  MSG_HEADER& h = header != nullptr ? *header : local;
  int rv = ReadRawHeader(ctx, h);
  if (rv != D_SUCCESS) return rv;
  rv = ApplyHeaderRules(ctx, h);
  if (rv != D_SUCCESS) return rv;
  if (h.dwPayloadLen > kMaxReplyPayloadLen) return RefuseOversizedPayload(ctx, h.dwPayloadLen);
  *length = static_cast<int>(h.dwPayloadLen);
  char* buf = nullptr;
  int got = 0;
  rv = RecvIntoLibBuffer(ctx, &buf, 0, h.dwPayloadLen, &got);
  if (rv != D_SUCCESS) {
    if (rv != D_MEMORY_ALLOC)
      TLOG_E(ctx, "Connection closed. Session terminated.", "bytes_received=%d bytes_to_receive=%d", got,
             *length);
    Free(buf);
    return rv;
  }
  *out = buf;
  return D_SUCCESS;
}

int RecvDataInAlloc(HSESSIONCTX session, BYTE** out, int* length) {
  return RecvDataInAlloc(session, nullptr, reinterpret_cast<char**>(out), length);
}

namespace {

template <class Vec>
int RecvIntoVector(HSESSIONCTX session, MSG_HEADER& header, Vec& out, DWORD dwParams) {
  SESSION_CTX* ctx = AsSession(session);
  if (ctx == nullptr) return D_INVALID_CONTEXT;
  int rv = RecvHeader(ctx, header, FALSE);
  if (rv != D_SUCCESS) {
    if (rv != D_NO_MORE_OBJECT) TLOG_E(ctx, "Failed to receive header.", "rv=%d", rv);
    return rv;
  }
  if (IsIgnoreHeaderPayload(header.dwID, dwParams) || header.dwPayloadLen == 0) {
    out.clear();
    return D_SUCCESS;
  }
  if (header.dwPayloadLen > kMaxReplyPayloadLen) return RefuseOversizedPayload(ctx, header.dwPayloadLen);
  out.clear();
  DWORD got = 0;
  while (got < header.dwPayloadLen) {
    const DWORD step = std::min<DWORD>(header.dwPayloadLen - got, kGrowStep);
    try {
      out.resize(got + step);
    } catch (...) {
      TLOG_E(ctx, "Can't allocate memory.", "requested_size=%u", got + step);
      SetServerConnectionError(ctx, D_MEMORY_ALLOC);
      out.clear();
      return D_MEMORY_ALLOC;
    }
    rv = RecvPayload(ctx, step, out.data() + got, FALSE);
    if (rv != D_SUCCESS) {
      TLOG_E(ctx, "Failed to receive payload.", "rv=%d", rv);
      out.clear();
      return rv;
    }
    got += step;
  }
  return D_SUCCESS;
}

// RecvData and RecvSPBDecodeEnd: header and payload in one buffer.
int RecvWholeReply(HSESSIONCTX session, char** out, int* length, DWORD dwParams, bool clear_chunk_bit) {
  SESSION_CTX* ctx = AsSession(session);
  if (ctx == nullptr) return D_INVALID_CONTEXT;
  if (out == nullptr || length == nullptr) return D_INVALID_PARAM;
  *out = nullptr;
  MSG_HEADER header{};
  char* buf = nullptr;
  int rv = RecvHeader(ctx, header, FALSE);
  if (rv != D_SUCCESS) {
    if (rv != D_NO_MORE_OBJECT || clear_chunk_bit) TLOG_E(ctx, "Failed to receive header.", "rv=%d", rv);
  } else {
    if (clear_chunk_bit) header.dwPayloadLen &= ~VQ_HDR_MORE_CHUNKS_BIT;
    DWORD payload = IsIgnoreHeaderPayload(header.dwID, dwParams) ? 0 : header.dwPayloadLen;
    if (payload > kMaxReplyPayloadLen) {
      rv = RefuseOversizedPayload(ctx, payload);
    } else {
      DWORD total = payload + sizeof(MSG_HEADER);
      buf = static_cast<char*>(Malloc(sizeof(MSG_HEADER)));
      if (buf == nullptr) {
        TLOG_E(ctx, "Can't allocate memory.", "requested_size=%d", static_cast<int>(sizeof(MSG_HEADER)));
        if (payload != 0) SetServerConnectionError(ctx, D_MEMORY_ALLOC);
        rv = D_MEMORY_ALLOC;
      } else {
        std::memcpy(buf, &header, sizeof(header));
        rv = RecvIntoLibBuffer(ctx, &buf, sizeof(MSG_HEADER), payload, nullptr);
        if (rv != D_SUCCESS) {
          if (rv != D_MEMORY_ALLOC) TLOG_E(ctx, "Failed to receive payload.", "rv=%d", rv);
        } else {
          *length = static_cast<int>(total);
        }
      }
    }
  }
  if (rv != D_SUCCESS && buf != nullptr) {
    Free(buf);
    buf = nullptr;
  }
  *out = buf;
  return rv;
}

}  // namespace

int RecvDataInAlloc(HSESSIONCTX session, MSG_HEADER& header, std::vector<BYTE>& out, DWORD dwParams) {
  return RecvIntoVector(session, header, out, dwParams);
}
int RecvDataInAlloc(HSESSIONCTX session, std::vector<BYTE>& out, DWORD dwParams) {
  MSG_HEADER header{};
  return RecvIntoVector(session, header, out, dwParams);
}
int RecvDataInAlloc(HSESSIONCTX session, MSG_HEADER& header, vq::SecureVector& out, DWORD dwParams) {
  return RecvIntoVector(session, header, out, dwParams);
}
int RecvDataInAlloc(HSESSIONCTX session, vq::SecureVector& out, DWORD dwParams) {
  MSG_HEADER header{};
  return RecvIntoVector(session, header, out, dwParams);
}

int RecvData(HSESSIONCTX session, char** out, int* length, DWORD dwParams) {
  return RecvWholeReply(session, out, length, dwParams, false);
}

int RecvSPBDecodeEnd(HSESSIONCTX session, char** out, int* length, DWORD dwParams) {
  return RecvWholeReply(session, out, length, dwParams, true);
}

int RecvDataOnly(HSESSIONCTX session, void* buffer, int* length) {
  SESSION_CTX* ctx = AsSession(session);
  if (ctx == nullptr) return D_INVALID_CONTEXT;
  if (buffer == nullptr || length == nullptr || *length < 0) return D_INVALID_PARAM;
  int got = 0;
  int rv = RecvExact(ctx, buffer, *length, &got);
  if (rv != D_SUCCESS)
    TLOG_E(ctx, "Connection closed. Session terminated.", "bytes_received=%d bytes_to_receive=%d", got,
           *length);
  return rv;
}

int RecvDataDecode(HSESSIONCTX session, MSG_HEADER* header, char** buffer, int* total, BOOL* pbMore) {
  SESSION_CTX* ctx = AsSession(session);
  if (ctx == nullptr) return D_INVALID_CONTEXT;
  if (header == nullptr || buffer == nullptr || total == nullptr || pbMore == nullptr || *total < 0)
    return D_INVALID_PARAM;
  int rv = ReadRawHeader(ctx, *header);
  if (rv != D_SUCCESS) return rv;
  rv = ApplyHeaderRules(ctx, *header);
  if (rv != D_SUCCESS) return rv;
  *pbMore = FALSE;
  if (header->dwPayloadLen & VQ_HDR_MORE_CHUNKS_BIT) {
    header->dwPayloadLen &= ~VQ_HDR_MORE_CHUNKS_BIT;
    *pbMore = TRUE;
  }
  DWORD chunk = header->dwPayloadLen;
  if (chunk == 0) {
    *pbMore = FALSE;
    return D_SUCCESS;
  }
  DWORD offset = static_cast<DWORD>(*total);
  if (chunk > kMaxReplyPayloadLen - offset) return RefuseOversizedPayload(ctx, chunk);
  DWORD new_total = offset + chunk;
  int got = 0;
  rv = RecvIntoLibBuffer(ctx, buffer, offset, chunk, &got);
  if (rv == D_SUCCESS) *total = static_cast<int>(new_total);
  if (rv != D_SUCCESS) {
    if (rv != D_MEMORY_ALLOC)
      TLOG_E(ctx, "Connection closed. Session terminated.", "bytes_received=%d bytes_to_receive=%d", got,
             static_cast<int>(chunk));
    Free(*buffer);
    *buffer = nullptr;
    *total = 0;
    return rv;
  }
  return D_SUCCESS;
}

// ---------------------------------------------------------------- notifications

namespace {

// Builds the notification message {0xFFFFFFFC, n} + data and sends it.
int SendNotify(SESSION_CTX* ctx, const void* data, DWORD data_len) {
  if (data_len > VQ_NOTIFY_MAX_DATA) return D_INVALID_DATA_LENGTH;
  if (data == nullptr && data_len > 0) return D_INVALID_PARAM;
  static thread_local char message[sizeof(MSG_HEADER) + VQ_NOTIFY_MAX_DATA];
  MSG_HEADER header(VQ_HDR_NOTIFY_ID, data_len);
  std::memcpy(message, &header, sizeof(header));
  if (data_len > 0) std::memcpy(message + sizeof(header), data, data_len);
  int rv = Send(ctx, message, static_cast<int>(header.GetSendSize()));
  // The block may carry caller data that must not linger in a static area.
  std::memset(message, 0, header.GetSendSize());
  if (rv < 0) {
    TLOG_E(ctx, "Can't send data.", "rv=%d", rv);
    return rv;
  }
  return D_SUCCESS;
}

}  // namespace

int SendRecvNotifyData(SESSION_CTX* ctx, const void* data, DWORD data_len, void* buffer, DWORD* length) {
  if (ctx == nullptr) return D_INVALID_CONTEXT;
  if (length == nullptr) return D_INVALID_PARAM;
  if (data_len > VQ_NOTIFY_MAX_DATA) return D_INVALID_DATA_LENGTH;
  int rv = SendNotify(ctx, data, data_len);
  if (rv != D_SUCCESS) return rv;
  MSG_HEADER header{};
  int len = static_cast<int>(std::min<DWORD>(*length, INT_MAX));
  rv = RecvDataOutAlloc(ctx, header, buffer, &len, 0);
  *length = static_cast<DWORD>(len);
  if (rv != D_SUCCESS) {
    TLOG_E(ctx, "Can't receive data.", "rv=%d", rv);
    return rv;
  }
  if (header.dwID != VQ_HDR_NOTIFY_ID) {
    TLOG_E(ctx, "Server notification error.", "server_header_id=0x%08x", header.dwID);
    return D_ERROR_NOTIFY;
  }
  return D_SUCCESS;
}

int SendRecvNotifyDataInAlloc(SESSION_CTX* ctx, const void* data, DWORD data_len, char** out,
                              DWORD* out_len, BYTE** out2, DWORD* out2_len, DWORD flags) {
  if (ctx == nullptr) return D_INVALID_CONTEXT;
  if (data_len > VQ_NOTIFY_MAX_DATA) return D_INVALID_DATA_LENGTH;
  if (out != nullptr) *out = nullptr;
  if (out_len != nullptr) *out_len = 0;
  if (out2 != nullptr) *out2 = nullptr;
  if (out2_len != nullptr) *out2_len = 0;
  int rv = SendNotify(ctx, data, data_len);
  if (rv != D_SUCCESS) return rv;
  if ((flags & 1) == 0) return D_SUCCESS;
  char* collected = nullptr;
  int total = 0;
  BOOL more = TRUE;
  MSG_HEADER header{};
  while (more) {
    TLOG_D(ctx, "Receiving notification reply.", "total=%d", total);
    rv = RecvDataDecode(ctx, &header, &collected, &total, &more);
    if (rv != D_SUCCESS) {
      TLOG_E(ctx, "Can't receive data.", "rv=%d", rv);
      Free(collected);
      return rv;
    }
  }
  if (header.dwID != VQ_HDR_NOTIFY_ID) {
    TLOG_E(ctx, "Server notification error.", "server_header_id=0x%08x", header.dwID);
    Free(collected);
    return D_ERROR_NOTIFY;
  }
  // Both outputs name the same buffer; the caller releases it once.
  if (out != nullptr) *out = collected;
  if (out_len != nullptr) *out_len = static_cast<DWORD>(total);
  if (out2 != nullptr) *out2 = reinterpret_cast<BYTE*>(collected);
  if (out2_len != nullptr) *out2_len = static_cast<DWORD>(total);
  if (out == nullptr && out2 == nullptr) Free(collected);
  return D_SUCCESS;
}

// ---------------------------------------------------------------- marks

void OnHsmErrorReply(SESSION_CTX* ctx, int hsm_error) {
  if (ctx == nullptr) return;
  if (hsm_error == D_ERR_ACCESS_DENIED || hsm_error == D_ERR_NOT_IMPLEMENTED ||
      hsm_error == D_ERR_NON_APPROVED_OPERATION) {
    VQLibLock lock(kCodeSectionCache);
    ctx->nRemovePhysically = 1;
    // Nothing more can be sent on this connection.
    if (ctx->nStreamFault == 0) ctx->nStreamFault = D_SEND_FAILED;
    TLOG_D(ctx, "The HSM closes the connection after this error. Session will not be reused.",
           "hsm_error=%d", hsm_error);
  }
}

void SetServerConnectionError(SESSION_CTX* ctx, int cause) {
  if (ctx == nullptr) return;
  VQLibLock lock(kCodeSectionCache);
  ctx->nRemovePhysically = 1;
  if (ctx->nStreamFault == 0) ctx->nStreamFault = cause != 0 ? cause : D_RECV_FAILED;
  if (GetTransportHooks().flag_sessions_on_server != nullptr) GetTransportHooks().flag_sessions_on_server(ctx);
}

