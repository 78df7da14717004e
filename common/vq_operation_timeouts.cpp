// SPDX-License-Identifier: Apache-2.0
#include "vq_operation_timeouts.h"

#include <climits>
#include <string>

#include "vq_number.h"

namespace vq {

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

namespace {

// Whether the library reads text as a bound of its own: a whole number of
// milliseconds from 1 on, blanks around it, and a '+' before the digits
// taken as the library takes it.
bool LibraryTakesBound(const char* text) {
  std::string number(text);
  const size_t first = number.find_first_not_of(" \t\n\r\v\f");
  if (first != std::string::npos && number[first] == '+' && first + 1 < number.size() && number[first + 1] >= '0' &&
      number[first + 1] <= '9')
    number.erase(first, 1);
  int64_t ms = 0;
  return vq::ParseTrimmedNumber(number, 1, INT32_MAX, &ms);
}

}  // namespace

void bound_library_waits(const EnvGetter& get, const EnvSetter& set) {
  for (const LibraryWait& w : kLibraryWaits) {
    // The library takes the HSM_ name when it is set (even empty), else the
    // legacy one; a value it refuses counts as 0.
    const char* text = get(w.name);
    if (text == nullptr && w.legacy_name != nullptr) text = get(w.legacy_name);
    if (text != nullptr && LibraryTakesBound(text)) continue;
    set(w.name, std::to_string(kOperationTimeoutMs));
  }
}

}  // namespace vq
