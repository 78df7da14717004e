// SPDX-License-Identifier: Apache-2.0
// tools_api.cpp - exported tools, update pack, version, Base64 and binding
// calls: log, check, hand over.
#include "core/api_guard.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "tools/crl_modules.h"
#include "tools/lib_version.h"
#include "tools/net_tool.h"
#include "tools/upack.h"
#include "tools/vs_bind.h"
#include "util/encoding.h"
#include "velkor.h"

// Exports the tool calls as a thin C interface. A typical call logs its entry, refuses bad
// arguments, runs the real work inside vq::GuardedCall and logs the code it returns; an early
// refusal skips the work but still reaches the exit line. The version and Base64 calls need no HSM
// exchange and take shorter paths.
VQ_EXPORT int VIRITool(HSESSIONCTX hSession, DWORD dwOption, char* szTarget, void** pvResult, DWORD* pdwResultLen,
                       DWORD dwFlags) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p option=%u flags=%u", hSession, dwOption, dwFlags);
  // No session or pointer check here: Mod_Stat_Net_Tool and Mod_Stat_Repl_Cross_Check make their
  // own before they send anything.
  const int rv =
      vq::GuardedCall([&] { return VIRIToolRun(hSession, dwOption, szTarget, pvResult, pdwResultLen); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

VQ_EXPORT int DUPackPush(HSESSIONCTX hSession, DWORD dwPackSize, BYTE* pbPack) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p pack_size=%u", hSession, dwPackSize);
  int rv = CheckSession(hSession);
  // A null pack is refused only with a non-zero size; null with size 0 goes on to UPackPush.
  // Testing rv first keeps a session error from being replaced by this one.
  if (rv == D_SUCCESS && pbPack == nullptr && dwPackSize != 0) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(hSession, rv, "Invalid parameter.", "pack=NULL pack_size=%u", dwPackSize);
  }
  if (rv == D_SUCCESS) rv = vq::GuardedCall([&] { return UPackPush(hSession, dwPackSize, pbPack); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

VQ_EXPORT int DUPackInfo(DWORD dwPackSize, BYTE* pbPack, DWORD* pdwVersion, BYTE** ppbDescription,
                         BYTE** ppbSignature) {
  VQ_LOG_ENTRY(nullptr, "pack_size=%u", dwPackSize);
  int rv = D_SUCCESS;
  // No session is passed on: the pack is described from the caller's bytes, and each of the three
  // outputs must have somewhere to go.
  if (pdwVersion == nullptr || ppbDescription == nullptr || ppbSignature == nullptr) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(nullptr, rv, "Invalid parameter.", nullptr);
  } else {
    rv = vq::GuardedCall([&] { return UPackInfo(dwPackSize, pbPack, pdwVersion, ppbDescription, ppbSignature); });
  }
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

VQ_EXPORT int DCRLCertCheck(HSESSIONCTX hSession, char* szCRL, char* szCertId, char* szCertOrChain) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p", hSession);
  int rv = CheckSession(hSession);
  // Null names are left to CRLCertCheck: it refuses a missing CRL or certificate name, while a
  // null szCertOrChain is allowed.
  if (rv == D_SUCCESS) rv = vq::GuardedCall([&] { return CRLCertCheck(hSession, szCRL, szCertId, szCertOrChain); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

VQ_EXPORT int DListLoadedModules(HSESSIONCTX hSession, ListLoadedModulesCallback fnCallback, void* pParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p param=%p", hSession, pParam);
  int rv = D_SUCCESS;
  if (hSession == nullptr) {
    rv = D_INVALID_CONTEXT;
  } else if (fnCallback == nullptr) {
    // ListLoadedModules calls the callback without testing it, so a null one has to stop here.
    rv = D_INVALID_CALLBACK;
    VQ_LOG_ERROR(hSession, rv, "Invalid callback function.", nullptr);
  } else {
    rv = vq::GuardedCall([&] { return ListLoadedModules(hSession, fnCallback, pParam); });
  }
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

VQ_EXPORT int DGetLibVersion(HSESSIONCTX hSession, char* szVersion, DWORD* pdwVersionLen, DWORD dwFlags) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p flags=%u", hSession, dwFlags);
  int rv = D_SUCCESS;
  // GetLibVersion writes the length on every path, so this pointer is required; a null szVersion
  // is a size query.
  if (pdwVersionLen == nullptr) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(hSession, rv, "Invalid parameter.", "version_len_ptr=NULL");
  } else {
    rv = GetLibVersion(szVersion, pdwVersionLen);
  }
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

VQ_EXPORT int DVersion(DWORD dwType, DWORD* pdwMajor, DWORD* pdwMinor, DWORD* pdwRevision, DWORD* pdwBuild) {
  (void)dwType;
  // Every pointer must be valid; null ones are skipped rather than written.
  DWORD major, minor, revision, build;
  // LibVersion writes through all four pointers unchecked, so it fills locals and only the parts
  // asked for are copied out.
  LibVersion(&major, &minor, &revision, &build);
  if (pdwMajor != nullptr) *pdwMajor = major;
  if (pdwMinor != nullptr) *pdwMinor = minor;
  if (pdwRevision != nullptr) *pdwRevision = revision;
  if (pdwBuild != nullptr) *pdwBuild = build;
  return D_SUCCESS;
}

VQ_EXPORT char* DByteArray2Base64(BYTE* pbData, DWORD dwDataLen, char* szBase64, DWORD* pdwBase64Len,
                                  BOOL bNoNewLines) {
  return Byte2Base64(pbData, dwDataLen, szBase64, pdwBase64Len, bNoNewLines);
}

VQ_EXPORT BYTE* DBase642ByteArray(char* szBase64, DWORD dwBase64Len, BYTE* pbData, DWORD* pdwDataLen) {
  return Base642Byte(szBase64, dwBase64Len, pbData, pdwDataLen);
}

VQ_EXPORT int DVSBindHSM(HSESSIONCTX hSession, char* szBindKey, DWORD dwReserved) {
  // The bind string holds the service's pre-shared key: never logged.
  VQ_LOG_ENTRY(hSession, "session_ptr=%p reserved=%u", hSession, dwReserved);
  int rv = CheckSession(hSession);
  // A null bind string is not caught here; VSBindHSM answers it with D_INVALID_PARAM.
  if (rv == D_SUCCESS) rv = vq::GuardedCall([&] { return VSBindHSM(hSession, szBindKey); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

VQ_EXPORT int DVSUnbindHSM(HSESSIONCTX hSession, DWORD dwReserved) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p reserved=%u", hSession, dwReserved);
  int rv = CheckSession(hSession);
  // The null argument is what makes this an unbind: the same request code goes out with no body.
  if (rv == D_SUCCESS) rv = vq::GuardedCall([&] { return Mod_Stat_Vs_Bind(hSession, nullptr); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}
