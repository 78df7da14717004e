// SPDX-License-Identifier: Apache-2.0
// Reading back what an object holds, through the library's exported
// functions only.
#include "helpers/vq_client_helper_holds.h"

#include "helpers/vq_client_handles.h"
#include "vq_alg_helper.h"
#include "vq_public_parts.h"

namespace {

// Opens the object by name and reads its algorithm id from the handle. A
// public-key object's key is read below, by the one read that serves every
// data object, and not by the open.
int OpenObject(HSESSIONCTX session, const char* name, HKEYCTX* key, DWORD* alg) {
  const int rv = DGetUserKey(session, const_cast<char*>(name), USR_KEY_NO_PUBLIC_PART, key);
  if (rv != D_SUCCESS) return rv;
  DWORD len = sizeof(*alg);
  return DGetKeyParam(*key, DKP_ALGID, reinterpret_cast<BYTE*>(alg), &len, 0);
}

bool IsDataObject(DWORD alg) {
  return alg == ALG_OBJ_BLOB || IsCertificate(alg) || alg == ALG_OBJ_PKCS7 || alg == ALG_OBJ_CRL;
}

int ReadObjectBytes(HSESSIONCTX session, const char* name, std::vector<uint8_t>* out) {
  BYTE* data = nullptr;
  DWORD len = 0;
  const int rv = DReadFileBuffer(session, const_cast<char*>(name), &data, &len, 0);
  VQUniquePtr<void, &DestroyDMemory> owner(data);
  if (rv == D_SUCCESS && data != nullptr) out->assign(data, data + len);
  return rv;
}

int HoldsKey(HSESSIONCTX hSession, const char* name, const std::vector<uint8_t>& key, bool pair_only, bool* same) {
  if (name == nullptr || same == nullptr) return D_INVALID_PARAM;
  *same = false;
  HKEYCTX handle = nullptr;
  VQUniquePtr<HKEYCTX, &DestroyKeyHandle> holder(&handle);
  DWORD alg = 0;
  int rv = OpenObject(hSession, name, &handle, &alg);
  if (rv != D_SUCCESS) return rv;
  std::vector<uint8_t> now;
  if (IsPubKeyBlob(alg)) {
    if (pair_only) return D_SUCCESS;
    rv = ReadObjectBytes(hSession, name, &now);
  } else if (IsAsymKey(alg)) {
    DWORD len = 0;
    rv = DExportKey(handle, nullptr, PUBLICKEY_BLOB, 0, nullptr, &len);
    if (rv == D_SUCCESS) {
      now.resize(len);
      rv = DExportKey(handle, nullptr, PUBLICKEY_BLOB, 0, now.data(), &len);
      now.resize(rv == D_SUCCESS ? len : 0);
    }
  } else {
    return D_SUCCESS;  // no key pair: another kind of object
  }
  if (rv != D_SUCCESS) return rv;
  *same = SamePublicKey(now.data(), now.size(), key.data(), key.size());
  return D_SUCCESS;
}

}  // namespace

int HoldsPublicKey(HSESSIONCTX hSession, const char* name, const std::vector<uint8_t>& key, bool* same) {
  return HoldsKey(hSession, name, key, false, same);
}

int HoldsKeyPair(HSESSIONCTX hSession, const char* name, const std::vector<uint8_t>& key, bool* same) {
  return HoldsKey(hSession, name, key, true, same);
}

int HoldsObjectBytes(HSESSIONCTX hSession, const char* name, const std::vector<uint8_t>& bytes, bool* same) {
  if (name == nullptr || same == nullptr) return D_INVALID_PARAM;
  *same = false;
  HKEYCTX handle = nullptr;
  VQUniquePtr<HKEYCTX, &DestroyKeyHandle> holder(&handle);
  DWORD alg = 0;
  int rv = OpenObject(hSession, name, &handle, &alg);
  if (rv != D_SUCCESS) return rv;
  // A key under the name is not what was written, and its bytes are not
  // fetched to find that out.
  if (!IsDataObject(alg)) return D_SUCCESS;
  std::vector<uint8_t> now;
  rv = ReadObjectBytes(hSession, name, &now);
  if (rv != D_SUCCESS) return rv;
  *same = !bytes.empty() && now == bytes;
  return D_SUCCESS;
}
