// SPDX-License-Identifier: Apache-2.0
#include "stores/pkcs12_context.h"

#include <openssl/err.h>
#include <openssl/provider.h>

#include <mutex>

namespace vq::platform {

OSSL_LIB_CTX* Pkcs12ReadContext(bool* legacy) {
  static OSSL_LIB_CTX* ctx = nullptr;
  static bool legacy_loaded = false;
  static std::once_flag once;
  std::call_once(once, [] {
    ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr) return;
    OSSL_PROVIDER_load(ctx, "default");
    legacy_loaded = OSSL_PROVIDER_load(ctx, "legacy") != nullptr;
    ERR_clear_error();
  });
  if (legacy != nullptr) *legacy = legacy_loaded;
  return ctx;
}

}  // namespace vq::platform
