// SPDX-License-Identifier: Apache-2.0
// admin_api.cpp - exported administration calls: log, check, hand over.
#include "admin/adm_operation.h"
#include "admin/eftd_conf.h"
#include "admin/hsm_info.h"
#include "admin/net_info.h"
#include "core/api_guard.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "velkor.h"

// Puts a thin exported layer over the internal administration functions. The calls that return a
// code log their entry, check the session or arguments, run the internal function through
// vq::GuardedCall, then log and return the result. A failed check skips the internal function, so
// its code is what the caller gets. The list release has no code to return and only logs and
// forwards.
VQ_EXPORT int DAdmOperation(HSESSIONCTX hSession, DWORD dwParam, BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p param=%u data_len=%u flags=%u", hSession, dwParam, dwDataLen, dwFlags);
  int rv = CheckSession(hSession);
  if (rv == D_SUCCESS)
    rv = vq::GuardedCall([&] { return AdmOperation(hSession, dwParam, pbData, dwDataLen, dwFlags); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

VQ_EXPORT int DGetHsmInfo(HSESSIONCTX hSession, BOOL* pbFinal, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                          DWORD dwFlags) {
  // This line runs before the checks below, so the pointers are tested here too; -1 in the log
  // stands for a null pointer.
  VQ_LOG_ENTRY(hSession, "session_ptr=%p final=%d param=0x%x data_len=%d flags=%u", hSession,
               pbFinal != nullptr ? *pbFinal : -1, dwParam, pdwDataLen != nullptr ? static_cast<int>(*pdwDataLen) : -1,
               dwFlags);
  int rv = D_SUCCESS;
  // Only a null session is refused at this point, without CheckSession. It is tested first, so a
  // call with both a null session and null pointers returns D_INVALID_CONTEXT.
  if (hSession == nullptr) {
    rv = D_INVALID_CONTEXT;
    VQ_LOG_ERROR(hSession, rv, "Invalid context.", nullptr);
  } else if (pbFinal == nullptr || pdwDataLen == nullptr) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(hSession, rv, "Invalid parameter.", "final_ptr=%p data_len_ptr=%p", static_cast<void*>(pbFinal),
                 static_cast<void*>(pdwDataLen));
  } else {
    rv = vq::GuardedCall([&] { return GetHsmInfo(hSession, pbFinal, dwParam, pbData, pdwDataLen); });
  }
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

VQ_EXPORT void DEFTFreeEftdConfList(VQ_EFTD_CONF_LIST* pstList) {
  VQ_LOG_ENTRY(nullptr, "list_ptr=%p", static_cast<void*>(pstList));
  // A null list is allowed, as FreeEftdConfList returns at once for it.
  FreeEftdConfList(pstList);
}

VQ_EXPORT int DGetNetInfo(HSESSIONCTX hSession, BYTE** ppbNetInfo, DWORD* pdwNetInfoCount, DWORD dwFlags) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p net_info_ptr=%p count_ptr=%p flags=%u", hSession,
               static_cast<void*>(ppbNetInfo), static_cast<void*>(pdwNetInfoCount), dwFlags);
  int rv = CheckSession(hSession);
  // The pointers are examined only once the session has passed, so a session error is not replaced
  // by D_INVALID_PARAM.
  if (rv == D_SUCCESS && (ppbNetInfo == nullptr || pdwNetInfoCount == nullptr)) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(hSession, rv, "Invalid parameter.", "net_info_ptr=%p count_ptr=%p", static_cast<void*>(ppbNetInfo),
                 static_cast<void*>(pdwNetInfoCount));
  }
  if (rv == D_SUCCESS) rv = vq::GuardedCall([&] { return GetNetInfo(hSession, ppbNetInfo, pdwNetInfoCount, dwFlags); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

VQ_EXPORT int DGetStatInfo(HSESSIONCTX hSession, DWORD* pdwSessions, DWORD* pdwCPU, DWORD* pdwUnit,
                           DWORD* pdwMemTotal, DWORD* pdwMemUsed, DWORD* pdwSwapTotal, DWORD* pdwSwapUsed) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p", hSession);
  int rv = CheckSession(hSession);
  if (rv == D_SUCCESS)
    rv = vq::GuardedCall([&] {
      return GetStatInfo(hSession, pdwSessions, pdwCPU, pdwUnit, pdwMemTotal, pdwMemUsed, pdwSwapTotal, pdwSwapUsed);
    });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}
