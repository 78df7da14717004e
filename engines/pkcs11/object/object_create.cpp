// SPDX-License-Identifier: Apache-2.0
// Object creation: data objects and certificates become HSM objects holding
// CKA_VALUE; keys are imported from their parts. Every object gets a fresh
// random name and its template's attributes as metadata.
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <vector>

#include "log/p11_log.h"
#include "module_state.h"
#include "object/attr_map.h"
#include "object/computed_attrs.h"
#include "object/key_objects.h"
#include "object/key_template.h"
#include "session/handle_table.h"
#include "session/making_names.h"
#include "session/session.h"
#include "status.h"

namespace vp11 {
namespace {

// Turns a caller's template into an HSM object plus a handle for it. C_CreateObject parses the
// template into a KeyTemplateInfo and a metadata context, then runs a chain of checks guarded by
// rv, so the first failure skips the later ones. CreateHsmObjectByType then tries up to three
// random names, and FinishNewObject receives the accepted name with the metadata. A template that
// carries CKA_MECHANISM_TYPE leaves this path early, either for C_GenerateKey or with an error.
// RSA private parts sit in one heap struct that is wiped when the call ends.
struct RsaPrivateHolder {
  // make_unique value-initialises the struct, so dwPrivExponentLen starts at 0 and IsRsaKeyParts
  // answers false until the template parse fills the parts in.
  std::unique_ptr<VQ_RSA_PRIVATE_KEY_INFO> info = std::make_unique<VQ_RSA_PRIVATE_KEY_INFO>();
  // The destructor body runs before the unique_ptr frees the memory, and OPENSSL_cleanse, unlike a
  // plain memset, is not dropped as a dead store.
  ~RsaPrivateHolder() { OPENSSL_cleanse(info.get(), sizeof(*info)); }
};

// A missing key type counts as RSA here; C_CreateObject later passes CKK_RSA to
// SetDefaultClassAndType for private keys. The class test comes first, so rsa_private is read for
// private keys only, and it must already point at the holder by then.
bool IsRsaKeyParts(const KeyTemplateInfo& info) {
  return info.object_class == CKO_PRIVATE_KEY && (IsNoKeyType(info.key_type) || info.key_type == CKK_RSA) &&
         info.rsa_private->dwPrivExponentLen != 0;
}

bool IsRsaKeyPartsSet(const RSA_PUB_KEY_PARTS& p) {
  return p.dbModulus.pvData != nullptr && p.dbModulus.dwDataLen != 0 && p.dbPubExponent.pvData != nullptr &&
         p.dbPubExponent.dwDataLen != 0;
}

bool IsEcPubKeyPartsSet(const EC_PUB_KEY_PARTS& p) {
  return p.dbEcPoint.pvData != nullptr && p.dbEcPoint.dwDataLen != 0 && p.dbEcParams.pvData != nullptr &&
         p.dbEcParams.dwDataLen != 0;
}

// Data, certificate and secret key objects need a CKA_VALUE pointer, because later code reads
// info.value for them without testing it. A public key may come as RSA parts, EC parts or a value;
// a private key only as RSA parts.
bool ShouldCreateObject(const KeyTemplateInfo& info) {
  if (info.object_class == CKO_DATA || info.object_class == CKO_CERTIFICATE || info.object_class == CKO_SECRET_KEY)
    return info.value != nullptr && info.value->pValue != nullptr;
  if (info.object_class == CKO_PUBLIC_KEY)
    return IsRsaKeyPartsSet(info.rsa_public) || IsEcPubKeyPartsSet(info.ec_public) ||
           (info.value != nullptr && info.value->pValue != nullptr);
  if (info.object_class == CKO_PRIVATE_KEY) return IsRsaKeyParts(info);
  return false;
}

// Returns 0 for a class without a handle type, which C_CreateObject turns into CKR_GENERAL_ERROR
// before anything is made in the HSM.
int MapObjectClassToHandleType(CK_OBJECT_CLASS c) {
  switch (c) {
    case CKO_DATA: return HM_DATA;
    case CKO_CERTIFICATE: return HM_CERTIFICATE;
    case CKO_PUBLIC_KEY: return HM_PUBLIC_KEY;
    case CKO_PRIVATE_KEY: return HM_PRIVATE_KEY;
    case CKO_SECRET_KEY: return HM_SECRET_KEY;
    default:
      P11_LOG_ERROR(CKR_GENERAL_ERROR, "Invalid object class: %u", static_cast<unsigned>(c));
      return 0;
  }
}

struct ValueSupplier {
  const CK_BYTE* data;
  DWORD length;
};

// Callback for DWriteFile. *length comes in as the room in the buffer and goes out as the bytes
// written. The value is delivered in one piece, with *final set on the first call; one longer than
// the buffer is refused, not split.
int SupplyWholeValue(BYTE* buffer, DWORD* length, void* param, BOOL* final) {
  const auto* v = static_cast<const ValueSupplier*>(param);
  if (*length < v->length) return D_INVALID_DATA_LENGTH;
  std::memcpy(buffer, v->data, v->length);
  *length = v->length;
  *final = TRUE;
  return 0;
}

// Makes the HSM object under `name`. Library result code.
int CreateHsmObjectByType(P11Session* s, const std::string& name, const KeyTemplateInfo& info, HKEYCTX* key) {
  // The library's calls take a non-const char*, hence the cast; the string stays the caller's.
  char* id = const_cast<char*>(name.c_str());
  switch (info.object_class) {
    case CKO_DATA:
    case CKO_CERTIFICATE: {
      ValueSupplier supplier{static_cast<const CK_BYTE*>(info.value->pValue), static_cast<DWORD>(info.value->ulValueLen)};
      // No key handle comes out of this branch, so *key stays null and C_CreateObject has to test
      // it before DDestroyKey.
      return DWriteFile(s->ctx, id, supplier.length, SupplyWholeValue, &supplier);
    }
    case CKO_PUBLIC_KEY: {
      // The order decides which source wins: RSA parts first, then EC parts if there is no
      // CKA_VALUE, and otherwise the value itself.
      if (IsRsaKeyPartsSet(info.rsa_public)) {
        RSA_PUB_KEY_PARTS parts = info.rsa_public;
        return DImportKey(s->ctx, id, nullptr, 12, info.alg_id, info.key_flags, reinterpret_cast<BYTE*>(&parts),
                          sizeof(parts), key);
      }
      if (IsEcPubKeyPartsSet(info.ec_public) && info.value == nullptr) {
        EC_PUB_KEY_PARTS parts = info.ec_public;
        // The library hands the SPKI out in a buffer of its own.
        DBLOB out{nullptr, 0};
        int code = DECPublicKey2Info(reinterpret_cast<BYTE*>(&parts), sizeof(parts), VQ_EC_IN_PUB_KEY_PARTS, &out,
                                     VQ_EC_OUT_SPKI, 0);
        if (code != 0) {
          P11_LOG_LIB_ERROR(kLogError, code, "Failed to convert EC public key to SPKI format");
          // The conversion's own code survives only in the log. D_INVALID_PARAM is not a name
          // collision, so the caller's retry loop stops at once.
          return D_INVALID_PARAM;
        }
        P11_LOG_DEBUG("EC public key converted to SPKI format. Size: %lu", static_cast<unsigned long>(out.dwDataLen));
        code = DImportKey(s->ctx, id, nullptr, PUBLICKEY_BLOB_HSM, kAlgPubKey, info.key_flags,
                          static_cast<BYTE*>(out.pvData), out.dwDataLen, key);
        // The buffer is freed only after the import has read it, whether or not the import
        // succeeded.
        DFree(out.pvData);
        return code;
      }
      return DImportKey(s->ctx, id, nullptr, PUBLICKEY_BLOB_HSM, info.alg_id, info.key_flags,
                        static_cast<BYTE*>(info.value->pValue), static_cast<DWORD>(info.value->ulValueLen), key);
    }
    case CKO_PRIVATE_KEY:
      // The algorithm goes in as 0, which is why C_CreateObject exempts RSA private parts from its
      // alg_id check.
      return DImportKey(s->ctx, id, nullptr, 17, 0, info.key_flags, reinterpret_cast<BYTE*>(info.rsa_private),
                        sizeof(*info.rsa_private), key);
    case CKO_SECRET_KEY:
      return DImportKey(s->ctx, id, nullptr, PLAINTEXTKEY_BLOB, info.alg_id, info.key_flags,
                        static_cast<BYTE*>(info.value->pValue), static_cast<DWORD>(info.value->ulValueLen), key);
    default:
      P11_LOG_ERROR(CKR_GENERAL_ERROR, "Unsupported object class: 0x%08x", static_cast<unsigned>(info.object_class));
      return -1;
  }
}

// An EC public key's CKA_EC_POINT must be a point of the curve that
// CKA_EC_PARAMS names (a DER octet string holding it); anything else is a
// value the attribute cannot have.
CK_RV CheckEcPublicPoint(const EC_PUB_KEY_PARTS& ec) {
  // Only the success of the conversion counts; the SPKI it yields is thrown away, and
  // CreateHsmObjectByType converts again. Checking here reports a bad point as
  // CKR_ATTRIBUTE_VALUE_INVALID before any object name is drawn.
  EC_PUB_KEY_PARTS parts = ec;
  DBLOB out{nullptr, 0};
  const int code =
      DECPublicKey2Info(reinterpret_cast<BYTE*>(&parts), sizeof(parts), VQ_EC_IN_PUB_KEY_PARTS, &out, VQ_EC_OUT_SPKI, 0);
  DFree(out.pvData);
  if (code == 0) return CKR_OK;
  P11_LOG_LIB_ERROR(kLogError, code, "CKA_EC_POINT is not a point of the curve of CKA_EC_PARAMS. Size: %lu",
                    static_cast<unsigned long>(ec.dbEcPoint.dwDataLen));
  return CKR_ATTRIBUTE_VALUE_INVALID;
}

}  // namespace

CK_RV C_CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                     CK_OBJECT_HANDLE_PTR object) {
  // The names it draws are this process's makings until it returns.
  MakingCall making;
  P11_LOG_ENTRY("hSession: %lu Template: %p Count: %lu Object: %p", session, static_cast<void*>(attributes), count,
                static_cast<void*>(object));
  CK_RV rv = CheckCryptoKiInit();
  P11Session* s = nullptr;
  if (rv != CKR_OK) {
    P11_LOG_ERROR(rv, "CryptoKi not initialized.");
  } else {
    s = FindSession(session);
    rv = UseSession(s);
  }
  // A null template is allowed only with count 0.
  if (rv == CKR_OK && (object == nullptr || (attributes == nullptr && count != 0))) rv = CKR_ARGUMENTS_BAD;
  // A template naming a generation mechanism asks for a new key, not an import.
  const CK_ATTRIBUTE* mechanism_type = rv == CKR_OK ? SelectP11Attribute(attributes, count, CKA_MECHANISM_TYPE) : nullptr;
  if (mechanism_type != nullptr) {
    // The value is read as a CK_ULONG below, so its length must match exactly: 8 bytes where
    // unsigned long has 64 bits.
    if (mechanism_type->pValue == nullptr || mechanism_type->ulValueLen != sizeof(CK_ULONG)) {
      rv = CKR_ATTRIBUTE_VALUE_INVALID;
    } else {
      CK_MECHANISM generate{*static_cast<const CK_ULONG*>(mechanism_type->pValue), nullptr, 0};
      const CK_MECHANISM_TYPE m = generate.mechanism;
      if (m == CKM_DES_KEY_GEN || m == CKM_DES2_KEY_GEN || m == CKM_DES3_KEY_GEN || m == CKM_GENERIC_SECRET_KEY_GEN ||
          m == CKM_AES_KEY_GEN || m == CKM_RC4_KEY_GEN) {
        P11_LOG_DEBUG("Mechanism received. Calling C_GenerateKey.");
        std::vector<CK_ATTRIBUTE> rest;
        // The generation call gets the template without the mechanism attribute: class, mechanism
        // type and label go on as class and label, with a count of 2.
        for (CK_ULONG i = 0; i < count; ++i)
          if (attributes[i].type != CKA_MECHANISM_TYPE) rest.push_back(attributes[i]);
        return vp11::C_GenerateKey(session, &generate, rest.data(), static_cast<CK_ULONG>(rest.size()), object);
      }
      rv = CKR_MECHANISM_INVALID;
      P11_LOG_ERROR(rv, "Invalid mechanism. Mechanism: %lu", m);
    }
  }
  MetaHolder meta;
  if (rv == CKR_OK && DCreateObjMetadata(&meta.meta, 0) != 0) {
    rv = CKR_GENERAL_ERROR;
    P11_LOG_ERROR(rv, "Failed to create key metadata handle.");
  }
  // Declared at function scope because info keeps a raw pointer into it until the import is done.
  RsaPrivateHolder rsa_private;
  KeyTemplateInfo info;
  info.rsa_private = rsa_private.info.get();
  if (rv == CKR_OK) {
    rv = GetKeyInfoFromP11TemplateList(attributes, count, meta.meta, nullptr, &info);
    if (rv != CKR_OK) P11_LOG_ERROR(rv, "Failed to parse key attribute list. Error: 0x%08lx", rv);
  }
  if (rv == CKR_OK && IsNoClass(info.object_class)) {
    rv = CKR_TEMPLATE_INCOMPLETE;
    P11_LOG_ERROR(rv, "The template has no CKA_CLASS.");
  }
  if (rv == CKR_OK && !IsSupportedCreateObject(info.object_class)) {
    rv = CKR_TEMPLATE_INCONSISTENT;
    P11_LOG_ERROR(rv, "Invalid key object class. Class: %lu", info.object_class);
  }
  // Has to stay ahead of the certificate check, which dereferences info.value.
  if (rv == CKR_OK && !ShouldCreateObject(info)) {
    rv = CKR_TEMPLATE_INCOMPLETE;
    P11_LOG_ERROR(rv, "Nothing to create: the template has no value and no key parts.");
  }
  // Its subject, issuer, serial number and dates are read from the stored
  // certificate: one that does not decode would answer none of them.
  if (rv == CKR_OK && info.object_class == CKO_CERTIFICATE &&
      !IsCertificateDer(info.value->pValue, info.value->ulValueLen)) {
    rv = CKR_ATTRIBUTE_VALUE_INVALID;
    P11_LOG_ERROR(rv, "The certificate's CKA_VALUE is no DER X.509 certificate.");
  }
  // With a CKA_VALUE present the EC parts are never sent to the HSM, so they are checked only when
  // they are what gets imported.
  if (rv == CKR_OK && info.object_class == CKO_PUBLIC_KEY && IsEcPubKeyPartsSet(info.ec_public) &&
      info.value == nullptr)
    rv = CheckEcPublicPoint(info.ec_public);
  // This covers data objects and certificates too, so the template parse must give them a nonzero
  // alg_id.
  if (rv == CKR_OK && !IsRsaKeyParts(info) && info.alg_id == 0) {
    rv = CKR_TEMPLATE_INCONSISTENT;
    P11_LOG_ERROR(rv, "Invalid key algorithm. nAlgId: %d", info.alg_id);
  }
  if (rv == CKR_OK) rv = SetKeyProtectionMetadata(info, info.object_class, meta.meta);
  // A private key that got this far passed IsRsaKeyParts, so CKK_RSA is the one type it can have.
  if (rv == CKR_OK && info.object_class == CKO_PRIVATE_KEY) rv = SetDefaultClassAndType(meta.meta, CKO_PRIVATE_KEY, CKK_RSA);
  const int handle_type = rv == CKR_OK ? MapObjectClassToHandleType(info.object_class) : 0;
  if (rv == CKR_OK && handle_type == 0) rv = CKR_GENERAL_ERROR;
  // Placed after the template checks, so a bad template is refused before this runs.
  if (rv == CKR_OK) rv = ProbeBeforeOperation(s, nullptr);

  making.For(info.token_false);
  std::string name;
  HKEYCTX key = nullptr;
  if (rv == CKR_OK) {
    int code = 0;
    const int made = [&] {
      for (int attempt = 0; attempt < 3; ++attempt) {
        std::string candidate = MarkedIfSessionObject(GenerateRndObjName(s));
        if (candidate.empty()) {
          P11_LOG_DEBUG("Could not generate object name.");
          // Without this, three failed draws would leave code at 0, and the lambda would report
          // success with an empty name.
          code = kNoNameDrawn;
          continue;
        }
        P11_LOG_DEBUG("Saving object %s", candidate.c_str());
        code = CreateHsmObjectByType(s, candidate, info, &key);
        // Every reply is noted, success or failure, before the branches below act on it.
        NoteMakingReply(s, candidate, code);
        if (code == 0) {
          name = std::move(candidate);
          return 0;
        }
        // Only a name collision earns another attempt; a different error would not be cured by a
        // new name.
        if (code != D_ERR_OBJ_ALREADY_EXISTS) {
          P11_LOG_LIB_ERROR(kLogError, code, "Failed to create object. try: [%d].", attempt);
          // The HSM may have made it before the reply was lost.
          if (AskedNameMayExist(s, code)) DropAskedName(s, &candidate);
          return code;
        }
        P11_LOG_DEBUG("Object already exists. Trying again.");
      }
      P11_LOG_LIB_ERROR(kLogError, code, "Failed to create object after %d tries.", 3);
      return code;
    }();
    if (made != 0) rv = MakingRv(s, made);
  }
  if (rv == CKR_OK) {
    // The import's handle is closed; the object gets its own when it is used.
    if (key != nullptr) DDestroyKey(&key, 0);
    rv = FinishNewObject(session, s, name, handle_type, nullptr, &meta.meta, object);
  }
  // *object is read only on success, since object may be null when the arguments were refused.
  P11_LOG_RETURN(rv == CKR_OK ? kLogDebug : kLogError, rv, "Object handle: %lu", rv == CKR_OK ? *object : 0UL);
  return rv;
}

}  // namespace vp11
