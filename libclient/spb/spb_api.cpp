// SPDX-License-Identifier: Apache-2.0
// Exported SPB functions: log, check the arguments, call the internal code,
// log the exit.
#include "core/api_guard.h"
#include "core/lib_log.h"
#include "spb/spb_names.h"
#include "spb/spb_protect.h"
#include "spb/spb_certs.h"
#include "certs/hsm_csr.h"

namespace {
// For log arguments only: a null pointer must not reach a %s conversion. The internal functions
// still receive the caller's own pointer, null included.
const char* Text(const char* s) { return s != nullptr ? s : "NULL"; }
}  // namespace

// Builds the object name from its arguments alone, without a session. szOutObjName comes with no
// length, so the caller must provide room for the longest name; the library's own callers of the
// encoder use kSpbNameBufLen bytes. dwParam is only logged.
int DSPBCalculateObjectId(const char* szISPB, const char* szDomain, DWORD dwKeyType, char* szOutObjName,
                          DWORD dwParam) {
  VQ_LOG_ENTRY(nullptr, "ispb=\"%.20s\" domain=\"%.20s\" key_type=%u out=%p param=%u", Text(szISPB), Text(szDomain),
               dwKeyType, static_cast<void*>(szOutObjName), dwParam);
  // Every outcome ends up in rv instead of returning early, so a refused call also reaches the
  // exit log.
  int rv = D_SUCCESS;
  // The key type is tested first: a call with a bad type and null pointers is reported as a bad
  // type. szDomain is not tested, so a null domain goes on to the encoder.
  if (dwKeyType != SPB_KEY_TYPE_KEY && dwKeyType != SPB_KEY_TYPE_CERT)
    rv = VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid key type.", "key_type=%u", dwKeyType);
  else if (szISPB == nullptr || szOutObjName == nullptr)
    rv = VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid parameter.", nullptr);
  else
    rv = vq::GuardedCall([&] {
      // The null first argument is the user ID: the name is made without an owner, whereas
      // vq::spb::GenerateKey passes the one parsed from its ID.
      EncodeSPBObjectName(nullptr, szISPB, szDomain, dwKeyType, szOutObjName);
      return D_SUCCESS;
    });
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

namespace {
// The entry log runs before the arguments are checked, so a length pointer may still be null here;
// it is then logged as 0.
DWORD LenOf(const DWORD* len) { return len != nullptr ? *len : 0; }
// An expression rather than a return, so that the functions below can use it as one branch of a
// conditional and still log their exit.
int NullArg(HSESSIONCTX session) { return VQ_REFUSE(session, D_INVALID_PARAM, "Invalid parameter.", nullptr); }
}  // namespace

// First step of encoding in pieces. The context handle is passed by address here and to
// DSPBEncodeEnd, but by value to DSPBEncodeCont.
int DSPBEncodeInit(HSESSIONCTX hSession, const char* szSrcISPB, const char* szDstISPB, DWORD dwTotalDataLen,
                   BYTE bErrorCode, BYTE bSpecialTreatment, HSPBCTX* hSPBCtx, DWORD dwFlags) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p src=\"%.52s\" dst=\"%.52s\" total_len=%u c03=%u c04=%u ctx=%p flags=0x%08x",
               hSession, Text(szSrcISPB), Text(szDstISPB), dwTotalDataLen, bErrorCode, bSpecialTreatment,
               static_cast<void*>(hSPBCtx), dwFlags);
  // Only the place for the new handle is checked at this level; the session and both participant
  // names go to EncodeInit as given.
  int rv = hSPBCtx == nullptr ? NullArg(hSession) : vq::GuardedCall([&] {
    return vq::spb::EncodeInit(hSession, szSrcISPB, szDstISPB, dwTotalDataLen, bErrorCode, bSpecialTreatment, hSPBCtx,
                               dwFlags);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DSPBEncodeCont(HSPBCTX hSPBCtx, BYTE* pbDataIn, DWORD dwDataInLen, BYTE* pbDataOut, DWORD* pdwDataOutLen) {
  VQ_LOG_ENTRY(nullptr, "ctx=%p data_in=%p data_in_len=%u data_out=%p data_out_len=%u", hSPBCtx,
               static_cast<void*>(pbDataIn), dwDataInLen, static_cast<void*>(pbDataOut), LenOf(pdwDataOutLen));
  // A null input is accepted with length 0 and refused with any other length. pbDataOut may be
  // null here, but the length pointer may not.
  int rv = pdwDataOutLen == nullptr || (pbDataIn == nullptr && dwDataInLen != 0) ? NullArg(nullptr)
           : vq::GuardedCall([&] {
               return vq::spb::EncodeCont(hSPBCtx, pbDataIn, dwDataInLen, pbDataOut, pdwDataOutLen);
             });
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

int DSPBEncodeEnd(HSPBCTX* hSPBCtx, BYTE* pbSPBHeader, DWORD* pdwSPBHeaderLen) {
  VQ_LOG_ENTRY(nullptr, "ctx=%p header=%p header_len=%u", static_cast<void*>(hSPBCtx), static_cast<void*>(pbSPBHeader),
               LenOf(pdwSPBHeaderLen));
  // pbSPBHeader is not tested, so a null header buffer reaches EncodeEnd together with the length
  // pointer, which must be present.
  int rv = hSPBCtx == nullptr || pdwSPBHeaderLen == nullptr
               ? NullArg(nullptr)
               : vq::GuardedCall([&] { return vq::spb::EncodeEnd(hSPBCtx, pbSPBHeader, pdwSPBHeaderLen); });
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

// Decoding takes the header at the start, while encoding hands it out at the end, in
// DSPBEncodeEnd. A sender that encodes in pieces therefore has the header only after the last
// piece.
int DSPBDecodeInit(HSESSIONCTX hSession, const char* szSrcISPB, const char* szDstISPB, BYTE* pbHeader,
                   DWORD dwHeaderLen, BYTE bAcceptExpiredCert, BYTE bAutoUpdateCert, DWORD dwMessageDataLen,
                   HSPBCTX* hSPBCtx, DWORD dwFlags) {
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p src=\"%.52s\" dst=\"%.52s\" header=%p header_len=%u accept_expired=%u auto_update=%u "
               "data_len=%u ctx=%p flags=0x%08x",
               hSession, Text(szSrcISPB), Text(szDstISPB), static_cast<void*>(pbHeader), dwHeaderLen,
               bAcceptExpiredCert, bAutoUpdateCert, dwMessageDataLen, static_cast<void*>(hSPBCtx), dwFlags);
  int rv = hSPBCtx == nullptr ? NullArg(hSession) : vq::GuardedCall([&] {
    return vq::spb::DecodeInit(hSession, szSrcISPB, szDstISPB, pbHeader, dwHeaderLen, bAcceptExpiredCert,
                               bAutoUpdateCert, dwMessageDataLen, hSPBCtx, dwFlags);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Unlike DSPBEncodeCont, which is given an output buffer, this takes the address of a pointer and
// has DecodeCont set the output through it. Both output addresses are thus required.
int DSPBDecodeCont(HSPBCTX hSPBCtx, BYTE* pbDataIn, DWORD dwDataInLen, BYTE** ppbDataOut, DWORD* pdwDataOutLen) {
  // Logs the address of the output length, not its value, so LenOf is not needed here.
  VQ_LOG_ENTRY(nullptr, "ctx=%p data_in=%p data_in_len=%u data_out=%p data_out_len=%p", hSPBCtx,
               static_cast<void*>(pbDataIn), dwDataInLen, static_cast<void*>(ppbDataOut),
               static_cast<void*>(pdwDataOutLen));
  int rv = ppbDataOut == nullptr || pdwDataOutLen == nullptr || (pbDataIn == nullptr && dwDataInLen != 0)
               ? NullArg(nullptr)
               : vq::GuardedCall([&] {
                   return vq::spb::DecodeCont(hSPBCtx, pbDataIn, dwDataInLen, ppbDataOut, pdwDataOutLen);
                 });
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

int DSPBDecodeEnd(HSPBCTX* hSPBCtx) {
  VQ_LOG_ENTRY(nullptr, "ctx=%p", static_cast<void*>(hSPBCtx));
  // Tests the address of the handle, not the handle: a null handle stored there is passed on to
  // DecodeEnd.
  int rv = hSPBCtx == nullptr ? NullArg(nullptr) : vq::GuardedCall([&] { return vq::spb::DecodeEnd(hSPBCtx); });
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

// Whole-message counterpart of the Init, Cont and End calls: no context handle is involved, and
// the session is at hand for every log line.
int DSPBEncode(HSESSIONCTX hSession, const char* szSrcISPB, const char* szDstISPB, BYTE* pbMsgIn, DWORD dwMsgInLen,
               BYTE bErrorCode, BYTE bSpecialTreatment, BYTE* pbMsgOut, DWORD* pdwMsgOutLen, DWORD dwFlags) {
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p src=\"%.52s\" dst=\"%.52s\" msg_in=%p msg_in_len=%u c03=%u c04=%u msg_out=%p "
               "msg_out_len=%u flags=0x%08x",
               hSession, Text(szSrcISPB), Text(szDstISPB), static_cast<void*>(pbMsgIn), dwMsgInLen, bErrorCode,
               bSpecialTreatment, static_cast<void*>(pbMsgOut), LenOf(pdwMsgOutLen), dwFlags);
  // The same input rule as in DSPBEncodeCont: null with length 0 passes, null with length 1 does
  // not.
  int rv = pdwMsgOutLen == nullptr || (pbMsgIn == nullptr && dwMsgInLen != 0)
               ? NullArg(hSession)
               : vq::GuardedCall([&] {
                   return vq::spb::Encode(hSession, szSrcISPB, szDstISPB, pbMsgIn, dwMsgInLen, bErrorCode,
                                          bSpecialTreatment, pbMsgOut, pdwMsgOutLen, dwFlags);
                 });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DSPBDecode(HSESSIONCTX hSession, const char* szSrcISPB, const char* szDstISPB, BYTE* pbMsgIn, DWORD dwMsgInLen,
               BYTE bAcceptExpiredCert, BYTE bAutoUpdateCert, BYTE* pbMsgOut, DWORD* pdwMsgOutLen, DWORD dwFlags) {
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p src=\"%.52s\" dst=\"%.52s\" msg_in=%p msg_in_len=%u accept_expired=%u auto_update=%u "
               "msg_out=%p msg_out_len=%u flags=0x%08x",
               hSession, Text(szSrcISPB), Text(szDstISPB), static_cast<void*>(pbMsgIn), dwMsgInLen, bAcceptExpiredCert,
               bAutoUpdateCert, static_cast<void*>(pbMsgOut), LenOf(pdwMsgOutLen), dwFlags);
  // The output length pointer is the only argument tested at this level; the two buffers go to
  // Decode as given.
  int rv = pdwMsgOutLen == nullptr ? NullArg(hSession) : vq::GuardedCall([&] {
    return vq::spb::Decode(hSession, szSrcISPB, szDstISPB, pbMsgIn, dwMsgInLen, bAcceptExpiredCert, bAutoUpdateCert,
                           pbMsgOut, pdwMsgOutLen, dwFlags);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Makes an RSA 2048 key in the HSM for an ID of the form ISPB@DOMAIN; a certificate ID is refused.
// The name is written to szPrivateKeyName before the key is requested, so a filled buffer does not
// prove that the key exists: check the return code. dwParam is only logged.
int DSPBGenerateKey(HSESSIONCTX hSession, const char* szID, char* szPrivateKeyName, DWORD dwKeyParam, DWORD dwParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p id=\"%.52s\" key_name=%p key_param=0x%08x param=%u", hSession, Text(szID),
               static_cast<void*>(szPrivateKeyName), dwKeyParam, dwParam);
  int rv = szPrivateKeyName == nullptr
               ? NullArg(hSession)
               : vq::GuardedCall([&] { return vq::spb::GenerateKey(hSession, szID, szPrivateKeyName, dwKeyParam); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DSPBGenerateCSR(HSESSIONCTX hSession, const char* szPrivateKeyName, BYTE bVersion, const char* szSPBSubject,
                    DWORD dwOutType, DWORD* pdwCSRLen, BYTE** ppbCSR, DWORD dwParam) {
  return vq::GuardedCall([&] {
    // Only the low byte of dwParam is used: 0x00000102 is passed on as 2. This function writes no
    // entry or exit log and checks no pointer itself.
    return Mod_Core_P10_Csr(hSession, szPrivateKeyName, bVersion, static_cast<BYTE>(dwParam & 0xFF), szSPBSubject,
                            dwOutType, pdwCSRLen, ppbCSR);
  });
}

// The certificate is converted to DER and sent with a request code picked from the top bits of
// dwParam: 0x80000000 gives 40009, 0x40000000 gives 49003, anything else 40005. With both bits set
// the higher one wins, giving 40009.
int DSPBImportCertificate(HSESSIONCTX hSession, BYTE bActivate, const char* szUser, BYTE* pbCertificate,
                          DWORD dwCertificateLen, const char* szDomain, DWORD dwParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p activate=%u user=\"%.20s\" cert=%p cert_len=%u domain=\"%.50s\" param=0x%08x",
               hSession, bActivate, Text(szUser), static_cast<void*>(pbCertificate), dwCertificateLen, Text(szDomain),
               dwParam);
  int rv = pbCertificate == nullptr ? NullArg(hSession) : vq::GuardedCall([&] {
    return vq::spb::ImportCertificate(hSession, bActivate, szUser, pbCertificate, dwCertificateLen, szDomain, dwParam);
  });
  // The internal function returns a failed exchange without a message, so one is added here. The
  // null certificate is left out because NullArg has already given its own message.
  if (rv != D_SUCCESS && pbCertificate != nullptr) VQ_LOG_ERROR(hSession, rv, "Error importing certificate.", nullptr);
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DSPBImportPKCS12(HSESSIONCTX hSession, BYTE bActivate, const char* szUser, const char* szPkcs12File,
                     const char* szPkcs12Pwd, const char* szDomain, DWORD dwKeyAttr) {
  // The password is logged only as present or absent, never its text.
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p activate=%u user=\"%.20s\" file=\"%s\" pwd=%s domain=\"%.50s\" key_attr=0x%08x",
               hSession, bActivate, Text(szUser), Text(szPkcs12File), szPkcs12Pwd != nullptr ? "TRUE" : "NULL",
               Text(szDomain), dwKeyAttr);
  // The key is imported before its certificate. If the HSM refuses the certificate, the key is
  // removed again, provided it is still the one under that name. D_KEY_DEL_ERROR means that the
  // key may have stayed on the HSM. A negative code from the certificate step returns at once,
  // with no removal tried.
  int rv = szPkcs12File == nullptr ? NullArg(hSession) : vq::GuardedCall([&] {
    return vq::spb::ImportPkcs12(hSession, bActivate, szUser, szPkcs12File, szPkcs12Pwd, szDomain, dwKeyAttr);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DSPBExportPKCS12(HSESSIONCTX hSession, const char* szPkcs12Pwd, const char* szISPB, const char* szReserved,
                     BYTE** ppbPkcs12, DWORD* pdwPkcs12Len, DWORD dwReserved) {
  // The cast to void pointer makes the log print the address of szReserved, not the text behind
  // it.
  VQ_LOG_ENTRY(hSession, "session_ptr=%p pwd=%s id=\"%.52s\" reserved=%p out=%p out_len=%p reserved_flags=%u",
               hSession, szPkcs12Pwd != nullptr ? "TRUE" : "NULL", Text(szISPB),
               static_cast<const void*>(szReserved), static_cast<void*>(ppbPkcs12), static_cast<void*>(pdwPkcs12Len),
               dwReserved);
  int rv = ppbPkcs12 == nullptr || pdwPkcs12Len == nullptr ? NullArg(hSession) : vq::GuardedCall([&] {
    // Despite its name, dwReserved matters: exactly PKCS12_EXPORT_LOCAL selects ExportPKCS12Local,
    // any other value mod_core_p12_export. szReserved is ignored.
    return vq::spb::ExportPkcs12(hSession, szPkcs12Pwd, szISPB, szReserved, ppbPkcs12, pdwPkcs12Len, dwReserved);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Finds the certificate in two steps: the ID leads to a map object, whose second name is the
// certificate to export. The buffer is handed to the caller to release; the library frees its own
// exports of this kind with Free(). dwParam is only logged.
int DSPBGetCertificate(HSESSIONCTX hSession, const char* szIdCert, BYTE** ppbCertificate, DWORD* pdwCertificateLen,
                       DWORD dwParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p id=\"%.52s\" cert=%p cert_len=%p param=%u", hSession, Text(szIdCert),
               static_cast<void*>(ppbCertificate), static_cast<void*>(pdwCertificateLen), dwParam);
  int rv = ppbCertificate == nullptr || pdwCertificateLen == nullptr ? NullArg(hSession) : vq::GuardedCall([&] {
    return vq::spb::GetCertificate(hSession, szIdCert, ppbCertificate, pdwCertificateLen);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DSPBMapInfo(HSESSIONCTX hSession, const char* szIdCert, EXT_MAP_2_OBJ_INFO* pstExtMap, DWORD dwParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p id=\"%.52s\" map=%p param=%u", hSession, Text(szIdCert),
               static_cast<void*>(pstExtMap), dwParam);
  // An ID that does not parse leaves the caller's record untouched. After parsing, the record is
  // zeroed before the HSM is asked, so earlier content is lost even when the lookup fails.
  int rv = pstExtMap == nullptr ? NullArg(hSession)
                                : vq::GuardedCall([&] { return vq::spb::MapInfo(hSession, szIdCert, pstExtMap); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Accepts only a certificate ID, CA@SN. The participant is read from the certificate itself, and
// an active map naming its key and certificate is then written through SetIspbMap.
int DSPBActivateCertificate(HSESSIONCTX hSession, const char* szIdCert, const char* szDomain, DWORD dwParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p id=\"%.52s\" domain=\"%.50s\" param=0x%08x", hSession, Text(szIdCert),
               Text(szDomain), dwParam);
  // No pointer is tested here: a null ID goes to ParseSPBId, whose error becomes the result.
  int rv = vq::GuardedCall([&] { return vq::spb::ActivateCertificate(hSession, szIdCert, szDomain, dwParam); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DSPBSetISPBMap(HSESSIONCTX hSession, const char* szISPB, const char* szKeyId, const char* szCertId,
                   DWORD dwParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p map=\"%.52s\" key=\"%.52s\" cert=\"%.52s\" param=0x%08x", hSession,
               Text(szISPB), Text(szKeyId), Text(szCertId), dwParam);
  // SetIspbMap makes the checks: map and certificate names are required, the key name may be null.
  // Each name may have at most 49 characters, as its field is 50 bytes: 49 pass, 50 are refused.
  int rv = vq::GuardedCall([&] { return vq::spb::SetIspbMap(hSession, szISPB, szKeyId, szCertId, dwParam); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Takes ISPB or ISPB@DOMAIN and refuses a certificate ID. Only the participant's active map object
// is removed; no removal is requested for the key or certificate it names. dwReserved is only
// logged.
int DSPBDeactivateCertificate(HSESSIONCTX hSession, const char* szIdCert, DWORD dwReserved) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p id=\"%.52s\" reserved=%u", hSession, Text(szIdCert), dwReserved);
  int rv = vq::GuardedCall([&] { return vq::spb::DeactivateCertificate(hSession, szIdCert); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DSPBGetCertificateList(HSESSIONCTX hSession, const char* szDomain, BYTE bActive, DBLOB** pdbList,
                           DWORD* pdwListLen, DWORD dwParam) {
  (void)hSession;
  (void)szDomain;
  (void)bActive;
  (void)dwParam;
  // No list of SPB certificates is defined: say so instead of a success
  // that leaves the outputs unset.
  if (pdbList != nullptr) *pdbList = nullptr;
  // Either output may be null. A caller that loops over the result without looking at the code
  // finds zero entries.
  if (pdwListLen != nullptr) *pdwListLen = 0;
  return D_NOT_IMPLEMENTED;
}
