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
// not on the network (a TLS step runs on a socket that never blocks, and
// the gate is let go while the socket is awaited), not on a file lock, and
// not on a listed lock placed before it in the fork order. Logging (a leaf)
// is fine. Nesting is counted per thread, so a helper under the gate may
// call another.
//
// The program's own OpenSSL calls are not ours to gate: a program whose
// threads use OpenSSL while it forks must exec in the child or not fork
// meanwhile (docs/operations.md, fork).
#ifndef PLATFORM_OSSL_GATE_H
#define PLATFORM_OSSL_GATE_H

namespace vq::platform {

class OsslCall {
 public:
  OsslCall();
  ~OsslCall();
  OsslCall(const OsslCall&) = delete;
  OsslCall& operator=(const OsslCall&) = delete;
};

// Whether this thread is inside an OsslCall (for checks in tests).
bool InsideOsslCall();

}  // namespace vq::platform

#endif  // PLATFORM_OSSL_GATE_H
