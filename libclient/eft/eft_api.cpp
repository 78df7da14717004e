// SPDX-License-Identifier: Apache-2.0
// eft_api.cpp - exported payment calls: log the entry (secret-bearing
// values only as TRUE or NULL), hand over to the family's code, log the exit.
#include "core/api_guard.h"
#include "core/lib_log.h"
#include "eft/eft_kcv.h"
#include "eft/eft_emv.h"
#include "eft/eft_iso9797.h"
#include "eft/eft_issuer.h"
#include "eft/eft_keyx.h"
#include "eft/eft_parts.h"
#include "eft/eft_pin.h"
#include "eft/eft_tr31.h"
#include "velkor.h"

namespace {

// Tells only whether a pointer was passed. The pointed-to bytes are not read, so an empty string
// also gives "TRUE", and the helper works for binary buffers without a terminator.
const char* Shown(const void* secret) { return secret != nullptr ? "TRUE" : "NULL"; }
// Passing a null pointer to a %s conversion is undefined, so a missing name becomes the text
// "NULL". Use this only for identifiers that may appear in the log, as the text itself is printed;
// other values go through Shown.
const char* Name(const char* name) { return name != nullptr ? name : "NULL"; }

}  // namespace

// Both key names are logged as text, while the PAN and the incoming PIN block leave only a
// presence mark. dwParam is written to the log but not handed on to Mod_Pin_Translate.
VQ_EXPORT int DPINBlockTranslate(HSESSIONCTX hSession, const char* szSrcPEK, const char* szDstPEK,
                                 BYTE bTransBlockType, const char* szPAN, const BYTE* pbInPinBlock,
                                 BYTE* pbOutPinBlock, DWORD dwParam) {
  // The precision in %.40s cuts a name after 40 characters, so a 50-character name appears without
  // its last ten. The output block is printed as an address because it holds no result yet.
  VQ_LOG_ENTRY(hSession, "session_ptr=%p src_pek=\"%.40s\" dst_pek=\"%.40s\" block_type=%u pan=%s in_pin_block=%s "
               "out_pin_block=%p param=%u", hSession, Name(szSrcPEK), Name(szDstPEK), bTransBlockType, Shown(szPAN),
               Shown(pbInPinBlock), static_cast<void*>(pbOutPinBlock), dwParam);
  // The lambda captures the arguments by reference, so it has to run before this function returns.
  // Its return value comes back through vq::GuardedCall as rv, which is both logged and returned.
  const int rv = vq::GuardedCall([&] {
    return Mod_Pin_Translate(hSession, szSrcPEK, szDstPEK, bTransBlockType, szPAN, pbInPinBlock, pbOutPinBlock);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Shared body of DGenerateCVV and DVerifyCVV, which differ in the op code and in whether cvv is
// written or read. The caller passes its own function name, since __func__ taken in here would put
// CvvShell in the log for both.
static int CvvShell(const char* function, HSESSIONCTX session, BYTE op, const char* key, const char* pan,
                    const char* exp_date, const char* svc, char* cvv, DWORD param) {
  // There is no result at entry, so 0 and false stand in the places where the closing line passes
  // rv and true. cvv goes through Shown because for a verification it is the caller's actual CVV,
  // not an empty buffer.
  VQ_LOG_FN(Logger::kDebug, function, session, Logger::kInit, 0, false, nullptr,
            "session_ptr=%p key_id=\"%.40s\" pan=%s exp_date=%s service_code=%s cvv=%s param=%u", session, Name(key),
            Shown(pan), Shown(exp_date), Shown(svc), Shown(cvv), param);
  // param ends here: it was logged above, but Mod_Eft_Cvv does not receive it.
  const int rv = vq::GuardedCall([&] { return Mod_Eft_Cvv(session, op, key, pan, exp_date, svc, cvv); });
  VQ_LOG_FN(Logger::kDebug, function, session, Logger::kEnd, rv, true, nullptr, nullptr);
  return rv;
}

VQ_EXPORT int DGenerateCVV(HSESSIONCTX hSession, const char* szKeyId, const char* szPAN, const char* szExpirationDate,
                           const char* szServiceCode, char* szCVV, DWORD dwParam) {
  // __func__ is evaluated in the exported function, so the log lines carry its name. With
  // kCvvGenerate, szCVV is the output buffer.
  return CvvShell(__func__, hSession, kCvvGenerate, szKeyId, szPAN, szExpirationDate, szServiceCode, szCVV, dwParam);
}

VQ_EXPORT int DVerifyCVV(HSESSIONCTX hSession, const char* szKeyId, const char* szPAN, const char* szExpirationDate,
                         const char* szServiceCode, const char* szCVV, DWORD dwParam) {
  // Only read when verifying.
  return CvvShell(__func__, hSession, kCvvVerify, szKeyId, szPAN, szExpirationDate, szServiceCode,
                  const_cast<char*>(szCVV), dwParam);
}

// One entry point serves several PIN operations, chosen by dwOperation, which is passed on
// unchecked along with nPinLen. dwParam is only logged.
VQ_EXPORT int DGeneratePIN(HSESSIONCTX hSession, const char* szPGK, const char* szPAN, DWORD dwOperation, int nPinLen,
                           const char* szInPin, char* szOffset, char* szOutPin, DWORD dwParam) {
  // szInPin is input and gets a presence mark. szOffset and szOutPin are writable buffers that may
  // not hold a terminated string yet, so their addresses are printed instead of their text.
  VQ_LOG_ENTRY(hSession, "session_ptr=%p pgk=\"%.40s\" pan=%s operation=%u pin_len=%d in_pin=%s offset=%p out_pin=%p "
               "param=%u", hSession, Name(szPGK), Shown(szPAN), dwOperation, nPinLen, Shown(szInPin),
               static_cast<void*>(szOffset), static_cast<void*>(szOutPin), dwParam);
  const int rv = vq::GuardedCall(
      [&] { return Mod_Eft_Pin(hSession, szPGK, szPAN, dwOperation, nPinLen, szInPin, szOffset, szOutPin); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// pbSEQ and pbDAC are logged as addresses, which lets a log reader spot a null argument without
// seeing any content. dwParam is not forwarded.
VQ_EXPORT int DGenerateDAC(HSESSIONCTX hSession, const char* szIMKDAC, const char* szPAN, const BYTE* pbSEQ,
                           BYTE* pbDAC, DWORD dwParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p imk_dac=\"%.40s\" pan=%s seq=%p dac=%p param=%u", hSession, Name(szIMKDAC),
               Shown(szPAN), static_cast<const void*>(pbSEQ), static_cast<void*>(pbDAC), dwParam);
  const int rv = vq::GuardedCall([&] { return Mod_Eft_Emv_Dac(hSession, szIMKDAC, szPAN, pbSEQ, pbDAC); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Takes the same arguments as DGenerateDAC, but pbDAC is const: it is the value to be checked, and
// VerifyDac does the checking. The outcome reaches the caller only through the return code.
VQ_EXPORT int DVerifyDAC(HSESSIONCTX hSession, const char* szIMKDAC, const char* szPAN, const BYTE* pbSEQ,
                         const BYTE* pbDAC, DWORD dwParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p imk_dac=\"%.40s\" pan=%s seq=%p dac=%p param=%u", hSession, Name(szIMKDAC),
               Shown(szPAN), static_cast<const void*>(pbSEQ), static_cast<const void*>(pbDAC), dwParam);
  const int rv = vq::GuardedCall([&] { return VerifyDac(hSession, szIMKDAC, szPAN, pbSEQ, pbDAC); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Two keys are involved, szPTK and szPGK, and they are passed on in that order; both are plain
// strings, so the compiler would not notice a swap. The offset is input here and is logged by
// presence, unlike in DGeneratePIN, where it is a writable buffer.
VQ_EXPORT int DVerifyPINBlock(HSESSIONCTX hSession, const char* szPTK, const char* szPGK, const char* szPAN,
                              const char* szOffset, const BYTE* pbInPinBlock, DWORD dwParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p ptk=\"%.40s\" pgk=\"%.40s\" pan=%s offset=%s in_pin_block=%s param=%u",
               hSession, Name(szPTK), Name(szPGK), Shown(szPAN), Shown(szOffset), Shown(pbInPinBlock), dwParam);
  const int rv =
      vq::GuardedCall([&] { return Mod_Pin_Block_Check(hSession, szPTK, szPGK, szPAN, szOffset, pbInPinBlock); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// bPVKI is logged as a number and forwarded without a range check at this level. The PIN leaves
// only a presence mark, and szPVV is printed as an address because it is the output buffer.
VQ_EXPORT int DGeneratePVV(HSESSIONCTX hSession, const char* szPGK, BYTE bPVKI, const char* szPAN, const char* szPIN,
                           char* szPVV, DWORD dwParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p pgk=\"%.40s\" pvki=%u pan=%s pin=%s pvv=%p param=%u", hSession, Name(szPGK),
               bPVKI, Shown(szPAN), Shown(szPIN), static_cast<void*>(szPVV), dwParam);
  const int rv = vq::GuardedCall([&] { return Mod_Eft_Pvv(hSession, szPGK, bPVKI, szPAN, szPIN, szPVV); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// pdwKcvLen is read for the log both before and after the call, so both readings need the null
// test. dwReserved goes no further than the log.
VQ_EXPORT int DEFTGetKcv(HSESSIONCTX hSession, BYTE bType, const char* szKeyId, BYTE* pbKcv, DWORD* pdwKcvLen,
                         DWORD dwReserved) {
  // The casts make each length match %lu whatever the width of DWORD. A logged data_len of 0 can
  // mean either a null pointer or a length of zero.
  VQ_LOG_ENTRY(hSession, "session_ptr=%p type=%u id=\"%.60s\" data=%p data_len=%lu reserved=%lu", hSession, bType,
               Name(szKeyId), static_cast<void*>(pbKcv),
               pdwKcvLen != nullptr ? static_cast<unsigned long>(*pdwKcvLen) : 0UL,
               static_cast<unsigned long>(dwReserved));
  const int rv = vq::GuardedCall([&] { return Mod_Eft_Get_Kcv(hSession, bType, szKeyId, pbKcv, pdwKcvLen); });
  // The exit line is written through VQ_LOG_FN because it carries an extra value: the length as
  // Mod_Eft_Get_Kcv left it. Comparing it with data_len in the entry line shows whether the call
  // changed it.
  VQ_LOG_FN(Logger::kDebug, __func__, hSession, Logger::kEnd, rv, true, nullptr, "pdwKcvLen=%lu",
            pdwKcvLen != nullptr ? static_cast<unsigned long>(*pdwKcvLen) : 0UL);
  return rv;
}

// Works without a session, so both log lines pass nullptr in its place. pbKey points at the key
// bytes themselves rather than a key name, so only its address and length may be logged.
VQ_EXPORT int DEFTGenKCVOffline(DWORD dwType, int nAlgId, const BYTE* pbKey, DWORD dwKeyLen, BYTE* pbKCV,
                                DWORD* pdwKCVLen, DWORD reserved) {
  // The log lists alg_id before type, the reverse of the parameter order. Keep the format string
  // and the argument list in step when changing either.
  VQ_LOG_ENTRY(nullptr, "alg_id=%d type=%d key_ptr=%p key_len=%d kcv_ptr=%p kcv_len=%lu reserved=%d", nAlgId,
               static_cast<int>(dwType), static_cast<const void*>(pbKey), static_cast<int>(dwKeyLen),
               static_cast<void*>(pbKCV), pdwKCVLen != nullptr ? static_cast<unsigned long>(*pdwKCVLen) : 0UL,
               static_cast<int>(reserved));
  const int rv =
      vq::GuardedCall([&] { return GenKcvOffline(dwType, nAlgId, pbKey, dwKeyLen, pbKCV, pdwKCVLen); });
  // Here a null length pointer is logged as -1, which sets it apart from a real length of 0. The
  // entry line shows 0 in both cases.
  VQ_LOG_FN(Logger::kDebug, __func__, nullptr, Logger::kEnd, rv, true, nullptr, "kcv_len=%d",
            pdwKCVLen != nullptr ? static_cast<int>(*pdwKCVLen) : -1);
  return rv;
}

// Two key names are passed, first the wrapping key and then the key to export. Both output buffers
// are logged by address, and the block length is read only if its pointer is not null.
VQ_EXPORT int DEFTExportKey(HSESSIONCTX hSession, BYTE bExportMode, const char* szKEKId, const char* szKeyId,
                            BYTE* pbEncryptedBlock, DWORD* pdwEncryptedBlockLen, BYTE* pbKeyCheckValue,
                            DWORD dwParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p export_mode=%d kek_id=\"%.40s\" key_id=\"%.40s\" encryped_block_ptr=%p "
               "encryped_block_len=%u key_check_value_ptr=%p param=%u", hSession, bExportMode, Name(szKEKId),
               Name(szKeyId), static_cast<void*>(pbEncryptedBlock),
               pdwEncryptedBlockLen != nullptr ? *pdwEncryptedBlockLen : 0u, static_cast<void*>(pbKeyCheckValue),
               dwParam);
  const int rv = vq::GuardedCall([&] {
    return Mod_Eft_Kek_Export(hSession, bExportMode, szKEKId, szKeyId, pbEncryptedBlock, pdwEncryptedBlockLen,
                              pbKeyCheckValue);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Up to four check values and the blob arrive as bare pointers without lengths, so the log shows
// their addresses and nothing here can test their size. dwFlags is logged but not passed to
// Mod_Eft_Kek_Import.
VQ_EXPORT int DEFTKeKImport(HSESSIONCTX hSession, BYTE bOP, DWORD dwAlgId, const char* szKeKName,
                            const char* szKeyName, DWORD dwAttr, const BYTE* pbKCV1, const BYTE* pbKCV2,
                            const BYTE* pbKCV3, const BYTE* pbKCVFinal, const BYTE* pbBlob, DWORD dwFlags) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p op=%d alg_id=%u kek_id=\"%.40s\" key_id=\"%.40s\" attributes=%u "
               "cks_1_ptr=%p cks_2_ptr=%p cks_3_ptr=%p cks_final_ptr=%p blob_ptr=%p flags=%u", hSession, bOP, dwAlgId,
               Name(szKeKName), Name(szKeyName), dwAttr, static_cast<const void*>(pbKCV1),
               static_cast<const void*>(pbKCV2), static_cast<const void*>(pbKCV3),
               static_cast<const void*>(pbKCVFinal), static_cast<const void*>(pbBlob), dwFlags);
  // The check values keep their order: 1, 2, 3, then final. All four have the same type, so a
  // swapped pair would still compile.
  const int rv = vq::GuardedCall([&] {
    return Mod_Eft_Kek_Import(hSession, bOP, dwAlgId, szKeKName, szKeyName, dwAttr, pbKCV1, pbKCV2, pbKCV3,
                              pbKCVFinal, pbBlob);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// szLmk and szKey are both printed as text, so they must be key names, not key material. This
// entry allows 60 characters of each where many others here allow 40.
VQ_EXPORT int DEFTLmkEncrypt(HSESSIONCTX hSession, const char* szLmk, BYTE bVariant, const char* szKey, BYTE bKs,
                             char* szOut, DWORD* pdwOutLen, DWORD dwParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p lmk=\"%.60s\" variant=%u key=\"%.60s\" ks=%u out=%p out_len=%lu param=%lu",
               hSession, Name(szLmk), bVariant, Name(szKey), bKs, static_cast<void*>(szOut),
               pdwOutLen != nullptr ? static_cast<unsigned long>(*pdwOutLen) : 0UL,
               static_cast<unsigned long>(dwParam));
  const int rv =
      vq::GuardedCall([&] { return ModEftdLmkEncrypt(hSession, szLmk, bVariant, szKey, bKs, szOut, pdwOutLen); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Unlike in most wrappers here, dwParam is handed on to the callee, so its value can affect the
// result. szDUKPT is writable and is logged as an address, because its content need not be a
// terminated string before the call.
VQ_EXPORT int DGenerateDUKPT(HSESSIONCTX hSession, const BYTE* pbKSI, const BYTE* pbDID_CTR, char* szDUKPT,
                             DWORD dwParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p ksi_ptr=%p did_ctr_ptr=%p dukpt_ptr=%p param=%u", hSession,
               static_cast<const void*>(pbKSI), static_cast<const void*>(pbDID_CTR), static_cast<void*>(szDUKPT),
               dwParam);
  const int rv = vq::GuardedCall([&] { return Mod_Eft_New_Dukpt(hSession, pbKSI, pbDID_CTR, szDUKPT, dwParam); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// The key block arrives with an explicit length, and both are forwarded unchanged. Only the
// block's address and length are logged, not its bytes. dwParam stops at the log.
VQ_EXPORT int DEFTImportTR31(HSESSIONCTX hSession, const char* szKBPK, const char* szKey, DWORD dwKeyAttributes,
                             const BYTE* pbKeyBlock, DWORD dwKeyBlockLen, DWORD dwParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p kbpk=\"%.60s\" key=\"%.60s\" key_attributes=%lu key_block=%p "
               "key_block_len=%lu param=%lu", hSession, Name(szKBPK), Name(szKey),
               static_cast<unsigned long>(dwKeyAttributes), static_cast<const void*>(pbKeyBlock),
               static_cast<unsigned long>(dwKeyBlockLen), static_cast<unsigned long>(dwParam));
  const int rv = vq::GuardedCall(
      [&] { return Mod_Eft_TR31_Import(hSession, szKBPK, szKey, dwKeyAttributes, pbKeyBlock, dwKeyBlockLen); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// pvReserved and dwParam appear in the log but are not passed on, so setting them has no effect on
// the export.
VQ_EXPORT int DEFTExportTR31(HSESSIONCTX hSession, const char* szKBPK, const char* szKey, void* pvReserved,
                             WORD wUsage, BYTE bMode, BYTE bExport, BYTE* pbOutBlock, DWORD* pdwOutBlockLen,
                             DWORD dwParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p kbpk=\"%.60s\" key=\"%.60s\" reserved=%p usage=%u mode=%u export=%u "
               "out_block=%p out_block_len=%lu param=%lu", hSession, Name(szKBPK), Name(szKey), pvReserved, wUsage,
               bMode, bExport, static_cast<void*>(pbOutBlock),
               pdwOutBlockLen != nullptr ? static_cast<unsigned long>(*pdwOutBlockLen) : 0UL,
               static_cast<unsigned long>(dwParam));
  // wUsage, bMode and bExport go through as given, with no validation at this level.
  // pdwOutBlockLen is passed as a pointer, so the callee can both read the caller's value and
  // replace it.
  const int rv = vq::GuardedCall([&] {
    return Mod_Eft_TR31_Export(hSession, szKBPK, szKey, wUsage, bMode, bExport, pbOutBlock, pdwOutBlockLen);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Needs no session and writes no log lines of its own. The result of CheckMKVisaDESKeys is
// returned directly, and the last parameter is left unnamed because nothing uses it.
VQ_EXPORT int DEFTCheckKeyParts(int nKeyAlgId, const EFT_VISA_KEY_PARTS* pstKeyParts, DWORD /*dwParam*/) {
  return vq::GuardedCall([&] { return CheckMKVisaDESKeys(nKeyAlgId, pstKeyParts); });
}

// pstKeyParts is untyped and is forwarded together with nKeyAlgId. This function never looks
// inside the structure and logs just its address, as it holds key parts. dwParam does reach
// ImportKeyParts.
VQ_EXPORT int DEFTImportKey(HSESSIONCTX hSession, const char* szKeyId, int nKeyAlgId, const void* pstKeyParts,
                            DWORD dwParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p key_type=%d key_id=\"%.60s\" key_parts_ptr=%p param=%lu", hSession,
               nKeyAlgId, Name(szKeyId), pstKeyParts, static_cast<unsigned long>(dwParam));
  const int rv = vq::GuardedCall([&] { return ImportKeyParts(hSession, szKeyId, nKeyAlgId, pstKeyParts, dwParam); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// The algorithm and size pointers are logged as addresses, not values, so neither is dereferenced
// here and a null passes through to the callee.
VQ_EXPORT int DEFTExportZPK(HSESSIONCTX hSession, const char* szKeyId, int* pnKeyAlg, int* pnKeySize,
                            void* pstKeyParts, DWORD dwParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p key_id=\"%.60s\" key_alg_ptr=%p key_len_ptr=%p key_parts_ptr=%p param=%u",
               hSession, Name(szKeyId), static_cast<void*>(pnKeyAlg), static_cast<void*>(pnKeySize), pstKeyParts,
               dwParam);
  // dwParam is reduced to a yes or no: 0 becomes false, while 1, 2 or any other value becomes
  // true. Separate bits in it are therefore lost before the callee sees them.
  const int rv = vq::GuardedCall(
      [&] { return Mod_Eft_Zpk_Export(hSession, szKeyId, pnKeyAlg, pnKeySize, pstKeyParts, dwParam != 0); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// The structure type is fixed to EFT_AES_KEY_PARTS here, while DEFTExportZPK takes an untyped
// pointer. The log shows its address alone, and dwReserved is not forwarded.
VQ_EXPORT int DEFTExportAESKeyParts(HSESSIONCTX hSession, BYTE bKcvType, const char* szKeyId,
                                    EFT_AES_KEY_PARTS* pvKeyParts, DWORD dwReserved) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p kcv_type=%u key_id=\"%.60s\" key_parts_ptr=%p reserved=%lu", hSession,
               bKcvType, Name(szKeyId), static_cast<void*>(pvKeyParts), static_cast<unsigned long>(dwReserved));
  const int rv = vq::GuardedCall([&] { return Mod_Eft_Aes_Export(hSession, bKcvType, szKeyId, pvKeyParts); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// The three parts are given by name, so they may appear in the log as text. Name covers each one
// separately, and a null part is logged as "NULL" while the null itself is still what the callee
// receives.
VQ_EXPORT int DEFTMergeX9_24KeyParts(HSESSIONCTX hSession, const char* szDestKey, DWORD dwAttributes,
                                     const char* szPart1, const char* szPart2, const char* szPart3,
                                     const BYTE* pbExpectedKcv, DWORD dwKcvLen, DWORD dwReserved) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p dest_key=\"%.60s\" attributes=%lu part1=\"%.60s\" part2=\"%.60s\" "
               "part3=\"%.60s\" expected_kcv=%p kcv_len=%lu reserved=%lu", hSession, Name(szDestKey),
               static_cast<unsigned long>(dwAttributes), Name(szPart1), Name(szPart2), Name(szPart3),
               static_cast<const void*>(pbExpectedKcv), static_cast<unsigned long>(dwKcvLen),
               static_cast<unsigned long>(dwReserved));
  // The expected check value travels with its length, and the comparison is left to the callee.
  // dwReserved is not passed on.
  const int rv = vq::GuardedCall([&] {
    return ModEftX9_24XorGen(hSession, szDestKey, dwAttributes, szPart1, szPart2, szPart3, pbExpectedKcv, dwKcvLen);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// The input is an untyped block that goes to the callee along with dwOp. This function does not
// interpret it, so the log can show no more than its address.
VQ_EXPORT int DCalculateARPC_Ex(HSESSIONCTX hSession, DWORD dwOp, const void* pvInData, BYTE* pbARPC,
                                DWORD dwParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p op=%u in_data=%p arpc=%p param=%u", hSession, dwOp, pvInData,
               static_cast<void*>(pbARPC), dwParam);
  const int rv = vq::GuardedCall([&] { return Mod_Eft_Emv_Calc_Arpc(hSession, dwOp, pvInData, pbARPC); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Takes the inputs as separate arguments instead of the single block used by DCalculateARPC_Ex,
// and goes through CalculateArpc. The request cryptogram and response code are logged by presence
// only.
VQ_EXPORT int DCalculateARPC(HSESSIONCTX hSession, const char* szIssuerMK, const char* szPAN, const BYTE* pbSEQ,
                             const BYTE* pbARQC, const BYTE* pbARC, BYTE* pbARPC, DWORD dwParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p issuer_mk=\"%.40s\" pan=%s seq=%p arqc=%s arc=%s arpc=%p param=%u",
               hSession, Name(szIssuerMK), Shown(szPAN), static_cast<const void*>(pbSEQ), Shown(pbARQC), Shown(pbARC),
               static_cast<void*>(pbARPC), dwParam);
  // pbSEQ, pbARQC and pbARC are all const BYTE pointers next to each other, so a mistake in their
  // order would not be caught by the compiler.
  const int rv =
      vq::GuardedCall([&] { return CalculateArpc(hSession, szIssuerMK, szPAN, pbSEQ, pbARQC, pbARC, pbARPC); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Despite the name, this forwards to Mod_Eft_Emv_Mac, the same function that DGenerateEMV_MAC
// uses, so bOP has to tell the variants apart.
VQ_EXPORT int DGenerateEMV_HMAC(HSESSIONCTX hSession, BYTE bOP, const char* szIK, const char* szPAN,
                                const BYTE* pbSEQ, const BYTE* pbNONCE, DWORD dwDataLen, const BYTE* pbData,
                                BYTE* pbMAC, DWORD dwParam) {
  // data_len is the caller's figure and is logged next to the data address, so a null pointer with
  // a length above 0 can be recognised in the log. The nonce is reduced to a presence mark.
  VQ_LOG_ENTRY(hSession, "session_ptr=%p op=%u ik=\"%.40s\" pan=%s seq=%p nonce=%s data_len=%u data=%p mac=%p "
               "param=%u", hSession, bOP, Name(szIK), Shown(szPAN), static_cast<const void*>(pbSEQ), Shown(pbNONCE),
               dwDataLen, static_cast<const void*>(pbData), static_cast<void*>(pbMAC), dwParam);
  const int rv = vq::GuardedCall(
      [&] { return Mod_Eft_Emv_Mac(hSession, bOP, szIK, szPAN, pbSEQ, pbNONCE, dwDataLen, pbData, pbMAC); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Passes the same nine arguments to the same callee as DGenerateEMV_HMAC. For equal input the two
// differ only in that this one writes no log lines; a change to the forwarded arguments belongs in
// both.
VQ_EXPORT int DGenerateEMV_MAC(HSESSIONCTX hSession, BYTE bOP, const char* szIK, const char* szPAN,
                               const BYTE* pbSEQ, const BYTE* pbNONCE, DWORD dwDataLen, const BYTE* pbData,
                               BYTE* pbMAC, DWORD /*dwParam*/) {
  return vq::GuardedCall(
      [&] { return Mod_Eft_Emv_Mac(hSession, bOP, szIK, szPAN, pbSEQ, pbNONCE, dwDataLen, pbData, pbMAC); });
}

// Three key names are forwarded in a fixed order: transport key, issuer key, then the issuer key
// for secure messaging. The old and new PIN blocks follow as a pair of equal type, so their order
// matters too. No log lines are written here.
VQ_EXPORT int DGenerateEMV_PinBlock(HSESSIONCTX hSession, BYTE bOP, const BYTE* pbNONCE, const char* szTransportKey,
                                    const char* szISSUER_MK, const char* szISSUER_SMC_MK, const char* szPAN,
                                    const BYTE* pbSEQ, const BYTE* pbOLD_PB, const BYTE* pbNEW_PB,
                                    BYTE* pbOutBlock, DWORD* pdwOutBlockLen, DWORD /*dwParam*/) {
  return vq::GuardedCall([&] {
    return Mod_Eft_Emv_Pin_Block(hSession, bOP, pbNONCE, szTransportKey, szISSUER_MK, szISSUER_SMC_MK, szPAN, pbSEQ,
                                 pbOLD_PB, pbNEW_PB, pbOutBlock, pdwOutBlockLen);
  });
}

// The value to check is pbIDN, which is const and logged by presence. The other byte inputs appear
// as addresses, so none of their content reaches the log.
VQ_EXPORT int DCheckIDN(HSESSIONCTX hSession, const char* szIK, const char* szPAN, const BYTE* pbSEQ,
                        const BYTE* pbATC, const BYTE* pbUN, const BYTE* pbIDN, DWORD dwParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p ik=\"%.40s\" pan=%s seq=%p atc=%p un=%p idn=%s param=%u", hSession,
               Name(szIK), Shown(szPAN), static_cast<const void*>(pbSEQ), static_cast<const void*>(pbATC),
               static_cast<const void*>(pbUN), Shown(pbIDN), dwParam);
  const int rv =
      vq::GuardedCall([&] { return Mod_Eft_Emv_Check_Idn(hSession, szIK, szPAN, pbSEQ, pbATC, pbUN, pbIDN); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// One call carries two sets of operation, key name and nonce: the first for encryption, the second
// for the MAC. The PAN, sequence and data are given once and shared by both.
VQ_EXPORT int DEncryptEMV(HSESSIONCTX hSession, BYTE bEncOP, const char* szEncIK, const BYTE* pbEncNONCE,
                          BYTE bMacOP, const char* szMacIK, const BYTE* pbMacNONCE, const char* szPAN,
                          const BYTE* pbSEQ, DWORD dwDataLen, const BYTE* pbData, DWORD* pdwEncDataLen,
                          BYTE* pbEncData, BYTE* pbMAC, DWORD dwParam) {
  // The length behind pdwEncDataLen is read before the call, so the log shows what the caller put
  // there, not the size of the result. The exit line carries the return code alone.
  VQ_LOG_ENTRY(hSession, "session_ptr=%p enc_op=%u enc_ik=\"%.40s\" enc_nonce=%s mac_op=%u mac_ik=\"%.40s\" "
               "mac_nonce=%s pan=%s seq=%p data_len=%u data=%p enc_data_len=%lu enc_data=%p mac=%p param=%u", hSession,
               bEncOP, Name(szEncIK), Shown(pbEncNONCE), bMacOP, Name(szMacIK), Shown(pbMacNONCE), Shown(szPAN),
               static_cast<const void*>(pbSEQ), dwDataLen, static_cast<const void*>(pbData),
               pdwEncDataLen != nullptr ? static_cast<unsigned long>(*pdwEncDataLen) : 0UL,
               static_cast<void*>(pbEncData), static_cast<void*>(pbMAC), dwParam);
  // The order is the encryption set, the MAC set, the shared inputs, then the outputs. The two
  // sets have matching types, so exchanging them would compile and silently use the wrong key for
  // each step.
  const int rv = vq::GuardedCall([&] {
    return Mod_Eft_Emv_Enc(hSession, bEncOP, szEncIK, pbEncNONCE, bMacOP, szMacIK, pbMacNONCE, szPAN, pbSEQ,
                           dwDataLen, pbData, pdwEncDataLen, pbEncData, pbMAC);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// The result can be addressed in two ways, by the name szDstKey or through the handle pointer
// phKey, and both are forwarded as given. The input buffer is logged by presence with its length,
// and dwParam is not passed on.
VQ_EXPORT int DDeriveEMV_Key(HSESSIONCTX hSession, const char* szSrcKey, WORD wBufferLen, const BYTE* pbBuffer,
                             BYTE bOP, DWORD dwAttrib, const char* szDstKey, HKEYCTX* phKey, DWORD dwParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p src_key=\"%.40s\" buffer_len=%u buffer=%s op=%u attrib=%u "
               "dst_key=\"%.40s\" key_ptr=%p param=%u", hSession, Name(szSrcKey), wBufferLen, Shown(pbBuffer), bOP,
               dwAttrib, Name(szDstKey), static_cast<void*>(phKey), dwParam);
  const int rv = vq::GuardedCall([&] {
    return Mod_Eft_Emv_Derive_Key(hSession, szSrcKey, wBufferLen, pbBuffer, bOP, dwAttrib, szDstKey, phKey);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Takes raw key bytes and no session, so the log calls receive nullptr for the session and only
// the key's address. pbKey comes without a length of its own, unlike the message.
VQ_EXPORT int DMAC_ISO9797_1_Met2(DWORD dwType, const BYTE* pbKey, DWORD dwAlg, const BYTE* pbMsg, DWORD dwMsgLen,
                                  BYTE* pbMAC) {
  VQ_LOG_ENTRY(nullptr, "type=%u key_ptr=%p alg=%u msg_ptr=%p msg_len=%u mac_ptr=%p", dwType,
               static_cast<const void*>(pbKey), dwAlg, static_cast<const void*>(pbMsg), dwMsgLen,
               static_cast<void*>(pbMAC));
  const int rv = vq::GuardedCall([&] { return MacIso9797_1Met2(dwType, pbKey, dwAlg, pbMsg, dwMsgLen, pbMAC); });
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

// The data length comes before its pointer, and the same holds for the signature, so keep this
// order when forwarding. sig_len in the log is the caller's value before signing.
VQ_EXPORT int DSignSDA(HSESSIONCTX hSession, const char* szIK, const BYTE* pbDAC, DWORD dwSDA_DATALen,
                       const BYTE* pbSDA_DATA, DWORD* pdwSigLen, BYTE* pbSig, DWORD dwParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p ik=\"%.40s\" dac=%p sda_data_len=%u sda_data=%p sig_len=%lu sig=%p "
               "param=%u", hSession, Name(szIK), static_cast<const void*>(pbDAC), dwSDA_DATALen,
               static_cast<const void*>(pbSDA_DATA),
               pdwSigLen != nullptr ? static_cast<unsigned long>(*pdwSigLen) : 0UL, static_cast<void*>(pbSig), dwParam);
  const int rv = vq::GuardedCall(
      [&] { return Mod_Eft_Emv_Sda(hSession, szIK, pbDAC, dwSDA_DATALen, pbSDA_DATA, pdwSigLen, pbSig); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Differs from DSignSDA in taking an operation code and a PAN instead of pbDAC. The PAN is logged
// by presence, and the signature length is read only behind a null test.
VQ_EXPORT int DGenerateDDA_ICCCert(HSESSIONCTX hSession, BYTE bOP, const char* szIK, const char* szPAN,
                                   DWORD dwDDA_DATALen, const BYTE* pbDDA_DATA, DWORD* pdwSigLen, BYTE* pbSig,
                                   DWORD dwParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p op=%u ik=\"%.40s\" pan=%s dda_data_len=%u dda_data=%p sig_len=%lu sig=%p "
               "param=%u", hSession, bOP, Name(szIK), Shown(szPAN), dwDDA_DATALen, static_cast<const void*>(pbDDA_DATA),
               pdwSigLen != nullptr ? static_cast<unsigned long>(*pdwSigLen) : 0UL, static_cast<void*>(pbSig), dwParam);
  const int rv = vq::GuardedCall([&] {
    return Mod_Eft_Emv_Dda_Cert(hSession, bOP, szIK, szPAN, dwDDA_DATALen, pbDDA_DATA, pdwSigLen, pbSig);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Uses two key names, szIK and then szKeK, both printed as text. The envelope is an output, so
// only its address is logged, with the length the caller supplied.
VQ_EXPORT int DGenerateICCMK(HSESSIONCTX hSession, BYTE bOP, const char* szIK, const char* szKeK, const char* szPAN,
                             const BYTE* pbSEQ, DWORD* pdwEnvelopeLen, BYTE* pbEnvelope, DWORD dwParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p op=%u ik=\"%.40s\" kek=\"%.40s\" pan=%s seq=%p envelope_len=%lu "
               "envelope=%p param=%u", hSession, bOP, Name(szIK), Name(szKeK), Shown(szPAN),
               static_cast<const void*>(pbSEQ),
               pdwEnvelopeLen != nullptr ? static_cast<unsigned long>(*pdwEnvelopeLen) : 0UL,
               static_cast<void*>(pbEnvelope), dwParam);
  const int rv = vq::GuardedCall(
      [&] { return Mod_Eft_Emv_Gen_Icc_Mk(hSession, bOP, szIK, szKeK, szPAN, pbSEQ, pdwEnvelopeLen, pbEnvelope); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// The four byte inputs carry no lengths, so nothing here can check their size. Three are logged as
// addresses and the expiry date by presence, which is also how CvvShell treats its date.
VQ_EXPORT int DGenerateEMV_CSR(HSESSIONCTX hSession, BYTE bOP, const char* szIK, const BYTE* pbTrackNum,
                               const BYTE* pbServiceID, const BYTE* pbIssuerID, const BYTE* pbExpDate,
                               DWORD* pdwCSRLen, BYTE* pbCSR, DWORD dwParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p op=%u ik=\"%.40s\" track_num=%p service_id=%p issuer_id=%p exp_date=%s "
               "csr_len=%lu csr=%p param=%u", hSession, bOP, Name(szIK), static_cast<const void*>(pbTrackNum),
               static_cast<const void*>(pbServiceID), static_cast<const void*>(pbIssuerID), Shown(pbExpDate),
               pdwCSRLen != nullptr ? static_cast<unsigned long>(*pdwCSRLen) : 0UL, static_cast<void*>(pbCSR),
               dwParam);
  const int rv = vq::GuardedCall([&] {
    return Mod_Eft_Emv_CSR(hSession, bOP, szIK, pbTrackNum, pbServiceID, pbIssuerID, pbExpDate, pdwCSRLen, pbCSR);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Takes the same inputs as DGenerateEMV_CSR, but returns the request through a DBLOB and adds a
// hash output. It goes to GenerateEmvCsrEx rather than Mod_Eft_Emv_CSR.
VQ_EXPORT int DGenerateEMV_CSREx(HSESSIONCTX hSession, BYTE bOP, const char* szIK, const BYTE* pbTrackNum,
                                 const BYTE* pbServiceID, const BYTE* pbIssuerID, const BYTE* pbExpDate,
                                 DBLOB* pdbCSR, BYTE* pbHash, DWORD dwParam) {
  // The DBLOB is logged by address and its members are not read, so a null pdbCSR causes no access
  // here and no length appears in the line.
  VQ_LOG_ENTRY(hSession, "session_ptr=%p op=%u ik=\"%.40s\" track_num=%p service_id=%p issuer_id=%p exp_date=%s "
               "csr=%p hash=%p param=%u", hSession, bOP, Name(szIK), static_cast<const void*>(pbTrackNum),
               static_cast<const void*>(pbServiceID), static_cast<const void*>(pbIssuerID), Shown(pbExpDate),
               static_cast<void*>(pdbCSR), static_cast<void*>(pbHash), dwParam);
  const int rv = vq::GuardedCall([&] {
    return GenerateEmvCsrEx(hSession, bOP, szIK, pbTrackNum, pbServiceID, pbIssuerID, pbExpDate, pdbCSR, pbHash);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}
