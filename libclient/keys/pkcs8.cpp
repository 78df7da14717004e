#include "keys/pkcs8.h"

#include <openssl/crypto.h>

#include <cstring>

#include "core/api_guard.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "transport/wire.h"
#include "vq_aap.h"
#include "vq_memory.h"
#include "vq_secure.h"

namespace {

constexpr size_t kMinPwd = 8;
constexpr size_t kMaxPwd = 16;
constexpr size_t kShortIdMax = VQ_OBJ_ID_FIELD - 1;

const char* Given(const char* p) { return p ? "TRUE" : "NULL"; }

// A request record holding a password, wiped when it goes out of scope.
template <class T>
struct SecretRecord {
  T rec{};
  ~SecretRecord() { OPENSSL_cleanse(&rec, sizeof(rec)); }
};

template <class T>
void FillIdAndSecret(T& rec, const char* id, const char* secret) {
  memcpy(rec.szKEY_ID, id, strlen(id));  // the checks bound both texts by their fields
  if (secret != nullptr) memcpy(rec.szSECRET, secret, strlen(secret));
}

int CheckCommon(HSESSIONCTX session, const char* id, const char* secret) {
  int rv = CheckSession(session);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Invalid session.", nullptr);
    return rv;
  }
  if (!CheckFQNKeyId(id, rv, false)) {
    VQ_LOG_ERROR(session, rv, "Invalid KeyId name.", "key_id=\"%.50s\"", id ? id : "NULL");
    return rv;
  }
  if (!IsValidPkcs8Pwd(secret)) {
    VQ_LOG_ERROR(session, D_PWD_SIZE_ERROR, "Invalid secret length.", "min=%zu max=%zu", kMinPwd, kMaxPwd);
    return D_PWD_SIZE_ERROR;
  }
  return D_SUCCESS;
}

}  // namespace

bool IsValidPkcs8Pwd(const char* pwd) {
  if (pwd == nullptr) return true;
  const size_t len = strnlen(pwd, kMaxPwd + 1);
  return len == 0 || (len >= kMinPwd && len <= kMaxPwd);
}

int CheckCoreP8ExportParams(HSESSIONCTX sessionCtx, const char* szKeyId, const char* szSecret,
                            BYTE* const* ppbKeyEnvelope, const DWORD* pdwKeyEnvelopeLen) {
  int rv = CheckCommon(sessionCtx, szKeyId, szSecret);
  if (rv == D_SUCCESS && (ppbKeyEnvelope == nullptr || pdwKeyEnvelopeLen == nullptr)) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(sessionCtx, rv, "Key envelope pointer or length pointer cannot be NULL.", nullptr);
  }
  if (rv != D_SUCCESS)
    VQ_LOG_ERROR(sessionCtx, rv, "Invalid parameters for P8 export.", "key_id=\"%.50s\"", szKeyId ? szKeyId : "NULL");
  return rv;
}

int CheckCoreP8ImportParams(HSESSIONCTX sessionCtx, const char* szKeyId, const char* szSecret, DWORD, DWORD,
                            const BYTE* pbKeyEnvelope, DWORD dwKeyEnvelopeLen) {
  int rv = CheckCommon(sessionCtx, szKeyId, szSecret);
  if (rv == D_SUCCESS && (pbKeyEnvelope == nullptr || dwKeyEnvelopeLen == 0)) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(sessionCtx, rv, "Key envelope pointer or length pointer cannot be NULL.", nullptr);
  }
  if (rv != D_SUCCESS)
    VQ_LOG_ERROR(sessionCtx, rv, "Invalid parameters for P8 import.", "key_id=\"%.50s\"", szKeyId ? szKeyId : "NULL");
  return rv;
}

int Mod_Core_P8_Export(HSESSIONCTX sessionCtx, const char* szKeyId, const char* szSecret, BYTE** ppbKeyEnvelope,
                       DWORD* pdwKeyEnvelopeLen) {
  VQ_LOG_ENTRY(sessionCtx, "session_ptr=%p key_id=\"%.50s\" secret=\"%s\" key_envelope_ptr=%p envelope_len=%u",
               sessionCtx, szKeyId ? szKeyId : "NULL", Given(szSecret), static_cast<void*>(ppbKeyEnvelope),
               pdwKeyEnvelopeLen ? *pdwKeyEnvelopeLen : 0);
  VQ_RETURN_IF_ERROR(CheckCoreP8ExportParams(sessionCtx, szKeyId, szSecret, ppbKeyEnvelope, pdwKeyEnvelopeLen));
  vq::wire::Request req(VQ_REQ_P8_EXPORT);
  if (strlen(szKeyId) <= kShortIdMax) {
    SecretRecord<CORE_P8_EXPORT> body;
    FillIdAndSecret(body.rec, szKeyId, szSecret);
    req.Record(body.rec);
  } else {
    SecretRecord<CORE_P8_EXPORT_FQN> body;
    FillIdAndSecret(body.rec, szKeyId, szSecret);
    req.Record(body.rec);
  }
  vq::SecureVector envelope;
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(sessionCtx, req, vq::wire::GrowSecure{&envelope}));
  if (envelope.empty()) {
    *pdwKeyEnvelopeLen = 0;
    return D_SUCCESS;
  }
  BYTE* out = static_cast<BYTE*>(DAlloc(static_cast<DWORD>(envelope.size())));
  if (out == nullptr) {
    VQ_LOG_ERROR(sessionCtx, D_MEMORY_ALLOC, "Can't allocate memory.", nullptr);
    return D_MEMORY_ALLOC;
  }
  memcpy(out, envelope.data(), envelope.size());
  *ppbKeyEnvelope = out;
  *pdwKeyEnvelopeLen = static_cast<DWORD>(envelope.size());
  return D_SUCCESS;
}

int Mod_Core_P8_Import(HSESSIONCTX sessionCtx, const char* szKeyId, const char* szSecret, DWORD dwKeyAlg,
                       DWORD dwAttrib, const BYTE* pbKeyEnvelope, DWORD dwKeyEnvelopeLen) {
  VQ_LOG_ENTRY(sessionCtx,
               "session_ptr=%p key_id=\"%.50s\" secret=\"%s\" key_type=%u attributes=%u key_envelope_ptr=%p "
               "envelope_len=%u",
               sessionCtx, szKeyId ? szKeyId : "NULL", Given(szSecret), dwKeyAlg, dwAttrib, pbKeyEnvelope,
               dwKeyEnvelopeLen);
  VQ_RETURN_IF_ERROR(
      CheckCoreP8ImportParams(sessionCtx, szKeyId, szSecret, dwKeyAlg, dwAttrib, pbKeyEnvelope, dwKeyEnvelopeLen));
  vq::wire::Request req(VQ_REQ_P8_IMPORT);
  if (strlen(szKeyId) <= kShortIdMax) {
    SecretRecord<CORE_P8_IMPORT> body;
    body.rec.dwKeyType = dwKeyAlg;
    body.rec.dwAttrib = dwAttrib;
    FillIdAndSecret(body.rec, szKeyId, szSecret);
    req.Record(body.rec);
  } else {
    // The length word counts the envelope too, so the long form is marked by its top bit.
    SecretRecord<CORE_P8_IMPORT_FQN> body;
    body.rec.dwKeyType = dwKeyAlg;
    body.rec.dwAttrib = dwAttrib;
    FillIdAndSecret(body.rec, szKeyId, szSecret);
    req.Record(body.rec).LengthFlags(VQ_LEN_LONG_FORM_BIT);
  }
  req.Trailing(pbKeyEnvelope, dwKeyEnvelopeLen);
  return vq::wire::Exchange(sessionCtx, req, vq::wire::CodeOnly{});
}
