#include "crypto/rsa_ops.h"

#include <openssl/x509.h>

#include <cstdint>
#include <cstring>

#include "core/lib_log.h"
#include "crypto/rsa_padding.h"
#include "keys/object_ops.h"
#include "keys/public_key.h"
#include "transport/framing.h"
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

struct KeyIdText {
  explicit KeyIdText(const tag_KEY_CTX* key) { memcpy(text, key->szKeyId, KeyIdLen(key)); }
  char text[kKeyIdFieldLen + 1] = {};
};

void PutU16(BYTE* p, WORD v) {
  p[0] = static_cast<BYTE>(v & 0xFF);
  p[1] = static_cast<BYTE>(v >> 8);
}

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
                      BOOL bIsAttachedHeader) {
  if (session == nullptr) return D_INVALID_CONTEXT;
  const size_t id_len = szKeyId ? strnlen(szKeyId, VQ_OBJ_FQN_FIELD) : 0;
  if (id_len == 0 || id_len > MAX_OBJ_ID_FQN_LEN) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid data len.", "key_id_len=%d", static_cast<int>(id_len));
    return D_INVALID_DATA_LENGTH;
  }
  const uint64_t data_len = static_cast<uint64_t>(dwBlockLen) * dwBlockCount;
  if (pbData == nullptr || data_len == 0 || data_len > INT32_MAX - VQ_ASYM_ENC_ATTACHED_HEADER) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid block length.", "block_len=%u block_count=%u", dwBlockLen,
                 dwBlockCount);
    return D_INVALID_DATA_LENGTH;
  }
  BYTE* blocks = pbData;
  int rv = 0;
  if (bIsAttachedHeader) {
    MSG_HEADER header(VQ_REQ_ASYM_ENC,
                      static_cast<DWORD>(VQ_OBJ_FQN_FIELD + data_len) | VQ_LEN_LONG_FORM_BIT);
    memcpy(pbData, &header, sizeof(header));
    // Bytes after the name would go to the HSM as they are; clear them.
    memset(pbData + sizeof(header), 0, VQ_OBJ_FQN_FIELD);
    memcpy(pbData + sizeof(header), szKeyId, id_len);
    blocks = pbData + VQ_ASYM_ENC_ATTACHED_HEADER;
    rv = SendData(session, pbData, static_cast<int>(VQ_ASYM_ENC_ATTACHED_HEADER + data_len));
    if (rv < 0) {
      VQ_LOG_ERROR(session, rv, "Can't send data.", nullptr);
      return rv;
    }
  } else {
    BYTE head[VQ_ASYM_ENC_ATTACHED_HEADER] = {};
    const DWORD k = id_len <= MAX_OBJ_ID_LEN ? VQ_OBJ_ID_FIELD : VQ_OBJ_FQN_FIELD;
    DWORD len_word = static_cast<DWORD>(k + data_len);
    if (k == VQ_OBJ_FQN_FIELD) len_word |= VQ_LEN_LONG_FORM_BIT;
    MSG_HEADER header(VQ_REQ_ASYM_ENC, len_word);
    memcpy(head, &header, sizeof(header));
    memcpy(head + sizeof(header), szKeyId, id_len);
    rv = SendData(session, head, static_cast<int>(sizeof(header) + k));
    if (rv < 0) {
      VQ_LOG_ERROR(session, rv, "Can't send data(header).", nullptr);
      return rv;
    }
    rv = SendData(session, pbData, static_cast<int>(data_len));
    if (rv < 0) {
      VQ_LOG_ERROR(session, rv, "Can't send data.", nullptr);
      return rv;
    }
  }
  int got = static_cast<int>(data_len);
  rv = RecvDataOutAlloc(session, blocks, &got, 0);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Can't receive data.", nullptr);
    return rv;
  }
  if (static_cast<uint64_t>(got) != data_len) {
    VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Reply does not match the blocks.", "reply_len=%d expected_len=%u",
                 got, static_cast<DWORD>(data_len));
    return D_INVALID_RESPONSE;
  }
  return D_SUCCESS;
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
  vq::SecureVector req(8 + 2 + wDataLen + 2 + wPubKeyLen);
  MSG_HEADER header(VQ_REQ_RSA_PUBLIC, static_cast<DWORD>(wDataLen + wPubKeyLen + 4));
  memcpy(req.data(), &header, sizeof(header));
  PutU16(&req[8], wDataLen);
  memcpy(&req[10], pbData, wDataLen);
  PutU16(&req[10 + wDataLen], wPubKeyLen);
  memcpy(&req[12 + wDataLen], pbPubKey, wPubKeyLen);
  int rv = SendData(session, req.data(), static_cast<int>(req.size()));
  if (rv < 0) {
    VQ_LOG_ERROR(session, rv, "Can't send data.", nullptr);
    return rv;
  }
  MSG_HEADER reply{};
  vq::SecureVector payload;
  rv = RecvDataInAlloc(session, reply, payload, 0);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Can't receive data.", nullptr);
    return rv;
  }
  if (reply.dwID != 0) {
    VQ_LOG_ERROR(session, D_ERROR_NOTIFY, "Server notification error.", "server_header_id=%u", reply.dwID);
    return D_ERROR_NOTIFY;
  }
  if (payload.size() != wDataLen) {
    VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Reply does not match the block.", "reply_len=%zu data_len=%u",
                 payload.size(), wDataLen);
    return D_INVALID_RESPONSE;
  }
  memcpy(pbData, payload.data(), wDataLen);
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
  vq::SecureVector block(kPadBlockLen, 0);
  if (dwPadding == kRsaRaw) {
    if (*pdwDataLen != key_size) {
      VQ_LOG_ERROR(key->hSession, D_INVALID_DATA_LENGTH, "Invalid data length(Data size doesn't match key size).",
                   nullptr);
      return D_INVALID_DATA_LENGTH;
    }
    memcpy(block.data(), pbData, key_size);
  } else {
    if (*pdwDataLen > key_size - kPkcs1MinOverhead) {
      VQ_LOG_ERROR(key->hSession, D_INVALID_DATA_LENGTH, "Invalid data length. (KEY - 11).", nullptr);
      return D_INVALID_DATA_LENGTH;
    }
    if (!DoRSAPadding(key->hSession, dwPadding, block.data(), pbData, pdwDataLen, key_size, dwFlag)) {
      VQ_LOG_ERROR(key->hSession, D_BAD_DATA, "Error while padding data.", nullptr);
      return D_BAD_DATA;
    }
  }
  KeyIdText id(key);
  int rv = Mod_Core_Asym_Enc(key->hSession, id.text, key_size, 1, block.data(), FALSE);
  if (rv != D_SUCCESS) return rv;
  memcpy(pbData, block.data(), key_size);
  *pdwDataLen = key_size;
  return D_SUCCESS;
}

int RSAPrivateDecrypt(HKEYCTX hKey, DWORD dwPadding, BYTE* pbData, DWORD* pdwDataLen) {
  tag_KEY_CTX* key = AsKey(hKey);
  if (key == nullptr) return D_INVALID_KEY;
  if (pbData == nullptr || pdwDataLen == nullptr) return D_INVALID_PARAM;
  const DWORD key_size = key->dwKeySize;
  if (key_size == 0 || key_size > kPadBlockLen) return D_INVALID_PUBKEY;
  if (*pdwDataLen < key_size) {
    VQ_LOG_ERROR(key->hSession, D_INVALID_DATA_LENGTH, "Invalid data length.", "data_len=%u key_size=%u",
                 *pdwDataLen, key_size);
    return D_INVALID_DATA_LENGTH;
  }
  vq::SecureVector block(pbData, pbData + key_size);
  KeyIdText id(key);
  int rv = Mod_Core_Asym_Enc(key->hSession, id.text, key_size, 1, block.data(), FALSE);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(key->hSession, rv, "Error while decrypting data.", nullptr);
    return rv;
  }
  DWORD len = key_size;
  if (dwPadding == kRsaBlockType0) {
    memcpy(pbData, block.data(), key_size);
    return D_SUCCESS;
  }
  if (IsOaepPadding(dwPadding)) {
    if (!UndoRsaPkcs2OaepPadding(dwPadding, block.data(), &len)) {
      VQ_LOG_ERROR(key->hSession, D_BAD_DATA, "The data was deciphered, but the OAEP block is invalid.", nullptr);
      return D_BAD_DATA;
    }
  } else if (!UndoRsaPkcs1v15Type2Padding(block.data(), &len)) {
    VQ_LOG_ERROR(key->hSession, D_BAD_DATA, "The data was deciphered, but the block is invalid.", nullptr);
    return D_BAD_DATA;
  }
  memcpy(pbData, block.data(), len);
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
  int rv = LoadPublicKey(key);
  if (rv != D_SUCCESS) return rv;
  if ((rv = UsablePublicKey(key)) != D_SUCCESS) return rv;
  if (dwBuffLen < key_size) {
    VQ_LOG_ERROR(key->hSession, D_MORE_DATA, "Output buffer too small.", "buffer_len=%lu key_size=%lu",
                 static_cast<unsigned long>(dwBuffLen), static_cast<unsigned long>(key_size));
    *pdwDataLen = key_size;
    return D_MORE_DATA;
  }
  if (key_size > VQ_RSA_PUBLIC_MAX_BLOCK) return D_INVALID_DATA_LENGTH;
  if (dwPadding == kRsaRaw) {
    if (*pdwDataLen < key_size) {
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
  vq::SecureVector block(kPadBlockLen, 0);
  if (!DoRSAPadding(key->hSession, dwPadding, block.data(), pbData, pdwDataLen, key_size, 0)) {
    VQ_LOG_ERROR(key->hSession, D_BAD_DATA, "Can't apply padding to data.", nullptr);
    return D_BAD_DATA;
  }
  rv = RSAPublic(key->hSession, key->KeyData.pbData, static_cast<WORD>(key->KeyData.dwLength), block.data(),
                 static_cast<WORD>(key_size));
  if (rv != D_SUCCESS) return rv;
  memcpy(pbData, block.data(), key_size);
  *pdwDataLen = key_size;
  return D_SUCCESS;
}

int RSAPublicDecrypt(HKEYCTX hKey, DWORD dwPadding, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlag) {
  tag_KEY_CTX* key = AsKey(hKey);
  if (key == nullptr) return D_INVALID_KEY;
  if (pbData == nullptr || pdwDataLen == nullptr) return D_INVALID_PARAM;
  int rv = LoadPublicKey(key);
  if (rv != D_SUCCESS) return rv;
  if ((rv = UsablePublicKey(key)) != D_SUCCESS) return rv;
  if (*pdwDataLen > VQ_RSA_PUBLIC_MAX_BLOCK) return D_INVALID_DATA_LENGTH;
  rv = RSAPublic(key->hSession, key->KeyData.pbData, static_cast<WORD>(key->KeyData.dwLength), pbData,
                 static_cast<WORD>(*pdwDataLen));
  if (rv != D_SUCCESS) return rv;
  if (dwPadding == kRsaRaw) return D_SUCCESS;
  if (dwPadding > kRsaBlockType2 ||
      !UndoRSAPkcs1v1_5Padding(key->hSession, dwPadding, pbData, pdwDataLen, dwFlag)) {
    VQ_LOG_ERROR(key->hSession, D_BAD_DATA,
                 "The data was deciphered, but the block is invalid (can't removing padding).", nullptr);
    return D_BAD_DATA;
  }
  return D_SUCCESS;
}

