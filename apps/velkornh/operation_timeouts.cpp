// SPDX-License-Identifier: Apache-2.0
#include "operation_timeouts.h"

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

}  // namespace velkornh
