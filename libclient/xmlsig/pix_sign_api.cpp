// SPDX-License-Identifier: Apache-2.0
// Exported PIX signing functions: log, call the internal code, log the exit.
#include "core/api_guard.h"
#include "core/lib_log.h"
#include "xmlsig/pix_sign.h"

namespace {
// Exported C entry points for signing and checking PIX envelopes, DICT envelopes and JWS. Each one
// logs its arguments, runs the internal function inside vq::GuardedCall, logs the result and
// returns it unchanged. No argument is checked here, so null pointers and bad lengths reach the
// internal function as the caller gave them. The log line therefore has to cope with nulls itself:
// Text and LenOf supply a printable value where the caller passed a null id or length pointer.
// Documents and buffers are logged as addresses and lengths, not as content.
const char* Text(const char* s) { return s != nullptr ? s : "NULL"; }
// Reads the length only when there is one, because the entry log runs before the internal function
// has had a chance to refuse a null pointer.
DWORD LenOf(const DWORD* len) { return len != nullptr ? *len : 0; }
}  // namespace

int DPIXSign(HSESSIONCTX hSession, const char* szKeyId, const char* szCertId, DWORD dwFlags,
             DWORD dwSizeUnsignedPIXEnvelope, BYTE* pbUnsignedPIXEnvelope, DWORD* pdwSizeSignedPIXEnvelope,
             BYTE** ppbSignedPIXEnvelope) {
  // The %.50s precision cuts a longer id in the log only; the internal function still receives the
  // whole string.
  VQ_LOG_ENTRY(hSession, "session_ptr=%p key_id=\"%.50s\" cert_id=\"%.50s\" flags=0x%08x xml_len=%u xml=%p out_len=%p out=%p",
               hSession, Text(szKeyId), Text(szCertId), dwFlags, dwSizeUnsignedPIXEnvelope,
               static_cast<void*>(pbUnsignedPIXEnvelope), static_cast<void*>(pdwSizeSignedPIXEnvelope),
               static_cast<void*>(ppbSignedPIXEnvelope));
  // The lambda captures by reference, which suits a call that finishes before this function
  // returns.
  int rv = vq::GuardedCall([&] {
    return PixSign(hSession, szKeyId, szCertId, dwFlags, dwSizeUnsignedPIXEnvelope, pbUnsignedPIXEnvelope,
                   pdwSizeSignedPIXEnvelope, ppbSignedPIXEnvelope);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// dwFlags goes to the log and no further, since PixDictSign takes no flags; the DICT form is
// signed the same way whatever the caller sets.
int DPIXDictSign(HSESSIONCTX hSession, const char* szKeyId, const char* szCertId, DWORD dwFlags,
                 DWORD dwSizeUnsignedDictEnvelope, BYTE* pbUnsignedDictEnvelope, DWORD* pdwSizeSignedDictEnvelope,
                 BYTE** ppbSignedDictEnvelope) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p key_id=\"%.50s\" cert_id=\"%.50s\" flags=0x%08x xml_len=%u xml=%p out_len=%p out=%p",
               hSession, Text(szKeyId), Text(szCertId), dwFlags, dwSizeUnsignedDictEnvelope,
               static_cast<void*>(pbUnsignedDictEnvelope), static_cast<void*>(pdwSizeSignedDictEnvelope),
               static_cast<void*>(ppbSignedDictEnvelope));
  int rv = vq::GuardedCall([&] {
    return PixDictSign(hSession, szKeyId, szCertId, dwSizeUnsignedDictEnvelope, pbUnsignedDictEnvelope,
                       pdwSizeSignedDictEnvelope, ppbSignedDictEnvelope);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DPIXVerify(HSESSIONCTX hSession, const char* szChainId, const char* szCRL, DWORD dwFlags,
               DWORD dwSizeSignedPIXEnvelope, BYTE* pbSignedPIXEnvelope) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p chain_id=\"%.50s\" crl=\"%.50s\" flags=0x%08x xml_len=%u xml=%p", hSession,
               Text(szChainId), Text(szCRL), dwFlags, dwSizeSignedPIXEnvelope, static_cast<void*>(pbSignedPIXEnvelope));
  // The verdict of the check is the return value itself. dwFlags is logged above but is not a
  // parameter of PixVerify.
  int rv = vq::GuardedCall(
      [&] { return PixVerify(hSession, szChainId, szCRL, dwSizeSignedPIXEnvelope, pbSignedPIXEnvelope); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DPIXDictVerify(HSESSIONCTX hSession, const char* szChainId, const char* szCRL, DWORD dwFlags,
                   DWORD dwSizeSignedDictEnvelope, BYTE* pbSignedDictEnvelope) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p chain_id=\"%.50s\" crl=\"%.50s\" flags=0x%08x xml_len=%u xml=%p", hSession,
               Text(szChainId), Text(szCRL), dwFlags, dwSizeSignedDictEnvelope, static_cast<void*>(pbSignedDictEnvelope));
  int rv = vq::GuardedCall(
      [&] { return PixDictVerify(hSession, szChainId, szCRL, dwSizeSignedDictEnvelope, pbSignedDictEnvelope); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// pdwJWSLen is read for the log before the call, so the entry line shows the capacity the caller
// offered, not the length of the JWS produced.
int DPIXJWSSign(HSESSIONCTX hSession, const char* szKeyId, DWORD dwFlags, DWORD dwHeaderLen, BYTE* pbHeader,
                DWORD dwPayloadLen, BYTE* pbPayload, DWORD* pdwJWSLen, BYTE* pbJWS) {
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p key_id=\"%.50s\" flags=0x%08x header_len=%u header=%p payload_len=%u payload=%p "
               "jws_len=%u jws=%p",
               hSession, Text(szKeyId), dwFlags, dwHeaderLen, static_cast<void*>(pbHeader), dwPayloadLen,
               static_cast<void*>(pbPayload), LenOf(pdwJWSLen), static_cast<void*>(pbJWS));
  int rv = vq::GuardedCall([&] {
    // The argument order changes here: the exported function takes each length before its buffer,
    // mod_pix_jws_gen takes the buffer first. Lengths and pointers must be swapped pair by pair.
    return mod_pix_jws_gen(hSession, szKeyId, dwFlags, pbHeader, dwHeaderLen, pbPayload, dwPayloadLen, pbJWS,
                           pdwJWSLen);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Both output lengths are logged with their values on entry, that is, as the capacities of the
// header and payload buffers.
int DPIXJWSCheck(HSESSIONCTX hSession, const char* szChain, const char* szCRL, DWORD dwJWSLen, BYTE* pbJWS,
                 DWORD dwFlags, DWORD* pdwHeaderLen, BYTE* pbHeader, DWORD* pdwPayloadLen, BYTE* pbPayload) {
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p chain=\"%.50s\" crl=\"%.50s\" jws_len=%u jws=%p flags=0x%08x header_len=%u header=%p "
               "payload_len=%u payload=%p",
               hSession, Text(szChain), Text(szCRL), dwJWSLen, static_cast<void*>(pbJWS), dwFlags, LenOf(pdwHeaderLen),
               static_cast<void*>(pbHeader), LenOf(pdwPayloadLen), static_cast<void*>(pbPayload));
  int rv = vq::GuardedCall([&] {
    // dwFlags moves from after the JWS to second place, and each buffer now precedes its length.
    return mod_spi_jws_check(hSession, dwFlags, szChain, szCRL, pbJWS, dwJWSLen, pbHeader, pdwHeaderLen, pbPayload,
                             pdwPayloadLen);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}
