// SPDX-License-Identifier: Apache-2.0
// entry_unsupported.cpp - the administrative entry points the module does
// not offer: they log their arguments and answer at once, initialised or not.
#include "entry/entry_guard.h"
#include "log/p11_log.h"

using vp11::kLogDebug;
using vp11::kLogError;

// Calls here write a log entry, log the return value and give a fixed answer. No guard, gate or
// lock is involved, so they do not wait for calls in flight and do not check the slot or session
// handle. Output parameters are left unwritten. The PIN parameters have no names, so the bodies
// cannot pass them to the log.
VP11_EXPORT CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR pLabel) {
  P11_LOG_ENTRY("SlotId: %lu Label: %p", slotID, static_cast<void*>(pLabel));
  P11_LOG_RETURN(kLogError, CKR_FUNCTION_NOT_SUPPORTED, nullptr);
  return CKR_FUNCTION_NOT_SUPPORTED;
}

VP11_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR, CK_ULONG) {
  P11_LOG_ENTRY("Session: %lu", hSession);
  P11_LOG_RETURN(kLogError, CKR_FUNCTION_NOT_SUPPORTED, nullptr);
  return CKR_FUNCTION_NOT_SUPPORTED;
}

VP11_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG) {
  P11_LOG_ENTRY("Session: %lu", hSession);
  P11_LOG_RETURN(kLogDebug, CKR_FUNCTION_NOT_SUPPORTED, nullptr);
  return CKR_FUNCTION_NOT_SUPPORTED;
}

// Cryptoki keeps this function and C_CancelFunction only for old callers, and
// CKR_FUNCTION_NOT_PARALLEL is the answer it sets for both.
VP11_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession) {
  P11_LOG_ENTRY("Session: %lu", hSession);
  P11_LOG_RETURN(kLogError, CKR_FUNCTION_NOT_PARALLEL, nullptr);
  return CKR_FUNCTION_NOT_PARALLEL;
}

VP11_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession) {
  P11_LOG_ENTRY("Session: %lu", hSession);
  P11_LOG_RETURN(kLogError, CKR_FUNCTION_NOT_PARALLEL, nullptr);
  return CKR_FUNCTION_NOT_PARALLEL;
}

// Reports that no slot event is waiting, whatever flags holds, and leaves *pSlot as it was.
VP11_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
  P11_LOG_ENTRY("flags: %lu Slot: %p Reserved: %p", flags, static_cast<void*>(pSlot), pReserved);
  P11_LOG_RETURN(kLogError, CKR_NO_EVENT, nullptr);
  return CKR_NO_EVENT;
}

VP11_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                      CK_ULONG_PTR pulOperationStateLen) {
  // The length is a pointer here, so it is tested before it is read; a logged 0 means either a
  // null pointer or a length of zero. The UL suffix keeps the type that %lu expects.
  P11_LOG_ENTRY("Session: %lu OperationState: %p OperationStateLen: %lu", hSession, static_cast<void*>(pOperationState),
                pulOperationStateLen != nullptr ? *pulOperationStateLen : 0UL);
  P11_LOG_RETURN(kLogError, CKR_FUNCTION_NOT_SUPPORTED, nullptr);
  return CKR_FUNCTION_NOT_SUPPORTED;
}

VP11_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                      CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                                      CK_OBJECT_HANDLE hAuthenticationKey) {
  // The length comes by value, so it needs no null test. The state buffer is logged as an address,
  // not by its contents.
  P11_LOG_ENTRY("Session: %lu OperationState: %p OperationStateLen: %lu EncryptionKey: %lu AuthenticationKey: %lu",
                hSession, static_cast<void*>(pOperationState), ulOperationStateLen, hEncryptionKey, hAuthenticationKey);
  P11_LOG_RETURN(kLogError, CKR_FUNCTION_NOT_SUPPORTED, nullptr);
  return CKR_FUNCTION_NOT_SUPPORTED;
}
