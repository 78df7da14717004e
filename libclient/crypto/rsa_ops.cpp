// SPDX-License-Identifier: Apache-2.0
#include "crypto/rsa_ops.h"

#include <openssl/x509.h>

#include <cstdint>
#include <cstring>

#include "core/lib_log.h"
#include "crypto/rsa_padding.h"
#include "crypto/sig_value.h"
#include "keys/object_ops.h"
#include "keys/public_key.h"
#include "transport/wire.h"
#include "vq_aap.h"
#include "vq_alg_helper.h"
#include "vq_client_helper_keys.h"
#include "vq_memory.h"
#include "vq_secure.h"

namespace {

constexpr DWORD kPadBlockLen = 2048;

bool IsRsaBlockSize(DWORD n) {
  switch (n) {
    case 64: case 128: case 144: case 176: case 192: case 247: case 248: case 256:
    case 288: case 320: case 352: case 384: case 512: case 1024:
      return true;
    default:
      return false;
  }
}

// Wipes a work block that held plaintext, as far as it was used.
struct WipedBlock {
  explicit WipedBlock(size_t used) : used(used) {}
  ~WipedBlock() { vq::SecureZero(data, used); }
  WipedBlock(const WipedBlock&) = delete;
  WipedBlock& operator=(const WipedBlock&) = delete;
  BYTE data[kPadBlockLen];
  size_t used;
};

// A private-key handle (top bit clear) caches its public key in KeyData.
int LoadPublicKey(tag_KEY_CTX* key) {
  if (static_cast<int32_t>(key->dwKeyAlgId) < 0) return D_SUCCESS;
  DWORD len = 0;
  int rv = ExportPlainTextKey(key, nullptr, &len, FALSE, 0);
  BYTE* buf = nullptr;
  if (rv == D_SUCCESS) {
    buf = static_cast<BYTE*>(Malloc(len == 0 ? 1 : len));
    if (buf == nullptr) return D_MEMORY_ALLOC;
    rv = ExportPlainTextKey(key, buf, &len, FALSE, 0);
  }
  if (rv != D_SUCCESS) {
    Free(buf);
    VQ_LOG_ERROR(key->hSession, D_INVALID_PUBKEY, "Can't open public key.", "rv=%d", rv);
    return D_INVALID_PUBKEY;
  }
  Free(key->KeyData.pbData);
  key->KeyData.pbData = buf;
  key->KeyData.dwLength = len;
  return D_SUCCESS;
}

// The cached public key must fit request 8 and parse; otherwise nothing is sent.
int UsablePublicKey(const tag_KEY_CTX* key) {
  if (key->KeyData.pbData == nullptr || key->KeyData.dwLength == 0 ||
      key->KeyData.dwLength > VQ_RSA_PUBLIC_MAX_KEY ||
      CheckRSAPubkeyFormat(key->KeyData.pbData, key->KeyData.dwLength) != D_SUCCESS) {
    VQ_LOG_ERROR(key->hSession, D_INVALID_PUBKEY, "Public key refused.", "key_data_len=%u", key->KeyData.dwLength);
    return D_INVALID_PUBKEY;
  }
  return D_SUCCESS;
}

}  // namespace

int Mod_Core_Asym_Enc(HSESSIONCTX session, const char* szKeyId, DWORD dwBlockLen, DWORD dwBlockCount, BYTE* pbData,
                      BOOL bIsAttachedHeader, int wrong_size_code) {
  if (session == nullptr) return D_INVALID_CONTEXT;
  const uint64_t data_len = static_cast<uint64_t>(dwBlockLen) * dwBlockCount;
  if (pbData == nullptr || data_len == 0 || data_len > INT32_MAX - VQ_ASYM_ENC_ATTACHED_HEADER) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid block length.", "block_len=%u block_count=%u", dwBlockLen,
                 dwBlockCount);
    return D_INVALID_DATA_LENGTH;
  }
  // Attached form: the caller's buffer starts with room for header and
  // name; the request is written on its own all the same, in one write.
  BYTE* blocks = bIsAttachedHeader ? pbData + VQ_ASYM_ENC_ATTACHED_HEADER : pbData;
  vq::wire::Request req(VQ_REQ_ASYM_ENC);
  req.ObjId(szKeyId, {.empty_code = D_INVALID_DATA_LENGTH,
                      .too_long_code = D_INVALID_DATA_LENGTH,
                      .flag_long = true,
                      .always_long = bIsAttachedHeader != FALSE})
      .Bytes(blocks, static_cast<size_t>(data_len));
  // The result replaces the blocks and must be exactly as long: a reply of
  // another length is no result of this key.
  return vq::wire::Exchange(session, req,
                            vq::wire::ExactSize{blocks, static_cast<size_t>(data_len), wrong_size_code});
}

int RSAPublic(HSESSIONCTX session, const BYTE* pbPubKey, WORD wPubKeyLen, BYTE* pbData, WORD wDataLen) {
  if (session == nullptr) return D_INVALID_CONTEXT;
  if (!IsRsaBlockSize(wDataLen) || pbData == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid data length.", "data_len=%u", wDataLen);
    return D_INVALID_DATA_LENGTH;
  }
  if (pbPubKey == nullptr || wPubKeyLen == 0 || wPubKeyLen > VQ_RSA_PUBLIC_MAX_KEY ||
      CheckRSAPubkeyFormat(pbPubKey, wPubKeyLen) != D_SUCCESS) {
    VQ_LOG_ERROR(session, D_INVALID_PUBKEY, "Invalid public key.", "pub_key_len=%u", wPubKeyLen);
    return D_INVALID_PUBKEY;
  }
  vq::wire::Request req(VQ_REQ_RSA_PUBLIC);
  req.U16(wDataLen).Bytes(pbData, wDataLen).U16(wPubKeyLen).Bytes(pbPubKey, wPubKeyLen);
  // The result replaces the block: exactly one block behind a header with code 0.
  vq::wire::ReplyHeader reply;
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::ExactSize{pbData, wDataLen}, {.header = &reply}));
  if (reply.id != 0) {
    VQ_LOG_ERROR(session, D_ERROR_NOTIFY, "Server notification error.", "server_header_id=%u", reply.id);
    return D_ERROR_NOTIFY;
  }
  return D_SUCCESS;
}

int RSAPrivateEncrypt(HKEYCTX hKey, DWORD dwPadding, BYTE* pbData, DWORD* pdwDataLen, DWORD dwBufLen,
                      DWORD dwFlag) {
  tag_KEY_CTX* key = AsKey(hKey);
  if (key == nullptr) return D_INVALID_KEY;
  if (pdwDataLen == nullptr) return D_INVALID_PARAM;
  const DWORD key_size = key->dwKeySize;
  if (pbData == nullptr) {
    *pdwDataLen = key_size;
    return D_SUCCESS;
  }
  if (key_size == 0 || key_size > kPadBlockLen) {
    VQ_LOG_ERROR(key->hSession, D_INVALID_PUBKEY, "Key larger than the request area.", "key_size=%u", key_size);
    return D_INVALID_PUBKEY;
  }
  if (dwBufLen < key_size) {
    VQ_LOG_ERROR(key->hSession, D_MORE_DATA, "Output buffer too small.", "buffer_len=%u key_size=%u", dwBufLen,
                 key_size);
    *pdwDataLen = key_size;
    return D_MORE_DATA;
  }
  if (dwPadding == kRsaRaw) {
    if (*pdwDataLen != key_size) {
      VQ_LOG_ERROR(key->hSession, D_INVALID_DATA_LENGTH, "Invalid data length(Data size doesn't match key size).",
                   nullptr);
      return D_INVALID_DATA_LENGTH;
    }
    SigBound bound;
    VQ_RETURN_IF_ERROR(SigBoundOfKey(key, &bound));
    // The data is the block: the result replaces it in place.
    VQ_RETURN_IF_ERROR(
        Mod_Core_Asym_Enc(key->hSession, key->szKeyId, key_size, 1, pbData, FALSE, D_MALFORMED_SIGNATURE));
    return CheckSignatureOfKey(key, &bound, pbData, key_size);
  }
  if (*pdwDataLen > key_size - kPkcs1MinOverhead) {
    VQ_LOG_ERROR(key->hSession, D_INVALID_DATA_LENGTH, "Invalid data length. (KEY - 11).", nullptr);
    return D_INVALID_DATA_LENGTH;
  }
  // What goes through the private key here is public once signed: the block
  // needs no wipe, only the key size of it is used, and only zeroed where the
  // padding leaves bytes as they are.
  BYTE block[kPadBlockLen];
  memset(block, 0, key_size);
  if (!DoRSAPadding(key->hSession, dwPadding, block, pbData, pdwDataLen, key_size, dwFlag)) {
    VQ_LOG_ERROR(key->hSession, D_BAD_DATA, "Error while padding data.", nullptr);
    return D_BAD_DATA;
  }
  SigBound bound;
  VQ_RETURN_IF_ERROR(SigBoundOfKey(key, &bound));
  VQ_RETURN_IF_ERROR(Mod_Core_Asym_Enc(key->hSession, key->szKeyId, key_size, 1, block, FALSE, D_MALFORMED_SIGNATURE));
  VQ_RETURN_IF_ERROR(CheckSignatureOfKey(key, &bound, block, key_size));
  VQ_RETURN_IF_ERROR(CheckPaddedRsaValue(key->hSession, block, key_size));
  memcpy(pbData, block, key_size);
  *pdwDataLen = key_size;
  return D_SUCCESS;
}

int RSAPrivateDecrypt(HKEYCTX hKey, DWORD dwPadding, BYTE* pbData, DWORD* pdwDataLen) {
  tag_KEY_CTX* key = AsKey(hKey);
  if (key == nullptr) return D_INVALID_KEY;
  if (pbData == nullptr || pdwDataLen == nullptr) return D_INVALID_PARAM;
  const DWORD key_size = key->dwKeySize;
  if (key_size == 0 || key_size > kPadBlockLen) return D_INVALID_PUBKEY;
  // A ciphertext (or a raw block) is one modulus long: bytes past it would
  // come back unchanged beside the result, as if they had been through the key.
  if (*pdwDataLen != key_size) {
    VQ_LOG_ERROR(key->hSession, D_INVALID_DATA_LENGTH, "Invalid data length.", "data_len=%u key_size=%u",
                 *pdwDataLen, key_size);
    return D_INVALID_DATA_LENGTH;
  }
  if (dwPadding == kRsaBlockType0) {
    // No padding to remove: the block lands in the caller's buffer. It is
    // the result of the private key (a signature, for the PKCS#11 module's
    // raw mechanisms), so it lies below the modulus like any signature.
    SigBound bound;
    VQ_RETURN_IF_ERROR(SigBoundOfKey(key, &bound));
    VQ_RETURN_IF_ERROR(Mod_Core_Asym_Enc(key->hSession, key->szKeyId, key_size, 1, pbData, FALSE));
    return CheckSignatureOfKey(key, &bound, pbData, key_size);
  }
  WipedBlock block(key_size);
  memcpy(block.data, pbData, key_size);
  VQ_RETURN_IF_ERROR(Mod_Core_Asym_Enc(key->hSession, key->szKeyId, key_size, 1, block.data, FALSE));
  DWORD len = key_size;
  if (IsOaepPadding(dwPadding)) {
    if (!UndoRsaPkcs2OaepPadding(dwPadding, block.data, &len)) {
      VQ_LOG_ERROR(key->hSession, D_BAD_DATA, "The data was deciphered, but the OAEP block is invalid.", nullptr);
      return D_BAD_DATA;
    }
  } else if (!UndoRsaPkcs1v15Type2Padding(block.data, &len)) {
    VQ_LOG_ERROR(key->hSession, D_BAD_DATA, "The data was deciphered, but the block is invalid.", nullptr);
    return D_BAD_DATA;
  }
  memcpy(pbData, block.data, len);
  *pdwDataLen = len;
  return D_SUCCESS;
}

int RSAPublicEncrypt(HKEYCTX hKey, DWORD dwPadding, BYTE* pbData, DWORD* pdwDataLen, DWORD dwBuffLen) {
  tag_KEY_CTX* key = AsKey(hKey);
  if (key == nullptr) return D_INVALID_KEY;
  if (pdwDataLen == nullptr) return D_INVALID_PARAM;
  const DWORD key_size = key->dwKeySize;
  if (pbData == nullptr) {
    *pdwDataLen = key_size;
    return D_SUCCESS;
  }
  VQ_RETURN_IF_ERROR(LoadPublicKey(key));
  VQ_RETURN_IF_ERROR(UsablePublicKey(key));
  if (dwBuffLen < key_size) {
    VQ_LOG_ERROR(key->hSession, D_MORE_DATA, "Output buffer too small.", "buffer_len=%lu key_size=%lu",
                 static_cast<unsigned long>(dwBuffLen), static_cast<unsigned long>(key_size));
    *pdwDataLen = key_size;
    return D_MORE_DATA;
  }
  if (key_size > VQ_RSA_PUBLIC_MAX_BLOCK) return D_INVALID_DATA_LENGTH;
  if (dwPadding == kRsaRaw) {
    if (*pdwDataLen != key_size) {
      VQ_LOG_ERROR(key->hSession, D_INVALID_DATA_LENGTH, "Invalid data block length.", nullptr);
      return D_INVALID_DATA_LENGTH;
    }
    return RSAPublic(key->hSession, key->KeyData.pbData, static_cast<WORD>(key->KeyData.dwLength), pbData,
                     static_cast<WORD>(key_size));
  }
  if (*pdwDataLen > key_size - kPkcs1MinOverhead) {
    VQ_LOG_ERROR(key->hSession, D_INVALID_DATA_LENGTH, "Invalid data block length.", nullptr);
    return D_INVALID_DATA_LENGTH;
  }
  // The padded block holds the plaintext until it is encrypted.
  WipedBlock block(key_size);
  memset(block.data, 0, key_size);
  if (!DoRSAPadding(key->hSession, dwPadding, block.data, pbData, pdwDataLen, key_size, 0)) {
    VQ_LOG_ERROR(key->hSession, D_BAD_DATA, "Can't apply padding to data.", nullptr);
    return D_BAD_DATA;
  }
  VQ_RETURN_IF_ERROR(RSAPublic(key->hSession, key->KeyData.pbData, static_cast<WORD>(key->KeyData.dwLength),
                               block.data, static_cast<WORD>(key_size)));
  memcpy(pbData, block.data, key_size);
  *pdwDataLen = key_size;
  return D_SUCCESS;
}

int RSAPublicDecrypt(HKEYCTX hKey, DWORD dwPadding, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlag) {
  tag_KEY_CTX* key = AsKey(hKey);
  if (key == nullptr) return D_INVALID_KEY;
  if (pbData == nullptr || pdwDataLen == nullptr) return D_INVALID_PARAM;
  VQ_RETURN_IF_ERROR(LoadPublicKey(key));
  VQ_RETURN_IF_ERROR(UsablePublicKey(key));
  if (*pdwDataLen > VQ_RSA_PUBLIC_MAX_BLOCK) return D_INVALID_DATA_LENGTH;
  if (dwPadding == kRsaRaw && *pdwDataLen != key->dwKeySize) {
    VQ_LOG_ERROR(key->hSession, D_INVALID_DATA_LENGTH, "Invalid data block length.", "data_len=%u key_size=%u",
                 *pdwDataLen, key->dwKeySize);
    return D_INVALID_DATA_LENGTH;
  }
  VQ_RETURN_IF_ERROR(RSAPublic(key->hSession, key->KeyData.pbData, static_cast<WORD>(key->KeyData.dwLength), pbData,
                               static_cast<WORD>(*pdwDataLen)));
  if (dwPadding == kRsaRaw) return D_SUCCESS;
  if (dwPadding > kRsaBlockType2 || !UndoRSAPkcs1v1_5Padding(key->hSession, dwPadding, pbData, pdwDataLen, dwFlag)) {
    VQ_LOG_ERROR(key->hSession, D_BAD_DATA,
                 "The data was deciphered, but the block is invalid (can't removing padding).", nullptr);
    return D_BAD_DATA;
  }
  return D_SUCCESS;
}

