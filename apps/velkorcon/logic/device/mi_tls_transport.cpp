// SPDX-License-Identifier: Apache-2.0
// mi_tls_transport.cpp - the management interface's carrier over POSIX
// sockets and OpenSSL: IPv4 only, a non-blocking connect finished with poll,
// a bounded TLS handshake, the device certificate checked before anything
// is sent, and a read time-out on the connected socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/mi_client.h"
#include "device/mi_transport.h"
#include "hsm/hsm_work.h"
#include "files/file_reader.h"
#include "velkor.h"

namespace velkorcon {
namespace {

constexpr int kHandshakeLimitMs = 6000;
constexpr size_t kReadBuffer = 4096;

// The device offers these; names OpenSSL does not know are skipped by it.
constexpr const char* kCipherList =
    "TLS_RSA_WITH_AES_128_CBC_SHA256:TLS_RSA_WITH_AES_256_CBC_SHA256:TLS_RSA_WITH_AES_128_GCM_SHA256:"
    "TLS_RSA_WITH_AES_256_GCM_SHA384:TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256:"
    "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384:TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256:"
    "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384:TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256:"
    "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384:TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256:"
    "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384:AES128-SHA256:AES256-SHA256:AES128-GCM-SHA256:"
    "AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384:ECDH-ECDSA-AES128-SHA256:"
    "ECDH-ECDSA-AES256-SHA384:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA384:ECDH-RSA-AES128-SHA256:"
    "ECDH-RSA-AES256-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDH-ECDSA-AES128-GCM-SHA256:ECDH-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDH-RSA-AES128-GCM-SHA256:ECDH-RSA-AES256-GCM-SHA384";

std::mutex g_ctx_mutex;
SSL_CTX* g_ctx = nullptr;  // created once, never freed
std::atomic<bool> g_ctx_ready{false};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A write to a connection the device already closed raises SIGPIPE on
// Linux; the console must see a failed write instead of ending.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
  }
  ~SigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      const struct timespec zero = {0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_{};
  bool was_pending_ = false;
};

// Waits for events until deadline_ms (NowMs; -1: no end). A poll a signal
// interrupts is polled again for what is left, never for a new full wait:
// a stream of signals must not keep a silent device waited for.
bool PollUntil(int sock, short events, int64_t deadline_ms) {
  struct pollfd pfd = {sock, events, 0};
  for (;;) {
    int wait_ms = -1;
    if (deadline_ms >= 0) {
      const int64_t left = deadline_ms - NowMs();
      wait_ms = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT_MAX));
    }
    const int rc = poll(&pfd, 1, wait_ms);
    if (rc >= 0) return rc > 0;
    if (errno != EINTR) return false;
  }
}

bool PollFor(int sock, short events, int timeout_ms) {
  return PollUntil(sock, events, timeout_ms < 0 ? -1 : NowMs() + timeout_ms);
}

// The end of a read or write that started at start_ms: the socket's read
// time-out after it (-1 when the socket has none).
int64_t ReadDeadline(int sock, int64_t start_ms) {
  struct timeval tv = {0, 0};
  socklen_t len = sizeof(tv);
  if (getsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0 || (tv.tv_sec == 0 && tv.tv_usec == 0)) return -1;
  return start_ms + static_cast<int64_t>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
}

// A TLS call a signal interrupted (a child's end, a stop and continue: a
// socket with a time-out is never restarted by the kernel) loses nothing and
// is made again once the socket is ready, within what is left of the read
// time-out. False: not interrupted, or the time is up (*timed_out).
bool ResumeAfterSignal(SSL* ssl, int sock, int rc, int saved_errno, int64_t start_ms, bool* timed_out) {
  if (saved_errno != EINTR) return false;
  const int err = SSL_get_error(ssl, rc);
  if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_SYSCALL) return false;
  ERR_clear_error();
  if (PollUntil(sock, err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, ReadDeadline(sock, start_ms))) return true;
  *timed_out = true;
  return false;
}

std::string HexUpper(const unsigned char* data, size_t len) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};

// Far above any file of CA certificates.
constexpr size_t kCaFileLimit = size_t{16} << 20;

// The certificates and revocation lists of the PEM file a setting names,
// read through the one reader: a FIFO or device there is refused at once
// instead of holding up the connection. Null when none could be loaded.
X509_STORE* LoadCaFile(const std::string& ca_file) {
  std::string text;
  if (vq::platform::ReadWholeFile(ca_file, kCaFileLimit, &text) != 0 || text.size() > INT_MAX) return nullptr;
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  STACK_OF(X509_INFO)* infos = bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  int loaded = 0;
  bool ok = store != nullptr && infos != nullptr;
  for (int i = 0; ok && i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr) {
      ok = X509_STORE_add_cert(store.get(), info->x509) == 1;
      ++loaded;
    }
    if (ok && info->crl != nullptr) {
      ok = X509_STORE_add_crl(store.get(), info->crl) == 1;
      ++loaded;
    }
  }
  if (infos != nullptr) sk_X509_INFO_pop_free(infos, X509_INFO_free);
  ERR_clear_error();
  if (!ok || loaded == 0) return nullptr;
  return store.release();
}

// A chain to the CA says who the certificate belongs to; only a certificate
// that names the address dialled (IP address or host name, as a TLS client
// compares them) vouches for the device there.
}  // namespace

bool MiChainsToCaFile(X509* peer, STACK_OF(X509)* chain, const std::string& ca_file, const std::string& host) {
  if (ca_file.empty() || host.empty()) return false;
  std::unique_ptr<X509_STORE, StoreFree> store(LoadCaFile(ca_file));
  if (!store) return false;
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), peer, chain) != 1) {
    ERR_clear_error();
    return false;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // An address that parses as an IP is compared with the IP entries only.
  const bool named = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1 ||
                     X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
  ERR_clear_error();
  if (!named) return false;
  const bool ok = X509_verify_cert(ctx.get()) == 1;
  ERR_clear_error();
  return ok;
}

namespace {

// The device's certificate, checked before a password or share is sent.
bool PeerTrusted(SSL* ssl, const std::string& host, MiTrust trust) {
  std::unique_ptr<X509, X509Free> peer(SSL_get1_peer_certificate(ssl));
  if (!peer) return false;
  if (MiChainsToCaFile(peer.get(), SSL_get_peer_cert_chain(ssl), MiCaFile(), host)) return true;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (X509_digest(peer.get(), EVP_sha256(), digest, &digest_len) != 1) return false;
  return MiDecideTrust(host, HexUpper(digest, digest_len), trust);
}

void SetReadTimeout(int sock) {
  struct timeval tv = {MiReadTimeoutSeconds(), 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

class TlsMiTransport final : public MiTransport {
 public:
  bool Ready() override { return g_ctx_ready; }

  bool Open(MIClient* record, int port, MiTrust trust) override {
    SigpipeBlock guard;  // the handshake writes too
    if (!MiTcpConnect(record, port)) {
      Close(record);
      return false;
    }
    SSL* ssl = SSL_new(g_ctx);
    if (ssl == nullptr) {
      Close(record);
      return false;
    }
    record->ssl = ssl;
    SSL_set_fd(ssl, record->sock);
    SSL_set_connect_state(ssl);
    const int64_t start = NowMs();
    int rc = 0;
    for (;;) {
      rc = SSL_do_handshake(ssl);
      if (rc == 1) break;
      const int err = SSL_get_error(ssl, rc);
      if (NowMs() - start >= kHandshakeLimitMs) break;
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        struct pollfd pfd = {record->sock,
                             static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        const int ready = poll(&pfd, 1, MiHandshakeWaitMs());
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) MiSocketError(record->sock);
        continue;
      }
      ERR_clear_error();
      break;
    }
    if (rc != 1 || !SSL_is_init_finished(ssl)) {
      ERR_clear_error();
      Close(record);
      return false;
    }
    MiSetBlocking(record->sock, true);
    SetReadTimeout(record->sock);
    if (!PeerTrusted(ssl, record->host, trust)) {
      Close(record);
      return false;
    }
    return true;
  }

  int Write(MIClient* record, std::string_view data) override {
    if (record->ssl == nullptr || data.empty()) return -1;
    SigpipeBlock guard;
    const int64_t start = NowMs();
    bool timed_out = false;
    int rc;
    do {
      errno = 0;
      rc = SSL_write(record->ssl, data.data(), static_cast<int>(data.size()));
    } while (rc <= 0 && ResumeAfterSignal(record->ssl, record->sock, rc, errno, start, &timed_out));
    if (rc <= 0) ERR_clear_error();
    return rc;
  }

  MiRead Read(MIClient* record, size_t max) override {
    MiRead result;
    if (record->ssl == nullptr) {
      result.error = MiReadError::kOther;
      return result;
    }
    SigpipeBlock guard;  // a read may answer the peer (alerts, key updates)
    std::vector<char> buffer(kReadBuffer, '\0');
    const size_t limit = std::min(max, kReadBuffer - 1);
    const int64_t start = NowMs();
    bool timed_out = false;
    int n;
    do {
      errno = 0;
      n = SSL_read(record->ssl, buffer.data(), static_cast<int>(limit));
    } while (n <= 0 && ResumeAfterSignal(record->ssl, record->sock, n, errno, start, &timed_out));
    if (n > 0) {
      result.data.assign(buffer.data(), static_cast<size_t>(n));
    } else if (timed_out) {
      result.error = MiReadError::kTimedOut;
      ERR_clear_error();
    } else {
      const int saved_errno = errno;
      switch (SSL_get_error(record->ssl, n)) {
        case SSL_ERROR_SSL:
          result.error = MiReadError::kProtocol;
          break;
        case SSL_ERROR_ZERO_RETURN:
          result.error = MiReadError::kPeerClosed;
          break;
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_SYSCALL:
          // On the blocking socket, a read that wants more after the read
          // time-out is that time-out.
          result.error = (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK)
                             ? MiReadError::kTimedOut
                             : MiReadError::kOther;
          break;
        default:
          result.error = MiReadError::kOther;
          break;
      }
      ERR_clear_error();
    }
    vq::SecureZero(buffer.data(), buffer.size());
    return result;
  }

  bool WaitReadable(MIClient* record, int timeout_ms) override {
    if (record->ssl == nullptr || record->sock < 0) return false;
    if (SSL_pending(record->ssl) > 0) return true;
    return PollFor(record->sock, POLLIN, timeout_ms);
  }

  bool Spent(MIClient* record) override {
    if (record->ssl == nullptr || record->sock < 0) return false;
    if (SSL_pending(record->ssl) > 0) return true;  // a reply nobody asked for
    if (!PollFor(record->sock, POLLIN, 0)) return false;
    // Bytes wait while no command is under way: a session ticket (the
    // connection is sound), a late reply or the device's end of it. One
    // look that does not wait tells them apart.
    SigpipeBlock guard;
    const int flags = fcntl(record->sock, F_GETFL, 0);
    if (flags < 0 || fcntl(record->sock, F_SETFL, flags | O_NONBLOCK) != 0) return true;
    char byte = 0;
    const int n = SSL_peek(record->ssl, &byte, 1);
    const int error = n > 0 ? SSL_ERROR_NONE : SSL_get_error(record->ssl, n);
    ERR_clear_error();
    fcntl(record->sock, F_SETFL, flags);
    return n > 0 || error != SSL_ERROR_WANT_READ;
  }

  void Close(MIClient* record) override {
    MiCloseSocket(&record->sock);
    if (record->ssl != nullptr) {
      SSL_free(record->ssl);  // no TLS shutdown exchange: the socket is gone
      record->ssl = nullptr;
    }
    if (record->resolved != nullptr) {
      freeaddrinfo(record->resolved);
      record->resolved = nullptr;
    }
  }
};

TlsMiTransport g_tls_transport;
std::atomic<MiTransport*> g_transport{nullptr};

}  // namespace

MiTransport& CurrentMiTransport() {
  MiTransport* t = g_transport.load();
  return t != nullptr ? *t : g_tls_transport;
}

MiTransport* SetMiTransport(MiTransport* transport) { return g_transport.exchange(transport); }

int MiInitTlsContext() {
  if (StartClientLibrary(128) != 0) return -1;
  std::lock_guard<std::mutex> lock(g_ctx_mutex);
  if (g_ctx_ready) return 0;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    ERR_clear_error();
    return -1;
  }
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) ERR_clear_error();
  // The certificate is checked after the handshake (PeerTrusted), where an
  // unknown device can be shown to the person instead of failing silently.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  g_ctx = ctx;
  g_ctx_ready = true;
  return 0;
}

bool MiTcpConnect(MIClient* record, int port) {
  if (record->sock != -1) return true;
  char port_text[16];
  std::snprintf(port_text, sizeof(port_text), "%d", port);
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  struct addrinfo* result = nullptr;
  int rc = getaddrinfo(record->host, port_text, &hints, &result);
  if (rc == EAI_NONAME) {
    hints.ai_flags = 0;
    rc = getaddrinfo(record->host, port_text, &hints, &result);
  }
  if (rc != 0 || result == nullptr) return false;
  record->resolved = result;
  const int sock = socket(result->ai_family, result->ai_socktype | SOCK_CLOEXEC, result->ai_protocol);
  if (sock < 0) {
    freeaddrinfo(result);
    record->resolved = nullptr;
    return false;
  }
  record->sock = sock;
  MiSetBlocking(sock, false);
  if (connect(sock, result->ai_addr, result->ai_addrlen) == 0) return true;
  const int connect_errno = errno;
  const bool reported = PollFor(sock, POLLOUT, MiConnectWaitMs());
  const bool pending = connect_errno == EINPROGRESS || connect_errno == EWOULDBLOCK ||
                       connect_errno == EALREADY || connect_errno == EISCONN ||
                       connect_errno == EINVAL;
  // A connection still under way is finished by the TLS handshake.
  if ((reported || pending) && MiSocketError(sock) == 0) return true;
  freeaddrinfo(result);
  record->resolved = nullptr;
  return false;
}

void MiCloseSocket(int32_t* sock) {
  if (*sock != -1) {
    close(*sock);
    *sock = -1;
  }
}

bool MiSetBlocking(int32_t sock, bool blocking) {
  if (sock < 0) return false;
  const int flags = fcntl(sock, F_GETFL, 0);
  if (flags < 0) return false;
  return fcntl(sock, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

int MiSocketError(int32_t sock) {
  int error = 0;
  socklen_t len = sizeof(error);
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
  return error;
}

}  // namespace velkorcon
