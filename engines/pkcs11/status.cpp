// SPDX-License-Identifier: Apache-2.0
#include "status.h"

#include "velkor.h"

namespace vp11 {

bool IsCredentialRefusal(int library_code) {
  return library_code == D_AUTH_FAILED || library_code == D_ERR_ACCESS_DENIED ||
         library_code == D_ERR_USR_NOT_FOUND || library_code == D_ERR_ACCESS_DENIED_USR_BLOCKED ||
         library_code == D_ERR_PWD_EXPIRED;
}

CK_RV LibRv(int library_code, std::initializer_list<RvOverride> overrides, CK_RV otherwise) {
  if (library_code == 0) return CKR_OK;
  for (const RvOverride& o : overrides)
    if (o.library_code == library_code) return o.rv;
  if (library_code < 0) return CKR_DEVICE_REMOVED;
  // The device answering at the token's address is not the one trusted
  // there: the token is not the one the module knows.
  if (library_code == D_HSM_CERT_NOT_TRUSTED) return CKR_TOKEN_NOT_RECOGNIZED;
  // The device answered with something that is no signature, or a reply
  // value the request or the key rules out: it misbehaves, and the caller
  // must not take the call for a fault of its own. (A caller that maps
  // positive codes itself, otherwise CKR_OK, still gets CKR_OK for the
  // latter and sees the code.)
  if (library_code == D_MALFORMED_SIGNATURE) return CKR_DEVICE_ERROR;
  if (library_code == D_INVALID_RESPONSE && otherwise != CKR_OK) return CKR_DEVICE_ERROR;
  return otherwise;
}

CK_RV OpenSessionToRv(int library_code) { return LibRv(library_code, {}, CKR_DEVICE_ERROR); }

CK_RV LoginToRv(int library_code) {
  return LibRv(library_code, {{D_AUTH_FAILED, CKR_PIN_INCORRECT},
                              {D_ERR_ACCESS_DENIED, CKR_PIN_INCORRECT},
                              {D_ERR_USR_NOT_FOUND, CKR_PIN_INCORRECT},
                              {D_ERR_ACCESS_DENIED_USR_BLOCKED, CKR_PIN_LOCKED},
                              {D_ERR_PWD_EXPIRED, CKR_PIN_EXPIRED}});
}

}  // namespace vp11
