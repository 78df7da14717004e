// SPDX-License-Identifier: Apache-2.0
// api_guard.h - keeps exceptions from crossing an exported function.
#ifndef VQ_LIBCLIENT_CORE_API_GUARD_H
#define VQ_LIBCLIENT_CORE_API_GUARD_H

#include <exception>
#include <new>

#include "lib_log.h"
#include "velkor.h"

namespace vq {

// Runs f (returning a result code); std::bad_alloc becomes 2002
// (D_MEMORY_ALLOC), any other exception 1059 (D_INTERNAL_ERROR), logged.
template <class F>
int GuardedCall(F&& f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    VQ_LOG_FN(Logger::kError, "GuardedCall", nullptr, Logger::kMid, D_MEMORY_ALLOC, true,
              "Can't allocate memory.", nullptr);
    return D_MEMORY_ALLOC;
  } catch (const std::exception& e) {
    VQ_LOG_FN(Logger::kError, "GuardedCall", nullptr, Logger::kMid, D_INTERNAL_ERROR, true,
              "Unexpected exception.", "what=\"%s\"", e.what());
    return D_INTERNAL_ERROR;
  } catch (...) {
    VQ_LOG_FN(Logger::kError, "GuardedCall", nullptr, Logger::kMid, D_INTERNAL_ERROR, true,
              "Unexpected exception.", nullptr);
    return D_INTERNAL_ERROR;
  }
}

}  // namespace vq

#endif  // VQ_LIBCLIENT_CORE_API_GUARD_H
