// SPDX-License-Identifier: Apache-2.0
#include "tools/crl_modules.h"

#include <vector>

#include "core/lib_log.h"
#include "core/session_context.h"
#include "transport/wire.h"
#include "vq_aap.h"

int CRLCertCheck(HSESSIONCTX session, const char* crl, const char* cert_id, const char* cert_or_chain) {
  if (crl == nullptr || cert_id == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "CRL and CertId must be provided.", nullptr);
    return D_INVALID_PARAM;
  }
  VQ_LOG_STEP(session, nullptr, "crl=\"%s\" cert_id=\"%s\" verify_info=\"%s\"", crl, cert_id,
              cert_or_chain != nullptr ? cert_or_chain : "");
  vq::wire::Request req(VQ_REQ_CRL_CHECK);
  // A name that does not fit is refused: a cut one can name another object.
  req.IdField(crl, sizeof(CRL_CERT_CHECK::szCRL))
      .IdField(cert_id, sizeof(CRL_CERT_CHECK::szCertId))
      .TextField(cert_or_chain, sizeof(CRL_CERT_CHECK::szCertOrChain), D_INVALID_KEY_ID, true);
  return vq::wire::Exchange(session, req, vq::wire::CodeOnly{});
}

int ListLoadedModules(HSESSIONCTX session, ListLoadedModulesCallback callback, void* param) {
  char empty[1] = {0};
  vq::wire::Request req(VQ_REQ_LIST_MODULES);
  vq::wire::ListingHooks hooks;
  hooks.on_item = [&](const vq::wire::ReplyHeader&, std::vector<BYTE>& text) {
    // The callback has no length: the name is handed on as a text.
    text.push_back(0);
    callback(reinterpret_cast<char*>(text.data()), param, FALSE);
    return D_SUCCESS;
  };
  hooks.on_final = [&] { callback(empty, param, TRUE); };
  return vq::wire::RunListing(session, req, hooks);
}
