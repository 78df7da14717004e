// vq_client_helper.h - firmware version numbers shared by the library and
// the programs.
//
// A version number packs a dotted version text into 64 bits with three
// decimal digits per component, the last component lowest: "5.0.32.0" is
// 5000032000. Numbers compare as plain integers.
#ifndef VQ_CLIENT_HELPER_H
#define VQ_CLIENT_HELPER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "velkor.h"

// The phrase that starts the HSM's information text; the version word
// follows it.
inline constexpr const char* kServerInfoPrefix = "Dori Vovuda Davoze ";
inline constexpr size_t kServerVersionBufLen = 256;

uint64_t Version2Qword(const char* szVersion);

// Copies the version word that follows kServerInfoPrefix in szServer into
// szVersion (a zeroed buffer of kServerVersionBufLen bytes), cut at its first
// "-". A text without the phrase leaves the buffer empty. Returns szVersion.
char* ParseServerVersion(const char* szServer, char* szVersion);

// 0 when equal, 1 when qwVersion is lower than qwServerVersion, -1 when higher.
int CompServerVersion(uint64_t qwVersion, uint64_t qwServerVersion);

// True when the server version is at least the required one.
bool IsSupportedServerVersion(uint64_t qwVersion, uint64_t qwServerVersion);
bool IsSupportedServerVersion(const char* version, uint64_t qwServerVersion);

// Dotted-decimal text of an IPv4 address given in network byte order, in a
// buffer of the calling thread that the next call overwrites.
const char* DwordIp2String(DWORD ip);

// ---- Server information (vq_client_helper_server.cpp) ----------------------
// These reach the HSM through the library's exported functions; value
// returning ones give 0, false or "" on failure with the code in ret.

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

#endif  // VQ_CLIENT_HELPER_H
