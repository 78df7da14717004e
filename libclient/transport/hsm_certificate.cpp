// SPDX-License-Identifier: Apache-2.0
// The HSM's TLS certificate: a connection of its own, the opening handshake
// and the TLS handshake, then the certificate the HSM showed. It sits above
// both connection.cpp and tls.cpp, which do not include each other.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <new>

#include "transport/connection.h"
#include "ossl_gate.h"
#include "transport/tls.h"
#include "transport/tlog.h"
#include "vq_aap.h"
#include "vq_memory.h"

namespace {

// Fetches the server certificate over a throwaway session: set up the socket, connect, do the
// opening handshake, then the TLS one, and encode the X509 it left in the session. The encoding
// goes through a memory BIO into a library buffer that the caller owns. The session is torn down
// on every path once it exists.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

int ConvertCertificate(X509* cert, DWORD format, BYTE** out, DWORD* out_len) {
  vq::platform::OsslCall gate;  // local work only
  if (cert == nullptr || out == nullptr || out_len == nullptr) return D_INVALID_PARAM;
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return D_MEMORY_ALLOC;
  int ok = 0;
  if (format == kCertFormatDer)
    ok = i2d_X509_bio(bio.get(), cert);
  else if (format == kCertFormatPem)
    ok = PEM_write_bio_X509(bio.get(), cert);
  else
    return D_INVALID_PARAM;
  if (ok != 1) return D_CERTIFICATE_PARSE_FAILED;
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  if (len <= 0 || data == nullptr) return D_CERTIFICATE_PARSE_FAILED;
  // The BIO owns data and frees it on return, so the bytes are copied out. The outputs are set
  // only after that, so a failure leaves them as they were.
  BYTE* buf = static_cast<BYTE*>(Malloc(static_cast<uint32_t>(len)));
  if (buf == nullptr) return D_MEMORY_ALLOC;
  std::memcpy(buf, data, static_cast<size_t>(len));
  *out = buf;
  *out_len = static_cast<DWORD>(len);
  return D_SUCCESS;
}

}  // namespace

int GetHSMTLSCertificate(const char* host, int port, DWORD format, BYTE** out, DWORD* out_len) {
  TLOG_D(nullptr, nullptr, "host_address=\"%s\" port_number=%d", host ? host : "NULL", port);
  if (out == nullptr || out_len == nullptr) return D_INVALID_PARAM;
  std::unique_ptr<SESSION_CTX> ctx(new (std::nothrow) SESSION_CTX());
  if (!ctx) return D_MEMORY_ALLOC;
  // Marked from the start, as this session serves one certificate read and is not for reuse.
  ctx->nRemovePhysically = 1;
  // Each step runs only if the one before succeeded, so rv keeps the first failure.
  int rv = SetUpSocket(ctx.get(), port);
  if (rv != D_SUCCESS) {
    TLOG_E(nullptr, "Failed to set up socket.", "rv=%d", rv);
  } else if ((rv = ConnectSocket(ctx.get(), host, port)) != D_SUCCESS) {
    TLOG_E(nullptr, "Failed to connect socket.", "rv=%d", rv);
  } else if ((rv = Hnd_Shake(ctx.get(), kSessionTypeTls)) != D_SUCCESS) {
    TLOG_E(nullptr, "Failed to do initial handshake.", "rv=%d", rv);
  } else if ((rv = DoTLSHandshake(ctx.get(), kSessionTypeTls, false, false, nullptr, false)) != D_SUCCESS) {
    TLOG_E(nullptr, "Failed to do TLS handshake.", "rv=%d", rv);
  } else if ((rv = ConvertCertificate(ctx->x509Server, format, out, out_len)) != D_SUCCESS) {
    TLOG_E(nullptr, "Can't convert X509 to PEM/DER format.", "rv=%d", rv);
  }
  if (ctx->sdClient >= 0) {
    FinalizeConnection(ctx.get(), TRUE);
  }
  // TLS state goes before the socket it works on, and after the certificate has been encoded.
  ReleaseSessionTls(ctx.get());
  CloseSessionSocket(ctx.get());
  return rv;
}
