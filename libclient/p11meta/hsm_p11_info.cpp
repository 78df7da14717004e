// SPDX-License-Identifier: Apache-2.0
#include "p11meta/hsm_p11_info.h"

#include <cstring>
#include <vector>

#include "core/api_guard.h"
#include "p11meta/obj_meta_attrs.h"
#include "p11meta/obj_meta_ctx.h"
#include "p11meta/p11_log.h"
#include "transport/wire.h"
#include "vq_aap.h"

// Fetches the HSM's PKCS#11 information as text and turns it into an attribute context. The
// request function receives the payload into a vector of its own, so the header id and the size
// are checked before the caller's buffer is touched. GetHsmP11Info supplies a buffer of the
// maximum length and parses the text it gets back.
int Mod_Core_Hsm_P11_Info(HSESSIONCTX session, BYTE* buffer, DWORD* length) {
  vq::wire::Request req(VQ_REQ_HSM_P11_INFO);
  vq::wire::ReplyHeader header;
  std::vector<BYTE> payload;
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::Grow{&payload}, vq::wire::Options{.header = &header}));
  if (header.id != 0) {
    P11_LOG_ERROR(D_ERROR_NOTIFY, "Server notification error.", "server_header_id=%u", header.id);
    return D_ERROR_NOTIFY;
  }
  if (payload.size() > *length) {
    P11_LOG_ERROR(D_MORE_DATA, "Insufficient output buffer.", "payload_len=%zu", payload.size());
    return D_MORE_DATA;
  }
  if (!payload.empty()) {
    std::memcpy(buffer, payload.data(), payload.size());
    *length = static_cast<DWORD>(payload.size());
  }
  return D_SUCCESS;
}

int GetHsmP11Info(HSESSIONCTX session, HP11ATTRCTX* out) {
  std::vector<BYTE> text(kHsmP11InfoMaxLen, 0);
  DWORD length = kHsmP11InfoMaxLen;
  int rv = Mod_Core_Hsm_P11_Info(session, text.data(), &length);
  if (rv != D_SUCCESS) {
    P11_LOG_ERROR(rv, "Failed to recover P11 HSM info.", nullptr);
    return rv;
  }
  OBJ_META_DATA_CTX* ctx = nullptr;
  // The length goes along with the text because a document of the full 15360 bytes leaves no room
  // for a terminator.
  rv = NewMetaCtxFromJsonString(reinterpret_cast<const char*>(text.data()), length, &ctx);
  // On failure *out keeps the value the caller had in it.
  if (rv == D_SUCCESS) *out = ctx;
  return rv;
}
