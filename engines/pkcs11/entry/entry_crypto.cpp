// SPDX-License-Identifier: Apache-2.0
// entry_crypto.cpp - the Cryptoki entry points of the cryptographic
// services: each one hands over to the code of its service.
#include "entry/entry_guard.h"
#include "log/p11_log.h"
#include "operation/cipher_ops.h"
#include "operation/digest.h"
#include "operation/key_transfer.h"
#include "operation/random.h"
#include "operation/sign_verify.h"

using vp11::Guard;

// Cryptographic calls run under SessionGuard, which shares the gate and locks the one session, so
// different sessions work in parallel while calls on the same session queue. An operation spans
// several calls, from its Init through the updates to its Final, and the lock is released between
// them. After the service returns, the guard settles a failure against the state of the
// connection, retries pending removals and finishes a pending logout. The combined and recovering
// functions at the end take none of these steps and give a fixed answer.
VP11_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return vp11::SessionGuard(vp11::Fn::kEncryptInit, hSession, [&] { return vp11::C_EncryptInit(hSession, pMechanism, hKey); });
}

VP11_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                            CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
  // The lambda captures by reference, which is sound because the guard runs it before this
  // function returns. While the connection holds, an answer such as CKR_BUFFER_TOO_SMALL passes
  // Settle unchanged and goes on to Answer; if the session lost its connection during the call,
  // the caller gets CKR_DEVICE_REMOVED instead.
  return vp11::SessionGuard(vp11::Fn::kEncrypt, hSession, [&] {
    return vp11::C_Encrypt(hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
  });
}

VP11_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                  CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  // The lock covers this one part only. Two threads feeding one session cannot overlap inside a
  // part, but nothing here fixes the order in which their parts arrive, so the application has to
  // order them.
  return vp11::SessionGuard(vp11::Fn::kEncryptUpdate, hSession, [&] {
    return vp11::C_EncryptUpdate(hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
  });
}

VP11_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                                 CK_ULONG_PTR pulLastEncryptedPartLen) {
  // Takes no input data, only room for what the operation still has to give out.
  return vp11::SessionGuard(vp11::Fn::kEncryptFinal, hSession, [&] {
    return vp11::C_EncryptFinal(hSession, pLastEncryptedPart, pulLastEncryptedPartLen);
  });
}

VP11_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  // A login the HSM refuses while the call reopens its connection shows up here as follows: the
  // service fails with CKR_GENERAL_ERROR, LogoutPending() is true, the guard turns the answer into
  // CKR_USER_NOT_LOGGED_IN, and every session is logged out before the caller sees it.
  return vp11::SessionGuard(vp11::Fn::kDecryptInit, hSession, [&] { return vp11::C_DecryptInit(hSession, pMechanism, hKey); });
}

VP11_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                            CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  // An exception from the service does not reach the host: std::bad_alloc becomes CKR_HOST_MEMORY
  // and anything else CKR_GENERAL_ERROR. The session lock and the gate are released while the
  // exception unwinds, so the next call on the session is not blocked.
  return vp11::SessionGuard(vp11::Fn::kDecrypt, hSession, [&] {
    return vp11::C_Decrypt(hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
  });
}

VP11_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                                  CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  // Same locking as C_EncryptUpdate, with the ciphertext as input and the plain part as output;
  // both buffers have the same type, so swapping them would still compile.
  return vp11::SessionGuard(vp11::Fn::kDecryptUpdate, hSession, [&] {
    return vp11::C_DecryptUpdate(hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
  });
}

VP11_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
  return vp11::SessionGuard(vp11::Fn::kDecryptFinal, hSession, [&] { return vp11::C_DecryptFinal(hSession, pLastPart, pulLastPartLen); });
}

VP11_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  // Needs no key handle, but still a session, because the digest operation lives from this call to
  // its C_Digest or C_DigestFinal.
  return vp11::SessionGuard(vp11::Fn::kDigestInit, hSession, [&] { return vp11::C_DigestInit(hSession, pMechanism); });
}

VP11_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                           CK_ULONG_PTR pulDigestLen) {
  return vp11::SessionGuard(vp11::Fn::kDigest, hSession, [&] {
    return vp11::C_Digest(hSession, pData, ulDataLen, pDigest, pulDigestLen);
  });
}

VP11_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  // Has no output buffer; the bytes only feed the operation that C_DigestInit started.
  return vp11::SessionGuard(
      vp11::Fn::kDigestUpdate, hSession, [&] { return vp11::C_DigestUpdate(hSession, pPart, ulPartLen); });
}

VP11_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
  // Feeds a key to the running digest by its handle, so the application passes no key bytes here.
  return vp11::SessionGuard(vp11::Fn::kDigestKey, hSession, [&] { return vp11::C_DigestKey(hSession, hKey); });
}

VP11_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  return vp11::SessionGuard(
      vp11::Fn::kDigestFinal, hSession, [&] { return vp11::C_DigestFinal(hSession, pDigest, pulDigestLen); });
}

VP11_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return vp11::SessionGuard(vp11::Fn::kSignInit, hSession, [&] { return vp11::C_SignInit(hSession, pMechanism, hKey); });
}

VP11_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                         CK_ULONG_PTR pulSignatureLen) {
  // The signature length is a pointer because the call reports a size through it; C_Verify takes
  // the length by value, since there the signature is input.
  return vp11::SessionGuard(vp11::Fn::kSign, hSession, [&] {
    return vp11::C_Sign(hSession, pData, ulDataLen, pSignature, pulSignatureLen);
  });
}

VP11_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return vp11::SessionGuard(vp11::Fn::kSignUpdate, hSession, [&] { return vp11::C_SignUpdate(hSession, pPart, ulPartLen); });
}

VP11_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  // Ends what C_SignInit and the C_SignUpdate calls built up on this same session; a handle of
  // another session would reach that session's own operation.
  return vp11::SessionGuard(vp11::Fn::kSignFinal, hSession, [&] { return vp11::C_SignFinal(hSession, pSignature, pulSignatureLen); });
}

VP11_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return vp11::SessionGuard(vp11::Fn::kVerifyInit, hSession, [&] { return vp11::C_VerifyInit(hSession, pMechanism, hKey); });
}

VP11_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                           CK_ULONG ulSignatureLen) {
  // A signature that does not match is a failure like any other to the guard:
  // CKR_SIGNATURE_INVALID goes through Settle, and a connection lost during the call replaces it
  // with CKR_DEVICE_REMOVED. Only CKR_OK skips that step.
  return vp11::SessionGuard(vp11::Fn::kVerify, hSession, [&] {
    return vp11::C_Verify(hSession, pData, ulDataLen, pSignature, ulSignatureLen);
  });
}

VP11_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return vp11::SessionGuard(
      vp11::Fn::kVerifyUpdate, hSession, [&] { return vp11::C_VerifyUpdate(hSession, pPart, ulPartLen); });
}

VP11_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  // Both the signature and its length are input, so no size is reported back to the caller.
  return vp11::SessionGuard(
      vp11::Fn::kVerifyFinal, hSession, [&] { return vp11::C_VerifyFinal(hSession, pSignature, ulSignatureLen); });
}

VP11_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  return vp11::SessionGuard(vp11::Fn::kSeedRandom, hSession, [&] { return vp11::C_SeedRandom(hSession, pSeed, ulSeedLen); });
}

VP11_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen) {
  // Bound to a session like the other services, so threads drawing random bytes through one
  // session wait for each other, while threads with their own sessions do not.
  return vp11::SessionGuard(vp11::Fn::kGenerateRandom, hSession, [&] { return vp11::C_GenerateRandom(hSession, RandomData, ulRandomLen); });
}

VP11_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                            CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
  // The wrapping key comes before the key to be wrapped. Both are CK_OBJECT_HANDLE, so the
  // compiler would not notice them exchanged.
  return vp11::SessionGuard(vp11::Fn::kWrapKey, hSession, [&] {
    return vp11::C_WrapKey(hSession, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen);
  });
}

VP11_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                              CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                              CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  return vp11::SessionGuard(vp11::Fn::kUnwrapKey, hSession, [&] {
    return vp11::C_UnwrapKey(hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen, pTemplate,
                             ulAttributeCount, phKey);
  });
}

VP11_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                              CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  return vp11::SessionGuard(vp11::Fn::kDeriveKey, hSession, 
      [&] { return vp11::C_DeriveKey(hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey); });
}

// The combined and recovering functions: nothing is checked, not even
// initialisation.
#define VP11_UNSUPPORTED(name, ...)                                  \
  VP11_EXPORT CK_RV name(CK_SESSION_HANDLE hSession, __VA_ARGS__) {   \
    vp11::Log(vp11::kLogDebug, #name, "", nullptr, nullptr, "hSession: %lu", hSession); \
    P11_LOG_RETURN(vp11::kLogError, CKR_FUNCTION_NOT_SUPPORTED, nullptr);            \
    return CKR_FUNCTION_NOT_SUPPORTED;                                               \
  }

// Each use expands to a whole function definition, hence no semicolon. The macro supplies hSession
// and the list gives the remaining parameter types, left unnamed because the body does not read
// them. The first use becomes C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR,
// CK_OBJECT_HANDLE), which logs under the name "C_SignRecoverInit" through #name. The types must
// match the Cryptoki prototypes, as the function list stores these functions in typed members. No
// gate or lock is taken, so a call here does not wait for others.
VP11_UNSUPPORTED(C_SignRecoverInit, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
VP11_UNSUPPORTED(C_SignRecover, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
VP11_UNSUPPORTED(C_VerifyRecoverInit, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
VP11_UNSUPPORTED(C_VerifyRecover, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
VP11_UNSUPPORTED(C_DigestEncryptUpdate, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
VP11_UNSUPPORTED(C_DecryptDigestUpdate, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
VP11_UNSUPPORTED(C_SignEncryptUpdate, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
VP11_UNSUPPORTED(C_DecryptVerifyUpdate, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
