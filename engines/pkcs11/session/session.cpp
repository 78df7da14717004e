// SPDX-License-Identifier: Apache-2.0
#include "session/session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fork_locks.h"
#include "log/p11_log.h"
#include "module_state.h"
#include "operation/crypto_common.h"
#include "session/handle_table.h"
#include "session/refusal_mark.h"
#include "status.h"
#include "helpers/vq_client_helper_params.h"
#include "vq_refused_passwords.h"
#include "vq_secure.h"

namespace vp11 {
namespace {

constexpr CK_ULONG kDeviceErrorBase = 10000;
// The key name field a key handle reports (DKP_KEY_ID).
constexpr DWORD kKeyIdReadLen = 128;

int Probe(HSESSIONCTX ctx) { return DAdmOperation(ctx, AO_KEEPALIVE, nullptr, 0, 0); }

bool IsConnected(const P11Session* s) { return s != nullptr && s->ctx != nullptr; }

void CloseForGood(HSESSIONCTX* ctx) {
  if (*ctx != nullptr) DCloseSession(ctx, CLOSE_REMOVE_FROM_CACHE);
}

// The HSM refused the credentials the module remembers: they are never
// presented again until a C_Login succeeds, or a changed password would
// have the module lock the user's account one call at a time.
std::atomic<bool> g_remembered_refused{false};
// The token lost its login inside a call on one session; the logout of
// every session waits until that call has returned (RunPendingLogout).
// Guards the presentation record below, never a login with the HSM: a
// thread that holds it may wait for the shared refusal count's files (each
// wait bounded), so a fork does not take it, and the child, whose module
// starts uninitialised, gets it new (its C_Initialize clears the record).
vq::platform::ListedMutex g_present_mutex("module presentation of the remembered password",
                                          vq::platform::fork_order::kP11PresentLogin,
                                          vq::platform::AcrossFork::kRenewedInChild);
// Under g_present_mutex: whether a thread presents the remembered password
// now, and the library code of the last presentation that ended without an
// answer of the HSM (0 when the HSM answered it).
bool g_presenting = false;
int g_last_unanswered = 0;
// Grows when a presentation ends; the calls that queued behind it wait for
// it to change, without a lock.
std::atomic<uint32_t> g_presentations_ended{0};
// Counts the reopens of lost connections: a key handle opened before one
// may name an object the HSM no longer has.
std::atomic<uint64_t> g_reopen_generation{1};

}  // namespace

std::atomic<bool> g_logout_pending{false};

uint64_t ReopenGeneration() { return g_reopen_generation.load(std::memory_order_acquire); }

namespace {

// The count of shared refusals (SharedRefusals) when the HSM last accepted
// this process's remembered password; kNotNoted until it presents one.
constexpr uint64_t kNotNoted = UINT64_MAX;
std::atomic<uint64_t> g_noted_refusals{kNotNoted};

std::string RememberedUser() {
  return std::string(g_qvAuth.auth.szUserId, strnlen(g_qvAuth.auth.szUserId, sizeof(g_qvAuth.auth.szUserId)));
}

std::string RememberedAddress() {
  return std::string(g_qvAuth.auth.szAddr, strnlen(g_qvAuth.auth.szAddr, sizeof(g_qvAuth.auth.szAddr)));
}

// The password the shared count's digest is made of: a refusal of another
// password (an old one, another program's typo) counts against no login of
// this one.
std::string_view RememberedPassword() {
  return std::string_view(g_qvAuth.auth.szPassword,
                          strnlen(g_qvAuth.auth.szPassword, sizeof(g_qvAuth.auth.szPassword)));
}

void RefuseRemembered() {
  g_remembered_refused.store(true);
  SetLoginState(false);
  g_logout_pending.store(true);
}

int RefusedByAnother() {
  P11_LOG_ERROR(CKR_USER_NOT_LOGGED_IN,
                "Another process had the remembered credentials refused; they are not presented again. "
                "The token is logged out.");
  RefuseRemembered();
  return D_ERR_ACCESS_DENIED;
}

}  // namespace

namespace {

// The library's codes of a connection that failed or timed out: the HSM
// gave no answer to judge the password by (negative: a lost connection).
bool NoAnswerFromHsm(int code) { return code < 0; }

// One presentation of the remembered password: the user's other processes
// first (their shared refusal count and presentation turn), then the HSM.
int Present(HSESSIONCTX* ctx) {
  // The same among the user's processes: the password this process last
  // had accepted was refused to another one since. No file lock is held
  // across the login below: the turn lets another process's presentation
  // in flight end first (within its bound), and the count is read again
  // after it.
  // The process's own record of refused passwords, shared with the other
  // images: a refusal of this password by an earlier login of this process
  // (before a C_Finalize, or a C_Login that was refused) stands until a
  // login succeeds.
  const std::string user = RememberedUser();
  const std::string address = RememberedAddress();
  if (const int refused = vq::RefusedLoginCode(address, user, RememberedPassword()); refused != 0) {
    P11_LOG_LIB_ERROR(kLogError, refused,
                      "The HSM refused the remembered credentials before; they are not presented again. "
                      "The token is logged out.");
    RefuseRemembered();
    return refused;
  }
  SharedRefusals shared(user, address, RememberedPassword());
  if (shared.usable() && g_noted_refusals.load() != kNotNoted && shared.Count() != g_noted_refusals.load())
    return RefusedByAnother();
  shared.TakeTurn();
  if (shared.usable()) {
    // A damaged record's count is never noted: the next sound record (another
    // process's typo writes one) would differ from it for every password.
    if (g_noted_refusals.load() == kNotNoted && !shared.damaged()) g_noted_refusals.store(shared.Count());
    if (g_noted_refusals.load() != kNotNoted && shared.Count() != g_noted_refusals.load()) return RefusedByAnother();
  }
  const int code = OpenUserSession(ctx);
  if (code != 0) {
    // (An accepted presentation ends no refusal: one of this password
    // would have stopped it above, and C_Login notes its own success.)
    vq::NoteLoginAnswer(address, user, RememberedPassword(), code);
    CloseForGood(ctx);
    if (IsCredentialRefusal(code)) {
      P11_LOG_LIB_ERROR(kLogError, code, "The HSM refused the remembered credentials; the token is logged out.");
      shared.AddRefusal();
      RefuseRemembered();
    } else if (NoAnswerFromHsm(code)) {
      P11_LOG_LIB_ERROR(kLogError, code, "The HSM did not answer the presentation of the remembered credentials.");
    }
  }
  return code;
}

}  // namespace

int OpenRememberedSession(HSESSIONCTX* ctx) {
  // One presentation at a time for the whole module: a call that comes
  // while another's is in flight waits for its answer, and after a
  // refusal answers it without the HSM. Checking "refused" before
  // presenting and setting it after the answer, without this, lets every
  // thread that started meanwhile present the refused password too.
  // The lock covers the record only, never the presentation: when the one
  // in flight gets no answer (a connect or receive time-out, a lost
  // connection), the calls that queued behind it fail with its code at
  // once rather than each meeting the silent HSM in turn, so none waits
  // longer than its own time-outs because of another's exchange.
  {
    std::unique_lock record(g_present_mutex);
    for (;;) {
      if (g_remembered_refused.load()) return D_ERR_ACCESS_DENIED;
      if (!g_presenting) break;
      const uint32_t seen = g_presentations_ended.load();
      record.unlock();
      // Ended by the presentation in flight, which its own time-outs bound.
      g_presentations_ended.wait(seen);
      record.lock();
      if (g_remembered_refused.load()) return D_ERR_ACCESS_DENIED;
      if (const int code = g_last_unanswered; code != 0) {
        P11_LOG_LIB_ERROR(kLogError, code,
                          "The HSM did not answer another call's presentation of the remembered credentials; "
                          "they are not presented again for this call.");
        return code;
      }
      // The HSM answered it: this call presents in its turn.
    }
    g_presenting = true;
  }
  const int code = Present(ctx);
  {
    std::lock_guard record(g_present_mutex);
    g_presenting = false;
    g_last_unanswered = NoAnswerFromHsm(code) ? code : 0;
    g_presentations_ended.fetch_add(1);
  }
  g_presentations_ended.notify_all();
  if (code == 0) RemovePendingObjects(*ctx);
  return code;
}

void AcceptedLogin(HSESSIONCTX ctx) {
  g_remembered_refused.store(false);
  {
    // The password the HSM accepted now: later refusals of it, in any
    // process of the user, count from here; those of other passwords never
    // do.
    std::lock_guard one_at_a_time(g_present_mutex);
    vq::NoteLoginAnswer(std::string_view(g_qvAuth.auth.szAddr, strnlen(g_qvAuth.auth.szAddr, sizeof(g_qvAuth.auth.szAddr))),
                        std::string_view(g_qvAuth.auth.szUserId,
                                         strnlen(g_qvAuth.auth.szUserId, sizeof(g_qvAuth.auth.szUserId))),
                        RememberedPassword(), 0);
    SharedRefusals shared(RememberedUser(), RememberedAddress(), RememberedPassword());
    g_noted_refusals.store(shared.usable() && !shared.damaged() ? shared.Count() : kNotNoted);
  }
  RemovePendingObjects(ctx);
}

bool RememberedRefused() { return g_remembered_refused.load(); }

void RunPendingLogout() {
  if (!g_logout_pending.exchange(false)) return;
  LogoutEverySession();
  // A password the HSM refused is not kept for the next login.
  if (!g_bIsParamUserPwd && !g_flags.special_pwd) SetRememberedPassword(nullptr, 0);
}

void ResetRememberedLogin() {
  {
    // No call is in flight (C_Finalize, or a child's C_Initialize, whose
    // parent's presenting thread does not exist in it).
    std::lock_guard record(g_present_mutex);
    g_presenting = false;
    g_last_unanswered = 0;
  }
  g_remembered_refused.store(false);
  g_noted_refusals.store(kNotNoted);
  g_logout_pending.store(false);
  ForgetPendingRemovals();
}

CK_RV CheckSessionFlags(CK_FLAGS flags) {
  return (flags & CKF_SERIAL_SESSION) ? CKR_OK : CKR_SESSION_PARALLEL_NOT_SUPPORTED;
}

SessionState StateOf(const P11Session* s) {
  if (s == nullptr) return SessionState::kUnknown;
  if (s->ctx != nullptr) return SessionState::kConnected;
  // The HSM refused the remembered login: the token is logged out.
  if (g_remembered_refused.load()) return SessionState::kPublic;
  // A logged-in token gives every session a library session: one without
  // is lost, never public.
  if (s->connection_lost || IsLoggedIn()) return SessionState::kLost;
  return SessionState::kPublic;
}

namespace {

// Gives a lost session a new library session. The running operations and
// the search were bound to the old one: they ended when it was lost.
int ReopenLost(P11Session* s) {
  s->spare_key.Drop();
  ++s->ctx_epoch;
  const int code = OpenRememberedSession(&s->ctx);
  if (code == 0) {
    g_reopen_generation.fetch_add(1);
    s->connection_lost = false;
    s->lost_code = 0;
    return 0;
  }
  // Refused credentials leave the session public, not lost.
  s->connection_lost = !IsCredentialRefusal(code);
  s->lost_code = s->connection_lost ? code : 0;
  return code;
}

}  // namespace

CK_RV UseSession(P11Session* s) {
  switch (StateOf(s)) {
    case SessionState::kUnknown:
      P11_LOG_ERROR(CKR_SESSION_HANDLE_INVALID, "Invalid session handle.");
      return CKR_SESSION_HANDLE_INVALID;
    case SessionState::kPublic:
      P11_LOG_ERROR(CKR_USER_NOT_LOGGED_IN, "No user is logged in.");
      return CKR_USER_NOT_LOGGED_IN;
    case SessionState::kConnected:
      return CKR_OK;
    case SessionState::kLost:
      break;
  }
  if (g_flags.auto_reconnect) {
    const int code = ReopenLost(s);
    if (code == 0) return CKR_OK;
    if (IsCredentialRefusal(code)) {
      P11_LOG_ERROR(CKR_USER_NOT_LOGGED_IN, "No user is logged in.");
      return CKR_USER_NOT_LOGGED_IN;
    }
    P11_LOG_LIB_ERROR(kLogError, code, "The session's connection is lost and could not be reopened.");
  } else {
    P11_LOG_ERROR(CKR_DEVICE_REMOVED, "The session's connection is lost. Last code: %d", s->lost_code);
  }
  return CKR_DEVICE_REMOVED;
}

void MarkConnectionLost(P11Session* s, int code) {
  if (s == nullptr) return;
  // What is bound to the library session goes while it still exists.
  ReleaseOperationState(s);
  ReleaseFindState(s);
  CloseForGood(&s->ctx);
  ++s->ctx_epoch;
  s->connection_lost = true;
  s->lost_code = code;
  // The HSM may come back without keys it had: a key kept from before is
  // asked of it again at its next use, on whichever session that is.
  g_reopen_generation.fetch_add(1);
  P11_LOG_LIB_ERROR(kLogError, code, "Session connection lost.");
}

void SettleAfterDeviceRemoved(P11Session* s) {
  if (s == nullptr || s->ctx == nullptr) return;
  const int probe = Probe(s->ctx);
  if (probe != 0) MarkConnectionLost(s, probe);
}

P11Session* FindSession(CK_SESSION_HANDLE handle) {
  if (P11Session* s = CallSessionOf(handle)) return s;
  return static_cast<P11Session*>(HM_GetAddressByHandleOfType(handle, HM_SESSION));
}

CK_RV CheckInitAndSession(CK_SESSION_HANDLE session, P11Session** s) {
  CK_RV rv = CheckCryptoKiInit();
  if (rv != CKR_OK) {
    P11_LOG_ERROR(rv, "CryptoKi not initialized.");
    return rv;
  }
  *s = FindSession(session);
  return UseSession(*s);
}

CK_RV GetP11SessionHandle(CK_SESSION_HANDLE handle, P11Session** session) {
  *session = FindSession(handle);
  if (*session != nullptr) return CKR_OK;
  P11_LOG_RETURN(kLogError, CKR_SESSION_HANDLE_INVALID, "Invalid session handle.");
  return CKR_SESSION_HANDLE_INVALID;
}

int GetNumberOfConnectedSessions() {
  int count = 0;
  int position = 0;
  while (void* address = HM_HandleAddressEnum(HM_SESSION, &position))
    if (IsConnected(static_cast<P11Session*>(address))) ++count;
  P11_LOG_DEBUG("Sessions: %d", count);
  return count;
}

bool IsSessionInUse(const P11Session* s) {
  // The mechanism marks a running operation: a single-part signature or
  // verification holds no hash, and a search that loaded every record at
  // its start holds no library search any more.
  return IsConnected(s) && (s->bFindActive || s->hSearch != nullptr || s->sign.mechanism != 0 ||
                            s->verify.mechanism != 0 || s->encrypt.mechanism != 0 ||
                            s->decrypt.mechanism != 0 || s->digest.mechanism != 0);
}

int CheckConnectionAnonymously() {
  HSESSIONCTX ctx = nullptr;
  const int rv = OpenAnonymousSession(&ctx);
  if (rv != 0) {
    P11_LOG_LIB_ERROR(kLogDebug, rv, "Failed to anonymously connect to HSM.");
    return rv;
  }
  DCloseSession(&ctx, 0);
  return 0;
}

CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR session) {
  P11_LOG_ENTRY("slotID:%lu  flags:%lu  pApplication:%p  Notify:%p", slot, flags, application,
                reinterpret_cast<void*>(notify));
  P11_LOG_DEBUG("Flag CKF_SERIAL_SESSION: %lu (this flag always must be set)", flags & CKF_SERIAL_SESSION);
  P11_LOG_DEBUG("Flag CKF_RW_SESSION    : %lu", flags & CKF_RW_SESSION);
  CK_RV rv = CheckCryptoKiInit();
  CK_SESSION_HANDLE handle = 0;
  if (rv == CKR_OK && CheckSlotId(slot) != CKR_OK) {
    rv = CKR_SLOT_ID_INVALID;
    P11_LOG_ERROR(rv, "Invalid slot id. slot_id: %d", static_cast<int>(slot));
  }
  if (rv == CKR_OK && session == nullptr) rv = CKR_ARGUMENTS_BAD;
  if (rv == CKR_OK && CheckSessionFlags(flags) != CKR_OK) {
    rv = CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    P11_LOG_ERROR(rv, "Invalid flags. flags: %lu", flags);
  }
  if (rv == CKR_OK) {
    auto* record = new (std::nothrow) P11Session{};
    if (record == nullptr) {
      rv = CKR_HOST_MEMORY;
    } else {
      record->read_write = (flags & CKF_RW_SESSION) != 0;
      // The record is complete before its handle exists: another thread may
      // name the handle as soon as it is in the table, so a record that
      // could not open must never have been there.
      if ((IsLoggedIn() || g_bIsParamUserPwd) && !g_remembered_refused.load()) {
        const int code = OpenRememberedSession(&record->ctx);
        // Refused credentials log the token out: the session opens public,
        // and the application's C_Login answers for the PIN.
        if (code != 0 && !IsCredentialRefusal(code)) {
          P11_LOG_LIB_ERROR(kLogError, code, "Failed DOpenSession");
          rv = OpenSessionToRv(code);
        }
      }
      if (rv == CKR_OK) handle = HM_GenerateHandle(record, HM_SESSION, 0);
      if (rv == CKR_OK && handle == 0) {
        rv = CKR_SESSION_COUNT;
        CloseForGood(&record->ctx);
      }
      if (rv != CKR_OK) delete record;
    }
  }
  if (session != nullptr) *session = handle;
  P11_LOG_RETURN(kLogDebug, rv, "hSession: %lu", handle);
  return rv;
}

void ReleaseSessionAttributes(P11Session* s) {
  if (s == nullptr) return;
  ReleaseOperationState(s);
  ReleaseFindState(s);
  CloseForGood(&s->ctx);
  s->connection_lost = false;
  s->lost_code = 0;
  P11_LOG_RETURN(kLogDebug, CKR_OK, "void");
}

namespace {

// A session object whose removal could not be made now (no connection, or
// the HSM answered an error) stays in the HSM, out of every search, and is
// removed at the next chance, as what failed calls leave.
void RemoveSessionObject(P11Session* s, const std::string& name) {
  if (s == nullptr || s->ctx == nullptr) {
    P11_LOG_ERROR(CKR_DEVICE_REMOVED, "Session object left without a connection; it is removed at the next chance. "
                  "Object name: %s", name.c_str());
    RecordPendingRemoval(name);
    return;
  }
  const int code = DRemoveObj(s->ctx, const_cast<char*>(name.c_str()));
  if (code == 0 || code == D_ERR_CANNOT_OPEN_OBJ) return;
  P11_LOG_LIB_ERROR(kLogError, code, "Failed to remove session object; it is removed at the next chance. "
                    "Object name: %s", name.c_str());
  RecordPendingRemoval(name);
}

}  // namespace

void ReleaseSessionHandles(CK_SESSION_HANDLE handle, bool remove_objects) {
  P11Session* s = FindSession(handle);
  HSESSIONCTX ctx = s != nullptr ? s->ctx : nullptr;
  int position = 0;
  for (CK_ULONG child = HM_ChildHandleEnum(handle, &position); child != 0;
       child = HM_ChildHandleEnum(handle, &position)) {
    P11_LOG_DEBUG("Release handle: %lu", child);
    const std::string name = HM_GetHSMObjId(child);
    P11Key* key = HM_DetachKeyHandle(child);
    if (key == nullptr) continue;
    // Only session objects are owned by a session: they end with it.
    if (remove_objects && !name.empty()) RemoveSessionObject(s, name);
    HM_DestroyP11Key(key, ctx, 0);
  }
}

void ReleaseEverySessionsObjects() {
  int position = 0;
  for (CK_ULONG h = HM_HandleEnum(HM_SESSION, &position); h != 0; h = HM_HandleEnum(HM_SESSION, &position))
    ReleaseSessionHandles(h);
}

void ReleaseAllObjectHandles(P11Session* session) {
  int position = 0;
  for (CK_ULONG h = HM_HandleEnumObjects(&position); h != 0; h = HM_HandleEnumObjects(&position)) {
    P11_LOG_DEBUG("Release handle: %lu", h);
    HM_DestroyP11Key(HM_DetachKeyHandle(h), session != nullptr ? session->ctx : nullptr, 0);
  }
}

CK_RV LogoutP11Session(CK_SESSION_HANDLE handle) {
  const CK_RV rv = CheckCryptoKiInit();
  if (rv != CKR_OK) return rv;
  P11Session* s = FindSession(handle);
  // A lost session too: after logout it is public, not lost.
  if (IsConnected(s) || (s != nullptr && s->connection_lost)) {
    ReleaseSessionHandles(handle);
    ReleaseSessionAttributes(s);
  }
  return rv;
}

namespace {

// Frees a session record and what hangs on it; false when the handle names
// no session.
bool FreeSessionRecord(CK_SESSION_HANDLE handle, bool remove_objects = true) {
  P11Session* s = FindSession(handle);
  if (s == nullptr) return false;
  ReleaseSessionHandles(handle, remove_objects);
  ReleaseSessionAttributes(s);
  HM_FreeHandle(handle);
  delete s;
  return true;
}

}  // namespace

CK_RV ReleaseP11Session(CK_SESSION_HANDLE handle) {
  const CK_RV rv = CheckCryptoKiInit();
  if (rv != CKR_OK) return rv;
  if (FreeSessionRecord(handle)) return CKR_OK;
  P11_LOG_ERROR(CKR_SESSION_HANDLE_INVALID, "Invalid session handle. hSession: %lu", handle);
  return CKR_SESSION_HANDLE_INVALID;
}

CK_RV C_Logout(CK_SESSION_HANDLE handle) {
  P11_LOG_ENTRY("hSession : %lu", handle);
  CK_RV rv = CheckCryptoKiInit();
  if (rv == CKR_OK) {
    RunPendingLogout();
    P11Session* s = FindSession(handle);
    // Logging out needs no HSM: a lost session logs out as a connected one.
    const SessionState state = StateOf(s);
    if (state == SessionState::kUnknown) {
      rv = CKR_SESSION_HANDLE_INVALID;
      P11_LOG_ERROR(rv, "Invalid session handle.");
    } else if (state == SessionState::kPublic) {
      rv = CKR_USER_NOT_LOGGED_IN;
      P11_LOG_ERROR(rv, "No user is logged in.");
    }
    if (rv == CKR_OK) LogoutEverySession();
  }
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

void LogoutEverySession() {
  // The session objects end with the login; one whose session lost its
  // connection joins what failed calls left.
  ReleaseEverySessionsObjects();
  // The last moment the remembered login is the token's: what failed calls
  // left is removed now, a late request's object once it appears, while the
  // module may still open a session for it.
  FlushPendingRemovals();
  // Token objects' key handles are bound to no session here: the sessions
  // they were used on may be gone.
  ReleaseAllObjectHandles(nullptr);
  int position = 0;
  for (CK_ULONG h = HM_HandleEnum(HM_SESSION, &position); h != 0; h = HM_HandleEnum(HM_SESSION, &position))
    LogoutP11Session(h);
  SetLoginState(false);
  // The PIN the login was made with is kept no longer than the login, unless
  // objects of failed calls still wait for their removal with it. A
  // configured password stays: it is the configuration, and C_Login checks
  // the PIN against it.
  if (!g_bIsParamUserPwd && PendingRemovalCount() == 0) SetRememberedPassword(nullptr, 0);
}

namespace {

int CountSessions() { return static_cast<int>(HM_SessionCount()); }

}  // namespace

CK_RV C_CloseSession(CK_SESSION_HANDLE handle) {
  P11_LOG_ENTRY("hSession : %lu", handle);
  RunPendingLogout();
  // The login belongs to the application's sessions together: it ends with
  // the last of them, connected, lost or public.
  // A refusal of the remembered credentials outlives it: only a C_Login the
  // HSM accepts (or a new C_Initialize) presents them again.
  if (FindSession(handle) != nullptr && CountSessions() == 1 &&
      (IsLoggedIn() || StateOf(FindSession(handle)) != SessionState::kPublic))
    LogoutEverySession();
  const CK_RV rv = ReleaseP11Session(handle);
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slot) {
  P11_LOG_ENTRY("slotID: %lu", slot);
  CK_RV rv = CheckCryptoKiInit();
  if (rv == CKR_OK && CheckSlotId(slot) != CKR_OK) rv = CKR_SLOT_ID_INVALID;
  if (rv == CKR_OK) {
    int position = 0;
    for (CK_ULONG h = HM_HandleEnum(HM_SESSION, &position); h != 0; h = HM_HandleEnum(HM_SESSION, &position))
      C_CloseSession(h);
  }
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

void ReleaseEverything(bool inherited) {
  // Also when the module is not (or no longer) initialised: a forked
  // child's C_Initialize lets go of the parent's sessions this way, and
  // leaves their session objects to the parent, whose they are.
  int position = 0;
  for (CK_ULONG h = HM_HandleEnum(HM_SESSION, &position); h != 0; h = HM_HandleEnum(HM_SESSION, &position))
    FreeSessionRecord(h, !inherited);
  if (inherited) HM_ForgetSessionObjectMaking();
  ReleaseAllObjectHandles(nullptr);
  SetLoginState(false);
  ResetRememberedLogin();
}

void ForgetEverything() {
  HM_ForgetEveryHandle();
  SetLoginState(false);
  ResetRememberedLogin();
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO_PTR info) {
  P11_LOG_ENTRY("hSession: %lu  pInfo: %p", handle, static_cast<void*>(info));
  CK_RV rv = CheckCryptoKiInit();
  P11Session* s = nullptr;
  if (rv == CKR_OK) {
    s = FindSession(handle);
    if (s == nullptr) {
      rv = CKR_SESSION_HANDLE_INVALID;
      P11_LOG_ERROR(rv, "Invalid session handle.");
    } else if (info == nullptr) {
      rv = CKR_ARGUMENTS_BAD;
    }
  }
  if (rv == CKR_OK) {
    CK_SESSION_INFO out{};
    out.slotID = kSlotId;
    int code = 0;
    switch (StateOf(s)) {
      case SessionState::kConnected:
        if (IsSessionInUse(s)) {
          P11_LOG_DEBUG("hSession: %lu - Session is in use", handle);
          break;
        }
        AutoReconnect(&code, s, nullptr, "DAdmOperation failed", [s] { return Probe(s->ctx); });
        // Without reconnection the broken library session stays until
        // marked lost here; with it, a failed reopen has marked it.
        if (code < 0 && s->ctx != nullptr) MarkConnectionLost(s, code);
        break;
      case SessionState::kLost:
        // As for every other call: reopened when reconnection is on.
        code = g_flags.auto_reconnect ? ReopenLost(s) : s->lost_code;
        break;
      default:
        code = CheckConnectionAnonymously();
        break;
    }
    // The state is the token's login as C_Login and C_Logout see it, once
    // the reopen above has had its answer (a refused one logs the token
    // out); the connection shows in the device error.
    if (IsLoggedIn() && StateOf(s) != SessionState::kPublic) {
      out.state = s->read_write ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
      P11_LOG_DEBUG("hSession: %lu - Authenticated session", handle);
    } else {
      out.state = s->read_write ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
      P11_LOG_DEBUG("hSession: %lu - Session NOT authenticated", handle);
    }
    // A lost connection reads as 10000 plus its magnitude.
    if (code < 0)
      out.ulDeviceError = kDeviceErrorBase + static_cast<CK_ULONG>(-static_cast<long>(code));
    else
      out.ulDeviceError = static_cast<CK_ULONG>(code);
    out.flags = CKF_SERIAL_SESSION | (s->read_write ? CKF_RW_SESSION : 0);
    P11_LOG_DEBUG("ulDeviceError: %lu", out.ulDeviceError);
    P11_LOG_DEBUG("state : %lu", out.state);
    P11_LOG_DEBUG("slotID: %lu", out.slotID);
    P11_LOG_DEBUG("flags : %lu", out.flags);
    P11_LOG_DEBUG("CKF_SERIAL_SESSION: %lu", out.flags & CKF_SERIAL_SESSION);
    P11_LOG_DEBUG("CKF_RW_SESSION: %lu", out.flags & CKF_RW_SESSION);
    *info = out;
  }
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

int ReconnectSession(P11Session* session) {
  if (session == nullptr) return 0;
  // The new library session is opened before the dead one is closed: when
  // none can be opened, what is bound to the dead one is released while it
  // still exists (MarkConnectionLost). The dead connection never goes back
  // to the library's cache, or a reopen could be handed the same broken
  // session.
  HSESSIONCTX fresh = nullptr;
  const int code = OpenRememberedSession(&fresh);
  if (code != 0) {
    MarkConnectionLost(session, code);
    // Refused credentials leave the session public, not lost.
    if (IsCredentialRefusal(code)) {
      session->connection_lost = false;
      session->lost_code = 0;
    }
    return code;
  }
  g_reopen_generation.fetch_add(1);
  // A kept key copy is bound to the library session that goes away.
  session->spare_key.Drop();
  ++session->ctx_epoch;
  CloseForGood(&session->ctx);
  session->ctx = fresh;
  session->connection_lost = false;
  session->lost_code = 0;
  return 0;
}

int CheckReconnectSession(P11Session* session) {
  if (session == nullptr) return 0;
  if (session->ctx != nullptr && Probe(session->ctx) == 0) return 0;
  if (StateOf(session) == SessionState::kLost) return ReopenLost(session);
  return ReconnectSession(session);
}

int SetKeySession(P11Session* session, HKEYCTX key) {
  if (!IsConnected(session) || key == nullptr) return 0;
  return DSetKeyParam(key, DKP_SESSION, reinterpret_cast<BYTE*>(&session->ctx), sizeof(session->ctx), 0);
}

int CheckReconnectSessionAndKey(P11Session* session, HKEYCTX key) {
  const int rv = CheckReconnectSession(session);
  if (rv != 0 || key == nullptr) return rv;
  return SetKeySession(session, key);
}

namespace {

DWORD KeyParamWord(HKEYCTX key, DWORD param) {
  DWORD value = 0;
  DWORD len = sizeof(value);
  if (DGetKeyParam(key, param, reinterpret_cast<BYTE*>(&value), &len, 0) != 0 || len != sizeof(value)) return 0;
  return value;
}

// After a reopen, or an operation that failed, whether the HSM still has the
// key: it may have lost it while it was away, or another program may have
// put a key of another algorithm or size under its name, which the handle's
// key and metadata do not describe. A failure to ask is left to the
// operation.
bool KeyStillThere(P11Session* session, HKEYCTX key) {
  char id[kKeyIdReadLen + 1] = {};
  DWORD len = kKeyIdReadLen;
  if (DGetKeyParam(key, DKP_KEY_ID, reinterpret_cast<BYTE*>(id), &len, 0) != 0) return true;
  HKEYCTX probe = nullptr;
  const int code = DGetUserKey(session->ctx, id, 0, &probe);
  bool same = true;
  if (code == 0 && probe != nullptr)
    same = KeyParamWord(probe, DKP_ALGID) == KeyParamWord(key, DKP_ALGID) &&
           KeyParamWord(probe, DKP_KEYLEN) == KeyParamWord(key, DKP_KEYLEN);
  if (probe != nullptr) DDestroyKey(&probe, 0);
  if (!same) P11_LOG_ERROR(CKR_KEY_HANDLE_INVALID, "The key's name holds another key now. Object name: %s", id);
  return same && code != D_ERR_CANNOT_OPEN_OBJ && code != D_KEY_NOT_EXISTS;
}

}  // namespace

bool KeyGoneFromHsm(P11Session* session, HKEYCTX key) {
  return IsConnected(session) && key != nullptr && !KeyStillThere(session, key);
}

CK_RV ProbeBeforeOperation(P11Session* session, HKEYCTX key, bool needs_login) {
  if (!g_flags.auto_reconnect) return CKR_OK;
  const uint64_t generation = ReopenGeneration();
  if (CheckReconnectSessionAndKey(session, key) != 0) {
    if (StateOf(session) == SessionState::kLost) return CKR_DEVICE_REMOVED;
    // Refused credentials leave the session public: an operation started
    // now could never run, and would stay in the way of the one the
    // application starts after its C_Login.
    return needs_login ? CKR_USER_NOT_LOGGED_IN : CKR_OK;
  }
  if (key != nullptr && ReopenGeneration() != generation && !KeyStillThere(session, key)) {
    P11_LOG_ERROR(CKR_KEY_HANDLE_INVALID, "The HSM no longer has the key.");
    return CKR_KEY_HANDLE_INVALID;
  }
  return CKR_OK;
}

bool ConnectionLost(P11Session* session, int code) {
  if (code < 0) return true;
  if (code == 0 || !IsConnected(session)) return false;
  // A library session whose stream is out of step is closed to every
  // request, with the same code, positive or not: the probe tells it from a
  // request the HSM refused on a working session.
  const int probe = Probe(session->ctx);
  if (probe != 0)
    P11_LOG_LIB_ERROR(kLogDebug, probe, "Session no longer usable after code %d; it is reopened.", code);
  return probe != 0;
}

bool ConnectionGone(P11Session* session) { return session->ctx == nullptr || Probe(session->ctx) != 0; }

CK_RV AutoReconnect(int* library_code, P11Session* session, HKEYCTX key, const char* message,
                    const LibraryOperation& operation) {
  int code = operation();
  if (code != 0 && g_flags.auto_reconnect && ConnectionLost(session, code)) {
    const int reopen = CheckReconnectSessionAndKey(session, key);
    if (reopen != 0) {
      *library_code = reopen;
      Log(kLogError, "AutoReconnect", "   ", nullptr, nullptr, "Failed to reopen the session: %d", reopen);
      LogVelkorP11RetDesc(kLogError, "AutoReconnect", "   ", kPrefixError, kFormLib, 0, code, "%s", message);
      return CKR_DEVICE_REMOVED;
    }
    code = operation();
  }
  *library_code = code;
  if (code != 0) LogVelkorP11RetDesc(kLogError, "AutoReconnect", "   ", kPrefixError, kFormLib, 0, code, "%s", message);
  // A positive code is the caller's to map with its own overrides.
  return LibRv(code, {}, CKR_OK);
}

}  // namespace vp11
