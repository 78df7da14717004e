// SPDX-License-Identifier: Apache-2.0
#include "stores/pkcs12_context.h"

#include <openssl/err.h>
#include <openssl/provider.h>

#include <atomic>
#include <new>

#include "made_once.h"
#include "ssl_error_queue.h"

namespace vq::platform {

namespace {

struct Pkcs12Context {
  OSSL_LIB_CTX* ctx;
  bool legacy_loaded;
};

std::atomic<Pkcs12Context*> g_context{nullptr};

}  // namespace

// Made without a guard a fork could leave held in a child (made_once.h).
OSSL_LIB_CTX* Pkcs12ReadContext(bool* legacy) {
  const Pkcs12Context* made = MadeOnce(
      g_context,
      []() -> Pkcs12Context* {
        // A provider that does not load queues errors of the library's: dropped at the end.
        const SslErrorsSetAside aside;
        OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
        if (ctx == nullptr) return nullptr;
        auto* made = new (std::nothrow) Pkcs12Context{ctx, false};
        if (made == nullptr) {
          OSSL_LIB_CTX_free(ctx);
          return nullptr;
        }
        OSSL_PROVIDER_load(ctx, "default");
        made->legacy_loaded = OSSL_PROVIDER_load(ctx, "legacy") != nullptr;
        return made;
      },
      [](Pkcs12Context* unused) {
        OSSL_LIB_CTX_free(unused->ctx);
        delete unused;
      });
  if (legacy != nullptr) *legacy = made != nullptr && made->legacy_loaded;
  return made != nullptr ? made->ctx : nullptr;
}

}  // namespace vq::platform
