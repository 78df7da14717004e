// SPDX-License-Identifier: Apache-2.0
// vq_client_helper_params.cpp - key and hash handle parameters as values.
#include "helpers/vq_client_helper_params.h"

#include <cstring>

#include "vq_alg_helper.h"
#include "vq_client_helper_keys.h"
#include "vq_secure.h"

namespace {

// Wraps the library's get and set parameter calls so that callers deal in plain values and a
// result code. DWORD reads go through ReadDword; those by key name first open a handle with
// OpenedKey, which closes it once the read is over. The setters stop at the first failure and do
// not undo what was already set. GetPubKeyHandle goes further: it exports the public part of a
// private key and imports it to get a handle of its own.
constexpr DWORD kObjectIdLen = 50;  // terminator included
constexpr DWORD kIvLen = 64;

// A key opened by name for the duration of one read.
class OpenedKey {
 public:
  OpenedKey(HSESSIONCTX session, const char* name)
      : rv_(DGetUserKey(session, const_cast<char*>(name), 0, &key_)) {}
  // Covers callers that never call Close(), which nulls key_ so that the handle is not destroyed
  // twice.
  ~OpenedKey() {
    if (key_ != nullptr) DDestroyKey(&key_, 0);
  }
  // A copy would destroy the same handle a second time.
  OpenedKey(const OpenedKey&) = delete;
  OpenedKey& operator=(const OpenedKey&) = delete;

  int rv() const { return rv_; }
  HKEYCTX get() const { return key_; }
  // The close result, for callers that report it.
  int Close() {
    int rv = key_ != nullptr ? DDestroyKey(&key_, 0) : D_SUCCESS;
    key_ = nullptr;
    return rv;
  }

 private:
  // Must stay declared before rv_: members are initialized in this order, and rv_'s initializer
  // writes the handle into key_. The other way round, nullptr would overwrite the opened handle.
  HKEYCTX key_ = nullptr;
  int rv_;
};

int ReadDword(HKEYCTX key, DWORD param, DWORD* value) {
  DWORD len = sizeof(DWORD);
  return DGetKeyParam(key, param, reinterpret_cast<BYTE*>(value), &len, 0);
}

}  // namespace

int GetDwordKeyAttr(HSESSIONCTX hSession, DWORD dwKeyParam, const char* szKeyName, DWORD* pdwAttr) {
  if (pdwAttr == nullptr) return D_INVALID_PARAM;
  OpenedKey key(hSession, szKeyName);
  int rv = key.rv();
  if (rv == D_SUCCESS) rv = ReadDword(key.get(), dwKeyParam, pdwAttr);
  // Closed by hand so that a close failure can be reported; an earlier error takes precedence.
  // *pdwAttr may already hold the value when the close fails.
  const int close_rv = key.Close();
  return rv != D_SUCCESS ? rv : close_rv;
}

int IsReadOnly(HSESSIONCTX hSession, const char* szKeyName, BOOL* pbReadOnly) {
  if (pbReadOnly == nullptr) return D_INVALID_PARAM;
  DWORD value = 0;
  int rv = GetDwordKeyAttr(hSession, DKP_READ_LOCK, szKeyName, &value);
  if (rv == D_SUCCESS) *pbReadOnly = value != 0 ? TRUE : FALSE;
  return rv;
}

int IsTemporary(HSESSIONCTX hSession, const char* szKeyName, BOOL* pbTemporary) {
  if (pbTemporary == nullptr) return D_INVALID_PARAM;
  DWORD persistent = 0;
  int rv = GetDwordKeyAttr(hSession, DKP_TEMPORARY_KEY, szKeyName, &persistent);
  // The parameter reads the opposite way to its name: 0 means temporary, any other value
  // persistent.
  if (rv == D_SUCCESS) *pbTemporary = persistent == 0 ? TRUE : FALSE;
  return rv;
}

// A null key gives false and leaves ret as it was, so ret needs a value before the call.
bool IsTemporary(HKEYCTX key, int& ret) {
  if (key == nullptr) return false;
  DWORD persistent = 1;
  ret = ReadDword(key, DKP_TEMPORARY_KEY, &persistent);
  return ret == D_SUCCESS && persistent == 0;
}

DWORD GetKeyInfoDword(HKEYCTX key, DWORD option, int& ret) {
  DWORD value = 0;
  ret = ReadDword(key, option, &value);
  // 0 can also be a real value; only ret tells it from a failure.
  return ret == D_SUCCESS ? value : 0;
}

// The destructor closes the handle, so a close failure is not reported here, unlike in
// GetDwordKeyAttr.
DWORD GetKeyInfoDword(HSESSIONCTX session, const char* id, DWORD option, int& ret) {
  OpenedKey key(session, id);
  ret = key.rv();
  if (ret != D_SUCCESS) return 0;
  return GetKeyInfoDword(key.get(), option, ret);
}

DWORD GetKeyBlockSize(HKEYCTX key, int& ret) { return GetKeyInfoDword(key, DKP_BLOCK_SIZE, ret); }
DWORD GetKeyLen(HKEYCTX key, int& ret) { return GetKeyInfoDword(key, DKP_KEYLEN, ret); }
DWORD GetKeyMode(HKEYCTX key, int& ret) { return GetKeyInfoDword(key, DKP_MODE, ret); }
DWORD GetKeyAlgId(HKEYCTX key, int& ret) { return GetKeyInfoDword(key, DKP_ALGID, ret); }
DWORD GetKeyAlgId(HSESSIONCTX session, const char* id, int& ret) { return GetKeyInfoDword(session, id, DKP_ALGID, ret); }
DWORD GetKeyFlags(HKEYCTX key, int& ret) { return GetKeyInfoDword(key, DKP_OBJ_ATTRIBUTES, ret); }
DWORD GetKeyFlags(HSESSIONCTX session, const char* id, int& ret) {
  return GetKeyInfoDword(session, id, DKP_OBJ_ATTRIBUTES, ret);
}

char* GetObjectId(HKEYCTX key, char* id, int& ret) {
  if (id == nullptr) {
    ret = D_INVALID_PARAM;
    return id;
  }
  // id needs room for 50 bytes. A returned length of 12 puts the terminator at index 12, a length
  // of 50 at index 49, over the last byte.
  DWORD len = kObjectIdLen;
  ret = DGetKeyParam(key, DKP_KEY_ID, reinterpret_cast<BYTE*>(id), &len, 0);
  if (ret != D_SUCCESS) {
    id[0] = '\0';
  } else {
    // Always a terminated text within the 50 bytes.
    id[len < kObjectIdLen ? len : kObjectIdLen - 1] = '\0';
  }
  return id;
}

std::string GetObjectId(HKEYCTX key, int& ret) {
  char id[kObjectIdLen] = {};
  GetObjectId(key, id, ret);
  return ret == D_SUCCESS ? std::string(id) : std::string();
}

HSESSIONCTX GetKeySession(HKEYCTX key, HSESSIONCTX* session, int& ret) {
  HSESSIONCTX value = nullptr;
  DWORD len = sizeof(value);
  ret = DGetKeyParam(key, DKP_SESSION, reinterpret_cast<BYTE*>(&value), &len, 0);
  if (ret != D_SUCCESS) value = nullptr;
  // Written on failure too, as null, so the caller never keeps an old session.
  if (session != nullptr) *session = value;
  return value;
}

HSESSIONCTX GetSessionFromKey(HKEYCTX hKey) {
  int ret = D_SUCCESS;
  return GetKeySession(hKey, nullptr, ret);
}

// Check ret, not emptiness: if a failed call leaves len alone, the result is 64 bytes.
std::vector<uint8_t> GetKeyIv(HKEYCTX key, int& ret) {
  BYTE iv[kIvLen] = {};
  DWORD len = kIvLen;
  ret = DGetKeyParam(key, DKP_IV, iv, &len, 0);
  // A failed call may still have written a length (1005 reports the needed
  // one); never take more than the buffer holds.
  return std::vector<uint8_t>(iv, iv + (len < kIvLen ? len : kIvLen));
}

int SetHashValue(HHASHCTX hash, const BYTE* data, DWORD data_len) {
  return DSetHashParam(hash, DHP_HASH_VALUE, const_cast<BYTE*>(data), data_len, 0);
}

int SetKeyPadding(HKEYCTX hKey, DWORD dwPadding) {
  return DSetKeyParam(hKey, DKP_PADDING, reinterpret_cast<BYTE*>(&dwPadding), sizeof(dwPadding), 0);
}

int SetKeyEncParams(HKEYCTX hKey, DWORD dwPadding, DWORD dwMode, const BYTE* pbIV, DWORD dwIVLen) {
  int rv = SetKeyPadding(hKey, dwPadding);
  if (rv != D_SUCCESS) return rv;
  // 0 and 0xFFFFFFFF both leave the handle's mode as it is.
  if (dwMode != 0 && dwMode != 0xFFFFFFFFu) {
    rv = DSetKeyParam(hKey, DKP_MODE, reinterpret_cast<BYTE*>(&dwMode), sizeof(dwMode), 0);
    if (rv != D_SUCCESS) return rv;
  }
  // Decided by the dwMode argument, not by the mode the handle holds. An IV that does not apply is
  // skipped without an error.
  if (IsIVCipherMode(static_cast<int>(dwMode)) && pbIV != nullptr && dwIVLen != 0) {
    rv = DSetKeyParam(hKey, DKP_IV, const_cast<BYTE*>(pbIV), dwIVLen, 0);
    if (rv != D_SUCCESS) return rv;
  }
  return D_SUCCESS;
}

int GetPubKeyHandle(HSESSIONCTX session, HKEYCTX pri, const char* pub_id, DWORD flags, HKEYCTX* pub,
                    DWORD imp_pub_blob_type) {
  constexpr DWORD kPubKeyRoom = 8192;
  constexpr DWORD kPubTopBit = 0x80000000u;
  vq::SecureVector key(kPubKeyRoom);
  DWORD len = kPubKeyRoom;
  int rv = DExportKey(pri, nullptr, PUBLICKEY_BLOB, 0, key.data(), &len);
  if (rv != D_SUCCESS) return rv;
  DWORD alg = GetKeyAlgId(pri, rv);
  if (rv != D_SUCCESS) return rv;
  // The exported bytes are the same for either import type; only the algorithm id differs.
  // PUBLICKEY_BLOB takes the private key's id with the top bit set, other types the mapped id.
  alg = imp_pub_blob_type == PUBLICKEY_BLOB ? (alg | kPubTopBit) : PriKeyAlg2HSMPubKeyBlobAlg(alg);
  return DImportKey(session, const_cast<char*>(pub_id), nullptr, imp_pub_blob_type, static_cast<int>(alg), flags,
                    key.data(), len, pub);
}
