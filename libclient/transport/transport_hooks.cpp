// SPDX-License-Identifier: Apache-2.0
#include "transport/transport_hooks.h"

namespace {

// Every hook is null until SetTransportHooks copies a record over this one.
TransportHooks g_hooks{nullptr, nullptr, nullptr, nullptr};

}  // namespace

void SetTransportHooks(const TransportHooks& hooks) { g_hooks = hooks; }

const TransportHooks& GetTransportHooks() { return g_hooks; }
