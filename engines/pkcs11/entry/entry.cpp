// SPDX-License-Identifier: Apache-2.0
// entry.cpp - the Cryptoki entry points of this module's own parts: each one
// hands over to the code of its part.
#include "entry/entry_guard.h"
#include "log/p11_log.h"
#include "module_init.h"
#include "operation/mechanisms.h"
#include "session/login.h"
#include "session/session.h"
#include "session/slot_token.h"

using vp11::Guard;

// Each call enters through a guard chosen by what it touches, and the lambda then runs the
// function of the same name in vp11. Calls that start or stop the module, log in or out, or close
// sessions hold the gate alone; slot, token and mechanism queries and C_OpenSession share it, and
// C_GetSessionInfo also takes its session's lock. The vp11:: prefix matters, since the plain name
// would call the entry point itself again. The Fn value picks the list that Answer applies to a
// failure, so it must name the same function as the entry point.
VP11_EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  return vp11::ExclusiveGuard(vp11::Fn::kInitialize, [&] { return vp11::C_Initialize(pInitArgs); });
}

VP11_EXPORT CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  return vp11::ExclusiveGuard(vp11::Fn::kFinalize, [&] { return vp11::C_Finalize(pReserved); });
}

// Takes no gate, so it neither waits for C_Initialize or C_Finalize nor is held off while one of
// them runs.
VP11_EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  return Guard(vp11::Fn::kGetInfo, [&] { return vp11::C_GetInfo(pInfo); });
}

VP11_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  return vp11::SharedGuard(vp11::Fn::kGetSlotList, [&] { return vp11::C_GetSlotList(tokenPresent, pSlotList, pulCount); });
}

VP11_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  return vp11::SharedGuard(vp11::Fn::kGetSlotInfo, [&] { return vp11::C_GetSlotInfo(slotID, pInfo); });
}

VP11_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  return vp11::SharedGuard(vp11::Fn::kGetTokenInfo, [&] { return vp11::C_GetTokenInfo(slotID, pInfo); });
}

VP11_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
  return vp11::SharedGuard(vp11::Fn::kGetMechanismList, [&] { return vp11::C_GetMechanismList(slotID, pMechanismList, pulCount); });
}

VP11_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  return vp11::SharedGuard(vp11::Fn::kGetMechanismInfo, [&] { return vp11::C_GetMechanismInfo(slotID, type, pInfo); });
}

VP11_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                                CK_SESSION_HANDLE_PTR phSession) {
  // Opens share the gate, so it does not keep two of them apart; whatever both write needs its own
  // protection.
  return vp11::SharedGuard(vp11::Fn::kOpenSession, [&] { return vp11::C_OpenSession(slotID, flags, pApplication, Notify, phSession); });
}

VP11_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  // Runs alone although it names one session: SessionCallScope keeps a pointer to the session
  // record for a whole call, and the gate held alone ensures no such call is in flight when the
  // record is freed.
  return vp11::ExclusiveGuard(vp11::Fn::kCloseSession, [&] { return vp11::C_CloseSession(hSession); });
}

VP11_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  return vp11::ExclusiveGuard(vp11::Fn::kCloseAllSessions, [&] { return vp11::C_CloseAllSessions(slotID); });
}

VP11_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  // Waits for a call still running on the same session. When FindSession gives no record, nothing
  // is locked and the lambda still runs, so the inner function has to answer for the bad handle.
  return vp11::SessionGuard(vp11::Fn::kGetSessionInfo, hSession, [&] { return vp11::C_GetSessionInfo(hSession, pInfo); });
}

VP11_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  // The answer goes straight to Answer: ExclusiveGuard has no Settle step and does not finish a
  // pending logout.
  return vp11::ExclusiveGuard(vp11::Fn::kLogin, [&] { return vp11::C_Login(hSession, userType, pPin, ulPinLen); });
}

VP11_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  return vp11::ExclusiveGuard(vp11::Fn::kLogout, [&] { return vp11::C_Logout(hSession); });
}
