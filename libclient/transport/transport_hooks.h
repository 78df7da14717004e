// SPDX-License-Identifier: Apache-2.0
// transport_hooks.h - what the transport asks of the families above it,
// through functions the start-up list installs: the login step of connection set-up
// (auth) and the removal marks on cached sessions (session cache). A member
// left null is skipped (or, for the login, refused).
#ifndef VQ_TRANSPORT_TRANSPORT_HOOKS_H
#define VQ_TRANSPORT_TRANSPORT_HOOKS_H

#include "core/session_context.h"

struct TransportHooks {
  // Login on a freshly connected session.
  int (*authenticate)(SESSION_CTX* ctx, int auth_type, const void* record);
  // The HSM's firmware knows the tell-address request.
  bool (*tell_addr_supported)(SESSION_CTX* ctx);
  // Tells the HSM the client's address.
  int (*tell_addr)(HSESSIONCTX session);
  // Called under code-section lock 1 after a transport failure on `failed`:
  // marks for removal the cached sessions that share its server.
  void (*flag_sessions_on_server)(SESSION_CTX* failed);
};

// Installs the record (the start-up list does, in DInitialize).
void SetTransportHooks(const TransportHooks& hooks);
const TransportHooks& GetTransportHooks();

#endif  // VQ_TRANSPORT_TRANSPORT_HOOKS_H
