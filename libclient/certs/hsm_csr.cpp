#include "certs/hsm_csr.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include "core/api_guard.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "transport/wire.h"
#include "vq_aap.h"
#include "vq_system_helper.h"

namespace {

using BioPtr = VQUniquePtr<BIO, &BIO_free_all>;
using ReqPtr = VQUniquePtr<X509_REQ, &X509_REQ_free>;

constexpr size_t kMaxDnLen = VQ_P10_DN_FIELD - 1;

// Texts are checked to fit before they are copied (never cut).
template <class Rec>
void FillCsr(Rec& rec, const char* key_name, size_t key_len, BYTE version, const char* dn, size_t dn_len) {
  std::memcpy(rec.szKEY, key_name, key_len);
  rec.bVERSION = version;
  std::memcpy(rec.szDN, dn, dn_len);
}

int CheckCsrArgs(HSESSIONCTX session, const char* key_name, const char* dn, DWORD* out_len, BYTE** out) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  if (key_name == nullptr || dn == nullptr || out_len == nullptr || out == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Key name, subject and outputs cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  const size_t key_len = strnlen(key_name, VQ_OBJ_FQN_FIELD);
  if (key_len == 0 || key_len >= VQ_OBJ_FQN_FIELD) {
    VQ_LOG_ERROR(session, D_INVALID_KEY_ID, "Invalid key name length.", "key_name_len=%zu, max_key_name_len=%d",
                 key_len, VQ_OBJ_FQN_FIELD - 1);
    return D_INVALID_KEY_ID;
  }
  const size_t dn_len = strnlen(dn, kMaxDnLen + 1);
  if (dn_len > kMaxDnLen) {
    VQ_LOG_ERROR(session, D_INVALID_TEXT_SIZE, "Subject too long.", "max_dn_len=%zu", kMaxDnLen);
    return D_INVALID_TEXT_SIZE;
  }
  return D_SUCCESS;
}

}  // namespace

int CsrDerToPem(const std::vector<BYTE>& der, std::vector<BYTE>* pem) {
  const unsigned char* p = der.data();
  ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  if (req.Get() == nullptr || p != der.data() + der.size()) {
    ERR_clear_error();
    VQ_LOG_ERROR(nullptr, D_BAD_DATA, "Could not decode X509 Certificate Request.", nullptr);
    return D_BAD_DATA;
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio.Get() == nullptr || PEM_write_bio_X509_REQ(bio.Get(), req.Get()) != 1) {
    ERR_clear_error();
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
  const size_t key_len = strlen(key_name);
  const size_t dn_len = strlen(dn);
  vq::wire::Request req(VQ_REQ_P10_CSR);
  if (hash != 0) {
    CORE_P10_CSR_FQN_HASH rec{};
    FillCsr(rec, key_name, key_len, version, dn, dn_len);
    rec.bHASH = hash;
    req.Record(rec);
  } else if (key_len < VQ_OBJ_ID_FIELD) {
    CORE_P10_CSR_ID rec{};
    FillCsr(rec, key_name, key_len, version, dn, dn_len);
    req.Record(rec);
  } else {
    CORE_P10_CSR_FQN rec{};
    FillCsr(rec, key_name, key_len, version, dn, dn_len);
    req.Record(rec);
  }
  std::vector<BYTE> der;
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::Grow{&der}));
  if (der.empty()) return D_SUCCESS;

  std::vector<BYTE> pem;
  const std::vector<BYTE>* result = &der;
  if (out_type == CERT_OUT_PEM) {
    VQ_RETURN_IF_ERROR(CsrDerToPem(der, &pem));
    result = &pem;
  } else if (out_type != CERT_OUT_DER) {
    VQ_LOG_ERROR(session, D_INVALID_TYPE, "Invalid Output type.", "out_type=%u", out_type);
    return D_INVALID_TYPE;
  }
  auto* buf = static_cast<BYTE*>(DAlloc(static_cast<DWORD>(result->size())));
  if (buf == nullptr) {
    VQ_LOG_ERROR(session, D_MEMORY_ALLOC, "Cannot allocate CSR memory.", "out_data_len=%zu", result->size());
    return D_MEMORY_ALLOC;
  }
  std::memcpy(buf, result->data(), result->size());
  *out = buf;
  *out_len = static_cast<DWORD>(result->size());
  return D_SUCCESS;
}

int DGeneratePKCS10CSR(HSESSIONCTX hSession, const char* szPrivateKeyName, BYTE bVersion, const char* szDN,
                       DWORD dwOutType, DWORD* pdwCSRLen, BYTE** ppbCSR, DWORD dwParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p key_name=\"%.50s\" version=0x%02x dn=\"%.256s\" out_type=%u hash=0x%02x",
               hSession, szPrivateKeyName ? szPrivateKeyName : "NULL", bVersion, szDN ? szDN : "NULL", dwOutType,
               dwParam & 0xFF);
  const int rv = vq::GuardedCall([&] {
    return Mod_Core_P10_Csr(hSession, szPrivateKeyName, bVersion, static_cast<BYTE>(dwParam & 0xFF), szDN,
                            dwOutType, pdwCSRLen, ppbCSR);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}
