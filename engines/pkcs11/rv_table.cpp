// SPDX-License-Identifier: Apache-2.0
#include "rv_table.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace vp11 {
namespace {

// Holds, for each entry point, the return values it may give, and maps any other value to one of
// them. Table() builds one Entry per function on first use, and Of() finds it by using the Fn
// value as the row index, so rows and enumerators must stay in the same order. Listed() tests a
// value against the common, session and token groups and then the row's own list. Answer() relies
// on Listed() to keep a value or choose a replacement, and for a function in the table its result
// is always a listed value.
struct Entry {
  const char* name;
  bool session;  // takes a session handle
  bool token;    // uses the token (the HSM)
  // Values specific to this function. Session and token values need not be repeated here unless
  // token_values is false, as C_GetSlotInfo does with CKR_DEVICE_ERROR.
  std::vector<CK_RV> own;
  // The list has every value of a token function (a missing, removed or
  // failing token); false: only those in own.
  bool token_values = true;
};

using L = std::initializer_list<CK_RV>;

// Copies a and then b into a vector that owns its elements, which the rows need because the braced
// lists passed as arguments are gone once the table is built. Nothing is sorted or deduplicated;
// the lists are only searched, so neither would change a result.
std::vector<CK_RV> Join(L a, L b = {}) {
  std::vector<CK_RV> out(a);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The function descriptions' own lists (the values every function, every
// session function and every token function may answer are added below).
const std::vector<Entry>& Table() {
  // Shared by the encrypt, decrypt, sign and verify Init rows. C_DigestInit has a list of its own
  // without the key values, as it takes no key. None of these shared lists holds
  // CKR_CRYPTOKI_NOT_INITIALIZED, so each row that uses one has to add it.
  static const L init_key = {CKR_ARGUMENTS_BAD, CKR_FUNCTION_CANCELED, CKR_KEY_FUNCTION_NOT_PERMITTED,
                             CKR_KEY_HANDLE_INVALID, CKR_KEY_SIZE_RANGE, CKR_KEY_TYPE_INCONSISTENT,
                             CKR_MECHANISM_INVALID, CKR_MECHANISM_PARAM_INVALID, CKR_OPERATION_ACTIVE,
                             CKR_PIN_EXPIRED, CKR_USER_NOT_LOGGED_IN};
  // Shared by the functions that create an object: create, copy, generate, unwrap and derive.
  // Adding a value here widens what all of them may answer.
  static const L make = {CKR_ARGUMENTS_BAD, CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_TYPE_INVALID,
                         CKR_ATTRIBUTE_VALUE_INVALID, CKR_CURVE_NOT_SUPPORTED, CKR_FUNCTION_CANCELED,
                         CKR_MECHANISM_INVALID, CKR_MECHANISM_PARAM_INVALID, CKR_OPERATION_ACTIVE, CKR_PIN_EXPIRED,
                         CKR_SESSION_READ_ONLY, CKR_TEMPLATE_INCOMPLETE, CKR_TEMPLATE_INCONSISTENT,
                         CKR_TOKEN_WRITE_PROTECTED, CKR_USER_NOT_LOGGED_IN};
  // Has no CKR_USER_NOT_LOGGED_IN, unlike decrypt and sign. A lost login during C_Encrypt
  // therefore becomes CKR_OPERATION_NOT_INITIALIZED in Answer(), while C_Decrypt reports it
  // unchanged.
  static const L encrypt = {CKR_ARGUMENTS_BAD, CKR_BUFFER_TOO_SMALL, CKR_DATA_INVALID, CKR_DATA_LEN_RANGE,
                            CKR_FUNCTION_CANCELED, CKR_OPERATION_NOT_INITIALIZED};
  static const L decrypt = {CKR_ARGUMENTS_BAD, CKR_BUFFER_TOO_SMALL, CKR_ENCRYPTED_DATA_INVALID,
                            CKR_ENCRYPTED_DATA_LEN_RANGE, CKR_FUNCTION_CANCELED, CKR_OPERATION_NOT_INITIALIZED,
                            CKR_USER_NOT_LOGGED_IN};
  static const L digest = {CKR_ARGUMENTS_BAD, CKR_BUFFER_TOO_SMALL, CKR_FUNCTION_CANCELED,
                           CKR_OPERATION_NOT_INITIALIZED};
  // The only list with CKR_FUNCTION_REJECTED; from any other token function Answer() turns that
  // value into CKR_DEVICE_ERROR.
  static const L sign = {CKR_ARGUMENTS_BAD, CKR_BUFFER_TOO_SMALL, CKR_DATA_INVALID, CKR_DATA_LEN_RANGE,
                         CKR_FUNCTION_CANCELED, CKR_OPERATION_NOT_INITIALIZED, CKR_USER_NOT_LOGGED_IN,
                         CKR_FUNCTION_REJECTED};
  // Has no CKR_BUFFER_TOO_SMALL, since verifying returns no output data to the caller.
  static const L verify = {CKR_ARGUMENTS_BAD, CKR_DATA_INVALID, CKR_DATA_LEN_RANGE, CKR_FUNCTION_CANCELED,
                           CKR_OPERATION_NOT_INITIALIZED, CKR_SIGNATURE_INVALID, CKR_SIGNATURE_LEN_RANGE};
  // For the functions that are given a slot ID rather than a session handle.
  static const L slot = {CKR_SLOT_ID_INVALID};
  // Row position is the key: kInitialize is 0 and reads the first row, kFinalize is 1 and reads
  // the second. A row added, removed or moved without the same change in Fn gives every function
  // after it the wrong list, and nothing here checks for that. Rows that leave out the last field
  // get token_values = true. As a function-local static, the table is built once even if several
  // threads make the first call, and is only read afterwards.
  static const std::vector<Entry> table = {
      {"C_Initialize", false, false, Join({CKR_ARGUMENTS_BAD, CKR_CANT_LOCK, CKR_CRYPTOKI_ALREADY_INITIALIZED,
                                           CKR_NEED_TO_CREATE_THREADS})},
      {"C_Finalize", false, false, Join({CKR_ARGUMENTS_BAD, CKR_CRYPTOKI_NOT_INITIALIZED})},
      {"C_GetInfo", false, false, Join({CKR_ARGUMENTS_BAD, CKR_CRYPTOKI_NOT_INITIALIZED})},
      {"C_GetFunctionList", false, false, Join({CKR_ARGUMENTS_BAD})},
      {"C_GetSlotList", false, false, Join({CKR_ARGUMENTS_BAD, CKR_BUFFER_TOO_SMALL, CKR_CRYPTOKI_NOT_INITIALIZED})},
      // The slot's description asks the HSM, but its list holds no value
      // of a token that is missing or gone: only the device's error.
      {"C_GetSlotInfo", false, true, Join(slot, {CKR_ARGUMENTS_BAD, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_DEVICE_ERROR}),
       false},
      {"C_GetTokenInfo", false, true,
       Join(slot, {CKR_ARGUMENTS_BAD, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_TOKEN_NOT_RECOGNIZED})},
      {"C_GetMechanismList", false, true,
       Join(slot, {CKR_ARGUMENTS_BAD, CKR_BUFFER_TOO_SMALL, CKR_CRYPTOKI_NOT_INITIALIZED})},
      {"C_GetMechanismInfo", false, true,
       Join(slot, {CKR_ARGUMENTS_BAD, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_MECHANISM_INVALID})},
      {"C_OpenSession", false, true,
       Join(slot, {CKR_ARGUMENTS_BAD, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_SESSION_COUNT,
                   CKR_SESSION_PARALLEL_NOT_SUPPORTED, CKR_SESSION_READ_WRITE_SO_EXISTS, CKR_TOKEN_NOT_RECOGNIZED,
                   CKR_TOKEN_WRITE_PROTECTED})},
      {"C_CloseSession", true, true, Join({CKR_CRYPTOKI_NOT_INITIALIZED})},
      {"C_CloseAllSessions", false, true, Join(slot, {CKR_CRYPTOKI_NOT_INITIALIZED})},
      {"C_GetSessionInfo", true, true, Join({CKR_ARGUMENTS_BAD, CKR_CRYPTOKI_NOT_INITIALIZED})},
      {"C_Login", true, true,
       Join({CKR_ARGUMENTS_BAD, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_FUNCTION_CANCELED, CKR_OPERATION_NOT_INITIALIZED,
             CKR_PIN_INCORRECT, CKR_PIN_LOCKED, CKR_SESSION_READ_ONLY_EXISTS, CKR_USER_ALREADY_LOGGED_IN,
             CKR_USER_ANOTHER_ALREADY_LOGGED_IN, CKR_USER_PIN_NOT_INITIALIZED, CKR_USER_TOO_MANY_TYPES,
             CKR_USER_TYPE_INVALID,
             // An expired password: the PIN is right, and must be changed.
             CKR_PIN_EXPIRED, CKR_PIN_LEN_RANGE})},
      {"C_Logout", true, true, Join({CKR_CRYPTOKI_NOT_INITIALIZED, CKR_USER_NOT_LOGGED_IN})},
      {"C_CreateObject", true, true, Join(make, {CKR_CRYPTOKI_NOT_INITIALIZED})},
      {"C_CopyObject", true, true,
       Join(make, {CKR_CRYPTOKI_NOT_INITIALIZED, CKR_ACTION_PROHIBITED, CKR_OBJECT_HANDLE_INVALID})},
      {"C_DestroyObject", true, true,
       Join({CKR_CRYPTOKI_NOT_INITIALIZED, CKR_ACTION_PROHIBITED, CKR_OBJECT_HANDLE_INVALID, CKR_PIN_EXPIRED,
             CKR_SESSION_READ_ONLY, CKR_TOKEN_WRITE_PROTECTED})},
      {"C_GetObjectSize", true, true,
       Join({CKR_ARGUMENTS_BAD, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_INFORMATION_SENSITIVE, CKR_OBJECT_HANDLE_INVALID})},
      {"C_GetAttributeValue", true, true,
       Join({CKR_ARGUMENTS_BAD, CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID, CKR_BUFFER_TOO_SMALL,
             CKR_CRYPTOKI_NOT_INITIALIZED, CKR_OBJECT_HANDLE_INVALID})},
      {"C_SetAttributeValue", true, true,
       Join({CKR_ACTION_PROHIBITED, CKR_ARGUMENTS_BAD, CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_TYPE_INVALID,
             CKR_ATTRIBUTE_VALUE_INVALID, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_OBJECT_HANDLE_INVALID,
             CKR_SESSION_READ_ONLY, CKR_TEMPLATE_INCONSISTENT, CKR_TOKEN_WRITE_PROTECTED,
             CKR_USER_NOT_LOGGED_IN})},
      {"C_FindObjectsInit", true, true,
       Join({CKR_ARGUMENTS_BAD, CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID,
             CKR_CRYPTOKI_NOT_INITIALIZED, CKR_OPERATION_ACTIVE, CKR_PIN_EXPIRED})},
      {"C_FindObjects", true, true,
       Join({CKR_ARGUMENTS_BAD, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_OPERATION_NOT_INITIALIZED})},
      {"C_FindObjectsFinal", true, true, Join({CKR_CRYPTOKI_NOT_INITIALIZED, CKR_OPERATION_NOT_INITIALIZED})},
      {"C_EncryptInit", true, true, Join(init_key, {CKR_CRYPTOKI_NOT_INITIALIZED})},
      {"C_Encrypt", true, true, Join(encrypt, {CKR_CRYPTOKI_NOT_INITIALIZED})},
      {"C_EncryptUpdate", true, true, Join(encrypt, {CKR_CRYPTOKI_NOT_INITIALIZED})},
      {"C_EncryptFinal", true, true, Join(encrypt, {CKR_CRYPTOKI_NOT_INITIALIZED})},
      {"C_DecryptInit", true, true, Join(init_key, {CKR_CRYPTOKI_NOT_INITIALIZED})},
      {"C_Decrypt", true, true, Join(decrypt, {CKR_CRYPTOKI_NOT_INITIALIZED})},
      {"C_DecryptUpdate", true, true, Join(decrypt, {CKR_CRYPTOKI_NOT_INITIALIZED})},
      {"C_DecryptFinal", true, true, Join(decrypt, {CKR_CRYPTOKI_NOT_INITIALIZED})},
      {"C_DigestInit", true, true,
       Join({CKR_ARGUMENTS_BAD, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_FUNCTION_CANCELED, CKR_MECHANISM_INVALID,
             CKR_MECHANISM_PARAM_INVALID, CKR_OPERATION_ACTIVE, CKR_PIN_EXPIRED, CKR_USER_NOT_LOGGED_IN})},
      {"C_Digest", true, true, Join(digest, {CKR_CRYPTOKI_NOT_INITIALIZED})},
      {"C_DigestUpdate", true, true, Join(digest, {CKR_CRYPTOKI_NOT_INITIALIZED})},
      {"C_DigestKey", true, true,
       Join({CKR_CRYPTOKI_NOT_INITIALIZED, CKR_FUNCTION_CANCELED, CKR_KEY_HANDLE_INVALID, CKR_KEY_INDIGESTIBLE,
             CKR_KEY_SIZE_RANGE, CKR_OPERATION_NOT_INITIALIZED})},
      {"C_DigestFinal", true, true, Join(digest, {CKR_CRYPTOKI_NOT_INITIALIZED})},
      {"C_SignInit", true, true, Join(init_key, {CKR_CRYPTOKI_NOT_INITIALIZED})},
      {"C_Sign", true, true, Join(sign, {CKR_CRYPTOKI_NOT_INITIALIZED})},
      {"C_SignUpdate", true, true, Join(sign, {CKR_CRYPTOKI_NOT_INITIALIZED})},
      {"C_SignFinal", true, true, Join(sign, {CKR_CRYPTOKI_NOT_INITIALIZED})},
      {"C_VerifyInit", true, true, Join(init_key, {CKR_CRYPTOKI_NOT_INITIALIZED})},
      {"C_Verify", true, true, Join(verify, {CKR_CRYPTOKI_NOT_INITIALIZED})},
      {"C_VerifyUpdate", true, true, Join(verify, {CKR_CRYPTOKI_NOT_INITIALIZED})},
      {"C_VerifyFinal", true, true, Join(verify, {CKR_CRYPTOKI_NOT_INITIALIZED})},
      {"C_GenerateKey", true, true, Join(make, {CKR_CRYPTOKI_NOT_INITIALIZED})},
      {"C_GenerateKeyPair", true, true, Join(make, {CKR_CRYPTOKI_NOT_INITIALIZED, CKR_DOMAIN_PARAMS_INVALID})},
      {"C_WrapKey", true, true,
       Join({CKR_ARGUMENTS_BAD, CKR_BUFFER_TOO_SMALL, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_FUNCTION_CANCELED,
             CKR_KEY_HANDLE_INVALID, CKR_KEY_NOT_WRAPPABLE, CKR_KEY_SIZE_RANGE, CKR_KEY_UNEXTRACTABLE,
             CKR_MECHANISM_INVALID, CKR_MECHANISM_PARAM_INVALID, CKR_OPERATION_ACTIVE, CKR_PIN_EXPIRED,
             CKR_USER_NOT_LOGGED_IN, CKR_WRAPPING_KEY_HANDLE_INVALID, CKR_WRAPPING_KEY_SIZE_RANGE,
             CKR_WRAPPING_KEY_TYPE_INCONSISTENT})},
      {"C_UnwrapKey", true, true,
       Join(make, {CKR_BUFFER_TOO_SMALL, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_DOMAIN_PARAMS_INVALID,
                   CKR_UNWRAPPING_KEY_HANDLE_INVALID, CKR_UNWRAPPING_KEY_SIZE_RANGE,
                   CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, CKR_WRAPPED_KEY_INVALID, CKR_WRAPPED_KEY_LEN_RANGE})},
      {"C_DeriveKey", true, true,
       Join(make, {CKR_CRYPTOKI_NOT_INITIALIZED, CKR_DOMAIN_PARAMS_INVALID, CKR_KEY_HANDLE_INVALID,
                   CKR_KEY_SIZE_RANGE, CKR_KEY_TYPE_INCONSISTENT})},
      {"C_SeedRandom", true, true,
       Join({CKR_ARGUMENTS_BAD, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_FUNCTION_CANCELED, CKR_OPERATION_ACTIVE,
             CKR_RANDOM_SEED_NOT_SUPPORTED, CKR_RANDOM_NO_RNG, CKR_USER_NOT_LOGGED_IN})},
      {"C_GenerateRandom", true, true,
       Join({CKR_ARGUMENTS_BAD, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_FUNCTION_CANCELED, CKR_OPERATION_ACTIVE,
             CKR_RANDOM_NO_RNG, CKR_USER_NOT_LOGGED_IN})},
  };
  return table;
}

bool In(const std::vector<CK_RV>& list, CK_RV rv) { return std::find(list.begin(), list.end(), rv) != list.end(); }

// Does no range check, so callers must rule out kCount first, which would index one past the last
// row. FnName, Listed and Answer all do so.
const Entry& Of(Fn fn) { return Table()[static_cast<size_t>(fn)]; }

}  // namespace

// The result is a string literal in either case, never null, and the caller must not free it.
const char* FnName(Fn fn) { return fn < Fn::kCount ? Of(fn).name : "?"; }

// Goes from the widest group to the narrowest and stops at the first match. For example,
// CKR_PIN_INCORRECT passes the three group tests unmatched and is found in the own list of
// C_Login, but not in that of C_Logout.
bool Listed(Fn fn, CK_RV rv) {
  // Without a row nothing counts as listed, not even CKR_OK.
  if (fn >= Fn::kCount) return false;
  // Every function may answer these; a function the module does not offer
  // answers CKR_FUNCTION_NOT_SUPPORTED.
  if (rv == CKR_OK || rv == CKR_GENERAL_ERROR || rv == CKR_HOST_MEMORY || rv == CKR_FUNCTION_FAILED ||
      rv == CKR_FUNCTION_NOT_SUPPORTED)
    return true;
  const Entry& e = Of(fn);
  // CKR_DEVICE_REMOVED is accepted here for a session function whatever its token fields say.
  if (e.session && (rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED || rv == CKR_DEVICE_REMOVED))
    return true;
  // C_GetSlotInfo is the one row that sets token_values to false, so CKR_TOKEN_NOT_PRESENT is not
  // listed for it and Answer() turns that value into CKR_DEVICE_ERROR.
  if (e.token && e.token_values &&
      (rv == CKR_DEVICE_ERROR || rv == CKR_DEVICE_MEMORY || rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT))
    return true;
  return In(e.own, rv);
}

// The order of the tests matters: success first, then the general error, then listed values, and
// only then the replacements.
CK_RV Answer(Fn fn, CK_RV rv) {
  // A function outside the table has no list to fit, so its value passes unchanged; this also
  // guards the Of() call below.
  if (rv == CKR_OK || fn >= Fn::kCount) return rv;
  const bool token = Of(fn).token;
  // The one value 2.40 calls unrecoverable is never the answer for what the
  // HSM said: a function that uses the token answers its device error.
  if (rv == CKR_GENERAL_ERROR && token) return CKR_DEVICE_ERROR;
  // Listed() accepts CKR_GENERAL_ERROR for every function, so the test above has to come first or
  // it would never take effect. C_GetInfo does not use the token and so keeps CKR_GENERAL_ERROR.
  if (Listed(fn, rv)) return rv;
  // Reached only when the function does not list the missing login itself; C_WrapKey lists it and
  // has already returned.
  if (rv == CKR_USER_NOT_LOGGED_IN) {
    // The first listed candidate wins. C_GetAttributeValue gives CKR_OBJECT_HANDLE_INVALID,
    // C_FindObjects gives CKR_OPERATION_NOT_INITIALIZED, and C_FindObjectsInit, which lists
    // neither, gives CKR_DEVICE_REMOVED. C_GetSlotInfo lists none of the three and falls through
    // to the last line.
    for (CK_RV ended : {CKR_OBJECT_HANDLE_INVALID, CKR_OPERATION_NOT_INITIALIZED, CKR_DEVICE_REMOVED})
      if (Listed(fn, ended)) return ended;
  }
  // Example: CKR_TEMPLATE_INCOMPLETE, which C_WrapKey sets for an unknown key type, is not in its
  // list and becomes CKR_DEVICE_ERROR; an unlisted value from C_Finalize becomes
  // CKR_GENERAL_ERROR.
  return token ? CKR_DEVICE_ERROR : CKR_GENERAL_ERROR;
}

}  // namespace vp11
