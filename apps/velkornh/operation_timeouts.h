// SPDX-License-Identifier: Apache-2.0
// operation_timeouts.h - send and receive time-outs of the sessions the host
// opens: a session left without them could wait for an HSM for ever.
#pragma once

#include <cstdint>
#include <functional>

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

}  // namespace velkornh
