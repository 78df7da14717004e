// SPDX-License-Identifier: Apache-2.0
#include "transport/tls_trust.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "files/guarded_file.h"
#include "files/known_hsms.h"
#include "ossl_gate.h"
#include "transport/tlog.h"

namespace {

constexpr const char* kTrustSetting = "HSM_TLS_TRUST";

struct StoreDeleter {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;

// Written by the first DInitialize under its lock, read afterwards.
struct TrustPolicy {
  TlsTrustMode mode = TlsTrustMode::kTofu;
  std::string known_hsms_path;
  StorePtr store;  // ca: and pin: the trust anchors
};
// Never destroyed at exit: a host may finalise the library from its own exit
// handlers (an OpenSSL engine is destroyed by OpenSSL's), after this file's
// static objects would already be gone. DFinalize releases the store.
TrustPolicy& g_policy = *new TrustPolicy;

void LogSettingError(const char* message, const char* value) {
  VQ_LOG_FN(Logger::kError, "DInitialize", nullptr, Logger::kMid, D_INVALID_PARAM, true, message,
            "setting=%s value=\"%s\"", kTrustSetting, value);
}

// Every certificate of a PEM file, as trust anchors: partial chains count, so
// an intermediate or the HSM's own certificate may be the anchor.
// A file another user may write or plant would make their server the HSM:
// it is refused as the known-HSMs file is, and *why says what is wrong.
StorePtr LoadAnchors(const char* path, const char* what, int* count, std::string* why) {
  *count = 0;
  // A trust file is a few certificates; a bundle of every public
  // authority is well under this. Only a regular file is read.
  constexpr size_t kTrustFileLimit = size_t{16} << 20;
  std::string text;
  if (vq::platform::ReadGuardedFile(path, kTrustFileLimit, vq::platform::GuardedOwners::kUserOrRoot, what, &text,
                                    why) != 0)
    return nullptr;
  vq::platform::OsslCall gate;  // after the file's read: local work only
  std::unique_ptr<BIO, int (*)(BIO*)> file(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  if (!file) return nullptr;
  StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  // The read past the last certificate always fails ("no start line"); what
  // this read leaves on OpenSSL's queue would reach the host program's own
  // error report (an engine's `openssl`), though a refusal is logged here.
  ERR_set_mark();
  while (X509* cert = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr)) {
    int ok = X509_STORE_add_cert(store.get(), cert);
    X509_free(cert);
    if (ok != 1) {
      ERR_pop_to_mark();
      return nullptr;
    }
    ++*count;
  }
  ERR_pop_to_mark();
  return store;
}

// The log is off by default, and a file made under a wide umask stops every
// TLS session of the user: what is wrong with it is said once a process on
// standard error, where the person who runs the program looks.
void SayKnownHsmsUnusable(const std::string& why) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  const std::string words = "voraxlib: " + why + " Every TLS session fails with 1099 until it is mended.\n";
  std::fputs(words.c_str(), stderr);
}

}  // namespace

int LoadTlsTrustPolicy() {
  FreeTlsTrustPolicy();
  const char* value = std::getenv(kTrustSetting);
  std::string text = value != nullptr ? value : "tofu";
  if (text == "tofu") {
    g_policy.mode = TlsTrustMode::kTofu;
  } else if (text == "off") {
    g_policy.mode = TlsTrustMode::kOff;
  } else if (text.rfind("ca:", 0) == 0 || text.rfind("pin:", 0) == 0) {
    bool ca = text[0] == 'c';
    std::string file = text.substr(ca ? 3 : 4);
    int count = 0;
    std::string why;
    g_policy.store = file.empty() ? nullptr
                                  : LoadAnchors(file.c_str(), ca ? "the CA file of the TLS trust setting"
                                                                 : "the pinned file of the TLS trust setting",
                                                &count, &why);
    if (!why.empty()) {
      g_policy.store.reset();
      LogSettingError(why.c_str(), value);
      return D_INVALID_PARAM;
    }
    if (!g_policy.store || count == 0 || (!ca && count != 1)) {
      g_policy.store.reset();
      LogSettingError(ca ? "The CA file of the TLS trust setting holds no readable PEM certificate."
                         : "The pinned file of the TLS trust setting must hold exactly one PEM certificate.",
                      value);
      return D_INVALID_PARAM;
    }
    g_policy.mode = ca ? TlsTrustMode::kCa : TlsTrustMode::kPin;
  } else {
    LogSettingError("The TLS trust setting must be tofu, ca:<file>, pin:<file> or off.", value);
    return D_INVALID_PARAM;
  }
  g_policy.known_hsms_path = vq::platform::KnownHsmsPath();
  return D_SUCCESS;
}

void FreeTlsTrustPolicy() {
  vq::platform::OsslCall gate;
  g_policy.store.reset();
  g_policy.mode = TlsTrustMode::kTofu;
  g_policy.known_hsms_path.clear();
}

TlsTrustMode CurrentTlsTrustMode() { return g_policy.mode; }

int PrepareTlsTrust(SESSION_CTX* ctx) {
  if (g_policy.mode != TlsTrustMode::kCa && g_policy.mode != TlsTrustMode::kPin) return D_SUCCESS;
  // The TLS object takes a reference of its own to the shared store.
  if (X509_STORE_up_ref(g_policy.store.get()) != 1 || SSL_set0_verify_cert_store(ctx->ssl, g_policy.store.get()) != 1) {
    TLOG_E(ctx, "Error adding cert store into SSL session configuration.", nullptr);
    return D_SSL_CONNECT_FAILED;
  }
  SSL_set_verify(ctx->ssl, SSL_VERIFY_PEER, nullptr);
  return D_SUCCESS;
}

int CheckTlsTrustAfterHandshake(SESSION_CTX* ctx) {
  if (g_policy.mode == TlsTrustMode::kOff) {
    VQ_LOG_FN(Logger::kError, __func__, ctx, Logger::kMid, 0, false,
              "TLS session opened without checking the HSM's certificate.", "setting=%s=off address=%s:%d",
              kTrustSetting, ctx->szDstAddress, ctx->nDstPort);
    return D_SUCCESS;
  }
  if (g_policy.mode != TlsTrustMode::kTofu) return D_SUCCESS;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  bool digested;
  {
    vq::platform::OsslCall gate;
    digested = ctx->x509Server != nullptr && X509_digest(ctx->x509Server, EVP_sha256(), digest, &digest_len) == 1;
  }
  if (!digested) {
    TLOG_E(ctx, "The HSM presented no certificate to check.", "address=%s:%d", ctx->szDstAddress, ctx->nDstPort);
    return D_HSM_CERT_NOT_TRUSTED;
  }
  // The HSM is the one the user named: the name and port the session was
  // asked for (a load-balancing entry's or the caller's own) are looked up
  // and recorded; the address it resolved to is checked too, where the file
  // holds a line for it.
  const std::string port = ":" + std::to_string(ctx->nDstPort);
  const std::string address = std::string(ctx->szDstAddress) + port;
  const std::string peer = ctx->szDstHostName[0] != '\0' ? std::string(ctx->szDstHostName) + port : address;
  const std::string seen = vq::platform::FingerprintText(digest, digest_len);
  vq::platform::KnownHsmResult r =
      vq::platform::KnownHsmCheckOrRecord(g_policy.known_hsms_path, std::vector<std::string>{peer, address}, seen);
  switch (r.status) {
    case vq::platform::KnownHsmStatus::kMatch:
      return D_SUCCESS;
    case vq::platform::KnownHsmStatus::kRecorded:
      VQ_LOG_FN(Logger::kError, __func__, ctx, Logger::kMid, 0, false,
                "First TLS session to this HSM: its certificate was recorded as known.",
                "hsm=%s address=%s fingerprint=%s known_hsms_file=%s", r.peer.c_str(), address.c_str(), seen.c_str(),
                g_policy.known_hsms_path.c_str());
      // The line is in place; only its survival of a crash is in doubt.
      if (!r.warning.empty()) {
        TLOG_E(ctx, "The known-HSMs file was written, but its folder could not be synced.", "hsm=%s reason=\"%s\"",
               r.peer.c_str(), r.warning.c_str());
      }
      return D_SUCCESS;
    case vq::platform::KnownHsmStatus::kMismatch:
      TLOG_E(ctx,
             "The HSM presented another certificate than the one recorded for it; nothing was sent. If "
             "the change is expected, remove the recorded line and connect again.",
             "hsm=%s address=%s known_hsms_entry=%s fingerprint=%s known_fingerprint=%s known_hsms_file=%s "
             "known_hsms_line=%d",
             peer.c_str(), address.c_str(), r.peer.c_str(), seen.c_str(), r.known_fingerprint.c_str(),
             g_policy.known_hsms_path.c_str(), r.line);
      return D_HSM_CERT_NOT_TRUSTED;
    case vq::platform::KnownHsmStatus::kUnusable:
    default:
      TLOG_E(ctx, "The file of known HSMs cannot be used; nothing was sent.", "hsm=%s address=%s reason=\"%s\"",
             peer.c_str(), address.c_str(), r.error.c_str());
      SayKnownHsmsUnusable(r.error);
      return D_KNOWN_HSMS_UNUSABLE;
  }
}
