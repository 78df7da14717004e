// SPDX-License-Identifier: Apache-2.0
// session.h - PKCS#11 sessions: the session record, opening and closing,
// session information, logout, and the automatic reconnection every HSM
// operation of the module runs through.
#ifndef VORAXP11_SESSION_H
#define VORAXP11_SESSION_H

#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "locks.h"
#include "operation/operation.h"
#include "p11_types.h"
#include "velkor.h"

namespace vp11 {

struct ObjectListNode;

// One per session handle. A session is "connected" when ctx is set.
struct P11Session {
  // Held by the entry point for a whole call on this session (call_gate.h).
  CallLock call_lock;
  HSESSIONCTX ctx = nullptr;
  bool read_write = false;
  // The running operations, one of each kind (operation/operation.h).
  Operation digest;
  Operation encrypt;
  Operation decrypt;
  Operation sign;
  Operation verify;
  SpareKey spare_key;  // see operation/operation.h
  // Counts the replacements of ctx: a key copy bound before one is bound to
  // a library session that is gone.
  uint32_t ctx_epoch = 0;
  Operation& op(OpKind kind) {
    switch (kind) {
      case OpKind::kEncrypt: return encrypt;
      case OpKind::kDecrypt: return decrypt;
      case OpKind::kDigest: return digest;
      case OpKind::kSign: return sign;
      case OpKind::kVerify: return verify;
    }
    return digest;
  }
  ObjectListNode* pFirstObject = nullptr;
  ObjectListNode* pLastObject = nullptr;
  ObjectListNode* pCurrentObject = nullptr;
  void* hSearch = nullptr;
  HOBJMETACTX* phSearchObjs = nullptr;
  uint64_t search_stamp = 0;  // HM_NextMetaStamp() taken as the search began reading
  DWORD dwTotalSearchObjs = 0;
  DWORD dwRemainingSearchObjs = 0;
  bool bHwFeatureSearch = false;
  DWORD dwHwFeatureRemaining = 0;
  bool bFindActive = false;  // between C_FindObjectsInit and C_FindObjectsFinal
  // The library session was lost and could not be reopened (ctx is null):
  // the next call reopens it, or answers CKR_DEVICE_REMOVED.
  bool connection_lost = false;
  int lost_code = 0;  // the library code that showed the loss
};

// What a session is to a call, decided here only (SessionState): every entry
// point answers from it, so no two calls disagree about a session.
enum class SessionState {
  kUnknown,    // no such session
  kPublic,     // the token is not logged in and the session has no connection
  kConnected,  // it has its library session
  kLost,       // it should have one (the token is logged in, or it had one
               // that was lost), but has none
};
SessionState StateOf(const P11Session* session);

// ---- entry points ----
CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR session);
CK_RV C_CloseSession(CK_SESSION_HANDLE session);
CK_RV C_CloseAllSessions(CK_SLOT_ID slot);
CK_RV C_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info);
CK_RV C_Logout(CK_SESSION_HANDLE session);

// ---- helpers of the other parts ----
CK_RV CheckSessionFlags(CK_FLAGS flags);
// The answer of every call that works through the session's library
// session, from its state: CKR_OK when connected; a lost one is reopened
// first when automatic reconnection is on, else (or when the reopen fails)
// CKR_DEVICE_REMOVED; CKR_USER_NOT_LOGGED_IN for a public one (only when
// the token is not logged in); CKR_SESSION_HANDLE_INVALID for none. Logged.
CK_RV UseSession(P11Session* session);
// The session's connection is gone (code shows how): its library session is
// closed for good and the session counts as lost.
void MarkConnectionLost(P11Session* session, int code);
// After a call on the session answered CKR_DEVICE_REMOVED: a library
// session that no longer answers the probe is marked lost, so the calls
// that follow agree with it (the entry points' one after-call step).
void SettleAfterDeviceRemoved(P11Session* session);
// Initialised module and a known session, each failure logged (the object
// calls; the operation calls use LookupOpSession, which logs nothing).
CK_RV CheckInitAndSession(CK_SESSION_HANDLE session, P11Session** s);
// The record of a session handle (only session handles are accepted).
CK_RV GetP11SessionHandle(CK_SESSION_HANDLE handle, P11Session** session);
// The record of a session handle; the session of the entry point running on
// this thread comes without the handle table.
P11Session* FindSession(CK_SESSION_HANDLE handle);
// The session a session-scoped entry point holds on this thread (set and
// restored by SessionCallScope, call_gate.h): under the shared gate its
// record cannot go away.
struct CallSession {
  CK_SESSION_HANDLE handle = 0;
  P11Session* session = nullptr;
};
CallSession ExchangeCallSession(CallSession next);
// The session of the entry point running on this thread when `handle` names
// it (the module is initialised and the record held), or nullptr.
P11Session* CallSessionOf(CK_SESSION_HANDLE handle);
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
// CKA_TOKEN false) are removed from the HSM (remove_objects), or, when that
// cannot be done now, become pending removals (RecordPendingRemoval).
void ReleaseSessionHandles(CK_SESSION_HANDLE handle, bool remove_objects = true);
// ReleaseSessionHandles for every session (the logout, C_Finalize).
void ReleaseEverySessionsObjects();
void ReleaseAllObjectHandles(P11Session* session);
CK_RV LogoutP11Session(CK_SESSION_HANDLE handle);
CK_RV ReleaseP11Session(CK_SESSION_HANDLE handle);
// Everything at C_Finalize: every session (records, library sessions,
// objects), every object handle and the login state. inherited: what a
// forked child took over from its parent, whose session objects stay.
void ReleaseEverything(bool inherited = false);
// A forked child's drop of the parent's state when a call was under way at
// the fork: the tables are emptied without freeing what they held.
void ForgetEverything();

// ---- the login the module remembers ----
// Opens a library session with the remembered credentials for a call that
// is no login (a session opened on a logged-in token, a reopen after a lost
// connection). The credentials reach the HSM at most once after it refused
// them: a refusal (IsCredentialRefusal) logs the token out at once (the
// login state now, every session's state after the call, RunPendingLogout)
// and later opens answer the refusal without asking the HSM, until a
// C_Login succeeds (AcceptedLogin). A session that opens removes the
// objects failed calls left behind.
int OpenRememberedSession(HSESSIONCTX* ctx);
// A C_Login the HSM accepted on ctx.
void AcceptedLogin(HSESSIONCTX ctx);
// The logout of every session that a refusal inside a call left to do; run
// by the entry layer once that call has returned, with the gate held alone.
// Set when the HSM refused the remembered login during a call; read at
// the end of every call, so read here without a call.
extern std::atomic<bool> g_logout_pending;
inline bool LogoutPending() { return g_logout_pending.load(); }
void RunPendingLogout();
// What C_Logout does to every session, its objects and the login state.
void LogoutEverySession();
void ResetRememberedLogin();
// How long the module keeps looking for an object whose making request's
// outcome is uncertain (the HSM may still make it after the call answered).
constexpr std::chrono::seconds kLateReplyWatch{30};
// The watch's length; tests shorten it, the module never does.
std::chrono::milliseconds LateReplyWatch();
void SetLateReplyWatchForTest(std::chrono::milliseconds watch);
// Whether a making request that ended with code may still be carried out
// at the HSM: it was sent and no whole answer came (a time-out, a connection
// cut or reset, a reply lost or out of step with its request, which leaves
// the library session's stream broken). An error reply of the HSM is an
// answer, and a request refused before it was sent is none.
bool UncertainOutcome(P11Session* session, int code);
// A making request under name ended with code: an uncertain outcome
// (UncertainOutcome) leaves the request outstanding at the HSM, so the
// name's removal is not ended by finding nothing until the watch has passed
// (RemovalEndsName, RecordPendingRemoval).
void NoteMakingReply(P11Session* session, const std::string& name, int code);
// A removal of a new object under name answered code: true when nothing
// of it can be left (removed, or not there and no late request outstanding).
bool RemovalEndsName(const std::string& name, int code);
// A new object that a failed call could not remove (its session had no
// connection, or its making request may still be outstanding at the HSM):
// removed at the next reachable moment; a removal that finds nothing of an
// outstanding request's object keeps looking until the watch has passed,
// whichever session's call makes it.
void RecordPendingRemoval(const std::string& name);
size_t PendingRemovalCount();
// A session object of a process that has ended (its name's mark says so),
// met by a search: removed at the next reachable moment like the above.
void RecordGoneMakersObject(const std::string& name);
// The next call on a working session tries the pending removals again
// (at most every 250 ms).
void RetryPendingRemovals(P11Session* s);
// How many removals wait (RetryPendingRemovals has nothing to do at 0).
extern std::atomic<size_t> g_pending_count;
// One round of the pending removals on a working library session.
void RemovePendingObjects(HSESSIONCTX ctx);
// Forgets every pending removal (a new login state: C_Finalize, a fork).
void ForgetPendingRemovals();
// The HSM refused the remembered credentials, and no C_Login succeeded since.
bool RememberedRefused();
// Removes what RecordPendingRemoval kept, on a working library session or
// one opened for it with the remembered login (the logout, C_Finalize
// before the sessions go); an outstanding request's name is looked for
// until its object is removed or the watch has passed; what cannot be
// removed is logged.
void FlushPendingRemovals();
// Grows at every reopen of a lost connection; a key record opened at an
// older generation is opened again before use (the HSM may have lost it).
uint64_t ReopenGeneration();

// ---- automatic reconnection ----
using LibraryOperation = std::function<int()>;
// Runs the operation; on a lost connection (ConnectionLost) with automatic
// reconnection on, probes, reopens the library session, rebinds the key and
// runs it once more. CKR_DEVICE_REMOVED for a lost connection or a failed
// reopen, else CKR_OK (the caller maps a positive *library_code itself).
CK_RV AutoReconnect(int* library_code, P11Session* session, HKEYCTX key, const char* message,
                    const LibraryOperation& operation);
// The library result of a call says the session's connection is gone: a
// negative code, or any other failure on a library session that no longer
// answers the keep-alive probe (broken for good). Only such a session is
// reopened and the call repeated.
bool ConnectionLost(P11Session* session, int code);
// The session has no library session, or its library session no longer
// answers the keep-alive probe.
bool ConnectionGone(P11Session* session);
// 0 when the session works or was reopened, else the reopen's code.
int CheckReconnectSession(P11Session* session);
int ReconnectSession(P11Session* session);
int CheckReconnectSessionAndKey(P11Session* session, HKEYCTX key);
// The check before an operation starts, with automatic reconnection on: the
// session is probed, reopened when its connection is gone and the key (when
// given) bound again; CKR_DEVICE_REMOVED when no connection could be had.
// CKR_OK without automatic reconnection. When the HSM refuses the
// remembered credentials the session is public: CKR_USER_NOT_LOGGED_IN for
// a call that needs the login (needs_login), else CKR_OK.
CK_RV ProbeBeforeOperation(P11Session* session, HKEYCTX key, bool needs_login = true);
int SetKeySession(P11Session* session, HKEYCTX key);
// Whether the HSM, reached on the session's working connection, says it
// has no key of key's id (false when it cannot be asked).
bool KeyGoneFromHsm(P11Session* session, HKEYCTX key);

}  // namespace vp11

#endif  // VORAXP11_SESSION_H
