// SPDX-License-Identifier: Apache-2.0
#include "ossl_gate.h"

#include "fork_locks.h"

namespace vq::platform {

namespace {

ListedForkGate g_gate{"OpenSSL calls", fork_order::kOpensslCalls};

// Initial-exec: an image loaded with dlopen reaches its own few bytes of
// static thread storage without the resolver, which may take locks.
thread_local unsigned g_depth __attribute__((tls_model("initial-exec"))) = 0;

}  // namespace

OsslCall::OsslCall() {
  if (g_depth++ == 0) g_gate.lock_shared();
}

OsslCall::~OsslCall() {
  if (--g_depth == 0) g_gate.unlock_shared();
}

bool InsideOsslCall() { return g_depth != 0; }

}  // namespace vq::platform
