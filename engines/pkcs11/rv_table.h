// SPDX-License-Identifier: Apache-2.0
// rv_table.h - what each entry point may answer: its Cryptoki 2.40 return
// list, and the one rule that brings any other value into it. Every guard
// of the entry layer passes its answer through Answer().
#ifndef VORAXP11_RV_TABLE_H
#define VORAXP11_RV_TABLE_H

#include <cstddef>

#include "p11_types.h"

namespace vp11 {

// The entry points that answer more than a constant, in function-list order.
enum class Fn : unsigned char {
  kInitialize, kFinalize, kGetInfo, kGetFunctionList, kGetSlotList, kGetSlotInfo, kGetTokenInfo,
  kGetMechanismList, kGetMechanismInfo, kOpenSession, kCloseSession, kCloseAllSessions, kGetSessionInfo,
  kLogin, kLogout, kCreateObject, kCopyObject, kDestroyObject, kGetObjectSize, kGetAttributeValue,
  kSetAttributeValue, kFindObjectsInit, kFindObjects, kFindObjectsFinal, kEncryptInit, kEncrypt,
  kEncryptUpdate, kEncryptFinal, kDecryptInit, kDecrypt, kDecryptUpdate, kDecryptFinal, kDigestInit, kDigest,
  kDigestUpdate, kDigestKey, kDigestFinal, kSignInit, kSign, kSignUpdate, kSignFinal, kVerifyInit, kVerify,
  kVerifyUpdate, kVerifyFinal, kGenerateKey, kGenerateKeyPair, kWrapKey, kUnwrapKey, kDeriveKey, kSeedRandom,
  kGenerateRandom, kCount
};

const char* FnName(Fn fn);
// Whether 2.40 lists rv for the function (with the values every function
// may answer: CKR_OK, CKR_GENERAL_ERROR, CKR_HOST_MEMORY, CKR_FUNCTION_FAILED,
// CKR_FUNCTION_NOT_SUPPORTED).
bool Listed(Fn fn, CK_RV rv);
// The answer of the function for rv. A listed value stays. Otherwise, in
// this order: a missing login (the HSM refused the remembered password
// while the call reopened its connection) is what the function lists for
// "the handle or the operation ended with the logout" (object calls:
// CKR_OBJECT_HANDLE_INVALID; operation calls: CKR_OPERATION_NOT_INITIALIZED),
// else CKR_DEVICE_REMOVED where listed; and any other value,
// CKR_GENERAL_ERROR included, is CKR_DEVICE_ERROR where the function uses
// the token, else CKR_GENERAL_ERROR.
CK_RV Answer(Fn fn, CK_RV rv);

}  // namespace vp11

#endif  // VORAXP11_RV_TABLE_H
