// SPDX-License-Identifier: Apache-2.0
// Exported M-of-N and shadow functions: log, check, call the internal code, log the exit.
#include "core/api_guard.h"
#include "core/lib_log.h"
#include "mofn/mofn.h"

// Wraps the internal M-of-N functions for export, each in the same four steps: log the arguments,
// run the body inside vq::GuardedCall, log the result, return that same result. Secrets, parts and
// shadows are logged as addresses, so their bytes stay out of the log.
int DMofNSplit(HSESSIONCTX hSession, BYTE bM, BYTE bN, const BYTE* pbSecret, DWORD dwSecretLen,
               VQ_M_OF_N_SPLIT_INFO* pstSplitInfo, DWORD dwReserved) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p m=%u n=%u secret_ptr=%p secret_len=%u split_info_ptr=%p reserved=%u",
               hSession, bM, bN, static_cast<const void*>(pbSecret), dwSecretLen, static_cast<void*>(pstSplitInfo),
               dwReserved);
  int rv = vq::GuardedCall([&] { return MofNSplit(hSession, bM, bN, pbSecret, dwSecretLen, pstSplitInfo); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// The entry line is written before anything is checked, so it also records calls with a null
// session or a bad count.
int DMofNRecover(HSESSIONCTX hSession, const VQ_M_OF_N_PART* pstParts, DWORD dwPartsCount, BYTE* pbSecret,
                 DWORD dwReserved) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p parts_ptr=%p parts_count=%u secret_ptr=%p reserved=%u", hSession,
               static_cast<const void*>(pstParts), dwPartsCount, static_cast<void*>(pbSecret), dwReserved);
  int rv = vq::GuardedCall([&] { return MofNRecover(hSession, pstParts, dwPartsCount, pbSecret); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// reserved is passed on, and GenerateSVMK refuses any value but 0.
int DGenerateSVMK(HSESSIONCTX session, int version, const BYTE* key, BYTE m, BYTE n, VQ_SC_M_OF_N_SHADOW* shadows,
                  DWORD reserved) {
  VQ_LOG_ENTRY(session, "session_ptr=%p version=%d key_ptr=%p m=%u n=%u shadows_ptr=%p reserved=%u", session,
               version, static_cast<const void*>(key), m, n, static_cast<void*>(shadows), reserved);
  int rv = vq::GuardedCall([&] { return GenerateSVMK(session, version, key, m, n, shadows, reserved); });
  VQ_LOG_EXIT(session, rv);
  return rv;
}

// The count is a BYTE, so a caller's larger number is cut to its low 8 bits before the 2..16 check
// sees it: 258 arrives as 2.
int DRecoverSVMK(HSESSIONCTX session, const VQ_SC_M_OF_N_SHADOW* shadows, BYTE shadows_count, BYTE* key,
                 DWORD reserved) {
  VQ_LOG_ENTRY(session, "session_ptr=%p shadows_ptr=%p shadows_count=%u key_ptr=%p reserved=%u", session,
               static_cast<const void*>(shadows), shadows_count, static_cast<void*>(key), reserved);
  int rv = vq::GuardedCall([&] { return RecoverSVMK(session, shadows, shadows_count, key, reserved); });
  VQ_LOG_EXIT(session, rv);
  return rv;
}
