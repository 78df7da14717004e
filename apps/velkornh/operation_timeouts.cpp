// SPDX-License-Identifier: Apache-2.0
#include "operation_timeouts.h"

#include <climits>

#include "vq_number.h"

namespace velkornh {

int configure_operation_timeouts(const TimeoutGetter& get, const TimeoutSetter& set) {
  for (DWORD param : kOperationTimeoutParams) {
    uint32_t value = 0;
    int rc = get(param, value);
    if (rc != 0) return rc;
    if (value != 0) continue;
    rc = set(param, kOperationTimeoutMs);
    if (rc != 0) return rc;
  }
  return 0;
}

void bound_library_waits(const EnvGetter& get, const EnvSetter& set) {
  for (const LibraryWait& w : kLibraryWaits) {
    // The library takes the HSM_ name when it is set (even empty), else the
    // legacy one; a value it refuses counts as 0.
    const char* text = get(w.name);
    if (text == nullptr && w.legacy_name != nullptr) text = get(w.legacy_name);
    int64_t ms = 0;
    if (text != nullptr && vq::ParseTrimmedNumber(text, 1, INT32_MAX, &ms)) continue;
    set(w.name, std::to_string(kOperationTimeoutMs));
  }
}

}  // namespace velkornh
