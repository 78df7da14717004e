// SPDX-License-Identifier: Apache-2.0
// key_export.cpp - DExportKey: a key handle to one of the numbered key blob
// types. The work is done by the object export (request 20), the plain and
// public export (requests 20 and 9) and the KEK wrap (request 42).
#include <cstring>

#include "core/api_guard.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "crypto/rsa_ops.h"
#include "crypto/sig_value.h"
#include "transfer/kek_wrap.h"
#include "keys/key_handle.h"
#include "keys/object_ops.h"
#include "vq_aap.h"
#include "vq_alg_helper.h"
#include "vq_memory.h"

namespace {

// Picks the export route for a key handle from the blob type and returns the bytes through the
// caller's buffer and length. ExportKeyBlob is the way in for other units and leads to
// ExportKeyImpl, whose switch either makes the library call itself or passes private-key types to
// ExportPrivateBlob and RSA envelopes to ExportSimpleBlob. Session and algorithm come from the
// handle, and KeyName supplies the object names. Both key and data_len must be non-null on entry,
// since they are dereferenced without a test.
constexpr DWORD kPkcs1Padding = 4;
constexpr DWORD kOaepPadding = 3;
// Format flag for the last argument of ExportPlainTextKey, as is kFormatKmip; PUBLICKEY_BLOB
// passes 0 there.
constexpr DWORD kFormatX509 = 0x80000000u;
constexpr DWORD kFormatKmip = 0x40000000u;
// Equal in value to kFormatX509 but used differently: it masks a bit of a key algorithm id.
constexpr DWORD kTopBit = 0x80000000u;

// The id is copied by length, not as a string; the terminator comes from the zero-filled array and
// its one extra byte. This needs KeyIdLen to return at most kKeyIdFieldLen, and an id that fills
// the whole field still ends in a zero.
struct KeyName {
  explicit KeyName(const tag_KEY_CTX* key) { memcpy(text, key->szKeyId, KeyIdLen(key)); }
  char text[kKeyIdFieldLen + 1] = {};
};

// Private-key blob: the stored object, or with a symmetric KEK the key
// wrapped under it (PKCS#8 for type 13).
int ExportPrivateBlob(tag_KEY_CTX* key, tag_KEY_CTX* kek, DWORD blob_type, BYTE* data, DWORD* data_len) {
  HSESSIONCTX s = key->hSession;
  VQ_LOG_STEP(s, blob_type == PRIVATEKEY_BLOB_P8     ? "Blob type: PRIVATEKEY_BLOB_P8"
                 : blob_type == PRIVATEKEY_BLOB_STRICT ? "Blob type: PRIVATEKEY_BLOB_STRICT"
                                                       : "Blob type: PRIVATEKEY_BLOB",
              nullptr);
  // This type has only a wrapped form here, so it must be refused before the ExportObject call
  // below, which takes no KEK.
  if (blob_type == PRIVATEKEY_BLOB_P8 && kek == nullptr) {
    VQ_LOG_ERROR(s, D_INVALID_PARAM, "A KEK must be passed.", nullptr);
    return D_INVALID_PARAM;
  }
  KeyName id(key);
  if (kek != nullptr) {
    // Only symmetric KEKs are accepted on this path; wrapping under an RSA key goes through the
    // SIMPLE_BLOB types.
    if (!IsSymKey(kek->dwKeyAlgId)) {
      VQ_LOG_ERROR(s, D_INVALID_KEY_ALG, "Invalid KEK key algorithm.", "kek_alg=%u", kek->dwKeyAlgId);
      return D_INVALID_KEY_ALG;
    }
    // With a KEK, PRIVATEKEY_BLOB_P8 passes -33 and the other two types both pass 0, so the strict
    // type differs from PRIVATEKEY_BLOB only when there is no KEK.
    const int wrap_alg = blob_type == PRIVATEKEY_BLOB_P8 ? -33 : 0;
    int rv = ExportWrappedKeyBlob(s, id.text, wrap_alg, kek, data, data_len);
    if (rv != D_SUCCESS) VQ_LOG_ERROR(s, rv, "Failed to export wrapped private key.", nullptr);
    return rv;
  }
  int rv = ExportObject(s, id.text, data, data_len, blob_type == PRIVATEKEY_BLOB_STRICT, 0);
  if (rv == D_SUCCESS) VQ_LOG_STEP(s, nullptr, "data_len=%lu", static_cast<unsigned long>(*data_len));
  return rv;
}

// The key wrapped under an RSA key of the HSM (PKCS#1 v1.5 or OAEP).
int ExportSimpleBlob(tag_KEY_CTX* key, tag_KEY_CTX* kek, DWORD blob_type, BYTE* data, DWORD* data_len) {
  HSESSIONCTX s = key->hSession;
  VQ_LOG_STEP(s, "Blob type: SIMPLE_BLOB_OAEP/SIMPLE_BLOB", nullptr);
  if (kek == nullptr) {
    VQ_LOG_ERROR(s, D_INVALID_KEY, "Key Encryption Key (KEK) cannot be NULL.", nullptr);
    return D_INVALID_KEY;
  }
  // The wrap request names the KEK by its id, so a handle without one cannot be used.
  if (kek->nKeyIdLen == 0) {
    VQ_LOG_ERROR(s, D_INVALID_KEY_ALG, "Invalid key algorithm. Only HSM based public key is accepted.", nullptr);
    return D_INVALID_KEY_ALG;
  }
  // The top bit is cleared first so that an id carrying it is judged by the rest: 0x80000004 is
  // tested as 4.
  if (!IsRSAPrivKey(kek->dwKeyAlgId & ~kTopBit)) {
    VQ_LOG_ERROR(s, D_INVALID_KEY_ALG, "Invalid key algorithm.", "kek_alg=%u", kek->dwKeyAlgId);
    return D_INVALID_KEY_ALG;
  }
  // A size query is answered from the KEK's handle, with no wrap request made.
  if (data == nullptr) {
    *data_len = kek->dwKeySize;
    return D_SUCCESS;
  }
  // Testing before the request spares a wrap whose result could not be returned. With dwKeySize
  // 256 and a 128-byte buffer, the caller gets D_MORE_DATA and *data_len set to 256.
  if (*data_len < kek->dwKeySize) {
    VQ_LOG_ERROR(s, D_MORE_DATA, "Key blob output buffer too small.", "data_len=%lu expected_data_len=%lu",
                 static_cast<unsigned long>(*data_len), static_cast<unsigned long>(kek->dwKeySize));
    *data_len = kek->dwKeySize;
    return D_MORE_DATA;
  }
  KeyName kek_id(kek);
  KeyName key_id(key);
  BYTE* blob = nullptr;
  DWORD blob_len = 0;
  const DWORD padding = blob_type == SIMPLE_BLOB_PKCS1 ? kPkcs1Padding : kOaepPadding;
  // The result arrives in a separate buffer, so the caller's data stays untouched until the
  // returned length has been compared with its size.
  int rv = Mod_Core_Kek_Wrap_Obj(s, VQ_KEK_WRAP_OP_WRAP, 0, padding, nullptr, 0, kek_id.text, key_id.text, 0, 0,
                                 nullptr, 0, &blob, &blob_len, false, nullptr, nullptr);
  if (rv == D_ERR_INVALID_OPERATION) {
    VQ_LOG_ERROR(s, rv, "Failed to export key envelope(SIMPLE_BLOB_OAEP). Please, update the HSM firmware.",
                 nullptr);
  } else if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(s, rv, "Failed to export key envelope(SIMPLE_BLOB_OAEP).", nullptr);
  } else if (*data_len < blob_len) {
    // The earlier test used dwKeySize; this one uses the length actually returned, so a longer
    // blob is refused instead of being copied past the end of data.
    rv = D_MORE_DATA;
    VQ_LOG_ERROR(s, rv, "Key blob output buffer too small.", "data_len=%lu expected_data_len=%lu",
                 static_cast<unsigned long>(*data_len), static_cast<unsigned long>(blob_len));
    *data_len = blob_len;
  } else {
    // An empty result may leave blob null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (blob_len != 0) memcpy(data, blob, blob_len);
    *data_len = blob_len;
  }
  // Every outcome after the wrap request, error or not, comes through here, so the buffer is
  // released once. A new early return above would leak it.
  Free(blob);
  return rv;
}

int ExportKeyImpl(tag_KEY_CTX* key, tag_KEY_CTX* kek, DWORD blob_type, BYTE* data, DWORD* data_len) {
  HSESSIONCTX s = key->hSession;
  KeyName id(key);
  int rv = D_SUCCESS;
  switch (blob_type) {
    case PRIVATEKEY_BLOB:
    case PRIVATEKEY_BLOB_P8:
    case PRIVATEKEY_BLOB_STRICT:
      return ExportPrivateBlob(key, kek, blob_type, data, data_len);
    case PUBLICKEY_BLOB:
    case PUBLICKEY_BLOB_X509:
      VQ_LOG_STEP(s, blob_type == PUBLICKEY_BLOB ? "Blob type: PUBLICKEY_BLOB" : "Blob type: PUBLICKEY_BLOB_X509",
                  nullptr);
      if (!IsAsymKey(key->dwKeyAlgId)) {
        VQ_LOG_ERROR(s, D_INVALID_KEY_ALG, "Invalid key algorithm.", "key_alg=%u", key->dwKeyAlgId);
        return D_INVALID_KEY_ALG;
      }
      // A null data pointer is a size query: there are no public-key bytes to keep yet, so it
      // takes the general call below.
      if (blob_type == PUBLICKEY_BLOB && data != nullptr) {
        // What the key's signatures are checked against comes with it: a
        // caller that opens a handle per signature (the OpenSSL engine)
        // then pays no request for it.
        const int rv = ExportPlainTextKey(key, data, data_len, FALSE, 0);
        // Runs only after success, when *data_len holds the length of what was written to data.
        if (rv == D_SUCCESS) KeepPublicHalfBound(s, HandleKeyId(key).c_str(), data, *data_len);
        return rv;
      }
      return ExportPlainTextKey(key, data, data_len, FALSE, blob_type == PUBLICKEY_BLOB ? 0 : kFormatX509);
    case PUBLICKEY_BLOB_KMIP:
      VQ_LOG_STEP(s, "Blob type: PUBLICKEY_BLOB_KMIP", nullptr);
      return ExportPlainTextKey(key, data, data_len, FALSE, kFormatKmip);
    case SIMPLE_BLOB_PKCS1:
    case SIMPLE_BLOB_OAEP:
      return ExportSimpleBlob(key, kek, blob_type, data, data_len);
    case PLAINTEXTKEY_BLOB:
      VQ_LOG_STEP(s, "Blob type: PLAINTEXTKEY_BLOB", nullptr);
      // RSA keys are turned away before the call below, whose TRUE argument sets it apart from the
      // public-key exports, which pass FALSE.
      if (key->bIsRSAKey) {
        VQ_LOG_ERROR(s, D_INVALID_KEY, "RSA keys can not be exported as PLAINTEXTKEY_BLOB.", nullptr);
        return D_INVALID_KEY;
      }
      return ExportPlainTextKey(key, data, data_len, TRUE, 0);
    case RAW_BLOB:
      VQ_LOG_STEP(s, "Blob type: RAW_BLOB", nullptr);
      VQ_LOG_ERROR(s, D_DEPRECATED, "DEPRECATED OPTION(RAW_BLOB)", nullptr);
      return D_DEPRECATED;
    case HOTP_BLOB:
    case OPAQUE_BLOB:
      VQ_LOG_STEP(s, "Blob type: OPAQUE/HOTP_BLOB", nullptr);
      return ExportObject(s, id.text, data, data_len, false, 0);
    case SYM_WRAPPED_KEY_BLOB:
    case SYM_WRAPPED_KEY_BLOB_P11:
      if (kek == nullptr) {
        VQ_LOG_ERROR(s, D_INVALID_KEY, "Key Encryption Key (KEK) cannot be NULL.", nullptr);
        return D_INVALID_KEY;
      }
      // Both symmetric wrapped types pass 0 as the wrap algorithm, whereas the WRAPPED_KEY types
      // derive theirs from the blob type.
      rv = ExportWrappedKeyBlob(s, id.text, 0, kek, data, data_len);
      if (rv != D_SUCCESS) VQ_LOG_ERROR(s, rv, "Failed to export sym wrapped key.", nullptr);
      return rv;
    case PUBLICKEY_BLOB_HSM:
      VQ_LOG_STEP(s, "Blob type: PUBLICKEY_BLOB_HSM", nullptr);
      if (!IsPubKeyBlob(key->dwKeyAlgId)) {
        VQ_LOG_ERROR(s, D_INVALID_KEY, "Invalid key algorithm. Only HSM based public key is accepted.", nullptr);
        return D_INVALID_KEY;
      }
      return ExportObject(s, id.text, data, data_len, false, 0);
    case WRAPPED_KEY_BLOB:
    case WRAPPED_KEY_BLOB_P8:
    case WRAPPED_KEY_KMIP:
      rv = ExportWrappedKeyBlob(s, id.text, WrappedKeyBlobType2AlgId(blob_type), kek, data, data_len);
      if (rv != D_SUCCESS) VQ_LOG_ERROR(s, rv, "Failed to export wrapped key.", nullptr);
      return rv;
    default:
      VQ_LOG_ERROR(s, D_INVALID_TYPE, "Invalid blob type.", "blob_type=%u", blob_type);
      return D_INVALID_TYPE;
  }
}

}  // namespace

// Gives other units access to the switch, which has internal linkage. DExportKey and
// ImportHSMPublicKeyFromPrivateKey run CheckKeyHandle on the key before coming here.
int ExportKeyBlob(tag_KEY_CTX* key, tag_KEY_CTX* kek, DWORD blob_type, BYTE* data, DWORD* data_len) {
  return ExportKeyImpl(key, kek, blob_type, data, data_len);
}

