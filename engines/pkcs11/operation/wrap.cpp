// SPDX-License-Identifier: Apache-2.0
// C_WrapKey: the HSM exports the key encrypted under a KEK of its own; the
// module chooses the blob type and the KEK's cipher settings. A key never
// leaves without a KEK, and a key marked not extractable never leaves.
#include "log/p11_log.h"
#include "module_state.h"
#include "operation/cipher_ops.h"
#include "operation/crypto_common.h"
#include "operation/key_transfer.h"
#include "operation/mechanisms.h"
#include "session/handle_table.h"
#include "session/session.h"
#include "status.h"
#include "helpers/vq_client_helper_params.h"

namespace vp11 {
namespace {

// Exports one HSM key encrypted under another, as a chain of checks in which the first failure
// sets rv and the remaining checks and the export are skipped. C_WrapKey takes hold of both keys,
// tests usage and extractability, picks a blob type from the key types, turns the mechanism into
// KekSettings through GetKekSettings, and puts them on the KEK with ApplyKekSettings before
// DExportKey runs. If the connection drops during the export, the KEK is set up again and the
// export is tried once more. Caller lengths go through ClampLen, which caps them at the DWORD
// maximum instead of cutting off high bits.
DWORD ClampLen(CK_ULONG len) { return len > 0xFFFFFFFFUL ? 0xFFFFFFFFUL : static_cast<DWORD>(len); }

CK_RV ExportFailure(int code) {
  const CK_RV rv = LibRv(code, {{D_KEY_NOT_EXPORTABLE_ERROR, CKR_KEY_UNEXTRACTABLE},
                                {D_ERR_OBJ_NOT_EXPORTABLE, CKR_KEY_UNEXTRACTABLE}});
  P11_LOG_LIB_ERROR(kLogError, code, "%s", rv == CKR_DEVICE_REMOVED ? "Connection errror. " : "Failed to export key.");
  return rv;
}

}  // namespace

// An unsupported mechanism is not an error here: the result is CKR_OK with known left false, so
// the caller must test both. The mechanism pointer must not be null.
CK_RV GetKekSettings(const CK_MECHANISM* mechanism, KekSettings* out) {
  *out = KekSettings{};
  const MechanismRow* row = FindMechanism(mechanism->mechanism);
  if (row == nullptr || (row->wrap & kWrapOn) == 0) return CKR_OK;
  out->known = true;
  if (row->wrap_text != nullptr) P11_LOG_DEBUG("%s", row->wrap_text);
  out->set_padding = (row->wrap & kWrapSetsKek) != 0;
  // OAEP takes its padding from the mechanism's parameter and returns early, so mode and IV keep
  // their defaults.
  if ((row->wrap & kWrapOaep) != 0) {
    out->oaep = true;
    const CK_RV rv = GetOaepParamsFromMechanism(mechanism, &out->padding);
    if (rv != CKR_OK) P11_LOG_ERROR(rv, "Failed to get OAEP parameters from mechanism.");
    return rv;
  }
  out->padding = row->wrap_padding;
  out->mode = row->wrap_mode;
  if ((row->wrap & kWrapIv) != 0) {
    // Borrowed from the caller's mechanism, so the settings are usable only while that parameter
    // buffer lives.
    out->iv = static_cast<const BYTE*>(mechanism->pParameter);
    out->iv_len = ClampLen(mechanism->ulParameterLen);
  }
  return CKR_OK;
}

// Returns 0 also when there is nothing to set, so the caller can treat any non-zero code as a
// failure.
int ApplyKekSettings(HKEYCTX kek, const KekSettings& settings) {
  if (kek == nullptr || !settings.set_padding) return 0;
  return SetKeyEncParams(kek, settings.padding, settings.mode, settings.iv, settings.iv_len);
}

CK_RV C_WrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE wrapping_key,
                CK_OBJECT_HANDLE key, CK_BYTE_PTR wrapped, CK_ULONG_PTR wrapped_len) {
  P11_LOG_ENTRY("hSession: %lu  hWrappingKey: %lu  hKey: %lu  pWrappedKey: %p *pulWrappedKeyLen: %lu", session,
                wrapping_key, key, static_cast<void*>(wrapped), wrapped_len != nullptr ? *wrapped_len : 0);
  P11Session* s = nullptr;
  CK_RV rv = LookupOpSession(session, &s);
  // A null wrapped buffer passes, since that is how a caller asks for the size.
  if (rv == CKR_OK && (mechanism == nullptr || wrapped_len == nullptr)) rv = CKR_ARGUMENTS_BAD;
  if (rv == CKR_OK && wrapping_key == 0) {
    // Without a KEK the key would leave the HSM in the clear.
    rv = CKR_WRAPPING_KEY_HANDLE_INVALID;
    P11_LOG_ERROR(rv, "A wrapping key is required.");
  }
  KeyCopy copy;
  KeyCopy kek;
  if (rv == CKR_OK && !copy.Acquire(s, key)) {
    rv = copy.FailureRv(s);
    P11_LOG_ERROR(rv, "Failed to get key handle.");
  }
  if (rv == CKR_OK && !kek.Acquire(s, wrapping_key)) {
    rv = kek.FailureRv(s);
    // Tells the caller which of the two handles was bad.
    if (rv == CKR_KEY_HANDLE_INVALID) rv = CKR_WRAPPING_KEY_HANDLE_INVALID;
    P11_LOG_ERROR(rv, "Invalid hWrappingKey handle: %lu", wrapping_key);
  }
  if (rv == CKR_OK) rv = CheckKeyUsage(wrapping_key, kMetaWrap);
  if (rv == CKR_OK && IsAttributeFalse(key, kMetaExtractable)) {
    rv = CKR_KEY_UNEXTRACTABLE;
    P11_LOG_ERROR(rv, "The key is not extractable.");
  }
  DWORD blob = 0;
  if (rv == CKR_OK) {
    switch (HM_GetKeyType(key)) {
      case HM_SECRET_KEY:
        if (HM_GetKeyType(wrapping_key) == HM_SECRET_KEY) {
          P11_LOG_DEBUG("Output format: SYM WRAPPED KEY BLOB");
          blob = SYM_WRAPPED_KEY_BLOB;
        } else {
          P11_LOG_DEBUG("Output format: SIMPLE BLOB PKCS#1");
          blob = SIMPLE_BLOB_PKCS1;
        }
        break;
      case HM_PRIVATE_KEY:
        P11_LOG_DEBUG("Output format: PRIVATEKEY BLOB P8");
        blob = PRIVATEKEY_BLOB_P8;
        break;
      case HM_PUBLIC_KEY:
        P11_LOG_DEBUG("Output format: PUBLICKEY BLOB");
        blob = PUBLICKEY_BLOB;
        break;
      default:
        rv = CKR_TEMPLATE_INCOMPLETE;
        P11_LOG_ERROR(rv, "Invalid key type: %d", HM_GetKeyType(key));
        break;
    }
  }
  KekSettings settings;
  if (rv == CKR_OK) rv = GetKekSettings(mechanism, &settings);
  if (rv == CKR_OK && !settings.known) {
    rv = CKR_MECHANISM_INVALID;
    P11_LOG_ERROR(rv, "Mechanism is not supported. Mechanism: %lu", mechanism->mechanism);
  }
  // OAEP replaces the blob type whatever the switch chose, so this step has to follow it.
  if (rv == CKR_OK && settings.oaep) {
    P11_LOG_DEBUG("Input format: SIMPLE_BLOB_OAEP");
    blob = WRAPPED_KEY_BLOB;
  }
  if (rv == CKR_OK && ApplyKekSettings(kek.get(), settings) != 0) {
    rv = CKR_WRAPPING_KEY_TYPE_INCONSISTENT;
    P11_LOG_ERROR(rv, "Failed to set KEK key properties.");
  }
  if (rv == CKR_OK) {
    DWORD len = ClampLen(*wrapped_len);
    int code = DExportKey(copy.get(), kek.get(), blob, 0, wrapped, &len);
    if (g_flags.auto_reconnect && ConnectionLost(s, code) && CheckReconnectSessionAndKey(s, copy.get()) == 0) {
      // The reconnect was given only the copy of the key to export, so the KEK is attached to the
      // session separately and its settings are applied again.
      SetKeySession(s, kek.get());
      ApplyKekSettings(kek.get(), settings);
      // The first call may have overwritten len, so the buffer size is restored.
      len = ClampLen(*wrapped_len);
      code = DExportKey(copy.get(), kek.get(), blob, 0, wrapped, &len);
    }
    *wrapped_len = len;
    // If the library answers D_MORE_DATA with a length of 48, a null buffer gives CKR_OK and a
    // 16-byte one CKR_BUFFER_TOO_SMALL; *wrapped_len is 48 both times.
    if (code == D_MORE_DATA && wrapped == nullptr) code = 0;
    if (code == D_MORE_DATA) {
      rv = CKR_BUFFER_TOO_SMALL;
      P11_LOG_ERROR(rv, "Buffer too small. Must be at least %lu.", static_cast<CK_ULONG>(len));
    } else if (code != 0) {
      rv = ExportFailure(code);
    }
  }
  P11_LOG_RETURN(kLogDebug, rv, "WrappedKeyLen: %lu", wrapped_len != nullptr ? *wrapped_len : 0);
  return rv;
}

}  // namespace vp11
