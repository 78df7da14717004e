// SPDX-License-Identifier: Apache-2.0
// kem_api.cpp - exported key encapsulation calls: log, check, hand over.
#include "core/api_guard.h"
#include "core/lib_log.h"
#include "kem/kem.h"

// Forms the exported edge of the KEM code: each call logs its arguments, runs its ModCore function
// inside GuardedCall, logs a failure and returns the code unchanged. The parameter checks happen
// in the ModCore function, so null pointers and odd lengths pass through here as given. Keys,
// ciphertexts and records are logged as pointers and lengths, not by content.
int DKemEncaps(HSESSIONCTX hSession, DWORD dwOpt, void* pvDataIn, const BYTE* pbEncapsKey, DWORD dwEncapsKeyLen,
               void* pvDataOut, DWORD dwReserved) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p opt=%u data_in=%p encaps_key=%p encaps_key_len=%u data_out=%p reserved=%u",
               hSession, dwOpt, pvDataIn, pbEncapsKey, dwEncapsKeyLen, pvDataOut, dwReserved);
  const int rv = vq::GuardedCall(
      [&] { return ModCoreKemEncaps(hSession, dwOpt, pvDataIn, pbEncapsKey, dwEncapsKeyLen, pvDataOut, dwReserved); });
  if (rv != D_SUCCESS) VQ_LOG_ERROR(hSession, rv, "Failed to encapsulate key.", nullptr);
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DKemDecaps(HSESSIONCTX hSession, DWORD dwOpt, void* pvDataIn, const char* szDecapsKey, const BYTE* pbCiphertext,
               DWORD dwCiphertextLen, void* pvDataOut, DWORD dwReserved) {
  // The name is logged before its check, so null is replaced by a text, and the precision of 50
  // stops the read when no terminator comes earlier.
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p opt=%u data_in=%p decaps_key=\"%.50s\" ciphertext=%p ciphertext_len=%u "
               "data_out=%p reserved=%u",
               hSession, dwOpt, pvDataIn, szDecapsKey ? szDecapsKey : "NULL", pbCiphertext, dwCiphertextLen, pvDataOut,
               dwReserved);
  const int rv = vq::GuardedCall([&] {
    return ModCoreKemDecaps(hSession, dwOpt, pvDataIn, szDecapsKey, pbCiphertext, dwCiphertextLen, pvDataOut,
                            dwReserved);
  });
  if (rv != D_SUCCESS) VQ_LOG_ERROR(hSession, rv, "Failed to decapsulate key.", nullptr);
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}
