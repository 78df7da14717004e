// Exported SPB functions: log, check the arguments, call the internal code,
// log the exit.
#include "core/api_guard.h"
#include "core/lib_log.h"
#include "spb/spb_names.h"
#include "spb/spb_protect.h"

namespace {
const char* Text(const char* s) { return s != nullptr ? s : "NULL"; }
}  // namespace

int DSPBCalculateObjectId(const char* szISPB, const char* szDomain, DWORD dwKeyType, char* szOutObjName,
                          DWORD dwParam) {
  VQ_LOG_ENTRY(nullptr, "ispb=\"%.20s\" domain=\"%.20s\" key_type=%u out=%p param=%u", Text(szISPB), Text(szDomain),
               dwKeyType, static_cast<void*>(szOutObjName), dwParam);
  int rv = D_SUCCESS;
  if (dwKeyType != SPB_KEY_TYPE_KEY && dwKeyType != SPB_KEY_TYPE_CERT)
    rv = VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid key type.", "key_type=%u", dwKeyType);
  else if (szISPB == nullptr || szOutObjName == nullptr)
    rv = VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid parameter.", nullptr);
  else
    rv = vq::GuardedCall([&] {
      EncodeSPBObjectName(nullptr, szISPB, szDomain, dwKeyType, szOutObjName);
      return D_SUCCESS;
    });
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

namespace {
DWORD LenOf(const DWORD* len) { return len != nullptr ? *len : 0; }
int NullArg(HSESSIONCTX session) { return VQ_REFUSE(session, D_INVALID_PARAM, "Invalid parameter.", nullptr); }
}  // namespace

int DSPBEncodeInit(HSESSIONCTX hSession, const char* szSrcISPB, const char* szDstISPB, DWORD dwTotalDataLen,
                   BYTE bErrorCode, BYTE bSpecialTreatment, HSPBCTX* hSPBCtx, DWORD dwFlags) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p src=\"%.52s\" dst=\"%.52s\" total_len=%u c03=%u c04=%u ctx=%p flags=0x%08x",
               hSession, Text(szSrcISPB), Text(szDstISPB), dwTotalDataLen, bErrorCode, bSpecialTreatment,
               static_cast<void*>(hSPBCtx), dwFlags);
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
  int rv = hSPBCtx == nullptr || pdwSPBHeaderLen == nullptr
               ? NullArg(nullptr)
               : vq::GuardedCall([&] { return vq::spb::EncodeEnd(hSPBCtx, pbSPBHeader, pdwSPBHeaderLen); });
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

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

int DSPBDecodeCont(HSPBCTX hSPBCtx, BYTE* pbDataIn, DWORD dwDataInLen, BYTE** ppbDataOut, DWORD* pdwDataOutLen) {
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
  int rv = hSPBCtx == nullptr ? NullArg(nullptr) : vq::GuardedCall([&] { return vq::spb::DecodeEnd(hSPBCtx); });
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

int DSPBEncode(HSESSIONCTX hSession, const char* szSrcISPB, const char* szDstISPB, BYTE* pbMsgIn, DWORD dwMsgInLen,
               BYTE bErrorCode, BYTE bSpecialTreatment, BYTE* pbMsgOut, DWORD* pdwMsgOutLen, DWORD dwFlags) {
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p src=\"%.52s\" dst=\"%.52s\" msg_in=%p msg_in_len=%u c03=%u c04=%u msg_out=%p "
               "msg_out_len=%u flags=0x%08x",
               hSession, Text(szSrcISPB), Text(szDstISPB), static_cast<void*>(pbMsgIn), dwMsgInLen, bErrorCode,
               bSpecialTreatment, static_cast<void*>(pbMsgOut), LenOf(pdwMsgOutLen), dwFlags);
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
  int rv = pdwMsgOutLen == nullptr ? NullArg(hSession) : vq::GuardedCall([&] {
    return vq::spb::Decode(hSession, szSrcISPB, szDstISPB, pbMsgIn, dwMsgInLen, bAcceptExpiredCert, bAutoUpdateCert,
                           pbMsgOut, pdwMsgOutLen, dwFlags);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}
