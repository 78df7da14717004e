// SPDX-License-Identifier: Apache-2.0
// C_UnwrapKey: the HSM imports a wrapped key blob as a new object under a
// random name; the module chooses the blob type and the KEK's settings and
// gives the object its PKCS#11 metadata. A failed unwrap leaves nothing in
// the HSM.
#include <string>

#include "log/p11_log.h"
#include "module_state.h"
#include "object/attr_map.h"
#include "object/key_objects.h"
#include "object/key_template.h"
#include "operation/crypto_common.h"
#include "operation/key_transfer.h"
#include "session/making_names.h"
#include "session/handle_table.h"
#include "session/session.h"
#include "status.h"
#include "vq_alg_helper.h"

namespace vp11 {
namespace {

constexpr int kRsaPrivateSizedByBlob = -31;
// AES-256 (the default of a template without a length), AES-128, AES-192.
constexpr int kAesBySize[] = {9, 7, 8};

int HandleTypeOfAlg(int alg) {
  const DWORD a = static_cast<DWORD>(alg);
  if (IsSymKey(a) || IsHMACObj(a)) return HM_SECRET_KEY;
  if (IsAsymPrivKey(a)) return HM_PRIVATE_KEY;
  if (IsAsymPubKey(a)) return HM_PUBLIC_KEY;
  return 0;
}

CK_OBJECT_CLASS ClassOfHandleType(int type) {
  switch (type) {
    case HM_PRIVATE_KEY:
      return CKO_PRIVATE_KEY;
    case HM_PUBLIC_KEY:
      return CKO_PUBLIC_KEY;
    default:
      return CKO_SECRET_KEY;
  }
}

}  // namespace

CK_RV C_UnwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE unwrapping_key,
                  CK_BYTE_PTR wrapped, CK_ULONG wrapped_len, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                  CK_OBJECT_HANDLE_PTR key_handle) {
  // The names it draws are this process's makings until it returns.
  MakingCall making;
  P11_LOG_ENTRY("hSession: %lu  pMechanism: %p[%lu] hUnwrappingKey: %lu  pWrappedKey: %p ulWrappedKeyLen: %lu "
                "Template: %p AttribCount: %lu Key: %p",
                session, static_cast<void*>(mechanism), mechanism != nullptr ? mechanism->mechanism : 0,
                unwrapping_key, static_cast<void*>(wrapped), wrapped_len, static_cast<void*>(attributes), count,
                static_cast<void*>(key_handle));
  P11Session* s = nullptr;
  CK_RV rv = LookupOpSession(session, &s);
  if (rv == CKR_OK && (mechanism == nullptr || key_handle == nullptr || wrapped == nullptr || wrapped_len == 0 ||
                       wrapped_len > 0xFFFFFFFFUL || (attributes == nullptr && count != 0)))
    rv = CKR_ARGUMENTS_BAD;
  MetaHolder meta;
  KeyTemplateInfo info;
  info.alg_id = -1;
  if (rv == CKR_OK) rv = ReadNewKeyTemplate(__func__, "key", attributes, count, nullptr, &meta, &info);
  if (rv == CKR_OK && !IsSupportedUnwrapObject(info.object_class)) {
    rv = CKR_TEMPLATE_INCONSISTENT;
    P11_LOG_ERROR(rv, "Invalid key object class. Class: %lu", info.object_class);
  }
  if (rv == CKR_OK && info.object_class == CKO_PRIVATE_KEY && info.alg_id == 0 && info.key_type == CKK_RSA)
    info.alg_id = kRsaPrivateSizedByBlob;
  if (rv == CKR_OK && info.alg_id == 0) {
    rv = CKR_TEMPLATE_INCONSISTENT;
    P11_LOG_ERROR(rv, "Invalid key algorithm. nAlgId: %d", info.alg_id);
  }
  KeyCopy kek;
  if (rv == CKR_OK && unwrapping_key != 0) {
    if (!kek.Acquire(s, unwrapping_key)) {
      rv = kek.FailureRv(s);
      if (rv == CKR_KEY_HANDLE_INVALID) rv = CKR_UNWRAPPING_KEY_HANDLE_INVALID;
      P11_LOG_ERROR(rv, "Invalid unwrapping key handle: %lu", unwrapping_key);
    } else {
      rv = CheckKeyUsage(unwrapping_key, kMetaUnwrap);
    }
  }
  DWORD blob = 0;
  if (rv == CKR_OK && info.object_class == CKO_PRIVATE_KEY) {
    P11_LOG_DEBUG("Input format: PRIVATEKEY BLOB");
    blob = PRIVATEKEY_BLOB;
  } else if (rv == CKR_OK && info.object_class == CKO_SECRET_KEY) {
    int kek_alg = 0;
    if (kek.get() == nullptr || GetKeyAlg(kek.get(), &kek_alg) != 0) {
      rv = CKR_UNWRAPPING_KEY_HANDLE_INVALID;
      P11_LOG_ERROR(rv, "Failed to recover KEK algorithm.");
    } else if (IsAsymSecrecyPrivKey(static_cast<DWORD>(kek_alg))) {
      P11_LOG_DEBUG("Input format: SIMPLE_BLOB_PKCS1");
      blob = SIMPLE_BLOB_PKCS1;
    } else if (IsSymKey(static_cast<DWORD>(kek_alg))) {
      P11_LOG_DEBUG("Input format: SYM_WRAPPED_KEY_BLOB");
      blob = SYM_WRAPPED_KEY_BLOB;
    } else {
      rv = CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
      P11_LOG_ERROR(rv, "Invalid KEK algorithm(%d).", kek_alg);
    }
  } else if (rv == CKR_OK) {
    P11_LOG_DEBUG("Input format: Not informed in template CKA_CLASS");
  }
  KekSettings settings;
  if (rv == CKR_OK) rv = GetKekSettings(mechanism, &settings);
  if (rv == CKR_OK && settings.oaep) {
    P11_LOG_DEBUG("Input format: WRAPPED_KEY_BLOB (OAEP)");
    blob = WRAPPED_KEY_BLOB;
  }
  if (rv == CKR_OK && blob == 0) {
    rv = CKR_TEMPLATE_INCOMPLETE;
    P11_LOG_ERROR(rv, "Could not calculate blob type.");
  }
  if (rv == CKR_OK && ApplyKekSettings(kek.get(), settings) != 0) {
    rv = CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
    P11_LOG_ERROR(rv, "Failed to set KEK key properties.");
  }
  HKEYCTX key = nullptr;
  std::string name;
  bool kek_gone = false;
  making.For(info.token_false);
  if (rv == CKR_OK) {
    auto import = [&](int alg) {
      int code = ImportNamedKey(s, kek.get(), blob, alg, info.key_flags, wrapped, static_cast<DWORD>(wrapped_len),
                                &key, &name);
      if (code != 0) DropAskedName(s, &name);
      if (g_flags.auto_reconnect && (code == kNoNameDrawn || ConnectionLost(s, code)) &&
          CheckReconnectSessionAndKey(s, kek.get()) == 0) {
        ApplyKekSettings(kek.get(), settings);
        code = ImportNamedKey(s, kek.get(), blob, alg, info.key_flags, wrapped, static_cast<DWORD>(wrapped_len),
                              &key, &name);
        if (code != 0) DropAskedName(s, &name);
        // A session key lives on its connection: the HSM forgot it when the
        // old one went, and the new one cannot unwrap under it.
        if (code != 0 && KeyGoneFromHsm(s, kek.get())) kek_gone = true;
      }
      return code;
    };
    int code = import(info.alg_id);
    if (info.object_class == CKO_SECRET_KEY && info.key_type == CKK_AES && info.key_length == 0) {
      // C_UnwrapKey takes no CKA_VALUE_LEN: the key is as long as what was
      // unwrapped, which only the HSM sees. It refuses key bytes of another
      // length than the algorithm's and keeps nothing then.
      for (int alg : kAesBySize) {
        if (code != D_ERR_INVALID_KEY) break;
        if (alg == info.alg_id) continue;
        P11_LOG_DEBUG("Unwrapped key is not of algorithm %d. Trying %d.", info.alg_id, alg);
        code = import(alg);
      }
    }
    if (code != 0) {
      key = nullptr;
      rv = kek_gone ? CKR_UNWRAPPING_KEY_HANDLE_INVALID : MakingRv(s, code);
      P11_LOG_LIB_ERROR(kLogError, code, "Failed to import named key.");
    }
  }
  int type = 0;
  if (rv == CKR_OK) {
    int alg = 0;
    const int code = GetKeyAlg(key, &alg);
    if (code != 0) {
      rv = ConnectionLost(s, code) ? CKR_DEVICE_REMOVED : CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
      P11_LOG_LIB_ERROR(kLogError, code, "Failed to recover imported key type.");
    } else if ((type = HandleTypeOfAlg(alg)) == 0) {
      rv = CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
      P11_LOG_ERROR(rv, "Invalid key type (%d).", alg);
    } else {
      rv = SetNewKeyMetadata(info, ClassOfHandleType(type), alg, meta.meta);
    }
    // Nothing of a refused key stays in the HSM, also when the connection
    // broke under it (removed when the next library session opens).
    if (rv != CKR_OK) RemoveNewObject(s, name, &key);
  }
  if (rv == CKR_OK) {
    rv = FinishNewObject(session, s, name, type, &key, &meta.meta, key_handle);
    if (rv == CKR_OK) P11_LOG_DEBUG("Key handle: %lu", *key_handle);
  }
  P11_LOG_RETURN(rv == CKR_OK ? kLogDebug : kLogError, rv, nullptr);
  return rv;
}

}  // namespace vp11
