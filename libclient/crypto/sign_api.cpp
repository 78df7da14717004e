// SPDX-License-Identifier: Apache-2.0
// Exported signing functions: log, check, call the internal code, log the exit.
#include "core/api_guard.h"
#include "core/lib_log.h"
#include "crypto/sign.h"

namespace {

// Wraps the internal signing bodies for callers of the library. Each exported function finds the
// session to log under, logs its arguments, runs the body inside vq::GuardedCall, logs the result
// and returns it unchanged. The key-handle functions take the session from the handle through
// SessionOf, so a null handle logs with a null session and is still passed on to the body;
// DPowerSignHash is given its session directly.
HSESSIONCTX SessionOf(HKEYCTX hKey) { return hKey ? AsKey(hKey)->hSession : nullptr; }
// Gives the log a printable string for a null handle, because passing a null pointer to %s is
// undefined.
const char* KeyIdOf(HKEYCTX hKey) { return hKey ? AsKey(hKey)->szKeyId : "NULL"; }

}  // namespace

int DSignHash(HHASHCTX hHash, HKEYCTX hKey, DWORD dwFlags, BYTE* pbSignature, DWORD* pdwSignatureLen) {
  HSESSIONCTX s = SessionOf(hKey);
  // The length is read through the pointer only when there is one, so a null pdwSignatureLen logs
  // as 0. The key id is cut at 50 characters.
  VQ_LOG_ENTRY(s, "hash_ptr=%p key_ptr=%p key_id=\"%.50s\" flags=%u signature_ptr=%p signature_len=%u", hHash, hKey,
               KeyIdOf(hKey), dwFlags, static_cast<void*>(pbSignature), pdwSignatureLen ? *pdwSignatureLen : 0u);
  int rv = vq::GuardedCall([&] { return SignHashHandle(hHash, hKey, dwFlags, pbSignature, pdwSignatureLen); });
  VQ_LOG_EXIT(s, rv);
  return rv;
}

int DSignHashedData(HKEYCTX hKey, BYTE* pbHash, DWORD dwHashLen, int nHashAlgId, DWORD dwFlags, BYTE* pbSignature,
                    DWORD* pdwSignatureLen) {
  HSESSIONCTX s = SessionOf(hKey);
  VQ_LOG_ENTRY(s,
               "key_ptr=%p key_id=\"%.50s\" hash_ptr=%p hash_len=%u hash_alg=%d flags=%u signature_ptr=%p "
               "signature_len=%u",
               hKey, KeyIdOf(hKey), static_cast<void*>(pbHash), dwHashLen, nHashAlgId, dwFlags,
               static_cast<void*>(pbSignature), pdwSignatureLen ? *pdwSignatureLen : 0u);
  int rv = vq::GuardedCall(
      [&] { return SignHashedData(hKey, pbHash, dwHashLen, nHashAlgId, dwFlags, pbSignature, pdwSignatureLen); });
  VQ_LOG_EXIT(s, rv);
  return rv;
}

int DBatchSign(HKEYCTX hKey, BYTE* pbBlocks, DWORD dwBlockCount, DWORD dwFlags) {
  HSESSIONCTX s = SessionOf(hKey);
  VQ_LOG_ENTRY(s, "key_ptr=%p key_id=\"%.50s\" blocks_ptr=%p block_count=%u flags=%u", hKey, KeyIdOf(hKey),
               static_cast<void*>(pbBlocks), dwBlockCount, dwFlags);
  int rv = vq::GuardedCall([&] { return BatchSign(hKey, pbBlocks, dwBlockCount); });
  VQ_LOG_EXIT(s, rv);
  return rv;
}

int DPowerSignHash(HSESSIONCTX hSession, char* szKeyId, int nHashAlgId, DWORD dwDataLen, BYTE* pbData,
                   DWORD* pdwSignatureLen, BYTE** ppbSignature) {
  // The "NULL" text replaces a missing key id in the log only; PowerSignHash below still receives
  // the original pointer.
  VQ_LOG_ENTRY(hSession, "session_ptr=%p key_id=\"%.50s\" hash_alg=%d data_len=%u data_ptr=%p", hSession,
               szKeyId ? szKeyId : "NULL", nHashAlgId, dwDataLen, static_cast<void*>(pbData));
  int rv = vq::GuardedCall(
      [&] { return PowerSignHash(hSession, szKeyId, nHashAlgId, dwDataLen, pbData, pdwSignatureLen, ppbSignature); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}
