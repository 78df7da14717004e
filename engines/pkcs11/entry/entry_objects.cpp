// SPDX-License-Identifier: Apache-2.0
// entry_objects.cpp - the Cryptoki entry points of objects: attribute
// access, object management, search, creation and key generation.
#include "entry/entry_guard.h"
#include "object/key_objects.h"
#include "object/object_access.h"

using vp11::Guard;

VP11_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                      CK_ULONG ulCount) {
  return vp11::SessionGuard(
      hSession, [&] { return vp11::C_GetAttributeValue(hSession, hObject, pTemplate, ulCount); },
      CKR_OBJECT_HANDLE_INVALID);
}

VP11_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                      CK_ULONG ulCount) {
  return vp11::SessionGuard(hSession, [&] { return vp11::C_SetAttributeValue(hSession, hObject, pTemplate, ulCount); });
}

VP11_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
  return vp11::SessionGuard(
      hSession, [&] { return vp11::C_GetObjectSize(hSession, hObject, pulSize); },
      CKR_OBJECT_HANDLE_INVALID);
}

VP11_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                               CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject) {
  return vp11::SessionGuard(hSession, [&] {
    return vp11::C_CopyObject(hSession, hObject, pTemplate, ulCount, phNewObject);
  }, CKR_OBJECT_HANDLE_INVALID);
}

VP11_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  return vp11::SessionGuard(
      hSession, [&] { return vp11::C_DestroyObject(hSession, hObject); },
      CKR_OBJECT_HANDLE_INVALID);
}

VP11_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return vp11::SessionGuard(
      hSession, [&] { return vp11::C_FindObjectsInit(hSession, pTemplate, ulCount); },
      CKR_OPERATION_NOT_INITIALIZED);
}

VP11_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                                CK_ULONG_PTR pulObjectCount) {
  return vp11::SessionGuard(hSession, [&] {
    return vp11::C_FindObjects(hSession, phObject, ulMaxObjectCount, pulObjectCount);
  }, CKR_OPERATION_NOT_INITIALIZED);
}

VP11_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  return vp11::SessionGuard(
      hSession, [&] { return vp11::C_FindObjectsFinal(hSession); },
      CKR_OPERATION_NOT_INITIALIZED);
}

VP11_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                 CK_OBJECT_HANDLE_PTR phObject) {
  return vp11::SessionGuard(hSession, [&] { return vp11::C_CreateObject(hSession, pTemplate, ulCount, phObject); });
}

VP11_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                                CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
  return vp11::SessionGuard(hSession, [&] {
    return vp11::C_GenerateKey(hSession, pMechanism, pTemplate, ulCount, phKey);
  });
}

VP11_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                    CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                                    CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                                    CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
  return vp11::SessionGuard(hSession, [&] {
    return vp11::C_GenerateKeyPair(hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                                   pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey);
  });
}
