// SPDX-License-Identifier: Apache-2.0
// Exported OATH functions: log, check, call the internal code, log the exit.
// OTPs, seeds and PIN hashes never reach a log line: only whether one was
// given ("TRUE" or "NULL").
#include "core/api_guard.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "oath/oath.h"

namespace {

// Passing a null pointer to %s is undefined, so a missing string is printed as the word NULL.
const char* Text(const char* s) { return s ? s : "NULL"; }
// Takes any pointer and returns fixed text, so a secret's characters cannot reach the format call
// through it.
const char* Given(const void* p) { return p ? "TRUE" : "NULL"; }

// Common path of DOATHIssueBlob and DOATHIssueHOTPBlob, so the two names cannot drift apart. The
// untyped parameter block is viewed as an ISSUE_OTP_BLOB without a copy, so the caller's memory
// must really hold that structure and stay valid for the whole call.
int IssueShell(HSESSIONCTX hSession, const char* szMasterKeyId, DWORD dwParamBlobType, void* pvParamBlob,
               BYTE* pbOTPBlob, DWORD* pdwOTPBlobLen) {
  return vq::GuardedCall([&] {
    return IssueOATHBlob(hSession, szMasterKeyId, dwParamBlobType, static_cast<const ISSUE_OTP_BLOB*>(pvParamBlob),
                         pbOTPBlob, pdwOTPBlobLen);
  });
}

}  // namespace

int DOATHIssueBlob(HSESSIONCTX hSession, const char* szMasterKeyId, DWORD dwParamBlobType, void* pvParamBlob,
                   DWORD dwParamBlobLen, BYTE* pbOTPBlob, DWORD* pdwOTPBlobLen, DWORD dwFlags) {
  // The length is read before the call, so the line shows the capacity the caller passed in. A
  // null length pointer is logged as 0, which looks the same as a real capacity of 0. The %.50s
  // limit shortens only the logged name; the full one goes to the internal code.
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p master_key_id=\"%.50s\" param_blob_type=%u param_blob_ptr=%p param_blob_len=%u "
               "otp_blob_ptr=%p otp_blob_len=%u flags=%u",
               hSession, Text(szMasterKeyId), dwParamBlobType, pvParamBlob, dwParamBlobLen,
               static_cast<void*>(pbOTPBlob), pdwOTPBlobLen ? *pdwOTPBlobLen : 0, dwFlags);
  // Holding the code in rv lets the exit line record exactly what the caller receives.
  const int rv = IssueShell(hSession, szMasterKeyId, dwParamBlobType, pvParamBlob, pbOTPBlob, pdwOTPBlobLen);
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Older name for DOATHIssueBlob with the same arguments and the same result. It differs only in
// the extra log step, so a change to issuing belongs in IssueShell.
int DOATHIssueHOTPBlob(HSESSIONCTX hSession, const char* szMasterKeyId, DWORD dwParamBlobType, void* pvParamBlob,
                       DWORD dwParamBlobLen, BYTE* pbOTPBlob, DWORD* pdwOTPBlobLen, DWORD dwFlags) {
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p master_key_id=\"%.50s\" param_blob_type=%u param_blob_ptr=%p param_blob_len=%u "
               "otp_blob_ptr=%p otp_blob_len=%u flags=%u",
               hSession, Text(szMasterKeyId), dwParamBlobType, pvParamBlob, dwParamBlobLen,
               static_cast<void*>(pbOTPBlob), pdwOTPBlobLen ? *pdwOTPBlobLen : 0, dwFlags);
  VQ_LOG_STEP(hSession, "Deprecated: use DOATHIssueBlob", nullptr);
  const int rv = IssueShell(hSession, szMasterKeyId, dwParamBlobType, pvParamBlob, pbOTPBlob, pdwOTPBlobLen);
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// The input blob is const and the decoded form goes to a separate buffer. Since decoded blobs
// count as secrets, the log line holds addresses and lengths but no bytes from either buffer.
int DOATHGetBlobInfo(HSESSIONCTX hSession, const char* szMasterKey, const BYTE* pbInBlob, DWORD dwInBlobLen,
                     DWORD dwOutBlobType, BYTE* pbOutInfo, DWORD* pdwOutInfoLen, DWORD dwParam) {
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p master_key_id=\"%.50s\" in_blob_ptr=%p in_blob_len=%u out_blob_type=%u "
               "out_info_ptr=%p out_info_len=%u param=%u",
               hSession, Text(szMasterKey), static_cast<const void*>(pbInBlob), dwInBlobLen, dwOutBlobType,
               static_cast<void*>(pbOutInfo), pdwOutInfoLen ? *pdwOutInfoLen : 0, dwParam);
  const int rv = vq::GuardedCall([&] {
    return DecodeOATHBlob(hSession, szMasterKey, pbInBlob, dwInBlobLen, dwOutBlobType, pbOutInfo, pdwOutInfoLen);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// The blob and its length are both input and output. The blob carries the token's state, so the
// application has to store the updated copy and pass that one to the next check.
int DOATHCheckOTP(HSESSIONCTX hSession, const char* szMasterKeyId, const char* szOTP, BYTE* pbOATHBlob,
                  DWORD* pdwOATHBlobLen, DWORD dwFlags) {
  // The length has to be logged here, before the call, because the internal code may replace it
  // along with the blob. Flags are printed in hex so that single bits can be read off.
  VQ_LOG_ENTRY(hSession, "session_ptr=%p master_key_id=\"%.50s\" otp=%s oath_blob_ptr=%p oath_blob_len=%u flags=0x%08x",
               hSession, Text(szMasterKeyId), Given(szOTP), static_cast<void*>(pbOATHBlob),
               pdwOATHBlobLen ? *pdwOATHBlobLen : 0, dwFlags);
  const int rv = vq::GuardedCall(
      [&] { return Mod_Oath_Check_Otp(hSession, szMasterKeyId, szOTP, pbOATHBlob, pdwOATHBlobLen, dwFlags); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Older name for DOATHCheckOTP. Both end in Mod_Oath_Check_Otp with identical arguments, so the
// blob is updated in the same way whichever name is used.
int DOATHCheckHOTP(HSESSIONCTX hSession, const char* szMasterKeyId, const char* szOTP, BYTE* pbOATHBlob,
                   DWORD* pdwOATHBlobLen, DWORD dwFlags) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p master_key_id=\"%.50s\" otp=%s oath_blob_ptr=%p oath_blob_len=%u flags=0x%08x",
               hSession, Text(szMasterKeyId), Given(szOTP), static_cast<void*>(pbOATHBlob),
               pdwOATHBlobLen ? *pdwOATHBlobLen : 0, dwFlags);
  VQ_LOG_STEP(hSession, "Deprecated: use DOATHCheckOTP!", nullptr);
  const int rv = vq::GuardedCall(
      [&] { return Mod_Oath_Check_Otp(hSession, szMasterKeyId, szOTP, pbOATHBlob, pdwOATHBlobLen, dwFlags); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DOATHBlobResync(HSESSIONCTX hSession, const char* szMasterKeyId, const char* szOTP1, const char* szOTP2,
                    BYTE* pbOATHBlob, DWORD* pdwOATHBlobLen, DWORD dwFlags) {
  // The two passwords are reported separately, so otp1=TRUE otp2=NULL shows that only the second
  // was missing, without revealing either value.
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p master_key_id=\"%.50s\" otp1=%s otp2=%s oath_blob_ptr=%p oath_blob_len=%u "
               "flags=0x%08x",
               hSession, Text(szMasterKeyId), Given(szOTP1), Given(szOTP2), static_cast<void*>(pbOATHBlob),
               pdwOATHBlobLen ? *pdwOATHBlobLen : 0, dwFlags);
  // As in DOATHCheckOTP, the blob is updated in place, and the caller's stored copy must follow
  // it.
  const int rv = vq::GuardedCall([&] {
    return Mod_Oath_Otp_Blob_Resync(hSession, szMasterKeyId, szOTP1, szOTP2, pbOATHBlob, pdwOATHBlobLen, dwFlags);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Here the blob is const and its length is passed by value, so nothing is written back to the
// caller's copy. The buffer szOTP needs room for bOTPLen characters and a terminator: a length of
// 6 takes 7 bytes.
int DOATHGetNextOTP(HSESSIONCTX hSession, const char* szMasterKeyId, BYTE bOTPLen, const BYTE* pbOATHBlob,
                    DWORD dwOATHBlobLen, char* szOTP, DWORD dwFlags) {
  // The password is an output, so its address is logged, not its text, which has not been written
  // yet.
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p master_key_id=\"%.50s\" otp_len=%u oath_blob_ptr=%p oath_blob_len=%u otp_ptr=%p "
               "flags=%u",
               hSession, Text(szMasterKeyId), bOTPLen, static_cast<const void*>(pbOATHBlob), dwOATHBlobLen,
               static_cast<void*>(szOTP), dwFlags);
  const int rv = vq::GuardedCall(
      [&] { return Mod_Oath_Get_Next_Otp(hSession, szMasterKeyId, bOTPLen, pbOATHBlob, dwOATHBlobLen, szOTP); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// On success *pvBlobList points to a library buffer and *pdwBlobListQuantity counts entries, not
// bytes: three entries take 3 * 416 = 1248 bytes. As bPSKLen is a BYTE, the key can be at most 255
// bytes long.
int DOATHPskcTranslate(HSESSIONCTX hSession, const char* szMasterKey, const BYTE* pbPSK, BYTE bPSKLen,
                       const BYTE* pbPSKC, DWORD dwPSKCLen, void** pvBlobList, DWORD* pdwBlobListQuantity,
                       DWORD dwParam) {
  // Both outputs are logged as addresses, because what they point to is not set until the call
  // returns. The key appears only as given or not.
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p master_key_id=\"%.50s\" psk=%s psk_len=%u pskc_ptr=%p pskc_len=%u blob_list_ptr=%p "
               "blob_list_quantity_ptr=%p param=%u",
               hSession, Text(szMasterKey), Given(pbPSK), bPSKLen, static_cast<const void*>(pbPSKC), dwPSKCLen,
               static_cast<void*>(pvBlobList), static_cast<void*>(pdwBlobListQuantity), dwParam);
  const int rv = vq::GuardedCall([&] {
    return Mod_Oath_Pskc_Translate(hSession, szMasterKey, pbPSK, bPSKLen, pbPSKC, dwPSKCLen, pvBlobList,
                                   pdwBlobListQuantity);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Runs without a session, so its log lines carry a null one. Nothing is returned: a caller detects
// a failed HMAC or a negative digit count by the empty text in szResult, which must have room for
// 10 bytes.
void DGenerateHOTPOffline(const BYTE* pbSecret, DWORD dwSecretLen, uint64_t nuiMovingFactor, int nCodeDigits,
                          BOOL bAddChecksum, int nTruncOff, char* szResult) {
  // The cast is needed because uint64_t is a different type on different platforms, while %llu
  // expects unsigned long long.
  VQ_LOG_ENTRY(nullptr,
               "secret_ptr=%p secret_len=%u moving_factor=%llu code_digits=%d add_check_sum=%d trunk_off=%d "
               "result_ptr=%p",
               static_cast<const void*>(pbSecret), dwSecretLen, static_cast<unsigned long long>(nuiMovingFactor),
               nCodeDigits, bAddChecksum, nTruncOff, static_cast<void*>(szResult));
  (void)vq::GuardedCall([&] {
    GenerateHOTP(pbSecret, dwSecretLen, nuiMovingFactor, nCodeDigits, bAddChecksum, nTruncOff, szResult);
    // GenerateHOTP has no result of its own; this constant only gives the guard a code to return,
    // which is then dropped.
    return D_SUCCESS;
  });
  // With no result code to hand to VQ_LOG_EXIT, the end line is written out in full.
  VQ_LOG_FN(Logger::kDebug, __func__, nullptr, Logger::kEnd, 0, false, nullptr, "rv=void");
}

// The PIN hash comes without a length: the setup word determines it as 20, 32, 64 or 0 bytes, so
// dwSetup and the buffer behind pbPinHash must agree. Only the question brings a length argument.
int DOATHOcraGen(HSESSIONCTX hSession, DWORD dwSetup, BYTE bOTPLen, const char* szSK, const char* szSuite,
                 const BYTE* pbCounter, const BYTE* pbQuestion, BYTE bQuestionLen, const BYTE* pbPinHash,
                 const char* szSession, const BYTE* pbTimestamp, char* szOTP, DWORD dwFlags) {
  // The counter, PIN hash, session text and timestamp are left out of the line, and the question
  // is represented by its length alone.
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p setup=0x%08x otp_len=%u sk=\"%.50s\" suite=\"%.129s\" question_len=%u flags=%u",
               hSession, dwSetup, bOTPLen, Text(szSK), Text(szSuite), bQuestionLen, dwFlags);
  const int rv = vq::GuardedCall([&] {
    return Mod_Oath_Ocra_Gen(hSession, dwSetup, bOTPLen, szSK, szSuite, pbCounter, pbQuestion, bQuestionLen, pbPinHash,
                             szSession, pbTimestamp, szOTP);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// dwParam is handed on as the token type. The log shows at most 16 characters of the user name,
// while AssignToken gets the whole string.
int DAssignToken(HSESSIONCTX hSession, const char* szUserId, DWORD dwParam, BYTE* pbData, DWORD dwDataLen) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p user_id=\"%.16s\" param=%u data_ptr=%p data_len=%u", hSession, Text(szUserId),
               dwParam, static_cast<void*>(pbData), dwDataLen);
  const int rv = vq::GuardedCall([&] { return AssignToken(hSession, szUserId, dwParam, pbData, dwDataLen); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// The token type comes before the user here, the reverse of DAssignToken.
int DUnassignToken(HSESSIONCTX hSession, DWORD dwParam, const char* szUserId) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p param=%u user_id=\"%.16s\"", hSession, dwParam, Text(szUserId));
  const int rv = vq::GuardedCall([&] { return UnassignToken(hSession, dwParam, szUserId); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Takes a user name where DOATHBlobResync takes a blob, so there is no updated state for the
// caller to store afterwards.
int DOATHResync(HSESSIONCTX hSession, const char* szUser, const char* szOTP1, const char* szOTP2, DWORD dwParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p user_id=\"%.16s\" otp1=%s otp2=%s param=%u", hSession, Text(szUser),
               Given(szOTP1), Given(szOTP2), dwParam);
  const int rv = vq::GuardedCall([&] { return Mod_Oath_Auth_Sa_Resync(hSession, szUser, szOTP1, szOTP2); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// ---- retired one-time-password calls: names and parameters kept, nothing read ----

#define VQ_OATH_RETIRED                                          \
  do {                                                           \
    VQ_LOG_ERROR(nullptr, D_DEPRECATED, "DEPRECATED!", nullptr); \
    return D_DEPRECATED;                                         \
  } while (0)

// The parameters have no names, so the body cannot touch them. An output such as the DBLOB keeps
// whatever it held before the call, and callers must look at the return code first.
int DGenerateHOTPTokenEx(HSESSIONCTX, HOTP_INFO_EX*, DWORD, DBLOB*) { VQ_OATH_RETIRED; }
int DGenerateHOTPToken(HSESSIONCTX, char*, DWORD, char*, DWORD, DBLOB*) { VQ_OATH_RETIRED; }
int DAuthenticateHOTPToken(HSESSIONCTX, char*, char*) { VQ_OATH_RETIRED; }
int DExtractDPXInfo(char*, DWORD, BYTE*, int*) { VQ_OATH_RETIRED; }
int DGenerateFixedHOTP(HSESSIONCTX, char*, DWORD, DBLOB*) { VQ_OATH_RETIRED; }
int DCheckFixedHOTP(HSESSIONCTX, char*, DWORD, char*) { VQ_OATH_RETIRED; }
int DGetHOTPProperty(HSESSIONCTX, char*, DWORD, DBLOB*) { VQ_OATH_RETIRED; }
int DImportHOTPMaterial(HSESSIONCTX, char*, DWORD, DWORD, DBLOB*) { VQ_OATH_RETIRED; }
// No context is created and the HCHAPCTX output is not written, so a caller must not use that
// variable after this returns D_DEPRECATED.
int DGenerateHOTPCHAP(HSESSIONCTX, char*, HOTP_CHAP*, HCHAPCTX*) { VQ_OATH_RETIRED; }
int DCheckHOTPResponse(HCHAPCTX, char*) { VQ_OATH_RETIRED; }
int DSetHOTPProperty(HSESSIONCTX, HOTP_SYNC*) { VQ_OATH_RETIRED; }
int DCheckHOTPCounterResponse(HCHAPCTX, char*) { VQ_OATH_RETIRED; }
// Releases nothing and leaves the caller's handle unchanged.
int DDestroyHOTPCHAP(HCHAPCTX*) { VQ_OATH_RETIRED; }
