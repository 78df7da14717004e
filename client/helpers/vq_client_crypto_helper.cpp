// SPDX-License-Identifier: Apache-2.0
// Offline digests and private-key recognition through the library's
// exported functions only.
#include "helpers/vq_client_crypto_helper.h"

#include <cstring>
#include <limits>
#include <new>

#include "helpers/vq_client_handles.h"
#include "vq_client_helper_keys.h"
#include "vq_secure.h"

namespace {

constexpr size_t kMaxDigestLen = 64;

}  // namespace

int VQHashData(unsigned long hash_id, const uint8_t* data, size_t length, uint8_t* out) {
  if (out == nullptr || (data == nullptr && length != 0) || length > std::numeric_limits<DWORD>::max())
    return D_INVALID_PARAM;
  const DWORD digest_len = GetHashLen(static_cast<int>(hash_id));
  HHASHCTX hash = nullptr;
  int rv = DCreateHash(nullptr, static_cast<int>(hash_id), nullptr, OFFLINE_HASH, &hash);
  if (rv != D_SUCCESS) return rv;
  VQUniquePtr<HHASHCTX, &DestroyHashHandle> owner(&hash);
  // The empty message is hashed too: a hash never fed has no value. The
  // library only reads the data.
  uint8_t none = 0;
  rv = DHashData(hash, data != nullptr ? const_cast<uint8_t*>(data) : &none, static_cast<DWORD>(length), 0);
  if (rv != D_SUCCESS) return rv;
  // The digest goes through a buffer of our own, so a failure leaves out
  // as the caller had it.
  uint8_t digest[kMaxDigestLen] = {};
  DWORD len = digest_len;
  if (digest_len == 0 || digest_len > sizeof(digest)) return D_INVALID_PARAM;
  rv = DGetHashParam(hash, DHP_HASH_VALUE, digest, &len, 0);
  if (rv != D_SUCCESS) return rv;
  std::memcpy(out, digest, len < digest_len ? len : digest_len);
  return D_SUCCESS;
}

int VQMd5(const uint8_t* data, size_t length, uint8_t* out) { return VQHashData(ALG_MD5, data, length, out); }

int VQSha1(const uint8_t* data, size_t length, uint8_t* out) { return VQHashData(ALG_SHA1, data, length, out); }

int VQSha256(const uint8_t* data, size_t length, uint8_t* out) { return VQHashData(ALG_SHA2_256, data, length, out); }

int PrivKeyDer2AlgId(const uint8_t* der, int length) {
  if (der == nullptr || length < 0) return 0;
  const int ml = MlPrivKeyDer2AlgId(der, length);
  if (ml != 0) return ml;

  // The record receives the key's private numbers: it lives in a buffer
  // that is wiped when released.
  DWORD modulus_len = 0;
  int rsa_rv = D_MEMORY_ALLOC;
  try {
    vq::SecureVector record(sizeof(VQ_RSA_PRIVATE_KEY_INFO), 0);
    auto* rsa = reinterpret_cast<VQ_RSA_PRIVATE_KEY_INFO*>(record.data());
    rsa_rv = DRSAPrivateKey2Info(der, static_cast<DWORD>(length), VQ_KEY_IN_DER, rsa, 0);
    modulus_len = rsa->dwModulusLen;
  } catch (const std::bad_alloc&) {
    return 0;
  }
  // An RSA key ends the search, even at a size without an id.
  if (rsa_rv == D_SUCCESS) return GetRSAKeyAlgByLen(static_cast<int>(modulus_len * 8));

  int ec_alg = 0;
  if (DECPrivKeyDER2AlgId(der, static_cast<DWORD>(length), &ec_alg, 0) == D_SUCCESS) return ec_alg;

  return SlhPrivKeyDer2AlgId(der, length);
}
