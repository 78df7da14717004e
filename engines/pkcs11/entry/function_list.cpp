// SPDX-License-Identifier: Apache-2.0
// function_list.cpp - the function list handed to the host: version 2.40
// and the 68 entry points in the order of the Cryptoki 2.40 list.
#include "entry/entry_guard.h"
#include "log/p11_log.h"

namespace {

// Hosts reach the module through this one table, whose address C_GetFunctionList hands out. The
// entries are matched to members by position: a misplaced function of another type fails to
// compile, but two of the same type, such as C_EncryptInit and C_DecryptInit, could be exchanged
// unnoticed. The table has static storage, so the pointer stays valid while the module is loaded.
CK_FUNCTION_LIST g_FunctionList = {
    {2, 40},
    C_Initialize,
    C_Finalize,
    C_GetInfo,
    C_GetFunctionList,
    C_GetSlotList,
    C_GetSlotInfo,
    C_GetTokenInfo,
    C_GetMechanismList,
    C_GetMechanismInfo,
    C_InitToken,
    C_InitPIN,
    C_SetPIN,
    C_OpenSession,
    C_CloseSession,
    C_CloseAllSessions,
    C_GetSessionInfo,
    C_GetOperationState,
    C_SetOperationState,
    C_Login,
    C_Logout,
    C_CreateObject,
    C_CopyObject,
    C_DestroyObject,
    C_GetObjectSize,
    C_GetAttributeValue,
    C_SetAttributeValue,
    C_FindObjectsInit,
    C_FindObjects,
    C_FindObjectsFinal,
    C_EncryptInit,
    C_Encrypt,
    C_EncryptUpdate,
    C_EncryptFinal,
    C_DecryptInit,
    C_Decrypt,
    C_DecryptUpdate,
    C_DecryptFinal,
    C_DigestInit,
    C_Digest,
    C_DigestUpdate,
    C_DigestKey,
    C_DigestFinal,
    C_SignInit,
    C_Sign,
    C_SignUpdate,
    C_SignFinal,
    C_SignRecoverInit,
    C_SignRecover,
    C_VerifyInit,
    C_Verify,
    C_VerifyUpdate,
    C_VerifyFinal,
    C_VerifyRecoverInit,
    C_VerifyRecover,
    C_DigestEncryptUpdate,
    C_DecryptDigestUpdate,
    C_SignEncryptUpdate,
    C_DecryptVerifyUpdate,
    C_GenerateKey,
    C_GenerateKeyPair,
    C_WrapKey,
    C_UnwrapKey,
    C_DeriveKey,
    C_SeedRandom,
    C_GenerateRandom,
    C_GetFunctionStatus,
    C_CancelFunction,
    C_WaitForSlotEvent,
};

}  // namespace

// Takes no guard or gate, as a host calls it to find C_Initialize in the first place. Every caller
// gets the same table, not a copy.
VP11_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  P11_LOG_ENTRY("FunctionList: %p", static_cast<void*>(ppFunctionList));
  CK_RV rv = CKR_OK;
  // A null pointer is answered with CKR_ARGUMENTS_BAD and nothing is written; both outcomes share
  // the logged return below.
  if (ppFunctionList == nullptr)
    rv = CKR_ARGUMENTS_BAD;
  else
    *ppFunctionList = &g_FunctionList;
  P11_LOG_RETURN(vp11::kLogDebug, rv, nullptr);
  return rv;
}
