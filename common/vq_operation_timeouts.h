// SPDX-License-Identifier: Apache-2.0
// vq_operation_timeouts.h - the end of every wait on an HSM in the programs
// that people or browsers wait on (the native-messaging host, the graphical
// console and its connection test): the library left to itself waits for
// ever where no time-out is set.
#ifndef VQ_OPERATION_TIMEOUTS_H
#define VQ_OPERATION_TIMEOUTS_H

#include <cstdint>
#include <functional>
#include <string>

#include "velkor.h"

namespace vq {

inline constexpr DWORD kOperationTimeoutParams[] = {SP_SEND_TIMEOUT, SP_RECV_TIMEOUT};
inline constexpr uint32_t kOperationTimeoutMs = 60000;

using TimeoutGetter = std::function<int(DWORD param, uint32_t& value)>;
using TimeoutSetter = std::function<int(DWORD param, uint32_t value)>;

// For each parameter in order: read it, and when it is 0 (no time-out) set it
// to kOperationTimeoutMs; a value already set is kept. Returns 0 or the first
// failing result.
int configure_operation_timeouts(const TimeoutGetter& get, const TimeoutSetter& set);

// The library's connect, send and receive time-outs, read from the
// environment at DInitialize: where none is in effect (the variable and its
// legacy name unset, 0, or a text the library refuses, all of which keep it
// waiting), HSM_<name> is set to kOperationTimeoutMs before the library
// starts. Every wait on an HSM is then bounded from the first byte of a
// session's opening on; a value the user set is kept.
struct LibraryWait {
  const char* name;         // HSM_SEND_TIMEOUT, ...
  const char* legacy_name;  // MIRVAX_..., or nullptr
};
inline constexpr LibraryWait kLibraryWaits[] = {{"HSM_CONNECT_TIMEOUT", nullptr},
                                                {"HSM_SEND_TIMEOUT", "MIRVAX_SEND_TIMEOUT"},
                                                {"HSM_RECV_TIMEOUT", "MIRVAX_RECV_TIMEOUT"}};
using EnvGetter = std::function<const char*(const char* name)>;
using EnvSetter = std::function<void(const char* name, const std::string& value)>;
void bound_library_waits(const EnvGetter& get, const EnvSetter& set);

// The bound of a whole HTTP exchange that the caller gave as 0 (which the
// HTTP client reads as no limit): kOperationTimeoutMs; any other value is
// the caller's own and is kept.
inline uint32_t bounded_http_timeout_ms(uint32_t requested_ms) {
  return requested_ms == 0 ? kOperationTimeoutMs : requested_ms;
}

}  // namespace vq

#endif  // VQ_OPERATION_TIMEOUTS_H
