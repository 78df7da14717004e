// SPDX-License-Identifier: Apache-2.0
// entry_guard.h - what every Cryptoki entry point shares: C linkage and
// export, and no exception crossing into the host.
#ifndef VORAXP11_ENTRY_GUARD_H
#define VORAXP11_ENTRY_GUARD_H

#include <mutex>
#include <new>
#include <shared_mutex>

#include "call_gate.h"
#include "p11_types.h"

#define VP11_EXPORT extern "C" __attribute__((visibility("default")))

namespace vp11 {

template <class F>
CK_RV Guard(F&& f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

// The HSM refused the remembered login during a call: every session is
// logged out before the call returns, alone at the gate, since that frees
// what other sessions' calls may be using.
inline void FinishPendingLogout() {
  if (!LogoutPending()) return;
  std::unique_lock<ReadMostlyMutex> gate(CallGate());
  RunPendingLogout();
}

// A call on one session: the gate shared and the session's own lock.
// not_logged_in: what the function answers for a token that is not logged
// in, when Cryptoki does not list CKR_USER_NOT_LOGGED_IN for it (a logout
// ends every object handle and every operation).
template <class F>
CK_RV SessionGuard(CK_SESSION_HANDLE session, F&& f, CK_RV not_logged_in = CKR_USER_NOT_LOGGED_IN) noexcept {
  return Guard([&] {
    CK_RV rv;
    {
      SessionCallScope scope(session);
      rv = scope.Settle(f());
      scope.RetryRemovals();
    }
    // The HSM refused the remembered login when the call reopened its
    // connection: what failed under it failed for want of a login, which
    // the application can act on.
    if ((rv == CKR_GENERAL_ERROR || rv == CKR_DEVICE_ERROR) && LogoutPending()) rv = CKR_USER_NOT_LOGGED_IN;
    FinishPendingLogout();
    return rv == CKR_USER_NOT_LOGGED_IN ? not_logged_in : rv;
  });
}

// A call that needs the module but no session of its own.
template <class F>
CK_RV SharedGuard(F&& f) noexcept {
  return Guard([&] {
    CK_RV rv;
    {
      std::shared_lock<ReadMostlyMutex> gate(CallGate());
      rv = f();
    }
    FinishPendingLogout();
    return rv;
  });
}

// A call that changes or frees what other calls use: it waits for the calls
// in flight and runs alone.
template <class F>
CK_RV ExclusiveGuard(F&& f) noexcept {
  return Guard([&] {
    std::unique_lock<ReadMostlyMutex> gate(CallGate());
    return f();
  });
}

}  // namespace vp11

#endif  // VORAXP11_ENTRY_GUARD_H
