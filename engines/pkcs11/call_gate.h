// SPDX-License-Identifier: Apache-2.0
// call_gate.h - how entry points share the module between threads.
//
// Every entry point that needs the module state runs inside the gate. Calls
// on one session also hold that session's own lock, so two threads never
// drive one library session (one connection) at once. The calls that reach
// beyond their own session (initialise, finalise, login, logout, closing
// sessions) hold the gate alone: they wait until the calls in flight have
// returned, and no other call starts meanwhile, so nothing they free is in
// use by another thread. Session records are freed only by those calls.
#ifndef VORAXP11_CALL_GATE_H
#define VORAXP11_CALL_GATE_H

#include <mutex>
#include <shared_mutex>

#include "locks.h"
#include "p11_types.h"
#include "session/session.h"

namespace vp11 {

struct P11Session;

// Read-mostly: every call takes it shared, so it must not make the threads
// of different sessions write one cache line.
ReadMostlyMutex& CallGate();

// Holds the gate (shared) and, when the handle names a session, its lock.
class SessionCallScope {
 public:
  explicit SessionCallScope(CK_SESSION_HANDLE handle);
  ~SessionCallScope();
  SessionCallScope(const SessionCallScope&) = delete;
  SessionCallScope& operator=(const SessionCallScope&) = delete;
  // The call's answer, once it is known to have lost the session's
  // connection: a call that found the device removed leaves a session whose
  // connection is gone marked lost, and a call that failed because its
  // session was lost meanwhile answers CKR_DEVICE_REMOVED, as every later
  // call on it does until it is reopened.
  CK_RV Settle(CK_RV rv) { return rv == CKR_OK || session_ == nullptr ? rv : SettleFailure(rv); }
  // The call's connection is the next reachable moment for what failed
  // calls left in the HSM (RetryPendingRemovals).
  void RetryRemovals() {
    if (session_ != nullptr && g_pending_count.load(std::memory_order_relaxed) != 0) RetryPendingRemovals(session_);
  }

 private:
  CK_RV SettleFailure(CK_RV rv);
  std::shared_lock<ReadMostlyMutex> gate_;
  P11Session* session_ = nullptr;
  bool was_connected_ = false;
  CallSession previous_;
};

}  // namespace vp11

#endif  // VORAXP11_CALL_GATE_H
