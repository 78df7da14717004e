// SPDX-License-Identifier: Apache-2.0
#include "certs/hsm_csr.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>

#include "core/api_guard.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "transport/wire.h"
#include "vq_aap.h"
#include "vq_system_helper.h"
#include "vq_memory.h"
#include "ssl_error_queue.h"

namespace {

using BioPtr = VQUniquePtr<BIO, &BIO_free_all>;
using ReqPtr = VQUniquePtr<X509_REQ, &X509_REQ_free>;

constexpr size_t kMaxDnLen = VQ_P10_DN_FIELD - 1;

// Session and pointers; the key name is checked by its put.
int CheckCsrArgs(HSESSIONCTX session, const char* key_name, const char* dn, DWORD* out_len, BYTE** out) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  if (key_name == nullptr || dn == nullptr || out_len == nullptr || out == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Key name, subject and outputs cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  return D_SUCCESS;
}

// The subject is refused when too long, never cut.
int CheckSubject(HSESSIONCTX session, const char* dn) {
  const size_t dn_len = strnlen(dn, kMaxDnLen + 1);
  if (dn_len > kMaxDnLen) {
    VQ_LOG_ERROR(session, D_INVALID_TEXT_SIZE, "Subject too long.", "max_dn_len=%zu", kMaxDnLen);
    return D_INVALID_TEXT_SIZE;
  }
  return D_SUCCESS;
}

// The HSM's request is one whole DER PKCS#10 request whose signature
// verifies under the public key it carries: an empty reply, other bytes or
// a signature value out of the key's range is no request a CA would take.
int CheckCsrReply(HSESSIONCTX session, const std::vector<BYTE>& der) {
  // The application's OpenSSL errors are set aside; what the conversion queues is dropped at the end.
  const vq::platform::SslErrorsSetAside aside;
  const char* why = nullptr;
  if (der.empty() || der.size() > static_cast<size_t>(LONG_MAX)) {
    why = "empty_or_too_long";
  } else {
    const unsigned char* p = der.data();
    ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
    if (req.Get() == nullptr || p != der.data() + der.size()) {
      why = "not_whole_der_pkcs10";
    } else {
      // A key of a kind this build's crypto library does not name (a
      // post-quantum key under an older library) cannot be checked here:
      // its request is taken on its form, as a CA that knows the kind will
      // check it. A kind it names must verify.
      ASN1_OBJECT* kind = nullptr;
      X509_PUBKEY* spki = X509_REQ_get_X509_PUBKEY(req.Get());
      if (spki == nullptr || X509_PUBKEY_get0_param(&kind, nullptr, nullptr, nullptr, spki) != 1) {
        why = "no_public_key";
      } else if (OBJ_obj2nid(kind) != NID_undef) {
        EVP_PKEY* pub = X509_REQ_get0_pubkey(req.Get());
        if (pub == nullptr || X509_REQ_verify(req.Get(), pub) != 1) why = "signature_not_of_its_key";
      }
    }
  }
  if (why == nullptr) return D_SUCCESS;
  VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Reply is no certificate request.", "reason=%s reply_len=%zu", why,
               der.size());
  return D_INVALID_RESPONSE;
}

}  // namespace

int CsrDerToPem(const std::vector<BYTE>& der, std::vector<BYTE>* pem) {
  const vq::platform::SslErrorsSetAside aside;
  const unsigned char* p = der.data();
  ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  if (req.Get() == nullptr || p != der.data() + der.size()) {
    VQ_LOG_ERROR(nullptr, D_BAD_DATA, "Could not decode X509 Certificate Request.", nullptr);
    return D_BAD_DATA;
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio.Get() == nullptr || PEM_write_bio_X509_REQ(bio.Get(), req.Get()) != 1) {
    VQ_LOG_ERROR(nullptr, D_BAD_DATA, "Could not encode X509 Certificate Request in PEM format.", nullptr);
    return D_BAD_DATA;
  }
  char* text = nullptr;
  const long len = BIO_get_mem_data(bio.Get(), &text);
  pem->assign(text, text + len);
  return D_SUCCESS;
}

int Mod_Core_P10_Csr(HSESSIONCTX session, const char* key_name, BYTE version, BYTE hash, const char* dn,
                     DWORD out_type, DWORD* out_len, BYTE** out) {
  VQ_LOG_ENTRY(session, "session_ptr=%p key_name=\"%.50s\" bVersion: 0x%02x bHash: 0x%02x out_type=%u", session,
               key_name ? key_name : "NULL", version, hash, out_type);
  VQ_RETURN_IF_ERROR(CheckCsrArgs(session, key_name, dn, out_len, out));
  // With a hash selector the name always takes the 50-byte form; without,
  // the form follows its length.
  vq::wire::Request req(VQ_REQ_P10_CSR);
  if (hash != 0) {
    req.IdField(key_name, vq::wire::kLongIdField);
  } else {
    req.ObjId(key_name);
  }
  VQ_RETURN_IF_ERROR(req.status());
  VQ_RETURN_IF_ERROR(CheckSubject(session, dn));
  req.U8(version).TextField(dn, VQ_P10_DN_FIELD, D_INVALID_TEXT_SIZE);
  if (hash != 0) req.U8(hash);
  std::vector<BYTE> der;
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::Grow{&der}));
  VQ_RETURN_IF_ERROR(CheckCsrReply(session, der));

  std::vector<BYTE> pem;
  const std::vector<BYTE>* result = &der;
  if (out_type == CERT_OUT_PEM) {
    VQ_RETURN_IF_ERROR(CsrDerToPem(der, &pem));
    result = &pem;
  } else if (out_type != CERT_OUT_DER) {
    VQ_LOG_ERROR(session, D_INVALID_TYPE, "Invalid Output type.", "out_type=%u", out_type);
    return D_INVALID_TYPE;
  }
  auto* buf = static_cast<BYTE*>(Malloc(static_cast<DWORD>(result->size())));
  if (buf == nullptr) {
    VQ_LOG_ERROR(session, D_MEMORY_ALLOC, "Cannot allocate CSR memory.", "out_data_len=%zu", result->size());
    return D_MEMORY_ALLOC;
  }
  std::memcpy(buf, result->data(), result->size());
  *out = buf;
  *out_len = static_cast<DWORD>(result->size());
  return D_SUCCESS;
}
