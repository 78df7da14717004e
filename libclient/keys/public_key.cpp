// SPDX-License-Identifier: Apache-2.0
// public_key.cpp - public keys out of and into the HSM.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "keys/public_key.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>

#include "core/checks.h"
#include "core/lib_log.h"
#include "core/temp_key_name.h"
#include "keys/object_ops.h"
#include "keys/pubkey_alg_id.h"
#include "core/session_context.h"
#include "transport/wire.h"
#include "vq_aap.h"
#include "vq_alg_helper.h"
#include "vq_client_helper_keys.h"
#include "vq_memory.h"
#include "vq_ossl_helper.h"
#include "vq_secure.h"

namespace {

// Moves public keys between callers and the HSM and converts RSA public keys between their forms.
// GetPubKey exports a public key object directly, or goes through ExportPlainTextKey and
// ModCoreAsymExp to get the public half of a private key. ImportPubKey normalises its input,
// turning RSA keys into PKCS#1, and passes it to ImportUnwrappedKey, which sends it to the HSM and
// then builds the handle. ImportPubKeyOffline builds a handle without sending an import request.
// Input pointers are redirected to local buffers along the way, so those buffers must live until
// the last call that uses them.
constexpr size_t kDesKeyRoom = 24;

// RSA_free also frees the numbers the key has taken over, which is why RSAPubKeyParts2DER gives up
// its own pointers to them.
struct RsaFree {
  void operator()(RSA* r) const { RSA_free(r); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Peeks at the newest entry, so the OpenSSL error queue stays as it was for whoever reads it next.
const char* OsslError() {
  unsigned long e = ERR_peek_last_error();
  return e ? ERR_reason_error_string(e) : "none";
}

}  // namespace

// ---------------------------------------------------------------------------
// Export

int CheckRSAPubkeyFormat(const BYTE* pbData, DWORD dwDataLen) {
  // The upper bound keeps the cast to long below from changing the value where long has 32 bits.
  if (pbData == nullptr || dwDataLen == 0 || dwDataLen > INT32_MAX) return D_BAD_DATA;
  // d2i_PublicKey moves the pointer it is given, so it gets a copy. For RSA it reads PKCS#1
  // RSAPublicKey, not SubjectPublicKeyInfo.
  const unsigned char* p = pbData;
  EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(dwDataLen));
  if (key == nullptr) return D_BAD_DATA;
  EVP_PKEY_free(key);
  return D_SUCCESS;
}

// Called with a null data it answers an estimated size without asking the HSM; otherwise the
// estimate is not used and *data_len goes on as the caller's capacity.
int ExportPlainTextKey(HKEYCTX hKey, BYTE* data, DWORD* data_len, BOOL is_sym, DWORD flags) {
  tag_KEY_CTX* key = AsKey(hKey);
  if (key == nullptr) return D_INVALID_KEY;
  if (data_len == nullptr) return D_INVALID_PARAM;
  DWORD size = 0;
  if (is_sym) {
    // HMAC keys get a fixed 256-byte estimate instead of the key size held in the handle.
    size = IsHMACObj(key->dwKeyAlgId) ? 256 : key->dwKeySize;
  } else {
    // Runs for real exports too, so an algorithm without an estimate is refused before any request
    // is made.
    size = GetEstimatedFormPubKeySize(key->dwKeyAlgId);
    if (size == 0) {
      VQ_LOG_ERROR(key->hSession, D_INVALID_KEY_ALG, "The key algorithm is invalid.", "key_type=%u",
                   key->dwKeyAlgId);
      return D_INVALID_KEY_ALG;
    }
    if (IsECPrivKey(key->dwKeyAlgId)) size += 10;
    // The doubling comes after the EC allowance and covers it: an estimate of 100 for an EC
    // private key becomes 110, and 220 with this flag set.
    if (flags & 0x80000000u) size *= 2;
  }
  if (data == nullptr) {
    *data_len = size;
    return D_SUCCESS;
  }
  // Owns the name text that c_str() points to, so it has to stay in scope during the export call.
  HandleKeyId id(key);
  if (is_sym) return ExportObject(key->hSession, id.c_str(), data, data_len, false, 0);
  return ModCoreAsymExp(key->hSession, id.c_str(), data, data_len, flags);
}


int ModCoreAsymExp(HSESSIONCTX session, const char* key_id, BYTE* out, DWORD* out_len, DWORD flags) {
  int rv = CheckSession(session);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Invalid session.", nullptr);
    return rv;
  }
  // rv is filled in by the check itself, so the code returned tells what was wrong with the id.
  if (!CheckFQNKeyId(key_id, rv, false)) {
    VQ_LOG_ERROR(session, rv, "Invalid key id.", "key_id=\"%.50s\"", key_id ? key_id : "NULL");
    return rv;
  }
  // *out_len is read as a capacity, so callers must set it before the call.
  if (out_len == nullptr || *out_len > INT_MAX) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid output length.", nullptr);
    return D_INVALID_PARAM;
  }
  vq::wire::Request req(VQ_REQ_ASYM_EXP);
  req.ObjId(key_id).LengthFlags(flags);
  // The reply goes straight into the caller's buffer; out and out_len are handed over as a pair
  // and no intermediate copy is made here.
  return vq::wire::Exchange(session, req, vq::wire::CallerBuffer{out, out_len});
}

int GetPubKey(HKEYCTX hKey, BYTE** out, DWORD* out_len) {
  tag_KEY_CTX* key = AsKey(hKey);
  // Taken before the null check so that the log calls have a session value, null if there is no
  // key.
  HSESSIONCTX session = key ? key->hSession : nullptr;
  VQ_LOG_ENTRY(session, "key_ptr=%p data_ptr=%p DataLen: %d", hKey, static_cast<void*>(out),
               out_len ? static_cast<int>(*out_len) : -1);
  if (key == nullptr) {
    VQ_LOG_ERROR_END(session, D_INVALID_KEY, "Invalid key. Cannot be NULL.", nullptr);
    return D_INVALID_KEY;
  }
  if (out == nullptr || out_len == nullptr) {
    VQ_LOG_ERROR_END(session, D_INVALID_PARAM, "Invalid output.", nullptr);
    return D_INVALID_PARAM;
  }
  *out = nullptr;
  // From here on a failure leaves *out null and *out_len untouched; on success the allocated
  // buffer passes to the caller, who must release it.
  HandleKeyId id(key);
  int rv = D_SUCCESS;
  BYTE* buf = nullptr;
  DWORD len = 0;
  // A public key is an object of its own and can be exported whole, with the callee allocating
  // buf. For other keys the public part has to be asked of the HSM, in two calls.
  if (IsRSAPubKey(key->dwKeyAlgId) || IsECCPubKey(key->dwKeyAlgId)) {
    VQ_LOG_STEP(session, "Export public key object.", nullptr);
    rv = Mod_Core_Obj_Exp(session, 0, id.c_str(), &buf, &len, FALSE);
  } else {
    VQ_LOG_STEP(session, "Export public key from private key object.", nullptr);
    // The first call only estimates the size; the second passes that same len as the capacity.
    rv = ExportPlainTextKey(hKey, nullptr, &len, FALSE, 0);
    if (rv == D_SUCCESS) {
      // At least one byte is requested, so that a null result means a failed allocation and not a
      // zero length.
      buf = static_cast<BYTE*>(Malloc(len == 0 ? 1 : len));
      if (buf == nullptr) {
        rv = D_MEMORY_ALLOC;
        VQ_LOG_ERROR(session, rv, "Failed allocate memory for RSA(pri) public key.", "buffer_len=%u", len);
      } else {
        rv = ExportPlainTextKey(hKey, buf, &len, FALSE, 0);
      }
    }
  }
  if (rv != D_SUCCESS) {
    // The second export can fail after the allocation, so the buffer is released here and never
    // reaches the caller.
    Free(buf);
  } else {
    *out = buf;
    *out_len = len;
  }
  VQ_LOG_EXIT(session, rv);
  return rv;
}

// ---------------------------------------------------------------------------
// Import

int ImportUnwrappedKey(HSESSIONCTX session, const char* key_name, int alg_id, DWORD attributes,
                       const BYTE* key, DWORD key_len, HKEYCTX* phKey) {
  const DWORD alg = static_cast<DWORD>(alg_id);
  if (phKey == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Key handle pointer cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  *phKey = nullptr;
  int rv = CheckSession(session);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Invalid session.", nullptr);
    return rv;
  }
  // A null key is accepted with length 0, and the DES copy below is guarded for that case.
  if (key == nullptr && key_len != 0) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid key data.", "key_len=%u", key_len);
    return D_INVALID_PARAM;
  }
  vq::SecureVector des_key(kDesKeyRoom);

  // For public keys and RSA public identifiers the bytes are also given to the handle; for others
  // the handle gets a null pointer, so secret key bytes are not passed to it.
  const bool keep_public = IsPubKeyBlob(alg) || IsRSAPubKey(alg);
  const BYTE* pub_bytes = keep_public ? key : nullptr;
  const DWORD pub_len = keep_public ? key_len : 0;

  // A key without a name gets a temporary one, in the long form.
  char temp_name[kTempKeyNameSize] = {};
  const bool temporary = key_name == nullptr;
  if (temporary) GetTempKeyName(temp_name, static_cast<SESSION_CTX*>(session));
  const char* name = temporary ? temp_name : key_name;

  // The fixed part and the key bytes in one write.
  vq::wire::Request req(VQ_REQ_KEY_IMPORT);
  // The temporary mark is added to the attributes sent to the HSM only. GenKeyHandle later
  // receives the caller's attributes unchanged and learns of it through its own argument.
  req.U32(alg).U32(temporary ? attributes | TEMPORARY_KEY : attributes);
  req.ObjId(name, {.too_long_code = D_INVALID_DATA_LENGTH,
                   .text = "Invalid KeyId name length.",
                   .empty_text = "Invalid key id.",
                   .flag_long = true,
                   .always_long = temporary});
  // The name is refused before the key is looked at.
  VQ_RETURN_IF_ERROR(req.status());
  const BYTE* send_key = key;
  // Parity is set in a local copy because the caller's key is const. The copy is a SecureVector
  // declared at function level, so send_key stays valid through the exchange.
  if (IsAnyDESKey(alg)) {
    if (key_len > kDesKeyRoom) {
      VQ_LOG_ERROR(session, D_INVALID_KEY, "Invalid key len.", "key_len=%u", key_len);
      return D_INVALID_KEY;
    }
    if (key_len) memcpy(des_key.data(), key, key_len);
    SetParity(des_key.data(), key_len);
    send_key = des_key.data();
  }

  req.Trailing(send_key, key_len);
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::CodeOnly{}));

  // An HMAC key passes its length to the handle even when pub_bytes is null; a key that is neither
  // HMAC nor public passes 0.
  const DWORD handle_len = IsHMACObj(alg) ? key_len : pub_len;
  // Made only after the HSM has accepted the key, so a refused import leaves *phKey null.
  rv = GenKeyHandle(session, name, alg_id, attributes, temporary ? 1 : 0, pub_bytes, handle_len, phKey);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Failed to generate key handle.", nullptr);
  return rv;
}

int ImportPubKey(HSESSIONCTX session, const char* key_name, const BYTE* key, DWORD key_len, int alg_id,
                 DWORD attributes, DWORD blob_type, HKEYCTX* phKey) {
  VQ_LOG_ENTRY(session,
               "session_ptr=%p key_id=\"%.50s\" key_data=%p key_data_len=%u key_alg=%u key_flags=%u blob_type=%u "
               "blob_type_id=\"%s\" out_key=%p",
               session, key_name ? key_name : "NULL", key, key_len, static_cast<DWORD>(alg_id), attributes,
               blob_type, GetKeyBlobString(blob_type), static_cast<void*>(phKey));
  int rv = D_SUCCESS;
  // Checks the identifier the caller names, before any byte of the key is looked at.
  if (!IsPubKeyBlob(static_cast<DWORD>(alg_id))) {
    rv = D_INVALID_KEY_ALG;
    VQ_LOG_ERROR_END(session, rv, "Invalid blob alg id.", "alg_id=%d", alg_id);
    return rv;
  }
  if (key == nullptr || key_len == 0) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR_END(session, rv, "Invalid key data.", nullptr);
    return rv;
  }
  // Declared outside the branch because key points into it until the import at the end.
  BYTE parts_der[kPubKeyWorkLen] = {};
  if (blob_type == PUBLICKEY_RSA_PARTS_HSM) {
    if (key_len != sizeof(RSA_PUB_KEY_PARTS)) {
      rv = D_INVALID_PARAM;
      VQ_LOG_ERROR_END(session, rv, "Invalid key_data (RSA_PUB_KEY_PARTS) size.",
                       "key_data_len=%u expected_data_len=%zu", key_len, sizeof(RSA_PUB_KEY_PARTS));
      return rv;
    }
    RSA_PUB_KEY_PARTS parts;
    // Copied into a real structure because a byte pointer need not be aligned for one. The blobs
    // inside still point at the caller's memory, which must remain valid during the conversion.
    memcpy(&parts, key, sizeof(parts));
    DWORD der_len = sizeof(parts_der);
    rv = RSAPubKeyParts2DER(&parts, parts_der, &der_len);
    if (rv != D_SUCCESS) {
      VQ_LOG_ERROR_END(session, rv, "Failed to convert RSA public key parts into DER.", nullptr);
      return rv;
    }
    key = parts_der;
    key_len = der_len;
  }
  // ConvertPubKey2Der takes the length as int. The check comes after the parts branch, so it sees
  // the length that is really used.
  if (key_len > INT_MAX) {
    rv = D_INVALID_DATA_LENGTH;
    VQ_LOG_ERROR_END(session, rv, "Invalid key data length.", "key_data_len=%u", key_len);
    return rv;
  }
  // Both buffers outlive the block below, since key may point into either when ImportUnwrappedKey
  // is called.
  ByteVector der;
  BYTE hsm_form[kPubKeyWorkLen] = {};
  {
    // The forms tried here leave OpenSSL lines the caller never asked for;
    // the mark covers the local conversions only, never the exchange.
    OsslErrorMark mark;
    // An empty result is not an error: the bytes then go on as they came in.
    der = ConvertPubKey2Der(key, static_cast<int>(key_len));
    if (!der.empty()) {
      key = der.data();
      key_len = static_cast<DWORD>(der.size());
    }
    const DWORD pub_alg = static_cast<DWORD>(PubKeyDER2AlgId(key, key_len));
    // Decided by what the bytes hold and not by alg_id. An RSA 2048 SubjectPublicKeyInfo gives
    // 0x80000006 and is rewritten as PKCS#1; input not recognised as RSA skips this step.
    if (IsRSAPubKey(pub_alg)) {
      // Capacity on the way in, bytes written on the way out; only that many bytes of hsm_form are
      // sent.
      DWORD hsm_len = sizeof(hsm_form);
      rv = TranslateToHSMRSAPubkeyFormat(key, key_len, hsm_form, &hsm_len);
      if (rv != D_SUCCESS) {
        VQ_LOG_ERROR_END(session, rv, "Failed to translate RSA public key into HSM format.", nullptr);
        return rv;
      }
      key = hsm_form;
      key_len = hsm_len;
    }
  }
  // Both attributes are added whatever the caller passed. A null key_name is allowed and gets a
  // temporary name in the callee.
  rv = ImportUnwrappedKey(session, key_name, alg_id, attributes | EXPORTABLE_KEY | NO_CRYPTO, key, key_len, phKey);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Failed to import RSA HSM public key.", nullptr);
  VQ_LOG_EXIT(session, rv);
  return rv;
}

int ImportPubKeyOffline(HSESSIONCTX session, const BYTE* key, DWORD key_len, int alg_id, HKEYCTX* phKey) {
  VQ_LOG_ENTRY(session, "session_ptr=%p key_data=%p key_data_len=%u key_alg=%u out_key=%p", session, key, key_len,
               static_cast<DWORD>(alg_id), static_cast<void*>(phKey));
  const DWORD alg = static_cast<DWORD>(alg_id);
  int rv = D_SUCCESS;
  // Only RSA and elliptic-curve public identifiers are taken here, a check separate from the
  // IsPubKeyBlob test of ImportPubKey.
  if (!IsRSAPubKey(alg) && !IsECCPubKey(alg)) {
    rv = D_INVALID_ALG_ID;
    VQ_LOG_ERROR_END(session, rv, "Invalid algorithm for this blob type.", "alg_id=%u", alg);
    return rv;
  }
  if (key == nullptr || key_len == 0) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR_END(session, rv, "Invalid key data.", nullptr);
    return rv;
  }
  BYTE pkcs1[kPubKeyWorkLen] = {};
  if (IsRSAPubKey(alg)) {
    DWORD len = sizeof(pkcs1);
    rv = TranslateToHSMRSAPubkeyFormat(key, key_len, pkcs1, &len);
    if (rv != D_SUCCESS) {
      VQ_LOG_ERROR_END(session, rv, "Failed to translate RSA public key into HSM format.", nullptr);
      return rv;
    }
    // The translation copies a PKCS#1 input unchanged, so its result is decoded once more before a
    // handle is built on it. EC keys skip both steps and go on as given.
    rv = CheckRSAPubkeyFormat(pkcs1, len);
    if (rv != D_SUCCESS) {
      VQ_LOG_ERROR_END(session, rv, "Failed to check RSA public key format.", "trans_pub_key_len=%u", len);
      return rv;
    }
    key = pkcs1;
    key_len = len;
  }
  // No name and a temporary flag of 0: the handle is described by the algorithm and the key bytes
  // alone.
  rv = GenKeyHandle(session, nullptr, alg_id, EXPORTABLE_KEY | NO_CRYPTO, 0, key, key_len, phKey);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Failed to generate key handle.", nullptr);
  VQ_LOG_EXIT(session, rv);
  return rv;
}

// ---------------------------------------------------------------------------
// RSA public-key forms

int RSA2DER(const RSA* rsa, BYTE* out, DWORD* out_len) {
  VQ_LOG_ENTRY(nullptr, "rsa_ptr=%p data_out_ptr=%p data_out_len=%u", static_cast<const void*>(rsa), out,
               out_len ? *out_len : 0);
  if (rsa == nullptr || out_len == nullptr) {
    VQ_LOG_ERROR_END(nullptr, D_INVALID_PARAM, "Invalid param RSA and DataOutLen cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  // With a null output i2d only returns the size. A 2048-bit key with exponent 65537 needs 270
  // bytes: 261 for the modulus, 5 for the exponent and 4 for the header.
  const int need = i2d_RSAPublicKey(rsa, nullptr);
  if (need <= 0) {
    VQ_LOG_ERROR_END(nullptr, D_BAD_DATA, "Failed to encode RSA public key.", "openssl_error=\"%s\"", OsslError());
    return D_BAD_DATA;
  }
  if (out == nullptr) {
    *out_len = static_cast<DWORD>(need);
    return D_SUCCESS;
  }
  // *out_len is left as it was here; a caller learns the needed size by calling with a null out.
  if (*out_len < static_cast<DWORD>(need)) {
    VQ_LOG_ERROR_END(nullptr, D_INVALID_DATA_LENGTH, "Output buffer too small.", "data_out_len=%u needed=%d",
                     *out_len, need);
    return D_INVALID_DATA_LENGTH;
  }
  // i2d moves the pointer past what it wrote, so it works on a copy and out keeps the start of the
  // buffer.
  unsigned char* p = out;
  if (i2d_RSAPublicKey(rsa, &p) != need) {
    VQ_LOG_ERROR_END(nullptr, D_BAD_DATA, "Failed to encode RSA public key.", nullptr);
    return D_BAD_DATA;
  }
  *out_len = static_cast<DWORD>(need);
  return D_SUCCESS;
}

int RSAPubKeyParts2DER(const RSA_PUB_KEY_PARTS* parts, BYTE* out, DWORD* out_len) {
  VQ_LOG_ENTRY(nullptr, "rsa_pub_key_parts_ptr=%p der_ptr=%p der_len=%u.", static_cast<const void*>(parts), out,
               out_len ? *out_len : 0);
  if (parts == nullptr || out_len == nullptr) {
    VQ_LOG_ERROR_END(nullptr, D_INVALID_PARAM, "Invalid parameters.", nullptr);
    return D_INVALID_PARAM;
  }
  std::unique_ptr<RSA, RsaFree> rsa(RSA_new());
  if (!rsa) {
    VQ_LOG_ERROR_END(nullptr, D_INTERNAL_ERROR, "Failed to create new RSA CTX.", "openssl_error=\"%s\"", OsslError());
    return D_INTERNAL_ERROR;
  }
  const DBLOB& m = parts->dbModulus;
  const DBLOB& e = parts->dbPubExponent;
  BnPtr n;
  BnPtr exp;
  // BN_bin2bn takes an int length, hence the upper bounds. If a part is missing or too long, both
  // numbers stay null and the next check answers D_BAD_DATA.
  if (m.pvData != nullptr && m.dwDataLen > 0 && m.dwDataLen <= INT_MAX && e.pvData != nullptr && e.dwDataLen > 0 &&
      e.dwDataLen <= INT_MAX) {
    // The bytes are read as big-endian and leading zeros do not matter: 00 01 00 01 and 01 00 01
    // both give 65537.
    n.reset(BN_bin2bn(static_cast<const unsigned char*>(m.pvData), static_cast<int>(m.dwDataLen), nullptr));
    exp.reset(BN_bin2bn(static_cast<const unsigned char*>(e.pvData), static_cast<int>(e.dwDataLen), nullptr));
  }
  // RSA_set0_key comes last because it takes over the numbers when it succeeds. In every failing
  // case they still belong to the smart pointers, which free them.
  if (!n || !exp || BN_is_zero(n.get()) || BN_is_zero(exp.get()) ||
      RSA_set0_key(rsa.get(), n.get(), exp.get(), nullptr) != 1) {
    VQ_LOG_ERROR_END(nullptr, D_BAD_DATA, "Failed to define RSA Public Key DER. Invalid key components.", nullptr);
    return D_BAD_DATA;
  }
  // Without the two releases the numbers would be freed twice, once by RSA_free and once by
  // BN_free.
  n.release();  // owned by the key now
  exp.release();
  // A null out passes through as a size query, with the length rules of RSA2DER.
  int rv = RSA2DER(rsa.get(), out, out_len);
  if (rv != D_SUCCESS) VQ_LOG_ERROR_END(nullptr, rv, "Failed to encode RSA Public Key DER.", nullptr);
  return rv;
}
