// SPDX-License-Identifier: Apache-2.0
#include "keys/pkcs8.h"

#include <cstring>

#include "core/api_guard.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "transport/wire.h"
#include "vq_aap.h"
#include "vq_client_helper.h"
#include "vq_memory.h"
#include "vq_secure.h"

namespace {

// Checks the caller's arguments, frames one PKCS#8 request and passes it to the HSM, for export
// and for import. Control runs the same way in both: log the entry, run the parameter check, build
// the record field by field, exchange it. The checks share one helper for session, id and
// password, so both directions refuse these with the same codes. The password shows in the log
// just as TRUE or NULL, which keeps its text out of the entry line.
const char* Given(const char* p) { return p ? "TRUE" : "NULL"; }

// The order decides the code when several arguments are bad: session first, then id, then
// password. CheckFQNKeyId reports its reason through rv, so rv must go in with the call and be
// returned unchanged.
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
    VQ_LOG_ERROR(session, D_PWD_SIZE_ERROR, "Invalid secret length.", "min=%zu max=%zu", kPkcs8PwdMinLen, kPkcs8PwdMaxLen);
    return D_PWD_SIZE_ERROR;
  }
  return D_SUCCESS;
}

}  // namespace

// A refusal is logged twice: once with its own reason, then once as a failed P8 export with the
// id. The pointer test runs last and must not replace an earlier code.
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

// The key type and attributes are left unnamed because they are not checked here; they go to the
// HSM as given.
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
  // Nothing is allocated or sent before this check passes, and the later writes through both
  // output pointers rely on it.
  VQ_RETURN_IF_ERROR(CheckCoreP8ExportParams(sessionCtx, szKeyId, szSecret, ppbKeyEnvelope, pdwKeyEnvelopeLen));
  // The id's field follows its length; the request wipes the secret when it goes.
  vq::wire::Request req(VQ_REQ_P8_EXPORT);
  req.ObjId(szKeyId).TextField(szSecret, VQ_P8_SECRET_FIELD, D_PWD_SIZE_ERROR, true);
  vq::SecureVector envelope;
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(sessionCtx, req, vq::wire::GrowSecure{&envelope}));
  if (envelope.empty()) {
    *pdwKeyEnvelopeLen = 0;
    return D_SUCCESS;
  }
  // The reply stays in the SecureVector until the caller's buffer exists. Both outputs are set
  // after the copy, so a failed allocation leaves them untouched.
  BYTE* out = static_cast<BYTE*>(Malloc(static_cast<DWORD>(envelope.size())));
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
  // The length word counts the envelope too, so the long id form is marked by its top bit.
  vq::wire::Request req(VQ_REQ_P8_IMPORT);
  // The order of these calls is the layout of the record. A 33-character id takes 4 + 4 + 50 + 17
  // = 75 bytes before the envelope, a short one 4 + 4 + 33 + 17 = 58.
  req.U32(dwKeyAlg)
      .U32(dwAttrib)
      .ObjId(szKeyId, {.flag_long = true})
      .TextField(szSecret, VQ_P8_SECRET_FIELD, D_PWD_SIZE_ERROR, true);
  // The envelope has no length field of its own, so it has to come last, after the fields of known
  // width.
  req.Trailing(pbKeyEnvelope, dwKeyEnvelopeLen);
  return vq::wire::Exchange(sessionCtx, req, vq::wire::CodeOnly{});
}
