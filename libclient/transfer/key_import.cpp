// SPDX-License-Identifier: Apache-2.0
#define OPENSSL_SUPPRESS_DEPRECATED

#include "transfer/key_import.h"

#include <openssl/rsa.h>

#include <cstring>
#include <memory>

#include "core/api_guard.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "core/temp_key_name.h"
#include "transfer/kek_wrap.h"
#include "keys/key_handle.h"
#include "keys/key_info.h"
#include "keys/object_ops.h"
#include "keys/public_key.h"
#include "vq_aap.h"
#include "core/session_context.h"
#include "vq_alg_helper.h"
#include "vq_client_helper_keys.h"
#include "vq_secure.h"

namespace {

// Brings key blobs into the HSM, or into an offline handle for plain public keys, and returns a
// key handle. ImportKeyBlob enters a switch on the blob type; most secret-key types go on to
// ImportKey, which chooses between ImportWrappedKey and the plain import by whether a KEK was
// given. ImportWrappedKey unwraps first, then asks the HSM for the new object's type, and only
// then builds the handle. ImportHSMPublicKeyFromPrivateKey joins both directions: it exports a
// public half and feeds it back through the same switch.
constexpr int kKmipUnwrapAlg = -31;
constexpr DWORD kOaepPadding = 3;
constexpr DWORD kPubKeyWork = 2048;

// Lets unique_ptr release the RSA object on every return path of ImportRsaKeyInfo.
struct RsaFree {
  void operator()(RSA* r) const { RSA_free(r); }
};

struct KeyName {
  explicit KeyName(const tag_KEY_CTX* key) { memcpy(text, key->szKeyId, KeyIdLen(key)); }
  char text[kKeyIdFieldLen + 1] = {};
};

// An RSA private key given by its numbers, imported as PKCS#1 DER.
int ImportRsaKeyInfo(HSESSIONCTX session, const char* key_id, HKEYCTX kek, DWORD flags, const BYTE* data,
                     DWORD data_len, HKEYCTX* phKey) {
  // The pointer and the exact size are checked before the copy, because the blob is read as one
  // fixed-size structure and a shorter buffer would be read past its end.
  if (data == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid data.", nullptr);
    return D_INVALID_PARAM;
  }
  if (data_len != sizeof(VQ_RSA_PRIVATE_KEY_INFO)) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid data length.", "data_len=%u expected_data_len=%zu",
                 data_len, sizeof(VQ_RSA_PRIVATE_KEY_INFO));
    return D_INVALID_DATA_LENGTH;
  }
  // Copying into an allocated structure gives it proper alignment, which a plain byte pointer from
  // the caller does not promise.
  auto info = std::make_unique<VQ_RSA_PRIVATE_KEY_INFO>();
  memcpy(info.get(), data, sizeof(VQ_RSA_PRIVATE_KEY_INFO));
  std::unique_ptr<RSA, RsaFree> rsa(ToRsa(*info));
  // The copy holds the private numbers, so it is wiped straight after conversion and before the
  // result is tested; the failure path is covered too. OPENSSL_cleanse is used because a plain
  // memset before a free may be optimised away.
  OPENSSL_cleanse(info.get(), sizeof(VQ_RSA_PRIVATE_KEY_INFO));
  if (!rsa) {
    VQ_LOG_ERROR(session, D_BAD_DATA, "Bad data. Failed to convert to RSA.", nullptr);
    return D_BAD_DATA;
  }
  // The algorithm follows from the modulus size, so the id the caller gave to ImportKeyImpl plays
  // no part for this blob type. A size without an algorithm gives 0 and is refused.
  const int alg = GetRSAKeyAlgByLen(RSA_bits(rsa.get()));
  if (alg == 0) {
    VQ_LOG_ERROR(session, D_INVALID_ALG_ID, "Invalid RSA key length.", "bits=%d", RSA_bits(rsa.get()));
    return D_INVALID_ALG_ID;
  }
  // With a null output pointer i2d_RSAPrivateKey only returns the encoded length, which sizes the
  // buffer for the second call.
  const int need = i2d_RSAPrivateKey(rsa.get(), nullptr);
  if (need <= 0) {
    VQ_LOG_ERROR(session, D_BAD_DATA, "Bad data. Failed to translate RSA key.", nullptr);
    return D_BAD_DATA;
  }
  vq::SecureVector der(static_cast<size_t>(need));
  // The encoder moves p past the bytes it writes, so a separate pointer is passed and der.data()
  // still marks the start for the import.
  unsigned char* p = der.data();
  if (i2d_RSAPrivateKey(rsa.get(), &p) != need) {
    VQ_LOG_ERROR(session, D_BAD_DATA, "Bad data. Failed to translate RSA key.", nullptr);
    return D_BAD_DATA;
  }
  return ImportKey(session, key_id, alg, flags, der.data(), static_cast<DWORD>(der.size()), kek, phKey);
}

// Returns false with rv set and logged, so the caller can return rv as it stands; on success rv is
// left alone.
bool CheckPrivKeyAlg(HSESSIONCTX session, int alg, int& rv) {
  if (IsSupportedPrivKeyBlobAlg(alg)) return true;
  rv = D_INVALID_ALG_ID;
  VQ_LOG_ERROR(session, rv, "Invalid algorithm for this blob type.", "alg_id=%d", alg);
  return false;
}

int ImportKeyImpl(HSESSIONCTX hSession, const char* szKeyId, HKEYCTX hKEKey, DWORD dwBlobType, int nAlgId,
                  DWORD dwFlags, const BYTE* pbData, DWORD dwDataLen, HKEYCTX* phKey) {
  int rv = D_SUCCESS;
  switch (dwBlobType) {
    case PUBLICKEY_BLOB:
    case PUBLICKEY_BLOB_X509:
      // The offline import takes neither key_id nor flags, unlike the HSM-based public import
      // below, which needs both.
      return ImportPubKeyOffline(hSession, pbData, dwDataLen, nAlgId, phKey);
    case PUBLICKEY_BLOB_HSM:
    case PUBLICKEY_RSA_PARTS_HSM:
      return ImportPubKey(hSession, szKeyId, pbData, dwDataLen, nAlgId, dwFlags, dwBlobType, phKey);
    case PRIVATEKEY_BLOB:
    case PRIVATEKEY_BLOB_P8:
    case PRIVATEKEY_BLOB_STRICT:
      // Only the private-key types are screened by algorithm here; the group below passes nAlgId
      // on without this test.
      if (!CheckPrivKeyAlg(hSession, nAlgId, rv)) return rv;
      return ImportKey(hSession, szKeyId, nAlgId, dwFlags, pbData, dwDataLen, hKEKey, phKey);
    case SIMPLE_BLOB_PKCS1:
    case PLAINTEXTKEY_BLOB:
    case SYM_WRAPPED_KEY_BLOB:
    case SYM_WRAPPED_KEY_BLOB_P11:
      return ImportKey(hSession, szKeyId, nAlgId, dwFlags, pbData, dwDataLen, hKEKey, phKey);
    case SIMPLE_BLOB_OAEP:
      // The true argument forces OAEP whatever padding the KEK handle holds. SIMPLE_BLOB_PKCS1
      // goes through ImportKey instead and uses the handle's own padding.
      return ImportWrappedKey(hSession, hKEKey, szKeyId, nAlgId, dwFlags, pbData, dwDataLen, true, phKey);
    case WRAPPED_KEY_BLOB:
      // Calls the wrapped import directly, so a null KEK is refused instead of turning into a
      // plain import as it would in ImportKey.
      return ImportWrappedKey(hSession, hKEKey, szKeyId, nAlgId, dwFlags, pbData, dwDataLen, false, phKey);
    case WRAPPED_KEY_KMIP:
      // The caller's nAlgId is replaced by kKmipUnwrapAlg; the real key type is read back from the
      // HSM after the unwrap.
      return ImportWrappedKey(hSession, hKEKey, szKeyId, kKmipUnwrapAlg, dwFlags, pbData, dwDataLen, false, phKey);
    case PRIVATE_RSA_KEY_INFO:
      return ImportRsaKeyInfo(hSession, szKeyId, hKEKey, dwFlags, pbData, dwDataLen, phKey);
    default:
      VQ_LOG_ERROR(hSession, D_INVALID_ALG_ID, "Invalid blob type.", "blob_type=%u", dwBlobType);
      return D_INVALID_ALG_ID;
  }
}

}  // namespace

int ImportKeyBlob(HSESSIONCTX session, const char* key_id, HKEYCTX kek, DWORD blob_type, int key_alg, DWORD key_flags,
                  BYTE* data, DWORD data_len, HKEYCTX* key) {
  return ImportKeyImpl(session, key_id, kek, blob_type, key_alg, key_flags, data, data_len, key);
}

bool IsSupportedPrivKeyBlobAlg(int nAlgId) {
  switch (nAlgId) {
    // The list has a gap at -37: that id falls through to the family tests below as the unsigned
    // value 4294967259.
    case -31: case -32: case -33: case -34: case -35: case -36: case -38: case -39:
      return true;
    default:
      break;
  }
  const DWORD alg = static_cast<DWORD>(nAlgId);
  return IsRSAPrivKey(alg) || IsECCPrivKey(alg) || IsECXPrivKey(alg) || IsPqcPrivKey(alg) || IsDSAPrivKey(alg) ||
         IsDHPrivKey(alg);
}

int ImportKey(HSESSIONCTX session, const char* key_id, int key_alg, DWORD key_flags, const BYTE* key_data,
              DWORD key_data_len, HKEYCTX kek, HKEYCTX* out_key) {
  if (kek != nullptr)
    return ImportWrappedKey(session, kek, key_id, key_alg, key_flags, key_data, key_data_len, false, out_key);
  return ImportUnwrappedKey(session, key_id, key_alg, key_flags, key_data, key_data_len, out_key);
}

int ImportWrappedKey(HSESSIONCTX session, HKEYCTX kek, const char* key_id, int key_alg, DWORD key_flags,
                     const BYTE* key_data, DWORD key_data_len, bool forceOAEP, HKEYCTX* out_key) {
  VQ_LOG_ENTRY(session,
               "session_ptr=%p key_id=\"%.50s\" kek_ptr=%p key_alg=%d key_flags=%u key_data=%p key_data_len=%u "
               "force_oaep=%d out_key_ptr=%p",
               session, key_id ? key_id : "NULL", kek, key_alg, key_flags, key_data, key_data_len, forceOAEP ? 1 : 0,
               static_cast<void*>(out_key));
  tag_KEY_CTX* k = AsKey(kek);
  if (k == nullptr) {
    VQ_LOG_ERROR_END(session, D_INVALID_KEY, "Invalid KEK. Cannot be NULL.", nullptr);
    return D_INVALID_KEY;
  }
  // Refusing other asymmetric KEKs here is what makes the cast to tag_SYM_KEY_CTX below valid,
  // since any KEK that passes and is not RSA is taken to have that layout.
  if (!IsRSAKey(k->dwKeyAlgId) && IsAsymKeyHandle(k->dwKeyAlgId)) {
    // Only RSA keys and keys with the symmetric record carry a wrapping mode.
    VQ_LOG_ERROR_END(session, D_INVALID_KEY_ALG, "Invalid KEK key algorithm.", "kek_alg=%u", k->dwKeyAlgId);
    return D_INVALID_KEY_ALG;
  }
  // Must outlive the whole function, because key_id may point into it up to the GenKeyHandle call.
  char temp_name[kTempKeyNameSize] = {};
  if (key_id == nullptr) {
    SESSION_CTX* ctx = AsSession(session);
    if (ctx == nullptr) {
      VQ_LOG_ERROR_END(session, D_INVALID_CONTEXT, "Invalid session.", nullptr);
      return D_INVALID_CONTEXT;
    }
    GetTempKeyName(temp_name, ctx);
    key_id = temp_name;
    // Added to the flags themselves so that both the unwrap request and the handle treat a key
    // with a generated name as temporary.
    key_flags |= TEMPORARY_KEY;
  }
  BYTE mode = 0;
  const BYTE* iv = nullptr;
  DWORD iv_len = 0;
  // An RSA KEK keeps mode 0 and no IV; only a symmetric record supplies them.
  if (!IsRSAKey(k->dwKeyAlgId)) {
    const tag_SYM_KEY_CTX* sym = reinterpret_cast<const tag_SYM_KEY_CTX*>(k);
    mode = sym->byMode;
    iv = sym->pbIV;
    // A negative length is taken as none; cast directly, -1 would become 4294967295.
    iv_len = sym->nIVlen > 0 ? static_cast<DWORD>(sym->nIVlen) : 0;
  }
  const DWORD padding = forceOAEP ? kOaepPadding : k->dwPadding;
  KeyName kek_name(k);
  int rv = Mod_Core_Kek_Wrap_Obj(session, VQ_KEK_WRAP_OP_UNWRAP, mode, padding, iv, iv_len, kek_name.text, key_id,
                                 key_alg, key_flags, key_data, key_data_len, nullptr, nullptr, false, nullptr,
                                 nullptr);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR_END(session, rv, "Failed to unwrap object.", nullptr);
    return rv;
  }
  KEY_INFO info{};
  // key_alg may be a format id such as -31 instead of a key type, so the handle is built from the
  // type the HSM reports. The query uses key_id, which by now may be the generated name.
  rv = Mod_Core_Get_Obj_Info(session, key_id, &info);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR_END(session, rv, "Failed to recover unwrapped key info.", nullptr);
    return rv;
  }
  rv = GenKeyHandle(session, key_id, static_cast<int>(info.dwKeyType), key_flags, (key_flags & TEMPORARY_KEY) ? 1 : 0,
                    nullptr, 0, out_key);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Failed to generate key handle.", nullptr);
  VQ_LOG_EXIT(session, rv);
  return rv;
}

int ImportHSMPublicKeyFromPrivateKey(HSESSIONCTX session, HKEYCTX priv_key, const char* pub_key_id,
                                     int pub_alg_id, bool must_be_new, bool* exported) {
  // Cleared before any check, so a bad handle or a failed export leaves it false, while a failed
  // import leaves it true.
  if (exported != nullptr) *exported = false;
  vq::SecureVector pub(kPubKeyWork);
  DWORD len = static_cast<DWORD>(pub.size());
  int rv = D_SUCCESS;
  if (!CheckKeyHandle(priv_key, rv)) return rv;
  // len goes in as the buffer size, 2048, and comes back as the blob's length, which the import
  // below relies on.
  rv = ExportKeyBlob(AsKey(priv_key), nullptr, PUBLICKEY_BLOB, pub.data(), &len);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to export public key from private key.", nullptr);
    return rv;
  }
  if (exported != nullptr) *exported = true;
  HKEYCTX pub_key = nullptr;
  rv = ImportKeyImpl(session, pub_key_id, nullptr, PUBLICKEY_BLOB_HSM, pub_alg_id, EXPORTABLE_KEY, pub.data(), len,
                     &pub_key);
  // Only the stored object is wanted, so the handle is closed before the result is judged,
  // whichever way the import went.
  CloseKeyHandle(&pub_key);
  // Forgives just the name clash, and only if must_be_new is false; the existing object is not
  // compared with the exported half.
  if (rv == D_ERR_OBJ_ALREADY_EXISTS && !must_be_new) rv = D_SUCCESS;
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Failed to import public key.", nullptr);
  return rv;
}

