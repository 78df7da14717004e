// SPDX-License-Identifier: Apache-2.0
// files_api.cpp - exported listings, IP filter, HSM file calls and the HSM
// TLS certificate download: log, check, hand over.
#include "core/api_guard.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "transport/tls.h"
#include "users/hsm_files.h"
#include "users/listings.h"
#include "velkor.h"
#include "vq_aap.h"

namespace {

// Exported entry points that log their arguments, make the checks that need no server, run the
// real work through vq::GuardedCall and log the result on the way out. Listings are checked by
// ListingArgsOk, the file and IP filter calls by SessionOk, and the certificate download checks
// its own arguments because it has no session. A single rv is carried through each function: a
// later step runs only while it is still D_SUCCESS, so the exit log is reached whichever step
// failed.
int ListingArgsOk(HSESSIONCTX session, const void* callback, const char* no_callback_message) {
  if (session == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_CONTEXT, "Invalid context.", nullptr);
    return D_INVALID_CONTEXT;
  }
  if (callback == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_CALLBACK, no_callback_message, nullptr);
    return D_INVALID_CALLBACK;
  }
  return D_SUCCESS;
}

// Where ListingArgsOk only compares the pointer with null, this asks CheckSession and hands its
// code back unchanged, so the caller sees the specific reason.
int SessionOk(HSESSIONCTX session) {
  const int rv = CheckSession(session);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Invalid session.", nullptr);
  return rv;
}

// Shared body of DListObjs and DListBlobs; aap is the request code that tells the two listings
// apart. The callback is cast to a plain pointer only for the null test.
int ListObjects(DWORD aap, HSESSIONCTX session, ListObjCallback_t callback, void* param) {
  int rv = ListingArgsOk(session, reinterpret_cast<void*>(callback), "Invalid callback function.");
  if (rv == D_SUCCESS) rv = vq::GuardedCall([&] { return ListObjs(aap, session, callback, param); });
  return rv;
}

}  // namespace

// Argument errors come back as D_INVALID_CONTEXT or D_INVALID_CALLBACK. With both pointers null
// the session error wins, as it is tested first.
VQ_EXPORT int DListObjs(HSESSIONCTX hSession, ListObjCallback_t ListObjCallback, void* pParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p list_object_callback_ptr=%p", hSession,
               reinterpret_cast<void*>(ListObjCallback));
  const int rv = ListObjects(VQ_REQ_LIST_OBJS, hSession, ListObjCallback, pParam);
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Takes the same callback type and path as DListObjs; only the request code differs.
VQ_EXPORT int DListBlobs(HSESSIONCTX hSession, ListObjCallback_t ListObjCallback, void* pParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p list_object_callback_ptr=%p", hSession,
               reinterpret_cast<void*>(ListObjCallback));
  const int rv = ListObjects(VQ_REQ_LIST_BLOBS, hSession, ListObjCallback, pParam);
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Kept as an entry point that does nothing but log and return D_DEPRECATED. The arguments are not
// checked and the callback is never called, so even a null callback gets this code.
VQ_EXPORT int DListObjsFilter(HSESSIONCTX hSession, DWORD dwFilterType, void* pvFilter,
                              ListObjCallback_t ListObjCallback, void* pParam) {
  (void)pParam;
  VQ_LOG_ENTRY(hSession, "session_ptr=%p filter_type=%u filter_ptr=%p list_object_callback_ptr=%p", hSession,
               dwFilterType, pvFilter, reinterpret_cast<void*>(ListObjCallback));
  VQ_LOG_EXIT(hSession, D_DEPRECATED);
  return D_DEPRECATED;
}

VQ_EXPORT int DListUserSessions(HSESSIONCTX hSession, ListUserSessionsCallback_t ListUserSessionsCallback,
                                void* pParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p list_users_sessions_callback_ptr=%p", hSession,
               reinterpret_cast<void*>(ListUserSessionsCallback));
  int rv = ListingArgsOk(hSession, reinterpret_cast<void*>(ListUserSessionsCallback),
                         "Invalid callback function. Cannot be NULL.");
  // pParam goes along with the callback and is not checked, so null is accepted at this level.
  if (rv == D_SUCCESS)
    rv = vq::GuardedCall([&] { return Mod_Stat_Get_Usr_Sessions(hSession, ListUserSessionsCallback, pParam); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Only the session and the address text are examined here. The operation, user, callback and
// status pointer go on to Mod_Stat_Ip_Filter as given, and dwReserved is only logged.
VQ_EXPORT int DIPFilterOperation(HSESSIONCTX hSession, BYTE bOP, char* szUser, char* szIP,
                                 ListIpFilterCallback_t ListIpFilterCallback, void* pParam, DWORD* pdwStatus,
                                 DWORD dwReserved) {
  // Null strings are logged as empty ones, since formatting a null pointer with %s is undefined.
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p op=%u user_id=\"%s\" ip_address=\"%s\" list_users_sessions_callback_ptr=%p "
               "param_ptr=%p reserved=%u status_ptr=%p",
               hSession, bOP, szUser ? szUser : "", szIP ? szIP : "", reinterpret_cast<void*>(ListIpFilterCallback),
               pParam, dwReserved, static_cast<void*>(pdwStatus));
  DWORD address = 0;
  int rv = SessionOk(hSession);
  // The session test comes first in the condition, so with a bad session the address is not parsed
  // and the session's code is returned. The parse result is assigned to rv inside the condition,
  // which makes a bad address skip the call below as well.
  if (rv == D_SUCCESS && (rv = ParseIpFilterAddress(szIP, &address)) != D_SUCCESS)
    VQ_LOG_ERROR(hSession, rv, "Invalid IP address.", "ip_address=\"%s\"", szIP);
  if (rv == D_SUCCESS)
    rv = vq::GuardedCall([&] {
      return Mod_Stat_Ip_Filter(hSession, bOP, szUser, address, ListIpFilterCallback, pParam, pdwStatus);
    });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// A null callback is caught inside WriteFileFromCallback, after the session check, so a bad
// session is reported in preference to D_INVALID_CALLBACK.
VQ_EXPORT int DWriteFile(HSESSIONCTX hSession, char* szFileId, DWORD dwFileSize,
                         ReadLocalFileCallback_t ReadLocalFileCallback, void* pParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p file_path=\"%s\" file_len=%u read_local_file_callback_ptr=%p", hSession,
               szFileId ? szFileId : "", dwFileSize, reinterpret_cast<void*>(ReadLocalFileCallback));
  int rv = SessionOk(hSession);
  if (rv == D_SUCCESS)
    rv = vq::GuardedCall(
        [&] { return WriteFileFromCallback(hSession, szFileId, dwFileSize, ReadLocalFileCallback, pParam); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// The caller picks the blob options here, whereas DWriteFile has no such argument and stores with
// the fixed kBlobAsIs.
VQ_EXPORT int DWriteFileBuffer(HSESSIONCTX hSession, char* szFileId, BYTE* pbFile, DWORD dwFileSize,
                               DWORD dwOptions) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p file_id=\"%s\" file_ptr=%p file_len=%u options=%lu", hSession,
               szFileId ? szFileId : "", static_cast<void*>(pbFile), dwFileSize,
               static_cast<unsigned long>(dwOptions));
  int rv = SessionOk(hSession);
  if (rv == D_SUCCESS)
    rv = vq::GuardedCall([&] { return WriteFileBuffer(hSession, szFileId, pbFile, dwFileSize, dwOptions); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// The callback is checked in ReadFileToCallback before the object is fetched, so a null one costs
// no export request.
VQ_EXPORT int DReadFile(HSESSIONCTX hSession, char* szFileId, WriteLocalFileCallback_t WriteLocalFileCallback,
                        void* pParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p file_id=\"%s\" write_local_file_callback_ptr=%p param=%p", hSession,
               szFileId ? szFileId : "", reinterpret_cast<void*>(WriteLocalFileCallback), pParam);
  int rv = SessionOk(hSession);
  if (rv == D_SUCCESS)
    rv = vq::GuardedCall([&] { return ReadFileToCallback(hSession, szFileId, WriteLocalFileCallback, pParam); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

VQ_EXPORT int DReadFileBuffer(HSESSIONCTX hSession, char* szFileId, BYTE** ppbData, DWORD* pdwDataLen,
                              DWORD dwReserved) {
  // The length logged here is whatever the caller's variable held on entry. It has no effect on
  // the read, because ReadFileBuffer resets it to 0 before exporting.
  VQ_LOG_ENTRY(hSession, "session_ptr=%p file_id=\"%s\" data=%p data_len=%lu reserved=%lu", hSession,
               szFileId ? szFileId : "", static_cast<void*>(ppbData),
               static_cast<unsigned long>(pdwDataLen != nullptr ? *pdwDataLen : 0),
               static_cast<unsigned long>(dwReserved));
  int rv = SessionOk(hSession);
  if (rv == D_SUCCESS) rv = vq::GuardedCall([&] { return ReadFileBuffer(hSession, szFileId, ppbData, pdwDataLen); });
  // Both pointers can be dereferenced here because ReadFileBuffer refuses null ones, so D_SUCCESS
  // implies they are set.
  if (rv == D_SUCCESS)
    VQ_LOG_STEP(hSession, nullptr, "data=%p data_len=%lu", static_cast<void*>(*ppbData),
                static_cast<unsigned long>(*pdwDataLen));
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Needs no session, hence the null session in its log calls. A returned certificate belongs to the
// caller, who releases it with DFree. dwFlags is only logged.
VQ_EXPORT int DGetHSMTLSCert(char* szAddress, int nPort, DWORD dwOutFormat, BYTE** ppbOutCert,
                             DWORD* pdwOutCertLen, DWORD dwFlags) {
  VQ_LOG_ENTRY(nullptr, "host_address=\"%s\" port_number=%d out_format=%u flags=%u", szAddress ? szAddress : "",
               nPort, dwOutFormat, dwFlags);
  int rv = D_SUCCESS;
  // A refused call leaves the caller's output variables as they were; a format value of 3, for
  // instance, ends here.
  if (szAddress == nullptr || szAddress[0] == '\0' || ppbOutCert == nullptr || pdwOutCertLen == nullptr ||
      (dwOutFormat != kCertFormatDer && dwOutFormat != kCertFormatPem)) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(nullptr, rv, "Invalid parameter.", nullptr);
  } else {
    *ppbOutCert = nullptr;
    *pdwOutCertLen = 0;
    // The outputs were cleared just before, so a failure that writes nothing leaves null and 0
    // instead of old values the caller might free or read.
    rv = vq::GuardedCall([&] { return GetHSMTLSCertificate(szAddress, nPort, dwOutFormat, ppbOutCert, pdwOutCertLen); });
  }
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}
