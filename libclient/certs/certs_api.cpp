// SPDX-License-Identifier: Apache-2.0
// certs_api.cpp - exported certificate request, PKCS#7, PKCS#12 and CNS calls: log, check, hand over.
#include <cstring>

#include "certs/cns_cert.h"
#include "certs/hsm_csr.h"
#include "certs/hsm_pkcs7.h"
#include "certs/p12_hsm.h"
#include "certs/p12_p11_meta.h"
#include "core/api_guard.h"
#include "core/lib_log.h"

namespace {

// A null pointer must not reach a %s conversion, so the log shows the word NULL instead. Use it
// for log arguments only: the calls below hand on the original pointer, so that the checks behind
// them still see a null.
const char* NameOrNull(const char* s) { return s ? s : "NULL"; }

}  // namespace

VQ_EXPORT int DAssociatePKCS11Key(HSESSIONCTX hSession, char* szPriKey, char* szPubKey, char* szCert, void* pvReport,
                                  DWORD dwFlags) {
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p pri_key_id=\"%s\" pub_key_id=\"%s\" cert_id=\"%s\" report_ptr=%p flags=%u",
               hSession, szPriKey != nullptr ? szPriKey : "NULL", szPubKey != nullptr ? szPubKey : "NULL",
               szCert != nullptr ? szCert : "NULL", pvReport, dwFlags);
  const int rv = vq::GuardedCall([&] {
    // The report is optional for the caller. Without one, a local record takes its place, so
    // GenP12_P11Meta gets a valid pointer either way.
    ASSOCIATE_REPORT ignored{};
    ASSOCIATE_REPORT* report = pvReport != nullptr ? static_cast<ASSOCIATE_REPORT*>(pvReport) : &ignored;
    // ASSOCIATE_NEW_PUBKEY is tested as a single bit, so it also counts when other bits are set.
    const int r = GenP12_P11Meta(hSession, szPriKey, szPubKey, szCert, (dwFlags & ASSOCIATE_NEW_PUBKEY) != 0, report);
    if (r != D_SUCCESS) VQ_LOG_ERROR(hSession, r, "Error generating PKCS#11 metadata.", nullptr);
    return r;
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

VQ_EXPORT int DExportPKCS12(HSESSIONCTX hSession, const char* szPkcs12Pwd, const char* szKeyId, const char* szCertId,
                            const char* szReserved, BYTE** ppbPkcs12, DWORD* pdwPkcs12Len, DWORD dwFlags) {
  // The password itself stays out of the log, which shows only whether one was given: TRUE or
  // NULL. Keep it so when changing the format; the import calls below do the same.
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p pkcs12_pwd=%s key_id=\"%s\" cert_id=\"%s\" reserved_ptr=%p out_ptr=%p "
               "out_len_ptr=%p flags=%u",
               hSession, szPkcs12Pwd != nullptr ? "TRUE" : "NULL", szKeyId != nullptr ? szKeyId : "NULL",
               szCertId != nullptr ? szCertId : "NULL", static_cast<const void*>(szReserved),
               static_cast<void*>(ppbPkcs12), static_cast<void*>(pdwPkcs12Len), dwFlags);
  const int rv = vq::GuardedCall([&] {
    // The flag is compared as a whole value and not as a bit. PKCS12_EXPORT_LOCAL combined with
    // another bit therefore takes the mod_core_p12_export path.
    return dwFlags == PKCS12_EXPORT_LOCAL
               ? ExportPKCS12Local(hSession, szPkcs12Pwd, szKeyId, szCertId, ppbPkcs12, pdwPkcs12Len)
               : mod_core_p12_export(hSession, szPkcs12Pwd, szKeyId, szCertId, ppbPkcs12, pdwPkcs12Len);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

VQ_EXPORT int DImportPKCS12Buffer(HSESSIONCTX hSession, BYTE* pbPkcs12, DWORD dwPkcs12Len, const char* szPkcs12Pwd,
                                  const char* szKeyId, DWORD dwKeyAttr, const char* szCertId, const char* szPubKeyId,
                                  DWORD dwFlags) {
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p pkcs12_ptr=%p pkcs12_len=%u pkcs12_pwd=%s key_id=\"%s\" key_attr=%u "
               "cert_id=\"%s\" pub_key_id=\"%s\" flags=%u",
               hSession, static_cast<void*>(pbPkcs12), dwPkcs12Len, szPkcs12Pwd != nullptr ? "TRUE" : "NULL",
               szKeyId != nullptr ? szKeyId : "NULL", dwKeyAttr, szCertId != nullptr ? szCertId : "NULL",
               szPubKeyId != nullptr ? szPubKeyId : "NULL", dwFlags);
  const int rv = vq::GuardedCall([&] {
    // The order differs from this function's own parameters: attributes first, then private key,
    // public key and certificate. The three ids have the same type, so the compiler would not
    // notice a swap.
    return mod_core_p12_import(hSession, pbPkcs12, dwPkcs12Len, szPkcs12Pwd, dwKeyAttr, szKeyId, szPubKeyId, szCertId);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

VQ_EXPORT int DImportPKCS12(HSESSIONCTX hSession, const char* szPkcs12File, const char* szPkcs12Pwd,
                            const char* szKeyId, DWORD dwKeyAttr, const char* szCertId) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p pkcs12_file=\"%s\" pkcs12_pwd=%s key_id=\"%s\" key_attr=%u cert_id=\"%s\"",
               hSession, szPkcs12File != nullptr ? szPkcs12File : "NULL", szPkcs12Pwd != nullptr ? "TRUE" : "NULL",
               szKeyId != nullptr ? szKeyId : "NULL", dwKeyAttr, szCertId != nullptr ? szCertId : "NULL");
  // Same import as DImportPKCS12Ex, but without a place for the failed step, so the caller gets
  // the return code only.
  const int rv = vq::GuardedCall(
      [&] { return ImportPKCS12File(hSession, szPkcs12File, szPkcs12Pwd, szKeyId, dwKeyAttr, szCertId); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

VQ_EXPORT int DImportPKCS12Ex(HSESSIONCTX hSession, const char* szPkcs12File, const char* szPkcs12Pwd,
                              const char* szKeyId, DWORD dwKeyAttr, const char* szCertId, void* pvReport) {
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p pkcs12_file=\"%s\" pkcs12_pwd=%s key_id=\"%s\" key_attr=%u cert_id=\"%s\" "
               "report_ptr=%p",
               hSession, szPkcs12File != nullptr ? szPkcs12File : "NULL", szPkcs12Pwd != nullptr ? "TRUE" : "NULL",
               szKeyId != nullptr ? szKeyId : "NULL", dwKeyAttr, szCertId != nullptr ? szCertId : "NULL", pvReport);
  // Zeroed before the import, so the caller gets defined values even when the import ends without
  // writing a step. It lives outside the guarded call because it is still needed after it.
  IMPORT_P12_REPORT report{};
  const int rv = vq::GuardedCall([&] {
    return ImportPKCS12File(hSession, szPkcs12File, szPkcs12Pwd, szKeyId, dwKeyAttr, szCertId, &report.dwFailedStep);
  });
  // Copied on success and on failure alike, as the failed step matters most when rv is an error.
  // pvReport must have room for a whole IMPORT_P12_REPORT.
  if (pvReport != nullptr) std::memcpy(pvReport, &report, sizeof(report));
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DPKCS7Sign(HSESSIONCTX hSession, const char* szKeyName, const char* szKeyCert, const char* szCerts, DWORD dwAttrib,
               const BYTE* pbContent, DWORD dwContentLen, DWORD* pdwSignatureLen, BYTE** ppbSignature, DWORD dwParam) {
  // "%.33s" prints at most 33 characters of each name, so an overlong one cannot flood the log.
  // The content appears as pointer and length only, never as bytes.
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p key_id=\"%.33s\" cert_id=\"%.33s\" chain_id=\"%.33s\" attrib=0x%08x "
               "content_ptr=%p content_len=%u param=%u",
               hSession, NameOrNull(szKeyName), NameOrNull(szKeyCert), NameOrNull(szCerts), dwAttrib, pbContent,
               dwContentLen, dwParam);
  const int rv = vq::GuardedCall([&] {
    return Mod_Core_P7_Sign(hSession, szKeyName, szKeyCert, szCerts, dwAttrib, pbContent, dwContentLen, pdwSignatureLen,
                            ppbSignature);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DGeneratePKCS10CSR(HSESSIONCTX hSession, const char* szPrivateKeyName, BYTE bVersion, const char* szDN,
                       DWORD dwOutType, DWORD* pdwCSRLen, BYTE** ppbCSR, DWORD dwParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p key_name=\"%.50s\" version=0x%02x dn=\"%.256s\" out_type=%u hash=0x%02x",
               hSession, szPrivateKeyName ? szPrivateKeyName : "NULL", bVersion, szDN ? szDN : "NULL", dwOutType,
               dwParam & 0xFF);
  const int rv = vq::GuardedCall([&] {
    // The hash is chosen by the low byte of dwParam alone: 0x0104 selects 0x04. The log line above
    // masks it the same way, so it shows the value really used.
    return Mod_Core_P10_Csr(hSession, szPrivateKeyName, bVersion, static_cast<BYTE>(dwParam & 0xFF), szDN, dwOutType,
                            pdwCSRLen, ppbCSR);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Follows the usual two-call pattern: ask with a null pbCert, allocate, call again. A size query
// succeeds without looking at the key, texts or modulus, so its success says nothing about them.
int DGenerateCNSCert(HSESSIONCTX hSession, const char* szKeyID, const char* szUsrID, const char* szUsrName,
                     WORD wModulusLen, const BYTE* pbModulus, BYTE bExponentLen, const BYTE* pbExponent,
                     DWORD* pdwCertLen, BYTE* pbCert, DWORD dwParam) {
  // This runs before the null check below, so the length is read only when its pointer is set.
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p key_id=\"%.33s\" user_id=\"%.33s\" user_name=\"%.33s\" modulus_len=%u "
               "modulus_ptr=%p exponent_len=%u exponent_ptr=%p cert_len=%u cert_ptr=%p param=%u",
               hSession, NameOrNull(szKeyID), NameOrNull(szUsrID), NameOrNull(szUsrName), wModulusLen, pbModulus,
               bExponentLen, pbExponent, pdwCertLen ? *pdwCertLen : 0, static_cast<void*>(pbCert), dwParam);
  int rv = D_SUCCESS;
  // Must come first, since the other branches read or write *pdwCertLen.
  if (pdwCertLen == nullptr) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(hSession, rv, "Certificate length cannot be NULL.", nullptr);
  } else if (pbCert == nullptr) {
    *pdwCertLen = kCnsCertLen;  // size query
  } else if (*pdwCertLen < kCnsCertLen) {
    *pdwCertLen = kCnsCertLen;
    // The needed size is already stored, so the caller can retry with a larger buffer. Nothing has
    // been signed at this point.
    rv = D_MORE_DATA;
  } else {
    // Reached only with a buffer of at least kCnsCertLen bytes. GenerateCnsCert relies on this, as
    // it copies the whole certificate without checking the room itself.
    rv = vq::GuardedCall([&] {
      return GenerateCnsCert(hSession, szKeyID, szUsrID, szUsrName, wModulusLen, pbModulus, bExponentLen, pbExponent,
                             pdwCertLen, pbCert);
    });
  }
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}
