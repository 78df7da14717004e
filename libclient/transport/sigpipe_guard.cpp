// SPDX-License-Identifier: Apache-2.0
#include "transport/sigpipe_guard.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <atomic>

#include "made_once.h"
#include "ossl_gate.h"

// An interrupted write is handed back as such (EINTR): the caller's retry
// knows the wait's bound, this call does not.
long SockWriteNoSigpipe(int sd, const void* buf, size_t len) { return ::send(sd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT); }

int SetNoSigpipeSockOpt(int /*sd*/) { return 0; }

const char* SigpipeMechanismName() { return "MSG_NOSIGNAL"; }

namespace {

// The stock socket BIO writes with write(2), which raises SIGPIPE on a dead
// peer; this one keeps every other behaviour of it and replaces the write
// with a MSG_NOSIGNAL send. A TLS call is made inside the OpenSSL gate,
// which a fork waits for, so a read or write that waits for the HSM lets
// the gate go for its wait (OsslWaitOutside): the socket's own time-outs
// bound it as they bound a clear session's, renewed by every byte moved,
// and a session's round trip is one send and one receive. Where the gate
// cannot be let go, or the socket is marked not to wait (TlsSocketNoWait),
// the call never waits (MSG_DONTWAIT) and the TLS call answers "want read"
// or "want write" (transport/tls_io.h waits then).
// The BIO's data word, read with one call per read or write: its socket,
// (fd + 1) << 2; bit 0 set while it must not wait; bit 1 set while a retry
// flag this method set may still be on the BIO, so a call that moves bytes
// after one that moved none clears them, and the usual call (bytes moved
// after bytes moved) makes no call into OpenSSL but the look at the word.
uintptr_t SocketWord(int fd) { return (static_cast<uintptr_t>(fd) + 1) << 2; }
constexpr uintptr_t kNoWait = 1;
constexpr uintptr_t kRetryFlagsSet = 2;
int SocketOf(uintptr_t word) { return static_cast<int>(word >> 2) - 1; }

// After a read or write that moved no bytes, or the first one after such a
// call: the BIO's flags as the stock socket BIO leaves them. errno stays as
// the system call left it (0 for the peer's end), for the TLS call's
// classifier.
[[gnu::noinline]] int SocketCallEnded(BIO* b, uintptr_t word, long ret, bool reading, bool waited) {
  if (ret == 0) errno = 0;  // a peer's end sets none; an older value must not be read as this call's
  BIO_clear_retry_flags(b);
  uintptr_t now = word & ~kRetryFlagsSet;
  if (ret <= 0) {
    if (BIO_sock_should_retry(static_cast<int>(ret))) {
      if (reading) BIO_set_retry_read(b);
      else BIO_set_retry_write(b);
      now |= kRetryFlagsSet;
      // The socket's own time-out ended a read that waited: the step tells
      // it from a read that could not wait.
      if (waited && (errno == EAGAIN || errno == EWOULDBLOCK)) errno = ETIMEDOUT;
    } else if (ret == 0 && reading) {
      BIO_set_flags(b, BIO_FLAGS_IN_EOF);  // as the stock BIO: the peer's end, seen
    }
  }
  if (now != word) BIO_set_data(b, reinterpret_cast<void*>(now));
  return static_cast<int>(ret);
}

int NoSigpipeWrite(BIO* b, const char* in, int inl) {
  const uintptr_t word = reinterpret_cast<uintptr_t>(BIO_get_data(b));
  // Never waits: the TLS step waits for room outside the gate, bound by
  // the HSM's progress.
  const long ret = ::send(SocketOf(word), in, static_cast<size_t>(inl), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (ret > 0 && (word & kRetryFlagsSet) == 0) [[likely]] return static_cast<int>(ret);
  return SocketCallEnded(b, word, ret, false, false);
}

int WaitingRead(BIO* b, char* out, int outl) {
  if (out == nullptr || outl <= 0) [[unlikely]] return 0;
  const uintptr_t word = reinterpret_cast<uintptr_t>(BIO_get_data(b));
  long ret;
  bool waited;
  {
    vq::platform::OsslWaitOutside outside{(word & kNoWait) == 0};
    waited = outside.LetGo();
    const int flags = waited ? 0 : MSG_DONTWAIT;
    ret = ::recv(SocketOf(word), out, static_cast<size_t>(outl), flags);
  }
  if (ret > 0 && (word & kRetryFlagsSet) == 0) [[likely]] return static_cast<int>(ret);
  return SocketCallEnded(b, word, ret, true, waited);
}

int NoSigpipePuts(BIO* b, const char* str) {
  size_t n = 0;
  while (str[n] != '\0') ++n;
  return NoSigpipeWrite(b, str, static_cast<int>(n));
}

std::atomic<BIO_METHOD*> g_nosigpipe_method{nullptr};

// Made without a guard a fork could leave held in a child (made_once.h).
BIO_METHOD* NoSigpipeSocketMethod() {
  return vq::platform::MadeOnce(
      g_nosigpipe_method,
      []() -> BIO_METHOD* {
        const BIO_METHOD* base = BIO_s_socket();
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "socket (no SIGPIPE, gate let go while waiting)");
        if (m == nullptr) return nullptr;
        BIO_meth_set_write(m, NoSigpipeWrite);
        BIO_meth_set_read(m, WaitingRead);
        BIO_meth_set_puts(m, NoSigpipePuts);
        BIO_meth_set_gets(m, BIO_meth_get_gets(base));
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
        BIO_meth_set_create(m, BIO_meth_get_create(base));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
        BIO_meth_set_callback_ctrl(m, BIO_meth_get_callback_ctrl(base));
        return m;
      },
      [](BIO_METHOD* m) { BIO_meth_free(m); });
}

}  // namespace

int SslSetFdNoSigpipe(SSL* ssl, int sd) {
  BIO_METHOD* method = NoSigpipeSocketMethod();
  if (ssl == nullptr || method == nullptr) return 0;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return 0;
  BIO_set_fd(bio, sd, BIO_NOCLOSE);
  BIO_set_data(bio, reinterpret_cast<void*>(SocketWord(sd)));
  SSL_set_bio(ssl, bio, bio);  // ssl owns the BIO from here
  return 1;
}

TlsSocketNoWait::TlsSocketNoWait(SSL* ssl) : bio_(ssl != nullptr ? SSL_get_rbio(ssl) : nullptr) {
  const uintptr_t word = bio_ != nullptr ? reinterpret_cast<uintptr_t>(BIO_get_data(bio_)) : 0;
  if (word == 0) {
    bio_ = nullptr;  // not a socket of ours: it never waits inside OpenSSL anyway
    return;
  }
  BIO_set_data(bio_, reinterpret_cast<void*>(word | kNoWait));
}

TlsSocketNoWait::~TlsSocketNoWait() {
  if (bio_ != nullptr)
    BIO_set_data(bio_, reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(BIO_get_data(bio_)) & ~kNoWait));
}
