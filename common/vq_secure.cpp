// SPDX-License-Identifier: Apache-2.0
#include "vq_secure.h"

#include <openssl/crypto.h>

namespace vq {

void SecureZero(void* data, size_t len) noexcept {
  if (data != nullptr && len != 0) OPENSSL_cleanse(data, len);
}

}  // namespace vq
