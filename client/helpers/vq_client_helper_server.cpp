// SPDX-License-Identifier: Apache-2.0
// The HSM's self-description, version and token information, read through
// the library's exported functions only.
#include "helpers/vq_client_helper_server.h"

#include <cstring>

namespace {

// Fetches the HSM's description text, takes the version word from it to answer version questions,
// and reads session and token attributes. The version helpers pass through ReadServerVersionWord,
// which calls GetServerInfo and hands the text to ParseServerVersion; comparisons use the numeric
// form from Version2Qword. Token queries end in the session overload of GetP11HSMP11Info, which
// the address overload wraps in an anonymous session of its own.
constexpr DWORD kServerInfoBufLen = 2048;
constexpr DWORD kAttrSvmkFingerprint = 21;
constexpr DWORD kAttrTamperedHsm = 22;
constexpr DWORD kAnonymousOpenFlags = LB_BYPASS | CACHE_BYPASS;

// The version word of the HSM's text; false (ret set) when it could not be read.
bool ReadServerVersionWord(HSESSIONCTX session, char (&version)[kServerVersionBufLen], int& ret) {
  char info[kServerInfoBufLen] = {};
  DWORD len = sizeof(info);
  ret = GetServerInfo(session, info, &len);
  if (ret != D_SUCCESS) return false;
  ParseServerVersion(info, version);
  return true;
}

}  // namespace

int GetServerInfo(HSESSIONCTX hSession, char* szServerInfo, DWORD* pdwServerInfoLen) {
  BOOL final_flag = TRUE;
  return DGetHsmInfo(hSession, &final_flag, HI_HSM_INFO, reinterpret_cast<BYTE*>(szServerInfo), pdwServerInfoLen, 0);
}

int IsServerVerCompatible(HSESSIONCTX hSession, uint64_t qwVersion, int* pnRet) {
  char version[kServerVersionBufLen] = {};
  int ret = D_SUCCESS;
  const bool read = ReadServerVersionWord(hSession, version, ret);
  // The code is handed out before the early return, because an answer of 0 alone cannot tell an
  // older HSM from a failed query. pnRet may be null.
  if (pnRet != nullptr) *pnRet = ret;
  if (!read) return 0;
  return CompServerVersion(qwVersion, Version2Qword(version)) >= 0 ? 1 : 0;
}

bool IsServerCompatible(HSESSIONCTX session, const char* version, int& ret, bool default_value) {
  const int compatible = IsServerVerCompatible(session, Version2Qword(version), &ret);
  // ret is looked at first, since a failed query also yields 0 and would otherwise read as
  // incompatible.
  return ret != D_SUCCESS ? default_value : compatible == 1;
}

uint64_t GetServerVersion(HSESSIONCTX session, int& ret) {
  char version[kServerVersionBufLen] = {};
  // A text without a version still counts as read, so 0 can come back with ret at D_SUCCESS.
  if (!ReadServerVersionWord(session, version, ret)) return 0;
  return Version2Qword(version);
}

std::string GetHsmVersion(HSESSIONCTX session) {
  char version[kServerVersionBufLen] = {};
  int ret = D_SUCCESS;
  if (!ReadServerVersionWord(session, version, ret)) return {};
  return version;
}

DWORD GetOperationMode(HSESSIONCTX session, int& ret) {
  DWORD mode = 0;
  DWORD len = sizeof(mode);
  ret = DGetSessionParam(session, SP_HSM_OP_MODE, reinterpret_cast<BYTE*>(&mode), &len, 0);
  return ret == D_SUCCESS ? mode : 0;
}

int GetP11HSMP11Info(HSESSIONCTX session, DWORD info_opt, void* info, DWORD* info_len) {
  HP11ATTRCTX handle = nullptr;
  int rv = DGetHSMP11Info(session, &handle, 0);
  if (rv == D_SUCCESS) rv = DGetHSMP11InfoAttr(handle, info_opt, info, info_len, 0);
  // Runs after a failed query too. The query's error wins over the one from this cleanup.
  const int destroyed = DDestroyHSMP11Info(&handle, 0);
  return rv != D_SUCCESS ? rv : destroyed;
}

int GetP11HSMP11Info(const char* ip, int port, DWORD info_opt, void* info, DWORD* info_len) {
  if (ip == nullptr) return D_INVALID_PARAM;
  AUTH_PWD auth{};
  // An address that does not fit is refused rather than cut to another host.
  if (strnlen(ip, sizeof(auth.szAddr)) >= sizeof(auth.szAddr)) return D_INVALID_PARAM;
  // auth is zeroed and the check above leaves at least one byte over, so the copy needs no
  // terminator of its own.
  std::memcpy(auth.szAddr, ip, std::strlen(ip));
  auth.nPort = port;
  HSESSIONCTX session = nullptr;
  int rv = DOpenSession(&session, AUTH_TYPE_ANONYMOUS, reinterpret_cast<BYTE*>(&auth), sizeof(auth),
                        kAnonymousOpenFlags);
  if (rv == D_SUCCESS) rv = GetP11HSMP11Info(session, info_opt, info, info_len);
  // The session is closed even when the query failed; the null test covers an open that gave no
  // handle.
  const int closed = session != nullptr ? DCloseSession(&session, 0) : D_SUCCESS;
  return rv != D_SUCCESS ? rv : closed;
}

int GetSVMKFingerprint(const char* szIP, int nPort, char* szFingerprint, DWORD* pdwFingerprintLen) {
  return GetP11HSMP11Info(szIP, nPort, kAttrSvmkFingerprint, szFingerprint, pdwFingerprintLen);
}

int GetHSMTamperState(const char* szIP, int nPort, BYTE* tamper_state) {
  DWORD len = sizeof(*tamper_state);
  return GetP11HSMP11Info(szIP, nPort, kAttrTamperedHsm, tamper_state, &len);
}
