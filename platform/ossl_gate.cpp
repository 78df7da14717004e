// SPDX-License-Identifier: Apache-2.0
#include "ossl_gate.h"

#include "fork_locks.h"

namespace vq::platform {

namespace {

ListedForkGate g_gate{"OpenSSL calls", fork_order::kOpensslCalls};

// The default model, not initial-exec: the library's thread storage is too
// large for the static block a program keeps for images it loads with
// dlopen (an engine, a module, a script's ctypes), which would then refuse
// to load. This file is built with TLS descriptors where the compiler has
// them (platform/CMakeLists.txt): an image loaded with the program then
// finds its count in a few instructions, without __tls_get_addr.
thread_local unsigned g_depth = 0;

}  // namespace

OsslCall::OsslCall() : depth_(&g_depth) {
  if ((*depth_)++ == 0) g_gate.lock_shared();
}

OsslCall::~OsslCall() {
  if (--*depth_ == 0) g_gate.unlock_shared();
}

OsslWaitOutside::OsslWaitOutside(bool wanted) {
  if (!wanted) return;
  unsigned* depth = &g_depth;
  if (*depth != 1) return;
  *depth = 0;
  g_gate.unlock_shared();
  depth_ = depth;
}

OsslWaitOutside::~OsslWaitOutside() {
  if (depth_ == nullptr) return;
  g_gate.lock_shared();
  *depth_ = 1;
}

bool InsideOsslCall() { return g_depth != 0; }

}  // namespace vq::platform
