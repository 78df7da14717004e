// admin_api.cpp - exported administration calls: log, check, hand over.
#include "admin/adm_operation.h"
#include "admin/hsm_info.h"
#include "core/api_guard.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "velkor.h"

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
  VQ_LOG_ENTRY(hSession, "session_ptr=%p final=%d param=0x%x data_len=%d flags=%u", hSession,
               pbFinal != nullptr ? *pbFinal : -1, dwParam, pdwDataLen != nullptr ? static_cast<int>(*pdwDataLen) : -1,
               dwFlags);
  int rv = D_SUCCESS;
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
