// SPDX-License-Identifier: Apache-2.0
// backup_api.cpp - exported backup and restore calls: log, check, hand over.
#include <cerrno>

#include "backup/backup_hsm.h"
#include "backup/backup_obj.h"
#include "core/api_guard.h"
#include "core/lib_log.h"
#include "velkor.h"

// Wraps backup and restore for callers of the library. The two live calls log their arguments, run
// the real work inside vq::GuardedCall, log the result and return the code unchanged. PINs stay
// out of the log: the object call leaves its PIN out, and the whole-HSM call logs only whether one
// was given. The other two calls do no work and answer D_DEPRECATED.
VQ_EXPORT int DBackupObject(HSESSIONCTX hSession, DWORD dwOP, char* szObjectId, char* szPin, BYTE* pbData,
                            DWORD* pdwDataLen, DWORD dwReserved) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p op=%u object_id=\"%s\" reserved=%u", hSession, dwOP,
               szObjectId != nullptr ? szObjectId : "(null)", dwReserved);
  const int rv = vq::GuardedCall([&] { return BackupObject(hSession, dwOP, szObjectId, szPin, pbData, pdwDataLen); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

VQ_EXPORT int DBackupData(HSESSIONCTX hSession, char* szBackupFile, char* szPin, int nDirection) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p bkp_file='%s' pin=%s direction=%d", hSession,
               szBackupFile != nullptr ? szBackupFile : "(null)", szPin != nullptr ? "TRUE" : "FALSE", nDirection);
  int rv = D_SUCCESS;
  // Checked here because BackupData hands the session on to the version check and the wire calls
  // without testing it for null.
  if (hSession == nullptr) {
    rv = D_INVALID_CONTEXT;
    VQ_LOG_ERROR(hSession, rv, "Invalid session context.", nullptr);
  } else {
    rv = vq::GuardedCall([&] { return BackupData(hSession, szBackupFile, szPin, nDirection); });
  }
  // A local file's failure keeps its cause for the caller to name.
  const int cause = errno;
  VQ_LOG_EXIT(hSession, rv);
  errno = cause;
  return rv;
}

VQ_EXPORT int DGenBarCode(HSESSIONCTX hSession, DWORD dwBarCode, DWORD dwModeScale, BYTE* pbText, DWORD dwTextSize,
                          BYTE** ppbImageBlob, DWORD* pdwImageBlobSize) {
  (void)dwBarCode, (void)dwModeScale, (void)pbText, (void)dwTextSize, (void)ppbImageBlob, (void)pdwImageBlobSize;
  // The arguments are neither read nor written, so the caller's blob pointer and size keep the
  // values they had before the call.
  VQ_LOG_ERROR(hSession, D_DEPRECATED, "DEPRECATED!", nullptr);
  return D_DEPRECATED;
}

VQ_EXPORT int DGenerateHIP(HSESSIONCTX hSession, const HIP_PARAM* phpParam, HIP_OUTPUT* phoOutput) {
  (void)phpParam, (void)phoOutput;
  VQ_LOG_ERROR(hSession, D_DEPRECATED, "DEPRECATED!", nullptr);
  return D_DEPRECATED;
}
