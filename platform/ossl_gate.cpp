// SPDX-License-Identifier: Apache-2.0
#include "ossl_gate.h"

#include "fork_locks.h"

namespace vq::platform {

namespace {

ListedForkGate g_gate{"OpenSSL calls", fork_order::kOpensslCalls};

// The default model, not initial-exec: the library's thread storage is too
// large for the static block a program keeps for images it loads with
// dlopen (an engine, a module, a script's ctypes), which would then refuse
// to load.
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
