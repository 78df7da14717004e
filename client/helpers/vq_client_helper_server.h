// SPDX-License-Identifier: Apache-2.0
// vq_client_helper_server.h - the HSM's self-description, version and token
// information, read over a session through the library's exported D*
// functions. Value-returning helpers give 0, false or "" on failure with the
// code in ret.
#ifndef VQ_CLIENT_VQ_CLIENT_HELPER_SERVER_H
#define VQ_CLIENT_VQ_CLIENT_HELPER_SERVER_H

#include <cstdint>
#include <string>

#include "velkor.h"
#include "vq_client_helper.h"

// DGetHsmInfo(HI_HSM_INFO) into szServerInfo (at least 1024 bytes, else
// D_MORE_DATA with the size); *pdwServerInfoLen: in the size, out the length.
int GetServerInfo(HSESSIONCTX hSession, char* szServerInfo, DWORD* pdwServerInfoLen);
// 1 when the HSM's version is at least qwVersion, else 0 (also on failure).
int IsServerVerCompatible(HSESSIONCTX hSession, uint64_t qwVersion, int* pnRet);
// The comparison, or default_value when the HSM could not be asked.
bool IsServerCompatible(HSESSIONCTX session, const char* version, int& ret, bool default_value);
uint64_t GetServerVersion(HSESSIONCTX session, int& ret);
// The version word of the HSM's information text, without its "-" suffix.
std::string GetHsmVersion(HSESSIONCTX session);
DWORD GetOperationMode(HSESSIONCTX session, int& ret);

// One attribute of the HSM's PKCS#11 token information, over a short
// anonymous session to ip:port (always closed) or over the caller's session.
int GetP11HSMP11Info(const char* ip, int port, DWORD info_opt, void* info, DWORD* info_len);
int GetP11HSMP11Info(HSESSIONCTX session, DWORD info_opt, void* info, DWORD* info_len);
int GetSVMKFingerprint(const char* szIP, int nPort, char* szFingerprint, DWORD* pdwFingerprintLen);
// *tamper_state: non-zero when the HSM has been tampered with.
int GetHSMTamperState(const char* szIP, int nPort, BYTE* tamper_state);

#endif  // VQ_CLIENT_VQ_CLIENT_HELPER_SERVER_H
