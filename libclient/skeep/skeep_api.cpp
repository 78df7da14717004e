// SPDX-License-Identifier: Apache-2.0
// Exported secret-keeping functions: log, check, call the internal code, log the exit.
// Shares and secrets never reach a log line.
#include "core/api_guard.h"
#include "core/lib_log.h"
#include "skeep/skeep.h"

namespace {
// Wraps the internal secret-keeping code in the library's exported calls. Each function logs its
// arguments, runs the work inside vq::GuardedCall, and logs and returns the resulting code, so
// refused calls get an exit line too. Parameter rules stay in the internal functions, except for
// the checksum, whose arguments are checked here. Text replaces a null id so that the entry line
// can print it before anything has been validated, and the "%.50s" format stops at 50 characters.
const char* Text(const char* s) { return s ? s : "NULL"; }
}  // namespace

// The reserved argument is only logged; its value has no effect on the call, and the same holds
// for the other functions that take one.
int DSKeepNewSecret(HSESSIONCTX hSession, const char* cszId, BYTE bSecLevel, WORD wAuthType, DWORD dwReserved) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p id=\"%.50s\" sec_level=%u auth_type=%u reserved=%u", hSession, Text(cszId),
               bSecLevel, wAuthType, dwReserved);
  int rv = vq::GuardedCall([&] { return ModSKeepNewSecret(hSession, cszId, bSecLevel, wAuthType); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DSKeepSplitSecret(HSESSIONCTX hSession, const char* cszId, BYTE bSecLevel, WORD wAuthType, BYTE bM, BYTE bN,
                      SKeepShare* pstShares, DWORD dwReserved) {
  // Only the address of the share array is logged, since the array will hold the custodians'
  // shares.
  VQ_LOG_ENTRY(hSession, "session_ptr=%p id=\"%.50s\" sec_level=%u auth_type=%u m=%u n=%u shares_ptr=%p reserved=%u",
               hSession, Text(cszId), bSecLevel, wAuthType, bM, bN, static_cast<void*>(pstShares), dwReserved);
  int rv = vq::GuardedCall([&] { return ModSKeepSplitSecret(hSession, cszId, bSecLevel, wAuthType, bM, bN, pstShares); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DSKeepProbeSecret(HSESSIONCTX hSession, const char* cszId, SKeepProbeInfo* pstInfo, DWORD dwReserved) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p id=\"%.50s\" info_ptr=%p reserved=%u", hSession, Text(cszId),
               static_cast<void*>(pstInfo), dwReserved);
  // A null pstInfo is passed through on purpose of the internal code, which has its own path for
  // it instead of refusing it as a bad parameter.
  int rv = vq::GuardedCall([&] { return ModSKeepProbeSecret(hSession, cszId, pstInfo); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DSKeepMatchSecret(HSESSIONCTX hSession, const char* cszId, const SKeepShare* cpstShares, DWORD dwSharesCount,
                      DWORD dwReserved) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p id=\"%.50s\" shares_ptr=%p shares_count=%u reserved=%u", hSession,
               Text(cszId), static_cast<const void*>(cpstShares), dwSharesCount, dwReserved);
  // Passing false asks for a status only, so no recovery record is needed and null is accepted in
  // its place.
  int rv = vq::GuardedCall(
      [&] { return ModSKeepMatchSecret(hSession, cszId, cpstShares, dwSharesCount, false, nullptr); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DSKeepRecoverSecret(HSESSIONCTX hSession, const char* cszId, const SKeepShare* pstShares, DWORD dwSharesCount,
                        SKeepRecoverInfo* pstRecoverInfo, DWORD dwReserved) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p id=\"%.50s\" shares_ptr=%p shares_count=%u recover_info_ptr=%p reserved=%u",
               hSession, Text(cszId), static_cast<const void*>(pstShares), dwSharesCount,
               static_cast<void*>(pstRecoverInfo), dwReserved);
  // Same internal call as for matching, but with true the secret itself comes back, and a null
  // pstRecoverInfo is refused before anything is sent.
  int rv = vq::GuardedCall(
      [&] { return ModSKeepMatchSecret(hSession, cszId, pstShares, dwSharesCount, true, pstRecoverInfo); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DSKeepRemoveSecret(HSESSIONCTX hSession, const char* cszId, BYTE bSecLevel, WORD wAuthType, DWORD dwReserved) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p id=\"%.50s\" sec_level=%u auth_type=%u reserved=%u", hSession, Text(cszId),
               bSecLevel, wAuthType, dwReserved);
  int rv = vq::GuardedCall([&] { return ModSKeepDelSecret(hSession, cszId, bSecLevel, wAuthType); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Works without a session, so its log lines carry a null one.
int DSKeepCalcShareCks(DWORD dwType, const char* cszShare, char* szCks) {
  VQ_LOG_ENTRY(nullptr, "type=%u share_ptr=%p cks_ptr=%p", dwType, static_cast<const void*>(cszShare),
               static_cast<void*>(szCks));
  int rv = D_SUCCESS;
  // The type is tested first, so an unknown type is reported even when the pointers are null as
  // well.
  if (dwType != SKEEP_CKS_TYPE_DEFAULT) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(nullptr, rv, "Invalid type.", "type=%u", dwType);
  } else if (cszShare == nullptr || szCks == nullptr) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(nullptr, rv, "Invalid params. Cannot be NULL.", nullptr);
  } else {
    // Reached only with both pointers non-null, which CalcSKeepCks relies on because it reads and
    // writes through them unchecked.
    rv = vq::GuardedCall([&] { return CalcSKeepCks(cszShare, szCks); });
  }
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}
