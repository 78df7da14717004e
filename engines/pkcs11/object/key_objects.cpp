// SPDX-License-Identifier: Apache-2.0
#include "object/key_objects.h"

#include <new>

#include "log/p11_log.h"
#include "module_state.h"
#include "object/attr_map.h"
#include "object/computed_attrs.h"
#include "object/key_template.h"
#include "session/handle_table.h"
#include "session/making_names.h"
#include "session/session.h"
#include "status.h"
#include "vq_alg_helper.h"

namespace vp11 {
namespace {

constexpr int kNameAttempts = 3;
constexpr DWORD kPubKeyBufferLen = 2048;

// Removes a new object that its call cannot hand out. Its key handle is
// closed bound to no library session: the one it was made on may have been
// closed by a failed reopen. Without a working session the removal waits
// for the next one that opens.
}  // namespace

void RemoveNewObject(P11Session* s, const std::string& name, HKEYCTX* key) {
  if (key != nullptr && *key != nullptr) {
    HSESSIONCTX none = nullptr;
    DSetKeyParam(*key, DKP_SESSION, reinterpret_cast<BYTE*>(&none), sizeof(none), 0);
    DDestroyKey(key, 0);
  }
  if (name.empty()) return;
  int code = s->ctx != nullptr ? DRemoveObj(s->ctx, const_cast<char*>(name.c_str())) : -1;
  if (code != 0 && code != D_ERR_CANNOT_OPEN_OBJ && g_flags.auto_reconnect && ConnectionLost(s, code) &&
      CheckReconnectSession(s) == 0)
    code = DRemoveObj(s->ctx, const_cast<char*>(name.c_str()));
  if (RemovalEndsName(name, code)) return;
  // An error reply on a working connection ends nothing either: the object
  // is there, and the removal is tried again at the next chance.
  if (code != D_ERR_CANNOT_OPEN_OBJ && s->ctx != nullptr && !ConnectionLost(s, code))
    P11_LOG_LIB_ERROR(kLogError, code, "Failed to remove the new object. Object name: %s", name.c_str());
  RecordPendingRemoval(name);
}

void DropAskedName(P11Session* s, std::string* asked) {
  if (asked->empty()) return;
  RemoveNewObject(s, *asked, nullptr);
  asked->clear();
}

bool AskedNameMayExist(P11Session* s, int code) {
  // A making call is several requests: an error reply may come from one
  // after the HSM made the object, as may a lost reply. The name was drawn
  // fresh, so removing it can only remove what this call made; only a name
  // the HSM says is taken belongs to someone else.
  (void)s;
  return code != 0 && code != D_ERR_OBJ_ALREADY_EXISTS && code != kNoNameDrawn;
}

CK_RV MakingRv(P11Session* s, int code) {
  if (code != kNoNameDrawn) {
    // An answer of the HSM the module has no meaning for is the device's
    // error, which every making call lists, not the unrecoverable one.
    const CK_RV rv = LibRv(code);
    return rv == CKR_GENERAL_ERROR ? CKR_DEVICE_ERROR : rv;
  }
  // No name could be drawn: the HSM's random source failed on a working
  // connection, or the connection itself is gone.
  return ConnectionGone(s) ? CKR_DEVICE_REMOVED : CKR_DEVICE_ERROR;
}

namespace {

template <class Make>
int NamedLoop(P11Session* s, std::string* name, Make make) {
  int rv = kNoNameDrawn;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string candidate = MarkedIfSessionObject(GenerateRndObjName(s));
    if (candidate.empty()) {
      P11_LOG_ERROR(CKR_DEVICE_ERROR, "Could not generate full key name. retry: [%d]", attempt);
      continue;
    }
    P11_LOG_DEBUG("Key name: [%s] retry: [%d]", candidate.c_str(), attempt);
    rv = make(candidate);
    NoteMakingReply(s, candidate, rv);
    if (rv == 0) {
      *name = std::move(candidate);
      return 0;
    }
    // The reply was lost: the HSM may have made the object all the same,
    // so the caller learns the name it asked for and removes it.
    if (AskedNameMayExist(s, rv)) *name = std::move(candidate);
    if (rv != D_ERR_OBJ_ALREADY_EXISTS) break;
  }
  return rv;
}


bool IsAcceptedSecretKeyGen(CK_MECHANISM_TYPE m) {
  // Every secret-key generation the mechanism list announces, and 2-key 3DES.
  return m == CKM_DES_KEY_GEN || m == CKM_DES2_KEY_GEN || m == CKM_DES3_KEY_GEN || m == CKM_GENERIC_SECRET_KEY_GEN ||
         m == CKM_AES_KEY_GEN || m == CKM_RC4_KEY_GEN;
}

CK_KEY_TYPE SecretKeyTypeOfAlg(int alg) {
  if (IsHMACObj(static_cast<DWORD>(alg))) return CKK_GENERIC_SECRET;
  CK_KEY_TYPE type = CKK_GENERIC_SECRET;
  AlgId2P11KeyType(alg, &type);
  return type;
}

}  // namespace

int GenerateNamedKey(P11Session* s, int alg, DWORD flags, HKEYCTX* key, std::string* name) {
  P11_LOG_ENTRY("Alg: %d Flags: 0x%x", alg, static_cast<unsigned>(flags));
  return NamedLoop(s, name, [&](std::string& candidate) {
    return DGenerateKey(s->ctx, candidate.data(), alg, flags, key);
  });
}

int ImportNamedKey(P11Session* s, HKEYCTX kek, DWORD blob_type, int alg, DWORD flags, const BYTE* blob,
                   DWORD blob_length, HKEYCTX* key, std::string* name) {
  P11_LOG_ENTRY("BlobType: %u Alg: %d Flags: 0x%x Len: %u", static_cast<unsigned>(blob_type), alg,
                static_cast<unsigned>(flags), static_cast<unsigned>(blob_length));
  return NamedLoop(s, name, [&](std::string& candidate) {
    return DImportKey(s->ctx, candidate.data(), kek, blob_type, alg, flags, const_cast<BYTE*>(blob), blob_length, key);
  });
}

int GenPubKeyFromPriKey(P11Session* s, HKEYCTX private_key, DWORD flags, HKEYCTX* public_key, std::string* name) {
  BYTE buffer[kPubKeyBufferLen] = {};
  DWORD length = sizeof(buffer);
  int code = DExportKey(private_key, nullptr, PUBLICKEY_BLOB, 0, buffer, &length);
  if (g_flags.auto_reconnect && ConnectionLost(s, code) && CheckReconnectSessionAndKey(s, private_key) == 0) {
    length = sizeof(buffer);
    code = DExportKey(private_key, nullptr, PUBLICKEY_BLOB, 0, buffer, &length);
  }
  if (code != 0) {
    P11_LOG_LIB_ERROR(kLogError, code, "Failed to export public key from key pair.");
    return code;
  }
  code = ImportNamedKey(s, nullptr, PUBLICKEY_BLOB_HSM, kAlgPubKey, flags, buffer, length, public_key, name);
  if (code != 0) DropAskedName(s, name);
  if (g_flags.auto_reconnect && ConnectionLost(s, code) && CheckReconnectSession(s) == 0) {
    code = ImportNamedKey(s, nullptr, PUBLICKEY_BLOB_HSM, kAlgPubKey, flags, buffer, length, public_key, name);
    if (code != 0) DropAskedName(s, name);
  }
  if (code != 0) P11_LOG_LIB_ERROR(kLogError, code, "Failed to import public key into HSM.");
  return code;
}

CK_RV ReadNewKeyTemplate(const char* caller, const char* what, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                         const CK_MECHANISM* mechanism, MetaHolder* meta, KeyTemplateInfo* info) {
  if (DCreateObjMetadata(&meta->meta, 0) != 0) {
    P11_LOG_ERROR_AS(caller, CKR_GENERAL_ERROR, "Failed to create %s metadata handle.", what);
    return CKR_GENERAL_ERROR;
  }
  info->want_value = false;
  const CK_RV rv = GetKeyInfoFromP11TemplateList(attributes, count, meta->meta, mechanism, info);
  if (rv != CKR_OK) P11_LOG_ERROR_AS(caller, rv, "Failed to parse %s attribute list.", what);
  return rv;
}

CK_RV SetDefaultClassAndType(HOBJMETACTX meta, CK_OBJECT_CLASS object_class, CK_KEY_TYPE key_type) {
  uint32_t probe = 0;
  DWORD len = sizeof(probe);
  CK_RV rv = CKR_OK;
  if (DGetObjMetadata(meta, kMetaClass, &probe, &len, 0) != 0) {
    const CK_ULONG value = object_class;
    rv = SetObjMetadata(meta, kMetaClass, &value, sizeof(value));
  }
  len = sizeof(probe);
  if (rv == CKR_OK && !IsNoKeyType(key_type) && DGetObjMetadata(meta, kMetaKeyType, &probe, &len, 0) != 0) {
    const CK_ULONG value = key_type;
    rv = SetObjMetadata(meta, kMetaKeyType, &value, sizeof(value));
  }
  return rv;
}

CK_RV SetNewKeyMetadata(const KeyTemplateInfo& info, CK_OBJECT_CLASS object_class, int alg, HOBJMETACTX meta) {
  CK_KEY_TYPE key_type = 0;
  if (!AlgId2P11KeyType(alg, &key_type)) key_type = static_cast<CK_KEY_TYPE>(-1);
  const CK_RV rv = SetKeyProtectionMetadata(info, object_class, meta);
  return rv == CKR_OK ? SetDefaultClassAndType(meta, object_class, key_type) : rv;
}

CK_RV FinishNewObject(CK_SESSION_HANDLE session_handle, P11Session* s, const std::string& name, int handle_type,
                      HKEYCTX* key, HOBJMETACTX* meta, CK_OBJECT_HANDLE* handle) {
  CK_RV rv = CKR_OK;
  uint64_t stamp = 0;
  // A session object is another application's to every search until it has
  // a handle, unless this process says it is making it. Every making is
  // noted (a search asks only about session objects): cheaper than reading
  // what the template made of CKA_TOKEN.
  HM_NoteSessionObjectMaking(name, session_handle);
  struct EndMaking {
    const std::string& name;
    ~EndMaking() { HM_EndSessionObjectMaking(name); }
  } end_making{name};
  const int code = UpdateKeyMetadata(s, name.c_str(), meta, &stamp);
  if (code != 0) {
    rv = MakingRv(s, code);
    P11_LOG_LIB_ERROR(kLogError, code, "Failed to define key metadata. Error: %d", code);
  }
  P11Key* record = nullptr;
  if (rv == CKR_OK) {
    record = new (std::nothrow) P11Key{};
    if (record == nullptr) rv = CKR_HOST_MEMORY;
  }
  if (rv == CKR_OK) {
    record->hKey = key != nullptr ? *key : nullptr;
    if (record->hKey != nullptr) {
      // Kept by the table beyond this session's life.
      HSESSIONCTX none = nullptr;
      DSetKeyParam(record->hKey, DKP_SESSION, reinterpret_cast<BYTE*>(&none), sizeof(none), 0);
      record->opened_generation = ReopenGeneration();
    }
    record->hObjectMeta = *meta;
    record->meta_stamp = stamp;
    bool is_new = false;
    const CK_OBJECT_HANDLE made = HM_GenerateNewObjectHandle(record, handle_type, session_handle, &is_new);
    if (made != 0 && !is_new) {
      // Another session's search gave the object its handle first, which
      // took the new metadata (or kept a record read later still); the
      // object stays. The key handle is closed
      // (not removed from the HSM): the record opens its own on first use.
      if (record->hKey != nullptr) DDestroyKey(&record->hKey, 0);
      if (record->hObjectMeta != nullptr) DDestroyObjMetadata(&record->hObjectMeta, 0);
      delete record;
    }
    if (made != 0) {
      if (key != nullptr) *key = nullptr;
      *meta = nullptr;
      *handle = made;
      P11_LOG_DEBUG("Object handle: %lu", made);
      return CKR_OK;
    }
    record->hKey = nullptr;
    record->hObjectMeta = nullptr;
    rv = CKR_GENERAL_ERROR;
    P11_LOG_ERROR(rv, "No object handle for the new object (handle table full?). Object name: %s", name.c_str());
  }
  delete record;
  RemoveNewObject(s, name, key);
  if (*meta != nullptr) DDestroyObjMetadata(meta, 0);
  return rv;
}

CK_RV C_GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR attributes,
                    CK_ULONG count, CK_OBJECT_HANDLE_PTR key_handle) {
  // The names it draws are this process's makings until it returns.
  MakingCall making;
  P11_LOG_ENTRY("Session:%lu Mechanism: %p Template: %p Count: %lu Key: %p", session, static_cast<void*>(mechanism),
                static_cast<void*>(attributes), count, static_cast<void*>(key_handle));
  P11Session* s = nullptr;
  CK_RV rv = CheckInitAndSession(session, &s);
  if (rv == CKR_OK && (mechanism == nullptr || key_handle == nullptr || (attributes == nullptr && count != 0))) {
    rv = CKR_ARGUMENTS_BAD;
    P11_LOG_ERROR(rv, "Mechanism cannot be NULL.");
  }
  if (rv == CKR_OK && !IsAcceptedSecretKeyGen(mechanism->mechanism)) {
    rv = CKR_MECHANISM_INVALID;
    P11_LOG_ERROR(rv, "Invalid mechanism. Mechanism: %lu", mechanism->mechanism);
  }
  MetaHolder meta;
  KeyTemplateInfo info;
  if (rv == CKR_OK) rv = ReadNewKeyTemplate(__func__, "key", attributes, count, mechanism, &meta, &info);
  if (rv == CKR_OK && !IsNoClass(info.object_class) && info.object_class != CKO_SECRET_KEY) {
    rv = CKR_TEMPLATE_INCONSISTENT;
    P11_LOG_ERROR(rv, "Invalid key object class. Class: %lu", info.object_class);
  }
  if (rv == CKR_OK && !IsSymKey(static_cast<DWORD>(info.alg_id)) && !IsHMACObj(static_cast<DWORD>(info.alg_id))) {
    rv = CKR_TEMPLATE_INCONSISTENT;
    P11_LOG_ERROR(rv, "Invalid key algorithm. nAlgId: %d", info.alg_id);
  }
  if (rv == CKR_OK) rv = SetKeyProtectionMetadata(info, CKO_SECRET_KEY, meta.meta);
  if (rv == CKR_OK) rv = SetDefaultClassAndType(meta.meta, CKO_SECRET_KEY, SecretKeyTypeOfAlg(info.alg_id));
  HKEYCTX key = nullptr;
  std::string name;
  if (rv == CKR_OK) {
    making.For(info.token_false);
    int code = GenerateNamedKey(s, info.alg_id, info.key_flags, &key, &name);
    if (code != 0) DropAskedName(s, &name);
    if (g_flags.auto_reconnect && (code == kNoNameDrawn || ConnectionLost(s, code)) && CheckReconnectSession(s) == 0) {
      code = GenerateNamedKey(s, info.alg_id, info.key_flags, &key, &name);
      if (code != 0) DropAskedName(s, &name);
    }
    if (code != 0) {
      rv = MakingRv(s, code);
      P11_LOG_LIB_ERROR(kLogError, code, "Failed to generate key.");
    }
  }
  if (rv == CKR_OK) {
    DWORD padding = 0;
    DSetKeyParam(key, DKP_PADDING, reinterpret_cast<BYTE*>(&padding), sizeof(padding), 0);
    rv = FinishNewObject(session, s, name, HM_SECRET_KEY, &key, &meta.meta, key_handle);
    if (rv == CKR_OK) P11_LOG_DEBUG("Key handle: %lu", *key_handle);
  }
  P11_LOG_RETURN(rv == CKR_OK ? kLogDebug : kLogError, rv, nullptr);
  return rv;
}

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR public_attributes,
                        CK_ULONG public_count, CK_ATTRIBUTE_PTR private_attributes, CK_ULONG private_count,
                        CK_OBJECT_HANDLE_PTR public_handle, CK_OBJECT_HANDLE_PTR private_handle) {
  // The names it draws are this process's makings until it returns.
  MakingCall making;
  P11_LOG_ENTRY("Session:%lu Mechanism: %p PublicKeyTemplate: %p PublicKeyAttributeCount: %lu PrivateKeyTemplate: %p "
                "PrivateKeyAttributeCount: %lu PublicKey: %p PrivateKey: %p",
                session, static_cast<void*>(mechanism), static_cast<void*>(public_attributes), public_count,
                static_cast<void*>(private_attributes), private_count, static_cast<void*>(public_handle),
                static_cast<void*>(private_handle));
  P11Session* s = nullptr;
  CK_RV rv = CheckInitAndSession(session, &s);
  if (rv == CKR_OK && (mechanism == nullptr || public_handle == nullptr || private_handle == nullptr ||
                       (public_attributes == nullptr && public_count != 0) ||
                       (private_attributes == nullptr && private_count != 0))) {
    rv = CKR_ARGUMENTS_BAD;
    P11_LOG_ERROR(rv, "Mechanism cannot be NULL.");
  }
  if (rv == CKR_OK && mechanism->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN && mechanism->mechanism != CKM_EC_KEY_PAIR_GEN) {
    rv = CKR_MECHANISM_INVALID;
    P11_LOG_ERROR(rv, "Invalid mechanism. Mechanism: %lu", mechanism->mechanism);
  }
  MetaHolder public_meta;
  MetaHolder private_meta;
  KeyTemplateInfo pub;
  if (rv == CKR_OK)
    rv = ReadNewKeyTemplate(__func__, "public key", public_attributes, public_count, mechanism, &public_meta, &pub);
  if (rv == CKR_OK && !IsNoClass(pub.object_class) && pub.object_class != CKO_PUBLIC_KEY) {
    rv = CKR_TEMPLATE_INCONSISTENT;
    P11_LOG_ERROR(rv, "Invalid public key object class. Class: %lu", pub.object_class);
  }
  if (rv == CKR_OK && DCreateObjMetadata(&private_meta.meta, 0) != 0) {
    rv = CKR_GENERAL_ERROR;
    P11_LOG_ERROR(rv, "Failed to create private key metadata handle.");
  }
  KeyTemplateInfo pri;
  if (rv == CKR_OK && private_count != 0) {
    pri.want_value = false;
    pri.want_alg = false;
    rv = GetKeyInfoFromP11TemplateList(private_attributes, private_count, private_meta.meta, mechanism, &pri);
    if (rv != CKR_OK) P11_LOG_ERROR(rv, "Failed to parse private key attribute list.");
    if (rv == CKR_OK && !IsNoClass(pri.object_class) && pri.object_class != CKO_PRIVATE_KEY) {
      rv = CKR_TEMPLATE_INCONSISTENT;
      P11_LOG_ERROR(rv, "Invalid private key object class. Class: %lu", pri.object_class);
    }
  } else if (rv == CKR_OK) {
    // The private key takes the public template's lifetime, never its export rule.
    pri.key_flags = pub.key_flags & kKeyTemporary;
  }
  if (rv == CKR_OK) {
    pri.key_flags |= pub.key_flags & kKeyRsaExp3;
    if (!IsAsymPrivKey(static_cast<DWORD>(pub.alg_id))) {
      rv = CKR_TEMPLATE_INCONSISTENT;
      P11_LOG_ERROR(rv, "Invalid key algorithm. nAlgId: %d", pub.alg_id);
    }
  }
  const CK_KEY_TYPE key_type = mechanism != nullptr && mechanism->mechanism == CKM_EC_KEY_PAIR_GEN ? CKK_EC : CKK_RSA;
  if (rv == CKR_OK) rv = SetKeyProtectionMetadata(pri, CKO_PRIVATE_KEY, private_meta.meta);
  if (rv == CKR_OK) rv = SetDefaultClassAndType(private_meta.meta, CKO_PRIVATE_KEY, key_type);
  if (rv == CKR_OK) rv = SetDefaultClassAndType(public_meta.meta, CKO_PUBLIC_KEY, key_type);

  HKEYCTX private_key = nullptr;
  HKEYCTX public_key = nullptr;
  std::string private_name;
  std::string public_name;
  if (rv == CKR_OK) {
    making.For(pri.token_false);
    int code = GenerateNamedKey(s, pub.alg_id, pri.key_flags, &private_key, &private_name);
    if (code != 0) DropAskedName(s, &private_name);
    if (g_flags.auto_reconnect && (code == kNoNameDrawn || ConnectionLost(s, code)) && CheckReconnectSession(s) == 0) {
      code = GenerateNamedKey(s, pub.alg_id, pri.key_flags, &private_key, &private_name);
      if (code != 0) DropAskedName(s, &private_name);
    }
    if (code != 0) {
      rv = MakingRv(s, code);
      P11_LOG_LIB_ERROR(kLogError, code, "Failed to generate key pair.");
    }
  }
  if (rv == CKR_OK) {
    making.For(pub.token_false);
    const int code = GenPubKeyFromPriKey(s, private_key, pub.key_flags, &public_key, &public_name);
    if (code != 0) {
      rv = MakingRv(s, code);
      P11_LOG_ERROR(rv, "Failed to create public key in HSM.");
    }
  }
  if (rv == CKR_OK) {
    rv = FinishNewObject(session, s, private_name, HM_PRIVATE_KEY, &private_key, &private_meta.meta, private_handle);
    if (rv != CKR_OK) {
      P11_LOG_ERROR(rv, "Failed to define private key metadata.");
      private_name.clear();  // removed by FinishNewObject
    }
  }
  if (rv == CKR_OK) {
    rv = FinishNewObject(session, s, public_name, HM_PUBLIC_KEY, &public_key, &public_meta.meta, public_handle);
    if (rv != CKR_OK) {
      P11_LOG_ERROR(rv, "Failed to define public key metadata.");
      public_name.clear();  // removed by FinishNewObject
      // A pair leaves nothing behind: the private half goes as well.
      P11Key* record = HM_DetachKeyHandle(*private_handle);
      if (record != nullptr) {
        RemoveNewObject(s, private_name, &record->hKey);
        HM_DestroyP11Key(record, nullptr, 0);
      }
      *private_handle = 0;
      private_name.clear();
    }
  }
  if (rv != CKR_OK) {
    // Whatever the HSM already made is removed again (FinishNewObject has
    // removed the one it failed on and cleared its handle).
    RemoveNewObject(s, public_name, &public_key);
    RemoveNewObject(s, private_name, &private_key);
  } else {
    P11_LOG_DEBUG("Public key handle: %lu", *public_handle);
    P11_LOG_DEBUG("Private key handle: %lu", *private_handle);
  }
  P11_LOG_RETURN(rv == CKR_OK ? kLogDebug : kLogError, rv, nullptr);
  return rv;
}

}  // namespace vp11
