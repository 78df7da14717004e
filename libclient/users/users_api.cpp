// SPDX-License-Identifier: Apache-2.0
// users_api.cpp - exported user, access-token and PKCS#11 map calls: log,
// check, hand over.
#include <cstring>

#include "core/api_guard.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "keys/object_ops.h"
#include "users/atoken.h"
#include "users/nsauth.h"
#include "users/obj_count.h"
#include "users/p11_map.h"
#include "users/user_admin.h"
#include "users/user_params.h"
#include "velkor.h"
#include "vq_aap.h"
#include "vq_secure.h"

namespace {

// Session check shared by the calls: "Invalid session." and its code.
int SessionOk(HSESSIONCTX session) {
  const int rv = CheckSession(session);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Invalid session.", nullptr);
  return rv;
}

// Stands in for SessionOk in the calls that take a callback. The session is only compared with
// null here, and it is tested first, so a call with both arguments null reports the context. The
// callback arrives as a plain pointer so that one function serves callbacks of different types.
int CallbackOk(HSESSIONCTX session, const void* callback) {
  if (session == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_CONTEXT, "Invalid context.", nullptr);
    return D_INVALID_CONTEXT;
  }
  if (callback == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_CALLBACK, "Invalid callback function.", nullptr);
    return D_INVALID_CALLBACK;
  }
  return D_SUCCESS;
}

// Runs f only once the session has passed its check; otherwise the check's code is returned and f
// is never called. f is called before Run returns, which is why the callers can capture their
// parameters by reference.
template <class F>
int Run(HSESSIONCTX session, F&& f) {
  int rv = SessionOk(session);
  if (rv == D_SUCCESS) rv = vq::GuardedCall(f);
  return rv;
}

// The map calls take PKCS#11 blobs only; the check is logged under the
// caller's name.
template <class F>
int RunP11Blob(const char* caller, HSESSIONCTX session, DWORD blob_type, F&& f) {
  // The blob type comes before the session, so a call wrong in both gets D_INVALID_ALG_ID and no
  // session error is logged.
  if (blob_type != P11_BLOB) {
    VQ_LOG_FN(Logger::kError, caller, session, Logger::kMid, D_INVALID_ALG_ID, true, "Invalid blob type.",
              "blob_type=%u", blob_type);
    return D_INVALID_ALG_ID;
  }
  VQ_LOG_FN(Logger::kDebug, caller, session, Logger::kMid, 0, false, "Blob type: P11_BLOB", nullptr);
  return Run(session, f);
}

}  // namespace

// The record comes by value, so this function holds its own copy of the password and has to clear
// it before returning.
VQ_EXPORT int DCreateUser(HSESSIONCTX hSession, USER_INFO userInfo) {
  // The precision stops the read at the end of the id field, which may be filled without a
  // terminator. The password is left out of the log line.
  VQ_LOG_ENTRY(hSession, "session_ptr=%p user_id=\"%.*s\" auth_mask=%u", hSession,
               static_cast<int>(sizeof(userInfo.szUserId)), userInfo.szUserId, userInfo.dwAuthMask);
  const int rv = Run(hSession, [&] { return CreateUser(hSession, userInfo); });
  // Must follow Run, whose lambda still reads the record. It is reached on success and on a
  // returned error alike, and clears this copy only; the caller's record is untouched.
  vq::SecureZero(&userInfo, sizeof(userInfo));
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// A null id is replaced by empty text for the log line only. RemoveUser receives the pointer as it
// was given.
VQ_EXPORT int DRemoveUser(HSESSIONCTX hSession, char* szUserId) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p  user_id=\"%s\"", hSession, szUserId ? szUserId : "");
  const int rv = Run(hSession, [&] { return RemoveUser(hSession, szUserId); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// For some selectors the data is a password, so the log shows its address and length but not its
// contents. dwFlags is logged and has no other effect here.
VQ_EXPORT int DSetUserParam(HSESSIONCTX hSession, DWORD dwParam, BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p param=%u data_ptr=%p data_len=%u flags=%u", hSession, dwParam,
               static_cast<void*>(pbData), dwDataLen, dwFlags);
  const int rv = Run(hSession, [&] { return SetUserParam(hSession, dwParam, pbData, dwDataLen); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

VQ_EXPORT int DGetUserParam(HSESSIONCTX hSession, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  // The length is read through its pointer only when there is one. A null pointer is logged as 0
  // and still handed on, so judging it is left to GetUserParam.
  VQ_LOG_ENTRY(hSession, "session_ptr=%p param=%u data_len=%u flags=%u", hSession, dwParam,
               pdwDataLen != nullptr ? *pdwDataLen : 0u, dwFlags);
  const int rv = Run(hSession, [&] { return GetUserParam(hSession, dwParam, pbData, pdwDataLen); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

VQ_EXPORT int DGetUserAcl(HSESSIONCTX hSession, char* szUser, DWORD* pdwUserAcl) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p user_id=\"%s\" user_acl_ptr=%p", hSession, szUser ? szUser : "",
               static_cast<void*>(pdwUserAcl));
  int rv = D_INVALID_PARAM;
  // Tested before the session, because the next step writes through the pointer. A null here gives
  // D_INVALID_PARAM even when the session is invalid too.
  if (pdwUserAcl == nullptr) {
    VQ_LOG_ERROR(hSession, rv, "Invalid parameter.", nullptr);
  } else {
    *pdwUserAcl = 0;
    // The mask was set to 0 just before, so a refused session or an early failure leaves the
    // caller with no access bits instead of an old value.
    rv = Run(hSession, [&] { return GetUserAcl(hSession, szUser, pdwUserAcl); });
    if (rv == D_SUCCESS)
      VQ_LOG_STEP(hSession, nullptr, "user_acl=0x%08lx", static_cast<unsigned long>(*pdwUserAcl));
  }
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// CallbackOk replaces the session check of Run, so the listing goes straight to GuardedCall.
// pParam is passed on untouched for the callback's use.
VQ_EXPORT int DListUsers(HSESSIONCTX hSession, ListUsersCallback_t ListUsersCallback, void* pParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p list_users_callback_ptr=%p", hSession,
               reinterpret_cast<void*>(ListUsersCallback));
  int rv = CallbackOk(hSession, reinterpret_cast<void*>(ListUsersCallback));
  if (rv == D_SUCCESS) rv = vq::GuardedCall([&] { return ListUsers(hSession, ListUsersCallback, pParam); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Follows the same path as DListUsers. The user id and bType are neither checked nor logged here;
// they reach ListUserTrusts as given.
VQ_EXPORT int DListUserTrusts(HSESSIONCTX hSession, char* szUserId, BYTE bType,
                              ListUserTrustCallback_t ListUserTrustCallback, void* pParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p list_user_trust_callback_ptr=%p", hSession,
               reinterpret_cast<void*>(ListUserTrustCallback));
  int rv = CallbackOk(hSession, reinterpret_cast<void*>(ListUserTrustCallback));
  if (rv == D_SUCCESS)
    rv = vq::GuardedCall([&] { return ListUserTrusts(hSession, szUserId, bType, ListUserTrustCallback, pParam); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// dwParam is only logged. The token pointer and the callback are passed on without a null test,
// unlike in the listing calls, where a missing callback is refused at once.
VQ_EXPORT int DManageAToken(HSESSIONCTX hSession, BYTE bOP, VQ_A_TOKEN_FULL* pstATokenFull,
                            funcListAKeysCallback fnCallBack, void* pvCallbackParam, DWORD dwParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p op=%d atoken_full_ptr=%p callback_ptr=%p callback_param_ptr=%p param=%u",
               hSession, bOP, static_cast<void*>(pstATokenFull), reinterpret_cast<void*>(fnCallBack),
               pvCallbackParam, dwParam);
  const int rv =
      Run(hSession, [&] { return Mod_Core_A_Token(hSession, bOP, pstATokenFull, fnCallBack, pvCallbackParam); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

VQ_EXPORT int DManageATokenCache(HSESSIONCTX hSession, DWORD dwOP, void* pOutData, DWORD dwParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p op=%u out_data_ptr=%p param=%u", hSession, dwOP, pOutData, dwParam);
  // The untyped output pointer is treated as DWORD storage from here on, so a caller has to supply
  // memory sized and aligned for that.
  const int rv =
      Run(hSession, [&] { return Mod_Stat_A_Token_Cache(hSession, dwOP, static_cast<DWORD*>(pOutData)); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

VQ_EXPORT int DGeneratePkcs11Map(HSESSIONCTX hSession, char* szP11MapId, BYTE bTemporary, DWORD dwBlobType,
                                 DWORD dwFlags, BYTE* pbData, DWORD dwDataLen) {
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p p11_map_id=\"%s\" temporary=\"%s\" blob_type=%u flags=%u data_ptr=%p data_len=%u",
               hSession, szP11MapId ? szP11MapId : "", bTemporary ? "yes" : "no", dwBlobType, dwFlags,
               static_cast<void*>(pbData), dwDataLen);
  // __func__ is taken outside the lambda, where it still names the exported call; inside, it would
  // name the lambda's own operator.
  const int rv = RunP11Blob(__func__, hSession, dwBlobType, [&] {
    return Mod_Core_Create_P11_Map(hSession, szP11MapId, bTemporary, pbData, dwDataLen);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Differs from DGeneratePkcs11Map in passing an update mask in place of the temporary flag.
// dwFlags again goes to the log and no further.
VQ_EXPORT int DUpdatePkcs11Map(HSESSIONCTX hSession, char* szP11MapId, DWORD dwBlobType, DWORD dwFlags,
                               DWORD dwUpdateMask, BYTE* pbData, DWORD dwDataLen) {
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p p11_map_id=\"%s\" blob_type=%u flags=%u update_mask=%u data_ptr=%p data_len=%u",
               hSession, szP11MapId ? szP11MapId : "", dwBlobType, dwFlags, dwUpdateMask,
               static_cast<void*>(pbData), dwDataLen);
  const int rv = RunP11Blob(__func__, hSession, dwBlobType, [&] {
    return Mod_Core_Update_P11_Map(hSession, szP11MapId, dwUpdateMask, pbData, dwDataLen);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Makes its own checks instead of using RunP11Blob, in the order blob type, output pointers,
// session. A wrong blob type gives D_INVALID_TYPE here, while the create and update calls give
// D_INVALID_ALG_ID, so moving it to the shared helper would change what callers see.
VQ_EXPORT int DGetPkcs11Map(HSESSIONCTX hSession, char* szP11MapId, DWORD dwBlobType, DWORD dwFlags,
                            BYTE** ppbData, DWORD* pdwDataLen) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p p11_map_id=\"%s\" blob_type=%u flags=%u data_ptr=%p data_len=%u",
               hSession, szP11MapId ? szP11MapId : "", dwBlobType, dwFlags, static_cast<void*>(ppbData),
               pdwDataLen != nullptr ? *pdwDataLen : 0u);
  int rv = D_INVALID_TYPE;
  if (dwBlobType != P11_BLOB) {
    VQ_LOG_ERROR(hSession, rv, "Invalid blob type.", "blob_type=%u", dwBlobType);
  } else if (ppbData == nullptr || pdwDataLen == nullptr) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(hSession, rv, "Invalid parameter.", nullptr);
  } else {
    // Both output pointers are known to be non-null by now. The map id is not checked here and may
    // still be null.
    rv = Run(hSession, [&] {
      return Mod_Core_Obj_Exp(hSession, VQ_REQ_EXPORT_P11_MAP, szP11MapId, ppbData, pdwDataLen, FALSE);
    });
  }
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Uses the callback check of the user listings, so a null session is reported before a null
// callback.
VQ_EXPORT int DListPkcs11Maps(HSESSIONCTX hSession, ListObjCallback_t ListP11MapCallback, void* pParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p list_object_callback_ptr=%p", hSession,
               reinterpret_cast<void*>(ListP11MapCallback));
  int rv = CallbackOk(hSession, reinterpret_cast<void*>(ListP11MapCallback));
  if (rv == D_SUCCESS) rv = vq::GuardedCall([&] { return ListP11Maps(hSession, ListP11MapCallback, pParam); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// The shadows and their count travel together and are not compared here, so a null array with a
// nonzero count reaches ModStatSetNsAuthState. dwReserved is only logged.
VQ_EXPORT int DNSAuthSetState(HSESSIONCTX hSession, DWORD dwAcl, BYTE bState, VQ_SC_M_OF_N_SHADOW* pstShadows,
                              DWORD dwShadowsCount, DWORD dwReserved) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p acl=%u state=%u parts=%p parts_count=%lu reserved=%lu", hSession, dwAcl,
               bState, static_cast<void*>(pstShadows), static_cast<unsigned long>(dwShadowsCount),
               static_cast<unsigned long>(dwReserved));
  const int rv =
      Run(hSession, [&] { return ModStatSetNsAuthState(hSession, dwAcl, bState, pstShadows, dwShadowsCount); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}
