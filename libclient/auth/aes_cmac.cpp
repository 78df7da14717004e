// SPDX-License-Identifier: Apache-2.0
#include "auth/aes_cmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>

#include "ossl_gate.h"

namespace {

// Computes an AES-CMAC tag through OpenSSL's EVP_MAC interface. The key length selects the CBC
// cipher name, which goes to the context as a parameter, and one init, update and final pass
// writes the tag. These deleters let unique_ptr free the algorithm and its context on every
// return.
struct MacDeleter {
  void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};

// A null result marks an unsupported key length, which the caller turns into D_INVALID_PARAM.
const char* CipherForKey(size_t key_len) {
  switch (key_len) {
    case 16: return "AES-128-CBC";
    case 24: return "AES-192-CBC";
    case 32: return "AES-256-CBC";
    default: return nullptr;
  }
}

}  // namespace

int FIPS_AES_cmac(const BYTE* key, size_t key_len, const BYTE* msg, size_t msg_len, BYTE* mac) {
  vq::platform::OsslCall gate;  // local work only (platform/ossl_gate.h)
  const char* cipher = CipherForKey(key_len);
  if (key == nullptr || mac == nullptr || cipher == nullptr || (msg == nullptr && msg_len != 0))
    return D_INVALID_PARAM;

  std::unique_ptr<EVP_MAC, MacDeleter> cmac(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
  std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> ctx(cmac ? EVP_MAC_CTX_new(cmac.get()) : nullptr);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(cipher), 0),
      OSSL_PARAM_construct_end(),
  };
  size_t out_len = 0;
  // Gives the update a valid pointer when msg is null; msg_len is then 0, so the byte is not
  // hashed.
  static const BYTE kEmpty[1] = {0};
  bool ok = ctx && EVP_MAC_init(ctx.get(), key, key_len, params) == 1 &&
            EVP_MAC_update(ctx.get(), msg ? msg : kEmpty, msg_len) == 1 &&
            EVP_MAC_final(ctx.get(), mac, &out_len, kCmacLen) == 1 && out_len == kCmacLen;
  if (!ok) {
    OPENSSL_cleanse(mac, kCmacLen);
    return D_INTERNAL_ERROR;
  }
  return D_SUCCESS;
}
