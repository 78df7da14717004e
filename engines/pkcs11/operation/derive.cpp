// SPDX-License-Identifier: Apache-2.0
// C_DeriveKey: ECDH with a base key of the HSM (the raw secret, or the
// X9.63 KDF inside the HSM) and the encryption-of-data derivations. Every
// path ends with a new HSM key under a random name; secrets that pass
// through this process are wiped, and a key made in the HSM is removed again
// when a later step fails.
#include <cstring>
#include <string>

#include "log/p11_log.h"
#include "module_state.h"
#include "object/attr_map.h"
#include "object/computed_attrs.h"
#include "object/key_objects.h"
#include "object/key_template.h"
#include "operation/crypto_common.h"
#include "operation/key_transfer.h"
#include "operation/mechanisms.h"
#include "session/making_names.h"
#include "session/handle_table.h"
#include "session/session.h"
#include "status.h"
#include "vq_alg_helper.h"
#include "vq_client_helper_keys.h"
#include "helpers/vq_client_helper_params.h"
#include "vq_secure.h"

namespace vp11 {
namespace {

constexpr size_t kMaxX963Data = 1024;
// Capacity offered to DGenEcdhKey for the raw secret; the length it reports back, 32 bytes on
// P-256, is what counts afterwards.
constexpr size_t kRawSecretMax = 128;
constexpr int kNameAttempts = 3;
constexpr DWORD kEcdhRawSecret = 1;
constexpr DWORD kEcdhX963Kdf = 2;
constexpr DWORD kModeEcb = 1;
constexpr DWORD kModeCbc = 2;

// Owns a blob the library allocated and gives it to DFree at scope end, on early returns too. It
// is passed by pointer, as a copy would free the same memory twice.
struct DfreeOwner {
  DBLOB blob{nullptr, 0};
  ~DfreeOwner() {
    if (blob.pvData != nullptr) DFree(blob.pvData);
  }
};

bool IsSupportedEcdhMechanism(CK_MECHANISM_TYPE m) { return m == CKM_ECDH1_DERIVE || m == CKM_ECDH1_COFACTOR_DERIVE; }
bool IsSupportedEcdhKdf(CK_ULONG kdf) { return kdf == CKD_NULL || kdf == CKD_SHA256_KDF; }

// The peer's point as raw octets; a DER OCTET STRING around it is taken off.
void PeerPoint(const CK_ECDH1_DERIVE_PARAMS& p, const BYTE** point, DWORD* len) {
  *point = p.pPublicData;
  *len = static_cast<DWORD>(p.ulPublicDataLen);
  // The wrapper is recognised by its tag, a one-byte length that matches the rest, and an
  // uncompressed point of odd length inside. A wrapped P-256 point has 67 bytes starting 04 41 04:
  // 0x41 is 65, which equals 67 - 2 and is odd, so two bytes are skipped and 65 remain.
  if (*len > 3 && (*point)[0] == 0x04 && (*point)[1] == *len - 2 && (*point)[2] == 0x04 && ((*len - 2) & 1) == 1) {
    *point += 2;
    *len -= 2;
  }
}

CK_RV CheckEcdhParams(const CK_MECHANISM* m, HKEYCTX base, CK_ECDH1_DERIVE_PARAMS* out) {
  if (m->pParameter == nullptr || m->ulParameterLen != sizeof(CK_ECDH1_DERIVE_PARAMS)) {
    P11_LOG_ERROR(CKR_MECHANISM_PARAM_INVALID, "Invalid ECDH mechanism parameters. pParameter: %p ulParameterLen: %lu",
                  m->pParameter, m->ulParameterLen);
    return CKR_MECHANISM_PARAM_INVALID;
  }
  // Copies the record only; pPublicData and pSharedData still point into the caller's memory
  // during the whole derivation.
  std::memcpy(out, m->pParameter, sizeof(*out));
  if (!IsSupportedEcdhKdf(out->kdf)) {
    P11_LOG_ERROR(CKR_MECHANISM_PARAM_INVALID,
                  "Unsupported KDF type: %lu. Only CKD_NULL and CKD_SHA256_KDF are supported.", out->kdf);
    return CKR_MECHANISM_PARAM_INVALID;
  }
  // Lengths that do not match their data, or shared data the raw secret cannot take.
  if (out->pPublicData == nullptr || out->ulPublicDataLen == 0 || out->ulPublicDataLen > kMaxX963Data ||
      (out->ulSharedDataLen > 0 && out->pSharedData == nullptr) || out->ulSharedDataLen > kMaxX963Data ||
      (out->kdf == CKD_NULL && out->ulSharedDataLen > 0)) {
    P11_LOG_ERROR(CKR_MECHANISM_PARAM_INVALID, "Invalid ECDH data lengths. Public: %lu Shared: %lu",
                  out->ulPublicDataLen, out->ulSharedDataLen);
    return CKR_MECHANISM_PARAM_INVALID;
  }
  // Each length is at most 1024 by now, so the sum cannot overflow. 1000 public and 100 shared
  // bytes pass the single limits but fail here, with CKR_DATA_LEN_RANGE instead of the parameter
  // error.
  if (out->ulPublicDataLen + out->ulSharedDataLen > kMaxX963Data) {
    P11_LOG_ERROR(CKR_DATA_LEN_RANGE, "Total data size (%lu) exceeds maximum allowed (%d)",
                  out->ulPublicDataLen + out->ulSharedDataLen, static_cast<int>(kMaxX963Data));
    return CKR_DATA_LEN_RANGE;
  }
  if (m->mechanism == CKM_ECDH1_COFACTOR_DERIVE) {
    int alg = 0;
    const int code = GetKeyAlg(base, &alg);
    if (code != 0) {
      const CK_RV rv = LibRv(code, {}, CKR_KEY_HANDLE_INVALID);
      P11_LOG_ERROR(rv, "Failed to get key algorithm ID.");
      return rv;
    }
    // After this check DeriveKeyByEcdh treats both ECDH mechanisms alike. That holds because the
    // SECP prime curves have a cofactor of 1, where the plain and the cofactor derivation give the
    // same secret; a curve with another cofactor would get a wrong result. The mask clears the top
    // bit of the algorithm id before the comparison.
    if (!IsEcdhCofactorSupportedCurve(static_cast<DWORD>(alg) & 0x7FFFFFFF)) {
      P11_LOG_ERROR(CKR_KEY_TYPE_INCONSISTENT,
                    "Key algorithm %lu is not supported for CKM_ECDH1_COFACTOR_DERIVE. Only SECP prime field curves "
                    "are allowed.",
                    static_cast<CK_ULONG>(alg));
      return CKR_KEY_TYPE_INCONSISTENT;
    }
  }
  return CKR_OK;
}

// The peer's raw point as a SubjectPublicKeyInfo on the base key's curve.
CK_RV ConvertECPublicKeyToSPKI(HSESSIONCTX ctx, const char* base_id, const BYTE* point, DWORD point_len,
                               DfreeOwner* spki) {
  HKEYCTX base = nullptr;
  int code = DGetUserKey(ctx, const_cast<char*>(base_id), 0, &base);
  if (code != 0) {
    P11_LOG_LIB_ERROR(kLogError, code, "Failed to get base key handle.");
    return LibRv(code);
  }
  DWORD len = 0;
  // The first call only asks for the size, so 0 and D_MORE_DATA are both good answers to it.
  code = DExportKey(base, nullptr, PUBLICKEY_BLOB, 0, nullptr, &len);
  vq::SecureVector pub;
  if ((code == 0 || code == D_MORE_DATA) && len > 0) {
    pub.resize(len);
    code = DExportKey(base, nullptr, PUBLICKEY_BLOB, 0, pub.data(), &len);
  } else if (code == 0) {
    // Success with a length of 0 is made an error, or an empty hint would go into the conversion.
    code = D_INVALID_DATA_LENGTH;
  }
  // Released before the code is looked at, so that a failed export does not leave the handle open.
  DDestroyKey(&base, 0);
  if (code != 0) {
    P11_LOG_LIB_ERROR(kLogError, code, "Failed to export base key public key.");
    return LibRv(code);
  }
  // The base key's public blob tells the conversion which curve the bare point is on. The record
  // only refers to point and pub, so both must live until the call returns.
  VQ_EC_RAW_OCTET_WITH_HINT hint{const_cast<BYTE*>(point), point_len, pub.data(), len};
  code = DECPublicKey2Info(reinterpret_cast<BYTE*>(&hint), sizeof(hint), VQ_EC_IN_RAW_OCTET_WITH_HINT, &spki->blob,
                           VQ_EC_OUT_SPKI, 0);
  if (code != 0 || spki->blob.pvData == nullptr || spki->blob.dwDataLen == 0) {
    P11_LOG_ERROR(CKR_PUBLIC_KEY_INVALID, "Failed to convert raw octet string to SPKI. ret=%d", code);
    return CKR_PUBLIC_KEY_INVALID;
  }
  P11_LOG_DEBUG("Successfully converted raw octet string to SPKI (len: %lu)", static_cast<CK_ULONG>(spki->blob.dwDataLen));
  return CKR_OK;
}

// Key material as a new HSM key of the template's algorithm.
CK_RV ImportDerivedKey(P11Session* s, const vq::SecureVector& material, int alg, DWORD flags, HKEYCTX* key,
                       std::string* name) {
  const DWORD needed = GetKeySize(static_cast<DWORD>(alg));
  // Longer material is accepted and only its first needed bytes are imported: 32 bytes of
  // ciphertext for a 16-byte key use bytes 0 to 15. Shorter material is refused and never filled
  // up, and so is an algorithm whose key size comes back as 0.
  if (needed == 0 || material.size() < needed) {
    P11_LOG_ERROR(CKR_KEY_TYPE_INCONSISTENT, "Invalid data size(%lu). Should be at least(%lu).",
                  static_cast<CK_ULONG>(material.size()), static_cast<CK_ULONG>(needed));
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  const int code = ImportNamedKey(s, nullptr, PLAINTEXTKEY_BLOB, alg, flags, material.data(), needed, key, name);
  if (code != 0) {
    *key = nullptr;
    P11_LOG_LIB_ERROR(kLogError, code, "Failed to import key.");
    DropAskedName(s, name);
    return MakingRv(s, code);
  }
  return CKR_OK;
}

CK_RV DeriveKeyByEcdh(P11Session* s, const CK_MECHANISM* m, HKEYCTX base, int alg, DWORD flags, HKEYCTX* key,
                      std::string* name) {
  CK_ECDH1_DERIVE_PARAMS params;
  CK_RV rv = CheckEcdhParams(m, base, &params);
  if (rv != CKR_OK) {
    P11_LOG_ERROR(rv, "ECDH parameter validation failed.");
    return rv;
  }
  int ret = 0;
  // The calls below find the base key by its id, not by the handle.
  const std::string base_id = GetObjectId(base, ret);
  if (ret != 0 || base_id.empty()) {
    P11_LOG_ERROR(CKR_GENERAL_ERROR, "Failed to get key ID.");
    return CKR_GENERAL_ERROR;
  }
  const BYTE* point = nullptr;
  DWORD point_len = 0;
  PeerPoint(params, &point, &point_len);
  DfreeOwner spki;
  rv = ConvertECPublicKeyToSPKI(s->ctx, base_id.c_str(), point, point_len, &spki);
  if (rv != CKR_OK) {
    P11_LOG_ERROR(rv, "Failed to convert EC public key to SPKI.");
    return rv;
  }
  if (params.kdf == CKD_NULL) {
    vq::SecureVector secret(kRawSecretMax);
    DWORD len = static_cast<DWORD>(secret.size());
    const int code = DGenEcdhKey(s->ctx, kEcdhRawSecret, base_id.c_str(), spki.blob.pvData, spki.blob.dwDataLen,
                                 secret.data(), &len, 0);
    if (code != 0) {
      P11_LOG_LIB_ERROR(kLogError, code, "Failed to generate ECDH raw secret.");
      return LibRv(code);
    }
    if (len == 0) {
      P11_LOG_ERROR(CKR_GENERAL_ERROR, "ECDH raw secret output size is zero.");
      return CKR_GENERAL_ERROR;
    }
    // Without this cut the unused rest of the 128-byte buffer would count as key material, and a
    // target key longer than the secret would be accepted.
    secret.resize(len);
    rv = ImportDerivedKey(s, secret, alg, flags, key, name);
    if (rv != CKR_OK) P11_LOG_ERROR(rv, "Failed to import ECDH raw secret as key.");
    return rv;
  }
  GEN_ECDH_X9_63 record{};
  record.dwTargetKeyAlg = static_cast<DWORD>(alg);
  record.dwTargetKeyAttributes = flags;
  // Borrowed, not copied: spki stays the owner and has to outlive every DGenEcdhKey call of the
  // loop.
  record.dbPubKey = spki.blob;
  if (params.ulSharedDataLen > 0) record.dbKDFData = {params.pSharedData, static_cast<DWORD>(params.ulSharedDataLen)};
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string drawn = MarkedIfSessionObject(GenerateRndObjName(s));
    // The >= keeps room for the terminating zero: a field of n bytes takes a name of at most n -
    // 1. An unusable name uses up an attempt.
    if (drawn.empty() || drawn.size() >= sizeof(record.szTargetKeyName)) {
      P11_LOG_DEBUG("Could not generate object name.");
      continue;
    }
    P11_LOG_DEBUG("Deriving ECDH key with X9.63 SHA256 KDF: %s", drawn.c_str());
    // Clears the name of the previous attempt, whose tail would otherwise follow a shorter new
    // one.
    std::memset(record.szTargetKeyName, 0, sizeof(record.szTargetKeyName));
    std::memcpy(record.szTargetKeyName, drawn.c_str(), drawn.size());
    int code = DGenEcdhKey(s->ctx, kEcdhX963Kdf, base_id.c_str(), &record, sizeof(record), nullptr, nullptr, 0);
    NoteMakingReply(s, drawn, code);
    // The name belongs to an object that was there before, so nothing is removed and only a new
    // name is drawn.
    if (code == D_ERR_OBJ_ALREADY_EXISTS) {
      P11_LOG_DEBUG("Object already exists. Trying again.");
      continue;
    }
    if (code != 0) {
      P11_LOG_LIB_ERROR(kLogError, code, "Failed to generate ECDH derived key with X9.63 SHA256 KDF.");
      // A failed call can still have left a key under the drawn name. Where AskedNameMayExist says
      // so, the name is removed before the error is answered, since the caller never learns it.
      if (AskedNameMayExist(s, code)) RemoveNewObject(s, drawn, nullptr);
      return MakingRv(s, code);
    }
    // The HSM returns no handle on this path, so the new key is opened by its name. If that fails
    // the key already exists and has to be removed.
    code = DGetUserKey(s->ctx, const_cast<char*>(drawn.c_str()), 0, key);
    if (code != 0) {
      *key = nullptr;
      P11_LOG_LIB_ERROR(kLogError, code, "Failed to get user key handle for derived key: %s", drawn.c_str());
      RemoveNewObject(s, drawn, nullptr);
      return MakingRv(s, code);
    }
    *name = drawn;
    P11_LOG_DEBUG("Successfully derived ECDH key with X9.63 SHA256 KDF: %s", drawn.c_str());
    return CKR_OK;
  }
  return MakingRv(s, kNoNameDrawn);
}

// What the encryption needs, in one form for all mechanisms: mode and block come from the
// mechanism table, the rest from the caller. data and iv are borrowed from the mechanism parameter
// and must not outlive it; the string-data mechanisms leave iv null with length 0.
struct EncryptDataConfig {
  DWORD mode = 0;
  DWORD block = 0;
  const BYTE* data = nullptr;
  CK_ULONG data_len = 0;
  const BYTE* iv = nullptr;
  DWORD iv_len = 0;
};

// The mechanism's presets and its parameter record, checked against the
// record's size.
CK_RV GetDeriveKeyConfig(const CK_MECHANISM* m, EncryptDataConfig* c) {
  // An unknown mechanism and a row without derive parameters both come out as kNone, so row is not
  // null in the other cases below.
  const MechanismRow* row = FindMechanism(m->mechanism);
  const DeriveParams params = row != nullptr ? row->derive : DeriveParams::kNone;
  switch (params) {
    case DeriveParams::kStringData: {
      if (m->pParameter == nullptr || m->ulParameterLen != sizeof(CK_KEY_DERIVATION_STRING_DATA))
        return CKR_MECHANISM_PARAM_INVALID;
      CK_KEY_DERIVATION_STRING_DATA p;
      std::memcpy(&p, m->pParameter, sizeof(p));
      *c = {row->derive_mode, row->derive_block, p.pData, p.ulLen, nullptr, 0};
      break;
    }
    case DeriveParams::kDesCbc: {
      if (m->pParameter == nullptr || m->ulParameterLen != sizeof(CK_DES_CBC_ENCRYPT_DATA_PARAMS))
        return CKR_MECHANISM_PARAM_INVALID;
      // Read in place, not copied as in the string-data case: c->iv points at the iv array inside
      // the record, and a local copy would be gone once the case is left. The AES case depends on
      // the same thing.
      const auto* p = static_cast<const CK_DES_CBC_ENCRYPT_DATA_PARAMS*>(m->pParameter);
      *c = {row->derive_mode, row->derive_block, p->pData, p->length, p->iv, row->derive_block};
      break;
    }
    case DeriveParams::kAesCbc: {
      if (m->pParameter == nullptr || m->ulParameterLen != sizeof(CK_AES_CBC_ENCRYPT_DATA_PARAMS))
        return CKR_MECHANISM_PARAM_INVALID;
      const auto* p = static_cast<const CK_AES_CBC_ENCRYPT_DATA_PARAMS*>(m->pParameter);
      *c = {row->derive_mode, row->derive_block, p->pData, p->length, p->iv, row->derive_block};
      break;
    }
    case DeriveParams::kNone:
      P11_LOG_ERROR(CKR_MECHANISM_INVALID, "Not supported mechanism or invalid mechanism data. 0x%lx", m->mechanism);
      return CKR_MECHANISM_INVALID;
  }
  // Null data of length 0 passes here; it leads to an empty buffer, which ImportDerivedKey
  // refuses.
  if (c->data == nullptr && c->data_len > 0) return CKR_MECHANISM_PARAM_INVALID;
  return CKR_OK;
}

CK_RV DeriveKeyByEncryption(P11Session* s, const CK_MECHANISM* m, HKEYCTX base, int alg, DWORD flags, HKEYCTX* key,
                            std::string* name) {
  EncryptDataConfig c;
  CK_RV rv = GetDeriveKeyConfig(m, &c);
  if (rv != CKR_OK) {
    P11_LOG_ERROR(rv, "Failed to generate derived key buffer.");
    return rv;
  }
  // The encryption runs without padding, so only whole blocks fit: with a block of 16, 32 bytes
  // pass and 20 are refused. The upper limit keeps the later cast to DWORD from cutting the
  // length.
  if (c.data_len % c.block != 0 || c.data_len > 0xFFFFFFFFUL) {
    P11_LOG_ERROR(CKR_DATA_LEN_RANGE, "Invalid data length(%lu). Should be multiple of block length(%lu).", c.data_len,
                  static_cast<CK_ULONG>(c.block));
    return CKR_DATA_LEN_RANGE;
  }
  // DEncrypt overwrites its input, so the caller's data is copied first; the ciphertext left in
  // the buffer is the new key's material.
  vq::SecureVector buffer(c.data, c.data + c.data_len);
  // A duplicate, so that the base key's own padding, mode and IV stay.
  HKEYCTX dup = nullptr;
  if (DDuplicateKey(base, 0, &dup) != 0) {
    P11_LOG_ERROR(CKR_GENERAL_ERROR, "Failed to duplicate key handle. base_key: %p", static_cast<void*>(base));
    return CKR_GENERAL_ERROR;
  }
  int code = SetKeyEncParams(dup, 0, c.mode, c.iv, c.iv_len);
  if (code != 0) {
    DDestroyKey(&dup, 0);
    P11_LOG_ERROR(CKR_GENERAL_ERROR, "Failed to set key handle encryption parameters.padding: %lu, mode: %lu", 0UL,
                  static_cast<CK_ULONG>(c.mode));
    return CKR_GENERAL_ERROR;
  }
  DWORD len = static_cast<DWORD>(buffer.size());
  if (len > 0) code = DEncrypt(dup, nullptr, TRUE, 0, buffer.data(), &len, len);
  DDestroyKey(&dup, 0);
  if (code != 0) {
    P11_LOG_LIB_ERROR(kLogError, code, "Failed to encrypt data. data_len: %lu", c.data_len);
    return LibRv(code);
  }
  buffer.resize(len);
  rv = ImportDerivedKey(s, buffer, alg, flags, key, name);
  if (rv != CKR_OK) P11_LOG_ERROR(rv, "Failed to import derived key.");
  return rv;
}

}  // namespace

CK_RV C_DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE base_key,
                  CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CK_OBJECT_HANDLE_PTR key_handle) {
  // The names it draws are this process's makings until it returns.
  MakingCall making;
  P11_LOG_ENTRY("Session: %lu Mechanism: %p BaseKey: %lu Template: %p AttributeCount: %lu Key: %p", session,
                static_cast<void*>(mechanism), base_key, static_cast<void*>(attributes), count,
                static_cast<void*>(key_handle));
  P11Session* s = nullptr;
  CK_RV rv = LookupOpSession(session, &s);
  if (rv == CKR_OK && (mechanism == nullptr || key_handle == nullptr || (attributes == nullptr && count != 0)))
    rv = CKR_ARGUMENTS_BAD;
  MetaHolder meta;
  KeyTemplateInfo info;
  if (rv == CKR_OK) rv = ReadNewKeyTemplate(__func__, "key", attributes, count, nullptr, &meta, &info);
  if (rv == CKR_OK && !IsSupportedDeriveObject(info.object_class)) {
    rv = CKR_TEMPLATE_INCONSISTENT;
    P11_LOG_ERROR(rv, "Invalid key object class. Class: %lu", info.object_class);
  }
  if (rv == CKR_OK && info.alg_id <= 0) {
    rv = CKR_TEMPLATE_INCONSISTENT;
    P11_LOG_ERROR(rv, "Invalid key algorithm. AlgId: %d", info.alg_id);
  }
  KeyCopy base;
  if (rv == CKR_OK && !base.Acquire(s, base_key)) {
    rv = base.FailureRv(s);
    P11_LOG_ERROR(rv, "Invalid base key handle: %lu", base_key);
  }
  if (rv == CKR_OK) rv = CheckKeyUsage(base_key, kMetaDerive);
  HKEYCTX key = nullptr;
  std::string name;
  if (rv == CKR_OK) rv = ProbeBeforeOperation(s, base.get());
  // Has to stand before the derivations, because the new key's name is drawn inside them.
  making.For(info.token_false);
  if (rv == CKR_OK) {
    // Everything that is not ECDH goes to DeriveKeyByEncryption, where GetDeriveKeyConfig answers
    // CKR_MECHANISM_INVALID for a mechanism that cannot derive. That is why no mechanism check is
    // made up here.
    rv = IsSupportedEcdhMechanism(mechanism->mechanism)
             ? DeriveKeyByEcdh(s, mechanism, base.get(), info.alg_id, info.key_flags, &key, &name)
             : DeriveKeyByEncryption(s, mechanism, base.get(), info.alg_id, info.key_flags, &key, &name);
    if (rv != CKR_OK) P11_LOG_ERROR(rv, "Failed to derive hsm key.");
  }
  int type = HM_SECRET_KEY;
  if (rv == CKR_OK) {
    // A template without a class makes a secret key; CKO_DATA is the one class that changes the
    // type to HM_DATA.
    const CK_OBJECT_CLASS object_class = IsNoClass(info.object_class) ? CKO_SECRET_KEY : info.object_class;
    if (object_class == CKO_DATA) type = HM_DATA;
    rv = SetNewKeyMetadata(info, object_class, info.alg_id, meta.meta);
    // A derived key the caller gets no handle for does not stay in the HSM.
    if (rv != CKR_OK) RemoveNewObject(s, name, &key);
  }
  if (rv == CKR_OK) {
    // Comes after the metadata, so no handle is given out for a key whose attributes were not
    // stored.
    rv = FinishNewObject(session, s, name, type, &key, &meta.meta, key_handle);
    if (rv == CKR_OK) P11_LOG_DEBUG("Object handle: %lu", *key_handle);
  }
  P11_LOG_RETURN(rv == CKR_OK ? kLogDebug : kLogError, rv, nullptr);
  return rv;
}

}  // namespace vp11
