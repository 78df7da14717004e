// SPDX-License-Identifier: Apache-2.0
// crypto_common.h - what the cryptographic operations of the module share:
// the session look-up of an operation call, the operation's own key copy,
// the usage attributes a key carries, and the mapping of a failed library
// call.
#ifndef VORAXP11_CRYPTO_COMMON_H
#define VORAXP11_CRYPTO_COMMON_H

#include <cstddef>

#include "object/attr_map.h"
#include "p11_types.h"
#include "session/handle_table.h"
#include "session/session.h"
#include "velkor.h"

namespace vp11 {

// Metadata ids of the usage attributes stored with an object (the
// extractable mark is kMetaExtractable of attr_map.h).
inline constexpr DWORD kMetaDerive = 17;
inline constexpr DWORD kMetaWrap = 18;
inline constexpr DWORD kMetaUnwrap = 19;
inline constexpr DWORD kMetaSign = 20;
inline constexpr DWORD kMetaVerify = 21;
inline constexpr DWORD kMetaEncrypt = 22;
inline constexpr DWORD kMetaDecrypt = 23;

// Initialised module and a connected session, in this order.
CK_RV LookupOpSession(CK_SESSION_HANDLE handle, P11Session** session);

// CKR_KEY_FUNCTION_NOT_PERMITTED when the object's stored attribute says
// false; a key without the attribute (made outside this module) may be used.
CK_RV CheckKeyUsage(CK_OBJECT_HANDLE key, DWORD meta_id);
// CheckKeyUsage's answer (and log line) when the stored flag is already known.
CK_RV KeyUsageResult(CK_OBJECT_HANDLE key, DWORD meta_id, bool stored_false);
// The object's stored attribute is present and false.
bool IsAttributeFalse(CK_OBJECT_HANDLE key, DWORD meta_id);

// Equal length and bytes, in time that does not depend on where they differ.
bool ConstantTimeEqual(const void* a, size_t a_len, const void* b, size_t b_len);

// The operation's own library key handle; released unless taken.
class KeyCopy {
 public:
  KeyCopy() = default;
  ~KeyCopy();
  KeyCopy(const KeyCopy&) = delete;
  KeyCopy& operator=(const KeyCopy&) = delete;
  // HM_GetHsmKeyCtx; false for a handle that is no key object.
  bool Acquire(P11Session* session, CK_OBJECT_HANDLE handle);
  // HM_GetHsmKeyCtxForUse: the copy and the facts a signing or verification
  // start checks, from one look-up.
  bool AcquireForUse(P11Session* session, CK_OBJECT_HANDLE handle, DWORD usage_id, KeyForUse* facts);
  // The answer for a failed Acquire: CKR_DEVICE_REMOVED when the session's
  // connection is lost (it is marked so), CKR_USER_NOT_LOGGED_IN on a public
  // session, else CKR_KEY_HANDLE_INVALID.
  CK_RV FailureRv(P11Session* session) const;
  void Reset(HKEYCTX key);
  HKEYCTX get() const { return key_; }
  HKEYCTX* out() { return &key_; }
  HKEYCTX Take();

 private:
  HKEYCTX key_ = nullptr;
  int code_ = 0;
};

// Ends every operation still held by a session record (close, logout).
void ReleaseOperationState(P11Session* session);

// The one start and the one end of every operation (operation/operation.h):
// a *Init whose checks all passed hands its new record over; the end frees
// what the record holds.
void StartOperation(P11Session* session, OpKind kind, Operation&& operation);
void EndOperation(P11Session* session, OpKind kind);
// The PKCS#11 rule every continuing or finishing call of an operation
// (C_Encrypt*, C_Decrypt*, C_Digest*, C_Sign*, C_Verify*, not the *Init
// calls) ends with: an error other than CKR_BUFFER_TOO_SMALL ends the
// operation. session is null when the call found none. Returns rv.
CK_RV ApplyOperationRule(P11Session* session, OpKind kind, CK_RV rv);
// Ends the operation after a call that answered rv; a failure because the
// HSM no longer has the operation's key drops its handle and answers
// CKR_DEVICE_ERROR.
CK_RV EndOperationAfter(P11Session* session, OpKind kind, CK_RV rv);

}  // namespace vp11

#endif  // VORAXP11_CRYPTO_COMMON_H
