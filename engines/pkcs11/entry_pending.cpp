// entry_pending.cpp - the key entry points still to come. Until
// their parts are in, each checks initialisation and answers
// CKR_FUNCTION_NOT_SUPPORTED.
#include "entry_guard.h"
#include "module_state.h"
#include "p11_log.h"

namespace {

CK_RV Pending(const char* function, CK_SESSION_HANDLE session) {
  vp11::Log(vp11::kLogDebug, function, "", nullptr, nullptr, "hSession: %lu", session);
  CK_RV rv = vp11::CheckCryptoKiInit();
  if (rv == CKR_OK) rv = CKR_FUNCTION_NOT_SUPPORTED;
  vp11::LogVelkorP11RetDesc(vp11::kLogDebug, function, "", vp11::kPrefixReturn, vp11::kFormRv, rv, 0, nullptr);
  return rv;
}

}  // namespace

VP11_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) { return Pending(__func__, hSession); }

VP11_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) { return Pending(__func__, hSession); }

