// SPDX-License-Identifier: Apache-2.0
// entry_objects.cpp - the Cryptoki entry points of objects: attribute
// access, object management, search, creation and key generation.
#include "entry/entry_guard.h"
#include "object/key_objects.h"
#include "object/object_access.h"

using vp11::Guard;

// Object calls all run under SessionGuard, so each holds the gate shared together with the lock of
// the session it names. That lock protects the session and its connection, not the object: calls
// on two sessions may work with the same object at once. A search is spread over
// C_FindObjectsInit, C_FindObjects and C_FindObjectsFinal, which have to come in that order on one
// session. Failures are settled against the connection and then pass through the function's own
// list.
VP11_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                      CK_ULONG ulCount) {
  return vp11::SessionGuard(
      vp11::Fn::kGetAttributeValue, hSession, [&] { return vp11::C_GetAttributeValue(hSession, hObject, pTemplate, ulCount); });
}

VP11_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                      CK_ULONG ulCount) {
  // The template is input here, whereas C_GetAttributeValue also returns its results through it.
  return vp11::SessionGuard(vp11::Fn::kSetAttributeValue, hSession, [&] { return vp11::C_SetAttributeValue(hSession, hObject, pTemplate, ulCount); });
}

VP11_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
  return vp11::SessionGuard(
      vp11::Fn::kGetObjectSize, hSession, [&] { return vp11::C_GetObjectSize(hSession, hObject, pulSize); });
}

VP11_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                               CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject) {
  // The template describes what differs in the copy; the new handle comes back through
  // phNewObject, apart from the source handle hObject.
  return vp11::SessionGuard(vp11::Fn::kCopyObject, hSession, [&] {
    return vp11::C_CopyObject(hSession, hObject, pTemplate, ulCount, phNewObject);
  });
}

VP11_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  // Holds the gate shared, not alone, so calls on other sessions may be in flight while the object
  // is destroyed.
  return vp11::SessionGuard(
      vp11::Fn::kDestroyObject, hSession, [&] { return vp11::C_DestroyObject(hSession, hObject); });
}

VP11_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  // Starts the search for this session; the lock is released on return, so other calls on the
  // session can run between this and the first C_FindObjects.
  return vp11::SessionGuard(
      vp11::Fn::kFindObjectsInit, hSession, [&] { return vp11::C_FindObjectsInit(hSession, pTemplate, ulCount); });
}

VP11_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                                CK_ULONG_PTR pulObjectCount) {
  // ulMaxObjectCount bounds how many handles fit in phObject, and pulObjectCount receives how many
  // were found. The application repeats the call until that count is 0.
  return vp11::SessionGuard(vp11::Fn::kFindObjects, hSession, [&] {
    return vp11::C_FindObjects(hSession, phObject, ulMaxObjectCount, pulObjectCount);
  });
}

VP11_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  // Ends the search, after which the session can start another.
  return vp11::SessionGuard(
      vp11::Fn::kFindObjectsFinal, hSession, [&] { return vp11::C_FindObjectsFinal(hSession); });
}

VP11_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                 CK_OBJECT_HANDLE_PTR phObject) {
  return vp11::SessionGuard(vp11::Fn::kCreateObject, hSession, [&] { return vp11::C_CreateObject(hSession, pTemplate, ulCount, phObject); });
}

VP11_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                                CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
  return vp11::SessionGuard(vp11::Fn::kGenerateKey, hSession, [&] {
    return vp11::C_GenerateKey(hSession, pMechanism, pTemplate, ulCount, phKey);
  });
}

VP11_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                    CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                                    CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                                    CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
  // Two templates of the same types travel side by side, public before private, each followed by
  // its own count. The handles keep that order too. Exchanging the pairs would compile, so the
  // order has to be checked by eye against the prototype.
  return vp11::SessionGuard(vp11::Fn::kGenerateKeyPair, hSession, [&] {
    return vp11::C_GenerateKeyPair(hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                                   pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey);
  });
}
