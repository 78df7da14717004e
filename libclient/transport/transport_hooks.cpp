#include "transport/transport_hooks.h"

namespace {

// Constant-initialised, so registrations from other objects' static
// initialisers never find it unset.
TransportHooks g_hooks{nullptr, nullptr, nullptr, nullptr};

}  // namespace

bool RegisterTransportHooks(const TransportHooks& hooks) {
  if (hooks.authenticate != nullptr) g_hooks.authenticate = hooks.authenticate;
  if (hooks.tell_addr_supported != nullptr) g_hooks.tell_addr_supported = hooks.tell_addr_supported;
  if (hooks.tell_addr != nullptr) g_hooks.tell_addr = hooks.tell_addr;
  if (hooks.flag_sessions_on_server != nullptr) g_hooks.flag_sessions_on_server = hooks.flag_sessions_on_server;
  return true;
}

const TransportHooks& GetTransportHooks() { return g_hooks; }
