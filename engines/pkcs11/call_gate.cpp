// SPDX-License-Identifier: Apache-2.0
#include "call_gate.h"

#include <new>
#include <utility>

#include "module_state.h"
#include "session/session.h"

namespace vp11 {
namespace {

// Held shared by every call for its whole length, network included: a fork
// does not wait for the calls in flight. The child gets it new; its module
// is not initialised and drops the inherited state at its own C_Initialize.
ReadMostlyMutex g_call_gate("module call gate", vq::platform::fork_order::kP11CallGate,
                            vq::platform::AcrossFork::kRenewedInChild);

// Beside the scope that sets it, so setting it costs no call.
thread_local CallSession t_call_session __attribute__((tls_model("initial-exec")));

}  // namespace

ReadMostlyMutex& CallGate() { return g_call_gate; }

CallSession ExchangeCallSession(CallSession next) { return std::exchange(t_call_session, next); }

P11Session* CallSessionOf(CK_SESSION_HANDLE handle) {
  return handle != 0 && handle == t_call_session.handle ? t_call_session.session : nullptr;
}

SessionCallScope::SessionCallScope(CK_SESSION_HANDLE handle) : gate_(g_call_gate) {
  // Under the shared gate no record is freed, so the one found stays valid
  // until this scope ends.
  // Not initialised: the call only answers so (a forked child's inherited
  // sessions are never locked).
  if (g_bInitialized.load()) session_ = FindSession(handle);
  if (session_ != nullptr) {
    session_->call_lock.lock();
    was_connected_ = session_->ctx != nullptr;
    previous_ = ExchangeCallSession({handle, session_});
  }
}

CK_RV SessionCallScope::SettleFailure(CK_RV rv) {
  if (rv == CKR_DEVICE_REMOVED) {
    SettleAfterDeviceRemoved(session_);
    // The reopen met refused credentials: the token is logged out, which
    // the application mends with C_Login, not by reopening.
    if (StateOf(session_) == SessionState::kPublic && LogoutPending()) rv = CKR_USER_NOT_LOGGED_IN;
  } else if (was_connected_ && session_->connection_lost) {
    rv = CKR_DEVICE_REMOVED;
  }
  return rv;
}

SessionCallScope::~SessionCallScope() {
  if (session_ == nullptr) return;
  ExchangeCallSession(previous_);
  session_->call_lock.unlock();
}

}  // namespace vp11
