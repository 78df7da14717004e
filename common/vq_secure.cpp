// SPDX-License-Identifier: Apache-2.0
#include "vq_secure.h"

#include <string.h>

namespace vq {

// explicit_bzero is the C library's memset that the optimiser may not drop:
// wide stores, so wiping a large reply costs a fraction of a byte-wise loop.
void SecureZero(void* data, size_t len) noexcept {
  if (data != nullptr && len != 0) explicit_bzero(data, len);
}

}  // namespace vq
