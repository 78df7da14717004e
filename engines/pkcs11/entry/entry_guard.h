// SPDX-License-Identifier: Apache-2.0
// entry_guard.h - what every Cryptoki entry point shares: C linkage and
// export, and no exception crossing into the host.
#ifndef VORAXP11_ENTRY_GUARD_H
#define VORAXP11_ENTRY_GUARD_H

#include <new>

#include "p11_types.h"

#define VP11_EXPORT extern "C" __attribute__((visibility("default")))

namespace vp11 {

template <class F>
CK_RV Guard(F&& f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

}  // namespace vp11

#endif  // VORAXP11_ENTRY_GUARD_H
