// SPDX-License-Identifier: Apache-2.0
// operation_timeouts.h - send and receive time-outs of the sessions the host
// opens: a session left without them could wait for an HSM for ever. The
// bound itself is shared with the graphical console (common/).
#pragma once

#include "vq_operation_timeouts.h"

namespace velkornh {

using vq::bound_library_waits;
using vq::bounded_http_timeout_ms;
using vq::configure_operation_timeouts;
using vq::kOperationTimeoutMs;

}  // namespace velkornh
