// session.h - PKCS#11 sessions: the session record, opening and closing,
// session information, logout, and the automatic reconnection every HSM
// operation of the module runs through.
#ifndef VORAXP11_SESSION_H
#define VORAXP11_SESSION_H

#include <functional>

#include "p11_types.h"
#include "velkor.h"

namespace vp11 {

struct ObjectListNode;

// One per session handle. A session is "connected" when ctx is set.
struct P11Session {
  HSESSIONCTX ctx = nullptr;
  bool read_write = false;
  // Operation state, owned by the operation code.
  HHASHCTX hashctx = nullptr;
  int nIndex = 0;
  HKEYCTX hHsmEncKey = nullptr;
  CK_OBJECT_HANDLE hP11EncKey = 0;
  DWORD dwEncFlags = 0;
  DWORD dwEncAlgId = 0;
  HKEYCTX hHsmDecKey = nullptr;
  CK_OBJECT_HANDLE hP11DecKey = 0;
  DWORD dwDecFlags = 0;
  DWORD dwDecAlgId = 0;
  void* pcbCipherBuffer = nullptr;      // the encryption's held bytes
  void* pcbDecCipherBuffer = nullptr;   // the decryption's: the directions never share
  DWORD dwBlockSize = 0;
  HHASHCTX hSignHash = nullptr;
  HKEYCTX hHsmSignKey = nullptr;
  int nSignHashAlgId = 0;
  CK_OBJECT_HANDLE hP11SignKey = 0;
  CK_MECHANISM_TYPE SignMechanism = 0;
  HHASHCTX hVerifyHash = nullptr;
  HKEYCTX hHsmVerifyKey = nullptr;
  int nVerifyHashAlgId = 0;
  CK_OBJECT_HANDLE hP11VerifyKey = 0;
  CK_MECHANISM_TYPE VerifyMechanism = 0;
  ObjectListNode* pFirstObject = nullptr;
  ObjectListNode* pLastObject = nullptr;
  ObjectListNode* pCurrentObject = nullptr;
  void* hSearch = nullptr;
  HOBJMETACTX* phSearchObjs = nullptr;
  DWORD dwTotalSearchObjs = 0;
  DWORD dwRemainingSearchObjs = 0;
  bool bHwFeatureSearch = false;
  DWORD dwHwFeatureRemaining = 0;
  bool bFindActive = false;  // between C_FindObjectsInit and C_FindObjectsFinal
};

// ---- entry points ----
CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR session);
CK_RV C_CloseSession(CK_SESSION_HANDLE session);
CK_RV C_CloseAllSessions(CK_SLOT_ID slot);
CK_RV C_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info);
CK_RV C_Logout(CK_SESSION_HANDLE session);

// ---- helpers of the other parts ----
CK_RV CheckSessionFlags(CK_FLAGS flags);
CK_RV CheckSessionHandle(const P11Session* session);
bool IsValidSessionHandle(const P11Session* session);
// Initialised module and a known session, each failure logged (the object
// calls; the operation calls use LookupOpSession, which logs nothing).
CK_RV CheckInitAndSession(CK_SESSION_HANDLE session, P11Session** s);
// The record of a session handle (only session handles are accepted).
CK_RV GetP11SessionHandle(CK_SESSION_HANDLE handle, P11Session** session);
P11Session* FindSession(CK_SESSION_HANDLE handle);
int GetNumberOfConnectedSessions();
bool IsSessionInUse(const P11Session* session);
int CheckConnectionAnonymously();

void ReleaseSessionAttributes(P11Session* session);
// Search state: the fetched records not handed out, the counters and the
// clock flags (the open HSM search stays); ReleaseFindState also ends the
// HSM search and the search itself.
void CleanupFindObjCtx(P11Session* session);
void ReleaseFindState(P11Session* session);
// Frees the session's own object handles; their objects (session objects,
// CKA_TOKEN false) are removed from the HSM.
void ReleaseSessionHandles(CK_SESSION_HANDLE handle);
void ReleaseAllObjectHandles(P11Session* session);
CK_RV LogoutP11Session(CK_SESSION_HANDLE handle);
CK_RV ReleaseP11Session(CK_SESSION_HANDLE handle);
// Everything at C_Finalize: every session (records, library sessions,
// objects), every object handle and the login state.
void ReleaseEverything();

// ---- automatic reconnection ----
using LibraryOperation = std::function<int()>;
// Runs the operation; on a lost connection (negative code) with automatic
// reconnection on, probes, reopens the library session, rebinds the key and
// runs it once more. CKR_DEVICE_REMOVED for a lost connection or a failed
// reopen, else CKR_OK (the caller maps a positive *library_code itself).
CK_RV AutoReconnect(int* library_code, P11Session* session, HKEYCTX key, const char* message,
                    const LibraryOperation& operation);
// 0 when the session works or was reopened, else the reopen's code.
int CheckReconnectSession(P11Session* session);
int ReconnectSession(P11Session* session);
int CheckReconnectSessionAndKey(P11Session* session, HKEYCTX key);
int SetKeySession(P11Session* session, HKEYCTX key);

}  // namespace vp11

#endif  // VORAXP11_SESSION_H
