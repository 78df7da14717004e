#include "status.h"

#include "velkor.h"

namespace vp11 {

bool IsCredentialRefusal(int library_code) {
  return library_code == D_AUTH_FAILED || library_code == D_ERR_ACCESS_DENIED ||
         library_code == D_ERR_USR_NOT_FOUND;
}

CK_RV LibToRv(int library_code) {
  if (library_code == 0) return CKR_OK;
  if (library_code < 0) return CKR_DEVICE_REMOVED;
  if (library_code == D_MORE_DATA) return CKR_BUFFER_TOO_SMALL;
  return CKR_GENERAL_ERROR;
}

CK_RV OpenSessionToRv(int library_code) {
  if (library_code == 0) return CKR_OK;
  if (library_code < 0) return CKR_DEVICE_REMOVED;
  return IsCredentialRefusal(library_code) ? CKR_PIN_INCORRECT : CKR_DEVICE_ERROR;
}

CK_RV LoginToRv(int library_code) {
  if (library_code == 0) return CKR_OK;
  if (library_code < 0) return CKR_DEVICE_REMOVED;
  return IsCredentialRefusal(library_code) ? CKR_PIN_INCORRECT : CKR_GENERAL_ERROR;
}

}  // namespace vp11
