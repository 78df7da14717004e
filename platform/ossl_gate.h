// SPDX-License-Identifier: Apache-2.0
// ossl_gate.h - no thread of this image inside OpenSSL at a fork.
//
// OpenSSL keeps process-wide state (its method and provider stores, the
// random generator, error strings, ex-data indexes, the engine list) under
// locks of its own, which no fork handler takes. A child forked while
// another thread is inside an OpenSSL call may find one of them held by a
// thread it does not have, and its first OpenSSL call that needs it (a
// handshake, a digest fetch, freeing a TLS object) never returns.
//
// So every OpenSSL call of this image runs inside OsslCall: a listed lock
// (fork order kOpensslCalls) that any number of threads share and that a
// fork takes alone, so a fork waits until no thread of ours is inside
// OpenSSL. Because a fork waits for it, an OsslCall never covers a wait:
// not on the network (the TLS socket's reads and writes let the gate go
// while they wait: OsslWaitOutside below), not on a file lock, and not on a
// listed lock placed before it in the fork order. Logging (a leaf) is fine.
// Nesting is counted per thread, so a helper under the gate may call
// another.
//
// The program's own OpenSSL calls are not ours to gate: a program whose
// threads use OpenSSL while it forks must exec in the child or not fork
// meanwhile (docs/operations.md, fork).
#ifndef PLATFORM_OSSL_GATE_H
#define PLATFORM_OSSL_GATE_H

#include "fork_locks.h"

namespace vq::platform {

namespace ossl_gate_detail {
// This image's gate and each thread's nesting count. The count is plain
// thread storage (no constructor, so no wrapper call) in the default model:
// the library's thread storage is too large for the static block a program
// keeps for images it loads with dlopen (an engine, a module, a script's
// ctypes), which would then refuse to load. Built with TLS descriptors
// where the compiler has them (cmake/), an image loaded with the program
// finds it in a few instructions, without __tls_get_addr.
extern ListedForkGate g_gate;
extern __thread unsigned g_depth;
}  // namespace ossl_gate_detail

// Entering and leaving are a few instructions each, inline: a TLS round
// trip enters once per direction.
class OsslCall {
 public:
  OsslCall() : depth_(&ossl_gate_detail::g_depth) {
    if ((*depth_)++ == 0) ossl_gate_detail::g_gate.lock_shared();
  }
  ~OsslCall() {
    if (--*depth_ == 0) ossl_gate_detail::g_gate.unlock_shared();
  }
  OsslCall(const OsslCall&) = delete;
  OsslCall& operator=(const OsslCall&) = delete;

 private:
  unsigned* depth_;  // this thread's count, looked up once per entry
};

// A wait on the network made from inside an OpenSSL call (the TLS socket's
// read or write, which OpenSSL calls back): for its life the gate is let
// go, so a fork never waits for the HSM. OpenSSL holds none of its own
// locks around the socket's read or write. Only a thread that holds the
// gate once can let it go; deeper, an outer caller of ours is in the middle
// of OpenSSL work, LetGo() is false and the wait must not be made.
// The thread's count stays as it is for the wait: the wait is one system
// call, and nothing of this image runs on the thread until it is over.
class OsslWaitOutside {
 public:
  // wanted false: the wait is not to be made at all (LetGo() false).
  explicit OsslWaitOutside(bool wanted = true) : let_go_(wanted && ossl_gate_detail::g_depth == 1) {
    if (let_go_) ossl_gate_detail::g_gate.unlock_shared();
  }
  ~OsslWaitOutside() {
    if (let_go_) ossl_gate_detail::g_gate.lock_shared();
  }
  OsslWaitOutside(const OsslWaitOutside&) = delete;
  OsslWaitOutside& operator=(const OsslWaitOutside&) = delete;
  bool LetGo() const { return let_go_; }

 private:
  const bool let_go_;  // the gate was let go
};

// Whether this thread is inside an OsslCall (for checks in tests).
inline bool InsideOsslCall() { return ossl_gate_detail::g_depth != 0; }

}  // namespace vq::platform

#endif  // PLATFORM_OSSL_GATE_H
