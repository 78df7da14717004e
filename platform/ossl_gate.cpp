// SPDX-License-Identifier: Apache-2.0
#include "ossl_gate.h"

#include "fork_locks.h"

namespace vq::platform {

namespace {

ListedForkGate g_gate{"OpenSSL calls", fork_order::kOpensslCalls};

// The default thread-storage model, not initial-exec: that model marks the
// whole library as needing static thread storage, which the library's own
// thread storage is too large for, and every program that loads the
// library (or the module or engine over it) with dlopen is then refused it.
// The resolver's locks this model may take are renewed in a forked child.
thread_local unsigned g_depth = 0;

}  // namespace

OsslCall::OsslCall() {
  if (g_depth++ == 0) g_gate.lock_shared();
}

OsslCall::~OsslCall() {
  if (--g_depth == 0) g_gate.unlock_shared();
}

bool InsideOsslCall() { return g_depth != 0; }

}  // namespace vq::platform
