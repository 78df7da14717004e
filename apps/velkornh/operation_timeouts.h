// SPDX-License-Identifier: Apache-2.0
// operation_timeouts.h - send and receive time-outs of the sessions the host
// opens: a session left without them could wait for an HSM for ever.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "velkor.h"

namespace velkornh {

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
// waiting), the host sets HSM_<name> to kOperationTimeoutMs before
// initialising. Every wait on an HSM is then bounded from the first byte of
// a session's opening on, the PIX relay's sessions included; a value the
// user set is kept.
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

}  // namespace velkornh
