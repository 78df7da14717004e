// SPDX-License-Identifier: Apache-2.0
#include "transport/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <memory>

#include "transport/io.h"
#include "ssl_error_queue.h"
#include "transport/sigpipe_guard.h"
#include "transport/tlog.h"
#include "transport/tls_io.h"
#include "transport/tls_trust.h"
#include "ossl_gate.h"
#include "vq_memory.h"

const SSL_METHOD* g_psslMethod = nullptr;
SSL_CTX* g_psslCtx = nullptr;

// Names OpenSSL 3 no longer knows (static ECDH, export and RC4 suites) are
// left out of the list.
const char* const kTlsCipherList = "AES128-SHA:AES128-SHA256:AES256-SHA256:ECDHE-ECDSA-AES256-SHA384";

namespace {

struct X509Deleter {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioDeleter {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct StoreDeleter {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;

std::string OldestSslErrorText() {
  char text[256] = {0};
  ERR_error_string_n(ERR_peek_error(), text, sizeof(text));
  return text;
}

constexpr char kPemCertBegin[] = "-----BEGIN CERTIFICATE-----";

// PEM when the data begins with the PEM certificate line, else DER.
X509Ptr DecodeCertificate(const BYTE* data, DWORD len) {
  if (data == nullptr || len == 0 || len > INT32_MAX) return nullptr;
  size_t begin_len = sizeof(kPemCertBegin) - 1;
  if (len >= begin_len && std::memcmp(data, kPemCertBegin, begin_len) == 0) {
    BioPtr bio(BIO_new_mem_buf(data, static_cast<int>(len)));
    if (!bio) return nullptr;
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  }
  const unsigned char* p = data;
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(len)));
  // Trailing bytes mean the blob was not one DER certificate.
  if (cert && p != data + len) return nullptr;
  return cert;
}

// The pass phrase is handed to OpenSSL through the callback argument only.
int PassPhraseCallback(char* buf, int size, int /*rwflag*/, void* u) {
  const char* pass = static_cast<const char*>(u);
  if (pass == nullptr) return 0;
  size_t n = std::strlen(pass);
  if (n > static_cast<size_t>(size)) return -1;
  std::memcpy(buf, pass, n);
  return static_cast<int>(n);
}

PkeyPtr DecodePemKey(const BYTE* key, DWORD key_len, const char* pass_phrase) {
  if (key == nullptr || key_len == 0 || key_len > INT32_MAX) return nullptr;
  BioPtr bio(BIO_new_mem_buf(key, static_cast<int>(key_len)));
  if (!bio) return nullptr;
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, PassPhraseCallback,
                                         const_cast<char*>(pass_phrase)));
}

}  // namespace

namespace {
int MakeClientContext();
}  // namespace

int TlsClientContextInit() {
  {
    const int rv = MakeClientContext();
    if (rv != D_SUCCESS) return rv;
  }
  int rv = LoadTlsTrustPolicy();
  if (rv != D_SUCCESS) TlsClientContextFree();
  return rv;
}

namespace {

int MakeClientContext() {
  vq::platform::OsslCall gate;
  // Making the context loads what it needs and leaves lines of what it
  // tried on the calling thread's queue, which is the application's.
  const vq::platform::SslErrorsSetAside aside;
  g_psslMethod = TLS_method();
  g_psslCtx = SSL_CTX_new(g_psslMethod);
  if (g_psslCtx == nullptr) {
    char text[256] = {0};
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    VQ_LOG_FN(Logger::kError, "DInitialize", nullptr, Logger::kEnd, D_SSL_CTX_NEW_FAILED, true,
              "Error in SSL_CTX_new.", "ssl_err=%s", text);
    return D_SSL_CTX_NEW_FAILED;
  }
  VQ_LOG_FN(Logger::kDebug, "DInitialize", nullptr, Logger::kMid, 0, false,
            "OSSL default contexts initialized successfully.", nullptr);
  SSL_CTX_set_mode(g_psslCtx, SSL_MODE_AUTO_RETRY);
  // Replies carry secrets (recovered keys, key shares, exported keys): a
  // record read is wiped from OpenSSL's buffer once it was handed over, as
  // the caller wipes its own copy.
  SSL_CTX_set_options(g_psslCtx, SSL_OP_NO_SSLv3 | SSL_OP_CLEANSE_PLAINTEXT);
  SSL_CTX_set_min_proto_version(g_psslCtx, TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(g_psslCtx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_cipher_list(g_psslCtx, kTlsCipherList);
  VQ_LOG_FN(Logger::kDebug, "DInitialize", nullptr, Logger::kMid, 0, false,
            "OSSL default contexts configured successfully.", nullptr);
  PKCS12_PBE_add();
  return D_SUCCESS;
}

}  // namespace

void TlsClientContextFree() {
  vq::platform::OsslCall gate;
  if (g_psslCtx != nullptr) {
    SSL_CTX_free(g_psslCtx);
    g_psslCtx = nullptr;
  }
  FreeTlsTrustPolicy();
}


int SetUpClientKey(SESSION_CTX* ctx, const BYTE* key, DWORD key_len, const char* pass_phrase, const BYTE* cert,
                   DWORD cert_len) {
  PkeyPtr pkey = DecodePemKey(key, key_len, pass_phrase);
  if (!pkey) {
    TLOG_E(ctx, "Error decoding PEM private key.", nullptr);
    return D_INVALID_PARAM;
  }
  if (SSL_use_PrivateKey(ctx->ssl, pkey.get()) != 1) {
    TLOG_E(ctx, "Error defining private key.", "ssl_error_str=\"%s\"", OldestSslErrorText().c_str());
    return D_SSL_CONNECT_FAILED;
  }
  if (cert == nullptr || cert_len == 0) return D_SUCCESS;
  X509Ptr x509 = DecodeCertificate(cert, cert_len);
  if (!x509) {
    TLOG_E(ctx, "Error decoding private key's certificate.", nullptr);
    return D_INVALID_PARAM;
  }
  if (SSL_use_certificate(ctx->ssl, x509.get()) != 1) {
    TLOG_E(ctx, "Error defining private key's certificate.", nullptr);
    return D_SSL_CONNECT_FAILED;
  }
  if (SSL_check_private_key(ctx->ssl) != 1) {
    TLOG_E(ctx, "Error checking private key and certificate correlation.", nullptr);
    return D_SSL_CONNECT_FAILED;
  }
  return D_SUCCESS;
}

int SetUpServerCertCheck(SESSION_CTX* ctx, const BYTE* cert, DWORD cert_len) {
  if (cert == nullptr || cert_len == 0) {
    TLOG_E(ctx, "Invalid HSM certificate data or length.", nullptr);
    return D_INVALID_PARAM;
  }
  X509Ptr x509 = DecodeCertificate(cert, cert_len);
  if (!x509) {
    TLOG_E(ctx, "Error decoding HSM's certificate.", nullptr);
    return D_INVALID_PARAM;
  }
  StorePtr store(X509_STORE_new());
  if (!store) {
    TLOG_E(ctx, "Error creating new HSM certificate cert store.", "ssl_error_str=\"%s\"",
           OldestSslErrorText().c_str());
    return D_SSL_NEW_FAILED;
  }
  // The pinned certificate is the only trust anchor, whether or not it is a
  // self-signed root.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  if (X509_STORE_add_cert(store.get(), x509.get()) != 1) {
    TLOG_E(ctx, "Error adding HSM's certificate into cert store.", nullptr);
    return D_SSL_CONNECT_FAILED;
  }
  if (SSL_set0_verify_cert_store(ctx->ssl, store.get()) != 1) {
    TLOG_E(ctx, "Error adding cert store into SSL session configuration.", nullptr);
    return D_SSL_CONNECT_FAILED;
  }
  store.release();  // owned by the TLS object now
  SSL_set_verify(ctx->ssl, SSL_VERIFY_PEER, nullptr);
  TLOG_D(ctx, "HSM certificate successfully set up for server verification.", nullptr);
  return D_SUCCESS;
}

namespace {
int PrepareTlsObject(SESSION_CTX* ctx, const BYTE* key, DWORD key_len, const char* pass_phrase, const BYTE* cert,
                     DWORD cert_len, const BYTE* hsm_cert, DWORD hsm_cert_len, bool pinned, bool by_setting);
}  // namespace

int TLSHandShake(SESSION_CTX* ctx, const BYTE* key, DWORD key_len, const char* pass_phrase, const BYTE* cert,
                 DWORD cert_len, const BYTE* hsm_cert, DWORD hsm_cert_len, bool apply_trust_setting) {
  TLOG_D(ctx, nullptr,
         "client_key_ptr=%p client_key_len=%u client_cert_ptr=%p client_cert_len=%u server_cert_ptr=%p "
         "server_cert_len=%u",
         static_cast<const void*>(key), key_len, static_cast<const void*>(cert), cert_len,
         static_cast<const void*>(hsm_cert), hsm_cert_len);
  const vq::platform::SslErrorsSetAside aside;
  int rv = D_SUCCESS;
  if (g_psslCtx == nullptr) {
    TLOG_E(ctx, "Error in SSL_new.", "ssl_error_str=\"%s\"", "library not initialized");
    return D_SSL_NEW_FAILED;
  }
  const bool pinned = hsm_cert != nullptr && hsm_cert_len != 0;
  const bool by_setting = apply_trust_setting && !pinned;
  rv = PrepareTlsObject(ctx, key, key_len, pass_phrase, cert, cert_len, hsm_cert, hsm_cert_len, pinned, by_setting);
  if (rv == D_SUCCESS) {
    SSL* ssl = ctx->ssl;
    // Each handshake step inside the OpenSSL gate, the waits for the HSM
    // between them outside it.
    IoResult io = RunTlsStep(ssl, ctx->sdClient, ctx->nRecvTimeoutMs, ctx->nSendTimeoutMs, [&] {
      ClearSslErrorsIfAny();  // the previous try's: the application's are set aside
      return SSL_connect(ssl);
    });
    vq::platform::OsslCall gate;
    if (io.kind != IO_OK) {
      rv = io.kind == IO_TIMEOUT ? D_CONNECTION_TIMEDOUT_ERROR : D_SSL_CONNECT_FAILED;
      TLOG_E(ctx, "Error in SSL_connect.", "errno=%d ssl_error=%d ssl_get_error=%d ssl_error_str=\"%s\"",
             io.sock_err, io.ret, io.ssl_err, OldestSslErrorText().c_str());
      // A certificate refused by the trust setting has its own code, so the
      // load balancer counts the server as unreachable.
      const long verify = SSL_get_verify_result(ssl);
      const TlsTrustMode mode = CurrentTlsTrustMode();
      if (by_setting && (mode == TlsTrustMode::kCa || mode == TlsTrustMode::kPin) && verify != X509_V_OK) {
        TLOG_E(ctx, "The HSM's certificate is not trusted by the TLS trust setting; nothing was sent.",
               "address=%s:%d verify_error=\"%s\"", ctx->szDstAddress, ctx->nDstPort,
               X509_verify_cert_error_string(verify));
        rv = D_HSM_CERT_NOT_TRUSTED;
      }
    } else {
      ctx->x509Server = SSL_get1_peer_certificate(ssl);
    }
  }
  // The known-HSMs file is read (and a first contact recorded) outside the
  // gate: its folder lock may wait for another process.
  if (rv == D_SUCCESS && by_setting) rv = CheckTlsTrustAfterHandshake(ctx);
  if (rv != D_SUCCESS) ReleaseSessionTls(ctx);
  return rv;
}

namespace {

// The TLS object of a handshake, with its keys and checks, all local work:
// inside the OpenSSL gate.
int PrepareTlsObject(SESSION_CTX* ctx, const BYTE* key, DWORD key_len, const char* pass_phrase, const BYTE* cert,
                     DWORD cert_len, const BYTE* hsm_cert, DWORD hsm_cert_len, bool pinned, bool by_setting) {
  vq::platform::OsslCall gate;
  int rv = D_SUCCESS;
  ctx->ssl = SSL_new(g_psslCtx);
  if (ctx->ssl == nullptr) {
    TLOG_E(ctx, "Error in SSL_new.", "ssl_error_str=\"%s\"", OldestSslErrorText().c_str());
    return D_SSL_NEW_FAILED;
  }
  // Whole records (and what follows them) in one socket read.
  SSL_set_read_ahead(ctx->ssl, 1);
  if (key != nullptr && key_len != 0) {
    rv = SetUpClientKey(ctx, key, key_len, pass_phrase, cert, cert_len);
    if (rv != D_SUCCESS) TLOG_E(ctx, "Error setting up client key.", nullptr);
  }
  if (rv == D_SUCCESS && pinned) {
    rv = SetUpServerCertCheck(ctx, hsm_cert, hsm_cert_len);
    if (rv != D_SUCCESS) TLOG_E(ctx, "Error setting up server certificate check.", nullptr);
  }
  if (rv == D_SUCCESS && by_setting) rv = PrepareTlsTrust(ctx);
  if (rv == D_SUCCESS && SslSetFdNoSigpipe(ctx->ssl, ctx->sdClient) != 1) {
    TLOG_E(ctx, "Error attaching the socket to the SSL object.", "ssl_error_str=\"%s\"",
           OldestSslErrorText().c_str());
    rv = D_SSL_CONNECT_FAILED;
  }
  return rv;
}

}  // namespace

int DoTLSHandshake(SESSION_CTX* ctx, uint16_t session_type, bool client_certificate, bool check_hsm_certificate,
                   const AUTH_PWD_EX* record, bool apply_trust_setting) {
  TLOG_D(ctx, nullptr, "session_type=\"%s\" is_mtls=%d check_hsm_cert=%d data_ptr=%p",
         (session_type & kSessionTypeTls) ? "encrypted" : "non encrypted", client_certificate ? 1 : 0,
         check_hsm_certificate ? 1 : 0, static_cast<const void*>(record));
  if ((session_type & kSessionTypeTls) == 0) {
    TLOG_D(ctx, "Non encrypted session", nullptr);
    ctx->fSessionEncrypted = 0;
    // A pinned certificate cannot be checked on a clear connection; going on
    // would silently drop the check the caller asked for.
    if (check_hsm_certificate) {
      TLOG_E(ctx, "HSM certificate validation was requested on a clear connection.", nullptr);
      return D_INVALID_PARAM;
    }
    return D_SUCCESS;
  }
  TLOG_D(ctx, "Encrypted session", nullptr);
  ctx->fSessionEncrypted = 1;
  if (client_certificate && record == nullptr) {
    TLOG_E(ctx, "Mutual TLS authentication was requested but no certificate information was provided.", nullptr);
    return D_INVALID_PARAM;
  }
  if (check_hsm_certificate && record == nullptr) {
    TLOG_E(ctx, "HSM certificate validation was requested but no certificate information was provided.", nullptr);
    return D_INVALID_PARAM;
  }
  int rv;
  if (client_certificate) {
    if (record->pbStrongAuth == nullptr) {
      TLOG_E(ctx, "Mutual TLS authentication was requested but no certificate information was provided.",
             nullptr);
      return D_INVALID_PARAM;
    }
    TLS_MUTUAL_AUTH_INFO info;
    std::memcpy(&info, record->pbStrongAuth, sizeof(info));
    rv = TLSHandShake(ctx, static_cast<const BYTE*>(info.dbPrivateKey.pvData), info.dbPrivateKey.dwDataLen,
                      info.szPrivateKeyPwd, static_cast<const BYTE*>(info.dbPrivateKeyCert.pvData),
                      info.dbPrivateKeyCert.dwDataLen, static_cast<const BYTE*>(info.dbHSMCert.pvData),
                      info.dbHSMCert.dwDataLen, apply_trust_setting);
  } else if (check_hsm_certificate && record->pbStrongAuth != nullptr && record->nStrongAuthLen > 0) {
    rv = TLSHandShake(ctx, nullptr, 0, nullptr, nullptr, 0, record->pbStrongAuth,
                      static_cast<DWORD>(record->nStrongAuthLen), apply_trust_setting);
  } else {
    // Without certificate bytes of its own the session is checked by the
    // trust setting, never left unchecked.
    rv = TLSHandShake(ctx, nullptr, 0, nullptr, nullptr, 0, nullptr, 0, apply_trust_setting);
  }
  TLOG_D(ctx, "TLS Hand shake response.", "tls_handshake_return=%d", rv);
  if (rv != D_SUCCESS) {
    // No TLS object is left: whatever still goes out (the close message)
    // goes in clear.
    ctx->fSessionEncrypted = 0;
    TLOG_E(ctx, "TLS handshake failed.", "rv=%d", rv);
    return rv;
  }
  {
    vq::platform::OsslCall gate;
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ctx->ssl);
    const char* name = cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "";
    std::memset(ctx->szCipherName, 0, sizeof(ctx->szCipherName));
    std::strncpy(ctx->szCipherName, name, sizeof(ctx->szCipherName) - 1);
  }
  TLOG_D(ctx, nullptr, "tls_cipher_name=\"%s\"", ctx->szCipherName);
  return D_SUCCESS;
}

DWORD HandshakeTimeoutMs(const SESSION_CTX* ctx) {
  return ctx->nSendTimeoutMs > ctx->nRecvTimeoutMs ? ctx->nSendTimeoutMs : ctx->nRecvTimeoutMs;
}

void ReleaseSessionTls(SESSION_CTX* ctx) {
  if (ctx == nullptr) return;
  if (IsInheritedSession(ctx)) {
    // Made before this process forked: the child forgets its copies instead
    // of freeing them. Freeing would call into OpenSSL, whose own locks a
    // thread of the parent's program may have held at the fork; a child that
    // never uses TLS then never calls OpenSSL for them. Their memory stays
    // until the child ends or calls exec.
    ctx->ssl = nullptr;
    ctx->x509Server = nullptr;
    return;
  }
  vq::platform::OsslCall gate;
  if (ctx->ssl != nullptr) {
    SSL_free(ctx->ssl);
    ctx->ssl = nullptr;
  }
  if (ctx->x509Server != nullptr) {
    X509_free(ctx->x509Server);
    ctx->x509Server = nullptr;
  }
}
