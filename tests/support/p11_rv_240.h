// SPDX-License-Identifier: Apache-2.0
// p11_rv_240.h - the return values Cryptoki 2.40 lists for each function
// that reaches a token, as the standard's function descriptions give them:
// the reference a test holds the module's answers to.
#ifndef VQ_TEST_P11_RV_240_H
#define VQ_TEST_P11_RV_240_H

#include <p11-kit/pkcs11.h>

#include <initializer_list>
#include <map>
#include <set>
#include <string>

namespace vq_test {

using RvSet = std::set<CK_RV>;

// Every session function lists these.
inline RvSet Common240() {
  // Ten codes, including the two about the session handle; this is the base for functions that
  // take a session, so a code added here widens every set built on it.
  return {CKR_OK,          CKR_CRYPTOKI_NOT_INITIALIZED, CKR_DEVICE_ERROR,  CKR_DEVICE_MEMORY,
          CKR_DEVICE_REMOVED, CKR_FUNCTION_FAILED,       CKR_GENERAL_ERROR, CKR_HOST_MEMORY,
          CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID};
}

// Takes the base by value, so the caller's set stays unchanged and can be extended again for
// another function. A code present in both appears once.
inline RvSet With(RvSet base, std::initializer_list<CK_RV> more) {
  base.insert(more.begin(), more.end());
  return base;
}

// The list of a function by name; empty for a name it does not know.
inline RvSet Rv240(const std::string& name) {
  // The shared sets below are built on each call, before the name is looked at; the branches then
  // return one as it is or extend it.
  const RvSet c = Common240();
  // For operations started with a key: eleven codes on top of the ten common ones, 21 in all.
  // CKR_OPERATION_ACTIVE belongs here because starting is what collides with an operation already
  // running.
  const RvSet init_key = With(c, {CKR_ARGUMENTS_BAD, CKR_FUNCTION_CANCELED, CKR_KEY_FUNCTION_NOT_PERMITTED,
                                  CKR_KEY_HANDLE_INVALID, CKR_KEY_SIZE_RANGE, CKR_KEY_TYPE_INCONSISTENT,
                                  CKR_MECHANISM_INVALID, CKR_MECHANISM_PARAM_INVALID, CKR_OPERATION_ACTIVE,
                                  CKR_PIN_EXPIRED, CKR_USER_NOT_LOGGED_IN});
  // For functions that create objects from a template, hence the attribute and template codes and
  // those for read-only sessions and write-protected tokens. It holds 25 codes, and several
  // branches below extend it.
  const RvSet make = With(c, {CKR_ARGUMENTS_BAD, CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_TYPE_INVALID,
                              CKR_ATTRIBUTE_VALUE_INVALID, CKR_CURVE_NOT_SUPPORTED, CKR_FUNCTION_CANCELED,
                              CKR_MECHANISM_INVALID, CKR_MECHANISM_PARAM_INVALID, CKR_OPERATION_ACTIVE,
                              CKR_PIN_EXPIRED, CKR_SESSION_READ_ONLY, CKR_TEMPLATE_INCOMPLETE,
                              CKR_TEMPLATE_INCONSISTENT, CKR_TOKEN_WRITE_PROTECTED, CKR_USER_NOT_LOGGED_IN});
  const RvSet encrypt = With(c, {CKR_ARGUMENTS_BAD, CKR_BUFFER_TOO_SMALL, CKR_DATA_INVALID, CKR_DATA_LEN_RANGE,
                                 CKR_FUNCTION_CANCELED, CKR_OPERATION_NOT_INITIALIZED});
  // Bad input is reported with the ENCRYPTED_DATA codes here, so the plain CKR_DATA_INVALID and
  // CKR_DATA_LEN_RANGE that encryption allows are not accepted for decryption.
  const RvSet decrypt = With(c, {CKR_ARGUMENTS_BAD, CKR_BUFFER_TOO_SMALL, CKR_ENCRYPTED_DATA_INVALID,
                                 CKR_ENCRYPTED_DATA_LEN_RANGE, CKR_FUNCTION_CANCELED,
                                 CKR_OPERATION_NOT_INITIALIZED, CKR_USER_NOT_LOGGED_IN});
  const RvSet digest = With(c, {CKR_ARGUMENTS_BAD, CKR_BUFFER_TOO_SMALL, CKR_FUNCTION_CANCELED,
                                CKR_OPERATION_NOT_INITIALIZED});
  const RvSet sign = With(c, {CKR_ARGUMENTS_BAD, CKR_BUFFER_TOO_SMALL, CKR_DATA_INVALID, CKR_DATA_LEN_RANGE,
                              CKR_FUNCTION_CANCELED, CKR_OPERATION_NOT_INITIALIZED, CKR_USER_NOT_LOGGED_IN,
                              CKR_FUNCTION_REJECTED});
  // Verification returns no output data, so CKR_BUFFER_TOO_SMALL is absent; a wrong signature and
  // one of the wrong length have separate codes.
  const RvSet verify = With(c, {CKR_ARGUMENTS_BAD, CKR_DATA_INVALID, CKR_DATA_LEN_RANGE, CKR_FUNCTION_CANCELED,
                                CKR_OPERATION_NOT_INITIALIZED, CKR_SIGNATURE_INVALID, CKR_SIGNATURE_LEN_RANGE});
  // Static, so built once on first use. Names must match exactly, including case.
  static const std::set<std::string> kInitKey = {"C_EncryptInit", "C_DecryptInit", "C_SignInit", "C_VerifyInit"};
  if (kInitKey.count(name)) return init_key;
  // One-shot, update and final calls share a set, so a test cannot tell from it which of the three
  // may give a certain code.
  if (name == "C_Encrypt" || name == "C_EncryptUpdate" || name == "C_EncryptFinal") return encrypt;
  if (name == "C_Decrypt" || name == "C_DecryptUpdate" || name == "C_DecryptFinal") return decrypt;
  if (name == "C_Sign" || name == "C_SignUpdate" || name == "C_SignFinal") return sign;
  if (name == "C_Verify" || name == "C_VerifyUpdate" || name == "C_VerifyFinal") return verify;
  if (name == "C_Digest" || name == "C_DigestUpdate" || name == "C_DigestFinal") return digest;
  // Like the keyed init set without its four KEY codes, because a digest starts without a key: 17
  // codes.
  if (name == "C_DigestInit")
    return With(c, {CKR_ARGUMENTS_BAD, CKR_FUNCTION_CANCELED, CKR_MECHANISM_INVALID, CKR_MECHANISM_PARAM_INVALID,
                    CKR_OPERATION_ACTIVE, CKR_PIN_EXPIRED, CKR_USER_NOT_LOGGED_IN});
  // Feeds a key into a running digest, so it needs an operation already initialized, and a key the
  // token will not hash has its own code.
  if (name == "C_DigestKey")
    return With(c, {CKR_FUNCTION_CANCELED, CKR_KEY_HANDLE_INVALID, CKR_KEY_INDIGESTIBLE,
                    CKR_OPERATION_NOT_INITIALIZED});
  if (name == "C_GenerateKey" || name == "C_CreateObject") return make;
  if (name == "C_GenerateKeyPair") return With(make, {CKR_DOMAIN_PARAMS_INVALID});
  // Deriving creates an object and also reads a base key, so the creation set gains the codes for
  // that key: 25 plus 4 gives 29.
  if (name == "C_DeriveKey")
    return With(make, {CKR_DOMAIN_PARAMS_INVALID, CKR_KEY_HANDLE_INVALID, CKR_KEY_SIZE_RANGE,
                       CKR_KEY_TYPE_INCONSISTENT});
  // Two inputs can be at fault: UNWRAPPING_KEY codes blame the key that does the work, WRAPPED_KEY
  // codes the blob being opened.
  if (name == "C_UnwrapKey")
    return With(make, {CKR_BUFFER_TOO_SMALL, CKR_DOMAIN_PARAMS_INVALID, CKR_UNWRAPPING_KEY_HANDLE_INVALID,
                       CKR_UNWRAPPING_KEY_SIZE_RANGE, CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, CKR_WRAPPED_KEY_INVALID,
                       CKR_WRAPPED_KEY_LEN_RANGE});
  // Plain KEY codes concern the key being exported, WRAPPING_KEY codes the key that protects it.
  // Nothing is created on the token, so this starts from the common set and not the creation one.
  if (name == "C_WrapKey")
    return With(c, {CKR_ARGUMENTS_BAD, CKR_BUFFER_TOO_SMALL, CKR_FUNCTION_CANCELED, CKR_KEY_HANDLE_INVALID,
                    CKR_KEY_NOT_WRAPPABLE, CKR_KEY_SIZE_RANGE, CKR_KEY_UNEXTRACTABLE, CKR_MECHANISM_INVALID,
                    CKR_MECHANISM_PARAM_INVALID, CKR_OPERATION_ACTIVE, CKR_PIN_EXPIRED, CKR_USER_NOT_LOGGED_IN,
                    CKR_WRAPPING_KEY_HANDLE_INVALID, CKR_WRAPPING_KEY_SIZE_RANGE,
                    CKR_WRAPPING_KEY_TYPE_INCONSISTENT});
  if (name == "C_GenerateRandom")
    return With(c, {CKR_ARGUMENTS_BAD, CKR_FUNCTION_CANCELED, CKR_OPERATION_ACTIVE, CKR_RANDOM_NO_RNG,
                    CKR_USER_NOT_LOGGED_IN});
  if (name == "C_DestroyObject")
    return With(c, {CKR_ACTION_PROHIBITED, CKR_OBJECT_HANDLE_INVALID, CKR_PIN_EXPIRED, CKR_SESSION_READ_ONLY,
                    CKR_TOKEN_WRITE_PROTECTED});
  // CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID and CKR_BUFFER_TOO_SMALL can concern a
  // single attribute of the template while the others were still filled in.
  if (name == "C_GetAttributeValue")
    return With(c, {CKR_ARGUMENTS_BAD, CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID, CKR_BUFFER_TOO_SMALL,
                    CKR_OBJECT_HANDLE_INVALID});
  if (name == "C_SetAttributeValue")
    return With(c, {CKR_ACTION_PROHIBITED, CKR_ARGUMENTS_BAD, CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_TYPE_INVALID,
                    CKR_ATTRIBUTE_VALUE_INVALID, CKR_OBJECT_HANDLE_INVALID, CKR_SESSION_READ_ONLY,
                    CKR_TEMPLATE_INCONSISTENT, CKR_TOKEN_WRITE_PROTECTED, CKR_USER_NOT_LOGGED_IN});
  if (name == "C_FindObjectsInit")
    return With(c, {CKR_ARGUMENTS_BAD, CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID,
                    CKR_OPERATION_ACTIVE, CKR_PIN_EXPIRED});
  // Needs a search begun by C_FindObjectsInit, which is why this and the final call list
  // CKR_OPERATION_NOT_INITIALIZED while the init lists CKR_OPERATION_ACTIVE.
  if (name == "C_FindObjects") return With(c, {CKR_ARGUMENTS_BAD, CKR_OPERATION_NOT_INITIALIZED});
  if (name == "C_FindObjectsFinal") return With(c, {CKR_OPERATION_NOT_INITIALIZED});
  if (name == "C_GetSessionInfo") return With(c, {CKR_ARGUMENTS_BAD});
  if (name == "C_CloseSession") return c;
  if (name == "C_Logout") return With(c, {CKR_USER_NOT_LOGGED_IN});
  // CKR_OPERATION_NOT_INITIALIZED applies to a context-specific login, which authorizes an
  // operation already started.
  if (name == "C_Login")
    return With(c, {CKR_ARGUMENTS_BAD, CKR_FUNCTION_CANCELED, CKR_OPERATION_NOT_INITIALIZED, CKR_PIN_INCORRECT,
                    CKR_PIN_LOCKED, CKR_SESSION_READ_ONLY_EXISTS, CKR_USER_ALREADY_LOGGED_IN,
                    CKR_USER_ANOTHER_ALREADY_LOGGED_IN, CKR_USER_PIN_NOT_INITIALIZED, CKR_USER_TOO_MANY_TYPES,
                    CKR_USER_TYPE_INVALID});
  // A copy is a new object made from a template, so it takes the creation set plus codes for the
  // source object.
  if (name == "C_CopyObject")
    return With(make, {CKR_ACTION_PROHIBITED, CKR_OBJECT_HANDLE_INVALID});
  if (name == "C_GetObjectSize")
    return With(c, {CKR_ARGUMENTS_BAD, CKR_INFORMATION_SENSITIVE, CKR_OBJECT_HANDLE_INVALID});
  if (name == "C_SeedRandom")
    return With(c, {CKR_ARGUMENTS_BAD, CKR_FUNCTION_CANCELED, CKR_OPERATION_ACTIVE, CKR_RANDOM_SEED_NOT_SUPPORTED,
                    CKR_RANDOM_NO_RNG, CKR_USER_NOT_LOGGED_IN});
  // Functions of the library itself: only what every function may answer
  // and their own values.
  const RvSet any = {CKR_OK, CKR_FUNCTION_FAILED, CKR_GENERAL_ERROR, CKR_HOST_MEMORY};
  // Runs before the library is initialized, so CKR_CRYPTOKI_NOT_INITIALIZED is no valid answer
  // here; the branches that need it add it themselves.
  if (name == "C_Initialize")
    return With(any, {CKR_ARGUMENTS_BAD, CKR_CANT_LOCK, CKR_CRYPTOKI_ALREADY_INITIALIZED,
                      CKR_NEED_TO_CREATE_THREADS});
  if (name == "C_Finalize" || name == "C_GetInfo") return With(any, {CKR_ARGUMENTS_BAD, CKR_CRYPTOKI_NOT_INITIALIZED});
  if (name == "C_GetFunctionList") return With(any, {CKR_ARGUMENTS_BAD});
  // Takes no slot id, hence no slot or device codes.
  if (name == "C_GetSlotList")
    return With(any, {CKR_ARGUMENTS_BAD, CKR_BUFFER_TOO_SMALL, CKR_CRYPTOKI_NOT_INITIALIZED});
  // Slot functions: no session codes.
  const RvSet slot = {CKR_OK,          CKR_CRYPTOKI_NOT_INITIALIZED, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY,
                      CKR_DEVICE_REMOVED, CKR_FUNCTION_FAILED,       CKR_GENERAL_ERROR, CKR_HOST_MEMORY,
                      CKR_SLOT_ID_INVALID, CKR_TOKEN_NOT_PRESENT};
  // Takes a slot id and not a session handle, so the session codes do not apply despite the name.
  if (name == "C_CloseAllSessions") return slot;
  // Built on the smaller library set: of the device codes only CKR_DEVICE_ERROR is added, and
  // CKR_TOKEN_NOT_PRESENT stays out because an empty slot can still be described.
  if (name == "C_GetSlotInfo")
    return With(any, {CKR_ARGUMENTS_BAD, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_DEVICE_ERROR, CKR_SLOT_ID_INVALID});
  if (name == "C_GetMechanismList") return With(slot, {CKR_ARGUMENTS_BAD, CKR_BUFFER_TOO_SMALL});
  if (name == "C_GetMechanismInfo") return With(slot, {CKR_ARGUMENTS_BAD, CKR_MECHANISM_INVALID});
  if (name == "C_GetTokenInfo") return With(slot, {CKR_ARGUMENTS_BAD, CKR_TOKEN_NOT_RECOGNIZED});
  // The session does not exist yet, so failures are told in terms of the slot, its token and the
  // limits on opening sessions.
  if (name == "C_OpenSession")
    return With(slot, {CKR_ARGUMENTS_BAD, CKR_SESSION_COUNT, CKR_SESSION_PARALLEL_NOT_SUPPORTED,
                       CKR_SESSION_READ_WRITE_SO_EXISTS, CKR_TOKEN_NOT_RECOGNIZED, CKR_TOKEN_WRITE_PROTECTED});
  // Not even CKR_OK is in this set, so a membership check for a misspelled or unlisted name fails
  // whatever the module answered.
  return {};
}

}  // namespace vq_test

#endif  // VQ_TEST_P11_RV_240_H
