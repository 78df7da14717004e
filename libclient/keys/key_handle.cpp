// SPDX-License-Identifier: Apache-2.0
#include "keys/key_handle.h"

#include <cstring>

#include "core/lib_log.h"
#include "keys/pubkey_alg_id.h"
#include "p11meta/obj_meta_attrs.h"
#include "p11meta/obj_meta_hsm.h"
#include "vq_alg_helper.h"
#include "vq_client_helper_keys.h"
#include "vq_memory.h"
#include "keys/key_gen.h"

namespace {

const char* KeyAlgNameForLog(DWORD alg_id) {
  return alg_helper::ObjAlgId2String(static_cast<unsigned long>(alg_id)).c_str();
}

}  // namespace

// Takes the flags ready-made so that GenKeyHandle, which needs them separately for padding, does
// not classify the algorithm twice.
bool IsAsymKeyHandle(bool is_ec, bool is_rsa, bool is_pqc) { return is_ec || is_rsa || is_pqc; }

bool IsAsymKeyHandle(DWORD alg_id) {
  return IsAsymKeyHandle(IsECKey(alg_id), IsRSAKey(alg_id) != 0, IsPqcKey(alg_id));
}

// Must agree with the record_size choice in GenKeyHandle: taking a short asymmetric record for the
// symmetric one would reach past its allocation.
size_t KeyHandleRecordSize(DWORD alg_id) {
  return IsAsymKeyHandle(alg_id) ? sizeof(tag_KEY_CTX) : sizeof(tag_SYM_KEY_CTX);
}

// Bounded because a 50-character name fills szKeyId and leaves no terminator.
size_t KeyIdLen(const tag_KEY_CTX* key) { return strnlen(key->szKeyId, kKeyIdFieldLen); }

HandleKeyId::HandleKeyId(const tag_KEY_CTX* key) {
  // text_ is zeroed and one byte longer than the field, so even 50 copied characters stay
  // terminated. A null key gives an empty text.
  if (key != nullptr) memcpy(text_, key->szKeyId, KeyIdLen(key));
}

// Non-null bytes with length 0 still give a non-null buffer, unlike null bytes. When allocation
// fails, the outputs are left untouched.
int SetKeyInHandle(HSESSIONCTX hSession, const BYTE* bytes, DWORD len, BYTE** out, DWORD* out_len) {
  if (bytes == nullptr) {
    *out = nullptr;
    *out_len = 0;
    return D_SUCCESS;
  }
  // Malloc(0) may legitimately return null; keep at least one byte.
  auto* copy = static_cast<BYTE*>(Malloc(len == 0 ? 1 : len));
  if (copy == nullptr) {
    VQ_LOG_ERROR(hSession, D_MEMORY_ALLOC, "Can't allocate memory.", "key_len=%u", len);
    return D_MEMORY_ALLOC;
  }
  if (len != 0) memcpy(copy, bytes, len);
  *out = copy;
  *out_len = len;
  return D_SUCCESS;
}

void FreeKeyHandle(tag_KEY_CTX* key) {
  if (key == nullptr) return;
  // The key bytes go first, since their pointer is stored in the record freed below.
  Free(key->KeyData.pbData);
  key->KeyData.pbData = nullptr;
  Free(key);
}

namespace {

// An HMAC key may have any length; the HSM records it in the object's
// metadata (HSM_OBJ_LEN). 0 when it cannot be read: the handle then keeps
// the algorithm's size.
DWORD HmacKeyLenFromMetadata(HSESSIONCTX hSession, const char* key_id) {
  OBJ_META_DATA_CTX* meta = nullptr;
  int rv = ManageObjMetadata(hSession, MNG_OBJ_META_READ, key_id, nullptr, &meta);
  VQ_ULONG len = 0;
  if (rv == D_SUCCESS) {
    DWORD size = sizeof(len);
    rv = GetJsonMetadata(meta->pcsoObjectMetaData, kHsmObjLenAttr, &len, &size, GetObjMetaOptionAttrs);
    // Released before rv is tested again, so the context is freed whether or not the length
    // attribute was found.
    DestroyObjMetaCtx(meta);
  }
  if (rv != D_SUCCESS) {
    VQ_LOG_STEP(hSession, "No key length in the object metadata.", "key_id=\"%s\" rv=%d", key_id, rv);
    return 0;
  }
  return len;
}

}  // namespace

// Settles the algorithm first, since it decides the record type, then fills the record and copies
// the key bytes. *phKey is cleared early and set only once the record is complete, so callers
// don't see a half-built handle.
int GenKeyHandle(HSESSIONCTX hSession, const char* key_id, int alg_id, DWORD attributes,
                 int temporary, const BYTE* key_bytes, DWORD key_len, HKEYCTX* phKey) {
  VQ_LOG_ENTRY(hSession,
               "key_id=\"%.50s\" alg_id=%u alg_id_str=\"%s\" flags=%u temp_key=%d key_ptr=%p "
               "key_len=%u",
               key_id ? key_id : "NULL", static_cast<DWORD>(alg_id),
               KeyAlgNameForLog(static_cast<DWORD>(alg_id)), attributes, temporary, key_bytes, key_len);
  VQ_LOG_STEP(hSession, nullptr, "temporary_key=%u exportable_key=%u no_crypto=%u rsa_pub_exp3=%u",
              (attributes & TEMPORARY_KEY) ? 1u : 0u, (attributes & EXPORTABLE_KEY) ? 1u : 0u,
              (attributes & NO_CRYPTO) ? 1u : 0u, (attributes & RSA_PUB_EXP3) ? 1u : 0u);
  if (phKey == nullptr) {
    VQ_LOG_ERROR_END(hSession, D_INVALID_PARAM, "Key handle pointer cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  *phKey = nullptr;

  size_t id_len = 0;
  if (key_id != nullptr) {
    // Reading one character past the limit is enough to tell a full name from a long one: 50
    // characters pass, while 51 or more give 51 and are refused.
    id_len = strnlen(key_id, kKeyIdFieldLen + 1);
    if (id_len > kKeyIdFieldLen) {
      VQ_LOG_ERROR_END(hSession, D_INVALID_KEY_ID, "Invalid key name length.",
                       "key_id_len=%zu max_key_id_len=%zu", id_len, kKeyIdFieldLen);
      return D_INVALID_KEY_ID;
    }
  }

  DWORD alg = static_cast<DWORD>(alg_id);
  // A public key blob is replaced by the algorithm found in its DER bytes. Everything below must
  // use alg, not alg_id, or the record type and sizes would be wrong.
  if (key_bytes != nullptr && IsPubKeyBlob(alg)) {
    alg = static_cast<DWORD>(PubKeyDER2AlgId(key_bytes, key_len));
  }
  const bool is_ec = IsECKey(alg);
  const bool is_rsa = IsRSAKey(alg) != 0;
  const bool is_pqc = IsPqcKey(alg);
  const bool asym = IsAsymKeyHandle(is_ec, is_rsa, is_pqc);
  const size_t record_size = asym ? sizeof(tag_KEY_CTX) : sizeof(tag_SYM_KEY_CTX);

  auto* key = static_cast<tag_KEY_CTX*>(Malloc(static_cast<uint32_t>(record_size)));
  if (key == nullptr) {
    VQ_LOG_ERROR_END(hSession, D_MEMORY_ALLOC, "Can't allocate memory.", nullptr);
    return D_MEMORY_ALLOC;
  }
  // Later steps rely on the zeros: short names get their terminator from them, and pbData is null
  // if FreeKeyHandle runs before key bytes are set.
  memset(key, 0, record_size);

  key->hSession = hSession;
  key->dwKeyAlgId = alg;
  key->dwKeyAttr = attributes;
  key->dwKeySize = GetKeySize(alg);
  // An explicit key_len wins, so 100 gives a dwKeySize of 100. Otherwise a named key without local
  // bytes is looked up through the session, unless NO_HMAC_LEN_LOOKUP is set. A failed lookup
  // doesn't fail the handle.
  if (IsHMACObj(alg)) {
    if (key_len > 0) {
      key->dwKeySize = key_len;
    } else if (key_bytes == nullptr && key_id != nullptr && hSession != nullptr &&
               (attributes & NO_HMAC_LEN_LOOKUP) == 0) {
      const DWORD stored_len = HmacKeyLenFromMetadata(hSession, key_id);
      if (stored_len != 0) key->dwKeySize = stored_len;
    }
  }
  key->bIsRSAKey = is_rsa ? TRUE : FALSE;
  if (key_id != nullptr) {
    memcpy(key->szKeyId, key_id, id_len);
    key->nKeyIdLen = static_cast<int>(id_len);
  }
  int rv = SetKeyInHandle(hSession, key_bytes, key_len, &key->KeyData.pbData, &key->KeyData.dwLength);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR_END(hSession, rv, "Failed to set key in handle.", nullptr);
    FreeKeyHandle(key);
    return rv;
  }
  key->bTempKey = temporary ? TRUE : FALSE;
  key->dwPadding = is_rsa ? kRsaDefaultPadding : ((is_ec || is_pqc) ? 0 : kSymDefaultPadding);
  // Other algorithms keep the 0 left by the memset.
  if (IsSlhDsaKey(alg)) key->pqc.det = 1;

  if (!asym) {
    // Valid because keyCtx is the first member and the larger record was allocated. On an
    // asymmetric record these writes would land beyond its end.
    auto* sym = reinterpret_cast<tag_SYM_KEY_CTX*>(key);
    sym->nTicket = 0;
    sym->bContext = FALSE;
    sym->bIsIvAutoGen = 0;
    DWORD block = GetObjBlockSize(alg);
    // The clamp keeps nIVlen within pbIV, which GetIV later fills by that length. AES gives 16;
    // HMAC keys also come through here, with their digest length.
    sym->nIVlen = static_cast<int16_t>(block <= kMaxIvLen ? block : kMaxIvLen);
    memset(sym->pbIV, 0, static_cast<size_t>(sym->nIVlen));
    sym->byMode = kDefaultSymMode;
    // ARC4 is a stream cipher with no block mode or padding, so this must follow the general
    // defaults it overrides.
    if (alg == ALG_ARC4) {
      sym->byMode = 0;
      key->dwPadding = 0;
    }
  }

  *phKey = key;
  VQ_LOG_EXIT(hSession, D_SUCCESS);
  return D_SUCCESS;
}

void SetParity(BYTE* buffer, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    // Bit 0 is left out of the count and then set to make the total odd: 0x06 has two ones and
    // becomes 0x07, while 0x03 is counted as 0x02 and becomes 0x02.
    int ones = __builtin_popcount(static_cast<unsigned>(buffer[i] & 0xFE));
    buffer[i] = static_cast<BYTE>((buffer[i] & 0xFE) | ((ones % 2 == 0) ? 1 : 0));
  }
}

void ReverseMemory(BYTE* buffer, size_t len) {
  // Stops at the middle, since going further would swap the bytes back. An odd length leaves its
  // centre byte in place.
  for (size_t i = 0; i < len / 2; ++i) {
    BYTE t = buffer[i];
    buffer[i] = buffer[len - 1 - i];
    buffer[len - 1 - i] = t;
  }
}

DWORD GetObjBlockSize(DWORD alg_id) {
  // The OR acts as a choice only while at most one lookup is nonzero for an algorithm; sizes 8 and
  // 20 together would give 28.
  return GetSymKeyBlockSize(alg_id) | GetHMACKeySize(alg_id) | GetRSAKeySize(alg_id);
}

BYTE* tag_SYM_KEY_CTX::GetIV(int& ret, bool is_encryption) {
  ret = D_SUCCESS;
  if (is_encryption && bIsIvAutoGen != 0) {
    // Overwrites the handle's stored IV, so the previous one is lost. The returned pointer refers
    // to the handle's own buffer and is valid only as long as the handle.
    ret = GetRandomBytes(keyCtx.hSession, pbIV, static_cast<DWORD>(nIVlen));
    if (ret != D_SUCCESS) return nullptr;
  }
  return pbIV;
}
