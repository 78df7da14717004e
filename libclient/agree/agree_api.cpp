// SPDX-License-Identifier: Apache-2.0
// agree_api.cpp - exported key agreement calls: log, check, hand over.
#include "agree/key_agree.h"
#include "core/api_guard.h"
#include "core/lib_log.h"

namespace {

// Wraps the two key agreement calls: each logs its arguments, rejects an unsupported operation,
// runs the real work inside vq::GuardedCall and logs the final length and code. Pointers may still
// be null when they are logged, so the name passes through NameOrNull and the length is read
// behind a null test. dwFlags is logged but not passed on.
const char* NameOrNull(const char* s) { return s ? s : "NULL"; }

}  // namespace

int DGenEcdhKey(HSESSIONCTX hSession, DWORD dwOP, const char* szPriKey, void* pvInData, DWORD dwInDataLen,
                BYTE* pbOutData, DWORD* pdwOutDataLen, DWORD dwFlags) {
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p op=%u pri_key=\"%.50s\" in_data=%p in_data_len=%u out_data=%p "
               "out_data_len=%u flags=%u",
               hSession, dwOP, NameOrNull(szPriKey), pvInData, dwInDataLen, static_cast<void*>(pbOutData),
               pdwOutDataLen ? *pdwOutDataLen : 0, dwFlags);
  int rv = D_INVALID_PARAM;
  // Tested as a full DWORD, before the cast to BYTE below: 0x101 would otherwise be cut to 0x01.
  if (dwOP != ECDH_GEN_KEY_RAW_SECRET && dwOP != ECDH_GEN_KEY_X9_63_SHA256) {
    VQ_LOG_ERROR(hSession, rv, "Invalid operation type.", "dwOP=%u", dwOP);
  } else {
    // The inner call takes the length pointer before the output buffer, the reverse of this
    // signature.
    rv = vq::GuardedCall([&] {
      return Mod_Core_Ecdh_Gen_Key(hSession, static_cast<BYTE>(dwOP), szPriKey, pvInData, dwInDataLen, pdwOutDataLen,
                                   pbOutData);
    });
  }
  // Read again because the call may have changed the length; after a rejected operation it is
  // still the caller's value.
  VQ_LOG_STEP(hSession, nullptr, "out_data_len=%u", pdwOutDataLen ? *pdwOutDataLen : 0);
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DGenDhKey(HSESSIONCTX hSession, DWORD dwOP, const char* szPriKey, void* pvInData, DWORD dwInDataLen,
              BYTE* pbOutData, DWORD* pdwOutDataLen, DWORD dwFlags) {
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p op=%u pri_key=\"%.50s\" in_data=%p in_data_len=%u out_data=%p "
               "out_data_len=%u flags=%u",
               hSession, dwOP, NameOrNull(szPriKey), pvInData, dwInDataLen, static_cast<void*>(pbOutData),
               pdwOutDataLen ? *pdwOutDataLen : 0, dwFlags);
  int rv = D_INVALID_PARAM;
  // Must also precede the cast to BYTE; the accepted operations are decided by IsSupportedDhKeyOp,
  // not listed here.
  if (!IsSupportedDhKeyOp(dwOP)) {
    VQ_LOG_ERROR(hSession, rv, "Invalid operation type.", "dwOP=%u", dwOP);
  } else {
    rv = vq::GuardedCall([&] {
      return ModCoreDhGenKey(hSession, static_cast<BYTE>(dwOP), szPriKey, pvInData, dwInDataLen, pdwOutDataLen,
                             pbOutData);
    });
  }
  VQ_LOG_STEP(hSession, nullptr, "out_data_len=%u", pdwOutDataLen ? *pdwOutDataLen : 0);
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}
