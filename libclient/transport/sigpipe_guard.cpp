// SPDX-License-Identifier: Apache-2.0
#include "transport/sigpipe_guard.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <atomic>

#include "made_once.h"

// An interrupted write is handed back as such (EINTR): the caller's retry
// knows the wait's bound, this call does not.
long SockWriteNoSigpipe(int sd, const void* buf, size_t len) { return ::send(sd, buf, len, MSG_NOSIGNAL); }

int SetNoSigpipeSockOpt(int /*sd*/) { return 0; }

const char* SigpipeMechanismName() { return "MSG_NOSIGNAL"; }

namespace {

// The stock socket BIO writes with write(2), which raises SIGPIPE on a dead
// peer; this one keeps every other behaviour of it and replaces the write
// with a MSG_NOSIGNAL send. Its reads and writes never wait either
// (MSG_DONTWAIT, whatever the socket's mode): a TLS call is made inside the
// OpenSSL gate, which a fork waits for, so it must come back at once with
// "want read" or "want write", and the caller waits on the socket with the
// gate let go (transport/tls_io.h).
int NoSigpipeWrite(BIO* b, const char* in, int inl) {
  int fd = -1;
  BIO_get_fd(b, &fd);
  errno = 0;
  long ret = ::send(fd, in, static_cast<size_t>(inl), MSG_NOSIGNAL | MSG_DONTWAIT);
  BIO_clear_retry_flags(b);
  if (ret <= 0 && BIO_sock_should_retry(static_cast<int>(ret))) BIO_set_retry_write(b);
  return static_cast<int>(ret);
}

int NoWaitRead(BIO* b, char* out, int outl) {
  if (out == nullptr || outl <= 0) return 0;
  int fd = -1;
  BIO_get_fd(b, &fd);
  errno = 0;
  long ret = ::recv(fd, out, static_cast<size_t>(outl), MSG_DONTWAIT);
  BIO_clear_retry_flags(b);
  if (ret <= 0) {
    if (BIO_sock_should_retry(static_cast<int>(ret))) BIO_set_retry_read(b);
    else if (ret == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);  // as the stock BIO: the peer's end, seen
  }
  return static_cast<int>(ret);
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
                                     "socket (no SIGPIPE, no wait)");
        if (m == nullptr) return nullptr;
        BIO_meth_set_write(m, NoSigpipeWrite);
        BIO_meth_set_read(m, NoWaitRead);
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
  SSL_set_bio(ssl, bio, bio);  // ssl owns the BIO from here
  return 1;
}
