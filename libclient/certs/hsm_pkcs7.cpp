// SPDX-License-Identifier: Apache-2.0
#include "certs/hsm_pkcs7.h"

#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include <climits>
#include <cstring>
#include <vector>

#include "core/api_guard.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "transport/wire.h"
#include "vq_aap.h"
#include "vq_memory.h"

namespace {

// Sends a PKCS#7 signing request to the HSM and hands the reply to the caller once it has been
// checked. The arguments are checked first and packed into one request, then the reply grows in a
// local vector and must parse as DER before a buffer is allocated for the caller. The output
// pointers are written on the success path alone, so a failed call leaves them as they were.
const char* NameOrNull(const char* s) { return s ? s : "NULL"; }

// The reply is one whole DER PKCS#7 signedData with at least one signer: an
// empty reply or any other bytes signed nothing the caller could hand on.
bool IsWholeSignedData(const std::vector<BYTE>& der) {
  // d2i_PKCS7 takes its length as a long, which is 32 bits on some platforms, so a larger reply is
  // refused before the cast could change its size.
  if (der.empty() || der.size() > static_cast<size_t>(LONG_MAX)) return false;
  const unsigned char* p = der.data();
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
  // d2i_PKCS7 moves p past what it parsed, so comparing p with the end rejects bytes left over
  // after the structure. The tests run left to right: the type is looked at only when p7 exists,
  // and the signers only when it is signedData.
  const bool whole = p7 != nullptr && p == der.data() + der.size() && PKCS7_type_is_signed(p7) &&
                     sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(p7)) > 0;
  PKCS7_free(p7);
  return whole;
}

}  // namespace

int Mod_Core_P7_Sign(HSESSIONCTX session, const char* key_id, const char* cert_id, const char* chain_id,
                     DWORD attrib, const BYTE* content, DWORD content_len, DWORD* sig_len, BYTE** sig) {
  // At most 33 characters of each id are logged, and NameOrNull is needed because a null pointer
  // for %s is undefined.
  VQ_LOG_ENTRY(session, "session_ptr=%p key_id=\"%.33s\" cert_id=\"%.33s\" chain_id=\"%.33s\" attrib=0x%08x "
               "content_len=%u", session, NameOrNull(key_id), NameOrNull(cert_id), NameOrNull(chain_id), attrib,
               content_len);
  VQ_RETURN_IF_ERROR(CheckSession(session));
  // Null content is accepted together with length 0; any other null content is refused.
  if ((content == nullptr && content_len != 0) || sig_len == nullptr || sig == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Content and outputs cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  // The fields below are written in the order of CORE_P7_SIGN: the attribute word, then three id
  // fields of equal size. A change to the struct that alters its size stops the build here.
  static_assert(sizeof(CORE_P7_SIGN) == sizeof(DWORD) + 3 * VQ_OBJ_ID_FIELD, "P7 record layout");
  vq::wire::Request req(VQ_REQ_P7_SIGN);
  req.U32(attrib)
      .IdField(key_id, VQ_OBJ_ID_FIELD)
      .IdField(cert_id, VQ_OBJ_ID_FIELD)
      .IdField(chain_id, VQ_OBJ_ID_FIELD, {.null_ok = true, .empty_ok = true})
      .Trailing(content, content_len);
  std::vector<BYTE> signature;
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::Grow{&signature}));
  if (!IsWholeSignedData(signature)) {
    VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Reply is no PKCS#7 signature.",
                 "reply_len=%zu expected=whole_der_pkcs7_signed_data", signature.size());
    return D_INVALID_RESPONSE;
  }
  auto* buf = static_cast<BYTE*>(Malloc(static_cast<DWORD>(signature.size())));
  if (buf == nullptr) {
    VQ_LOG_ERROR(session, D_MEMORY_ALLOC, "Cannot allocate memory for Signature.", "sig_len=%zu", signature.size());
    return D_MEMORY_ALLOC;
  }
  std::memcpy(buf, signature.data(), signature.size());
  *sig = buf;
  *sig_len = static_cast<DWORD>(signature.size());
  return D_SUCCESS;
}
