// SPDX-License-Identifier: Apache-2.0
// Exported XML signature functions: log, check, call the internal code, log the exit.
#include "core/api_guard.h"
#include "core/lib_log.h"
#include "keys/key_handle.h"
#include "xmlsig/xml_sign.h"

namespace {
// The null check matters because passing a null pointer to %s is undefined behaviour. An empty id
// is not null and logs as empty quotes, so the log tells the two apart.
const char* Text(const char* s) { return s ? s : "NULL"; }
}  // namespace

int DSignXml(HKEYCTX hKey, HHASHCTX hHash, const char* szCertId, DWORD dwSizeUnsignedXml, const BYTE* pbUnsignedXml,
             DWORD dwFilterLen, const BYTE* pbFilter, DWORD* pdwSizeSignedXml, BYTE** ppbSignedXml) {
  // DSignXml has no session parameter, so the one used for logging comes from the key handle. A
  // null handle gives a null session here instead of a dereference, and the call still reaches
  // SignXml, whose code goes back to the caller.
  HSESSIONCTX s = hKey ? AsKey(hKey)->hSession : nullptr;
  // The "%.50s" precision caps each id at 50 characters in the log. The document and the filter
  // appear as length and pointer, so their contents stay out of it.
  VQ_LOG_ENTRY(s, "key_ptr=%p hash_ptr=%p cert_id=\"%.50s\" xml_len=%u xml_ptr=%p filter_len=%u filter_ptr=%p", hKey,
               hHash, Text(szCertId), dwSizeUnsignedXml, static_cast<const void*>(pbUnsignedXml), dwFilterLen,
               static_cast<const void*>(pbFilter));
  int rv = vq::GuardedCall([&] {
    return SignXml(hKey, hHash, szCertId, dwSizeUnsignedXml, pbUnsignedXml, dwFilterLen, pbFilter, pdwSizeSignedXml,
                   ppbSignedXml);
  });
  VQ_LOG_EXIT(s, rv);
  return rv;
}

int DSignXml2(HSESSIONCTX hSession, BYTE bHashMode, DWORD dwFlags, const char* szKeyId, const char* szCertId,
              DWORD dwSizeUnsignedXml, const BYTE* pbUnsignedXml, DWORD dwFilterLen, const BYTE* pbFilter,
              DWORD* pdwSizeSignedXml, BYTE** ppbSignedXml) {
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p hash_mode=%u flags=0x%08X key_id=\"%.50s\" cert_id=\"%.50s\" xml_len=%u filter_len=%u",
               hSession, bHashMode, dwFlags, Text(szKeyId), Text(szCertId), dwSizeUnsignedXml, dwFilterLen);
  int rv = vq::GuardedCall([&] {
    // The lambda captures by reference, which suits the call because it runs before this function
    // returns. The output pointers are passed on unchanged, so results land directly in the
    // caller's variables.
    return SignXml2(hSession, bHashMode, dwFlags, szKeyId, szCertId, dwSizeUnsignedXml, pbUnsignedXml, dwFilterLen,
                    pbFilter, pdwSizeSignedXml, ppbSignedXml);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DVerifySignedXmlEx(HSESSIONCTX hSession, const char* szCertsId, DWORD dwSizeSignedXml, const BYTE* pbSignedXml,
                       DWORD dwFilterLen, const BYTE* pbFilter, const char* szCRL) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p certs_id=\"%.50s\" xml_len=%u filter_len=%u crl=\"%.50s\"", hSession,
               Text(szCertsId), dwSizeSignedXml, dwFilterLen, Text(szCRL));
  int rv = vq::GuardedCall([&] {
    return VerifySignedXmlEx(hSession, szCertsId, dwSizeSignedXml, pbSignedXml, dwFilterLen, pbFilter, szCRL);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DVerifySignedXml(HSESSIONCTX hSession, const char* szCertsId, DWORD dwSizeSignedXml, const BYTE* pbSignedXml,
                     DWORD dwFilterLen, const BYTE* pbFilter) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p certs_id=\"%.50s\" xml_len=%u filter_len=%u", hSession, Text(szCertsId),
               dwSizeSignedXml, dwFilterLen);
  int rv = vq::GuardedCall([&] {
    // The null last argument stands for "no CRL". Calling the internal function instead of
    // DVerifySignedXmlEx keeps the log to one entry and one exit for a call.
    return VerifySignedXmlEx(hSession, szCertsId, dwSizeSignedXml, pbSignedXml, dwFilterLen, pbFilter, nullptr);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}
