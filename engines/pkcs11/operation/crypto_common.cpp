// SPDX-License-Identifier: Apache-2.0
#include "operation/crypto_common.h"

#include <utility>

#include "log/p11_log.h"
#include "module_state.h"
#include "operation/cipher_ops.h"
#include "operation/digest.h"
#include "operation/mech_class.h"
#include "operation/mechanisms.h"
#include "operation/sign_verify.h"
#include "session/handle_table.h"

namespace vp11 {

CK_RV LookupOpSession(CK_SESSION_HANDLE handle, P11Session** session) {
  *session = nullptr;
  // The entry point's own session was found initialised, and stays so
  // while the call holds the gate.
  P11Session* s = CallSessionOf(handle);
  if (s == nullptr) {
    const CK_RV rv = CheckCryptoKiInit();
    if (rv != CKR_OK) return rv;
    s = FindSession(handle);
  }
  const CK_RV rv = UseSession(s);
  if (rv == CKR_OK) *session = s;
  return rv;
}

bool IsAttributeFalse(CK_OBJECT_HANDLE key, DWORD meta_id) {
  CK_BBOOL value = CK_TRUE;
  DWORD len = sizeof(value);
  return HM_GetHSMObjMetaAttrib(key, meta_id, &value, &len) && len == sizeof(value) && value == CK_FALSE;
}

CK_RV CheckKeyUsage(CK_OBJECT_HANDLE key, DWORD meta_id) { return KeyUsageResult(key, meta_id, IsAttributeFalse(key, meta_id)); }

CK_RV KeyUsageResult(CK_OBJECT_HANDLE key, DWORD meta_id, bool stored_false) {
  if (!stored_false) return CKR_OK;
  Log(kLogError, "CheckKeyUsage", "   ", nullptr, nullptr, "Key usage not permitted. hKey: %lu attribute: %u", key,
      static_cast<unsigned>(meta_id));
  return CKR_KEY_FUNCTION_NOT_PERMITTED;
}

bool ConstantTimeEqual(const void* a, size_t a_len, const void* b, size_t b_len) {
  if (a_len != b_len) return false;
  const volatile unsigned char* x = static_cast<const unsigned char*>(a);
  const volatile unsigned char* y = static_cast<const unsigned char*>(b);
  unsigned char diff = 0;
  for (size_t i = 0; i < a_len; ++i) diff |= static_cast<unsigned char>(x[i] ^ y[i]);
  return diff == 0;
}

KeyCopy::~KeyCopy() { HM_ReleaseHsmKeyCtx(&key_); }

bool KeyCopy::Acquire(P11Session* session, CK_OBJECT_HANDLE handle) {
  HM_ReleaseHsmKeyCtx(&key_);
  code_ = HM_GetHsmKeyCtx(session, handle, &key_);
  return code_ == 0;
}

bool KeyCopy::AcquireForUse(P11Session* session, CK_OBJECT_HANDLE handle, DWORD usage_id, KeyForUse* facts) {
  HM_ReleaseHsmKeyCtx(&key_);
  code_ = HM_GetHsmKeyCtxForUse(session, handle, usage_id, &key_, facts);
  return code_ == 0;
}

CK_RV KeyCopy::FailureRv(P11Session* session) const {
  if (code_ == D_KEY_NOT_EXISTS || code_ == D_ERR_CANNOT_OPEN_OBJ) return CKR_KEY_HANDLE_INVALID;
  // Opening the key met a lost connection: the application reopens its
  // session, where a missing key would have it find the key again.
  if (StateOf(session) == SessionState::kLost) return CKR_DEVICE_REMOVED;
  // A public session (the HSM refused the remembered credentials) has no
  // connection to open a key on: the application logs in.
  if (StateOf(session) == SessionState::kPublic) return CKR_USER_NOT_LOGGED_IN;
  if (StateOf(session) == SessionState::kConnected && ConnectionLost(session, code_)) {
    SettleAfterDeviceRemoved(session);
    return CKR_DEVICE_REMOVED;
  }
  return CKR_KEY_HANDLE_INVALID;
}

void KeyCopy::Reset(HKEYCTX key) {
  HM_ReleaseHsmKeyCtx(&key_);
  key_ = key;
}

HKEYCTX KeyCopy::Take() {
  HKEYCTX key = key_;
  key_ = nullptr;
  return key;
}

void ReleaseOperationState(P11Session* session) {
  if (session == nullptr) return;
  for (OpKind kind : {OpKind::kSign, OpKind::kVerify, OpKind::kEncrypt, OpKind::kDecrypt, OpKind::kDigest})
    EndOperation(session, kind);
  session->spare_key.Drop();
}

void StartOperation(P11Session* session, OpKind kind, Operation&& operation) {
  session->op(kind) = std::move(operation);
}

void EndOperation(P11Session* session, OpKind kind) {
  if (session == nullptr) return;
  Operation& op = session->op(kind);
  // A signing or verification key copy that no mechanism parameter touched
  // (PSS sets a padding, HMAC binds the key to its hash), still bound to the
  // session's library session, serves the next one.
  if ((kind == OpKind::kSign || kind == OpKind::kVerify) && op.key != nullptr && op.key_generation != 0 &&
      op.ctx_epoch == session->ctx_epoch && (op.sign_traits & (kSvPss | kSvHmac)) == 0)
    session->spare_key.Keep(op, session->ctx);
  op.End();
}

CK_RV ApplyOperationRule(P11Session* session, OpKind kind, CK_RV rv) {
  // Callers keep an operation open only after a length query or a buffer
  // too small; anything else they would retry from its *Init.
  if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL || session == nullptr) return rv;
  return EndOperationAfter(session, kind, rv);
}

CK_RV EndOperationAfter(P11Session* session, OpKind kind, CK_RV rv) {
  if (session == nullptr) return rv;
  // The HSM may have lost the key while the module saw nothing of it: asked
  // on the failure only, so a working operation costs no request. The
  // handle goes, so the next *Init answers CKR_KEY_HANDLE_INVALID and the
  // application finds the key again; this call answers its own list's
  // device error.
  const Operation& op = session->op(kind);
  const CK_OBJECT_HANDLE handle = op.key_handle;
  const bool gone = handle != 0 && op.key != nullptr &&
                    (rv == CKR_GENERAL_ERROR || rv == CKR_DEVICE_ERROR || rv == CKR_FUNCTION_FAILED ||
                     rv == CKR_KEY_HANDLE_INVALID) &&
                    KeyGoneFromHsm(session, op.key);
  EndOperation(session, kind);
  if (gone) {
    session->spare_key.Drop();
    if (P11Key* record = HM_DetachKeyHandle(handle)) HM_DestroyP11Key(record, nullptr, 0);
    P11_LOG_ERROR(CKR_DEVICE_ERROR, "The HSM no longer has the key of handle %lu.", handle);
    rv = CKR_DEVICE_ERROR;
  }
  return rv;
}

}  // namespace vp11
