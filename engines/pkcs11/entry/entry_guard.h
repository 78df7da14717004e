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
#include "rv_table.h"

#define VP11_EXPORT extern "C" __attribute__((visibility("default")))

namespace vp11 {

// Every answer of an entry point passes through the function's 2.40 list
// (Answer).
template <class F>
CK_RV Guard(Fn fn, F&& f) noexcept {
  CK_RV rv;
  try {
    rv = f();
  } catch (const std::bad_alloc&) {
    rv = CKR_HOST_MEMORY;
  } catch (...) {
    rv = CKR_GENERAL_ERROR;
  }
  // Every list holds CKR_OK.
  return rv == CKR_OK ? rv : Answer(fn, rv);
}

// The HSM refused the remembered login during a call: every session is
// logged out before the call returns, alone at the gate, since that frees
// what other sessions' calls may be using.
inline void FinishPendingLogout() {
  if (!LogoutPending()) return;
  std::unique_lock<ReadMostlyMutex> gate(CallGate());
  RunPendingLogout();
}

// A call on one session: the gate shared and the session's own lock. A
// function whose list has no CKR_USER_NOT_LOGGED_IN answers a lost login as
// the table says (a logout ends every object handle and every operation).
template <class F>
CK_RV SessionGuard(Fn fn, CK_SESSION_HANDLE session, F&& f) noexcept {
  return Guard(fn, [&] {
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
    return rv;
  });
}

// A call that needs the module but no session of its own.
template <class F>
CK_RV SharedGuard(Fn fn, F&& f) noexcept {
  return Guard(fn, [&] {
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
CK_RV ExclusiveGuard(Fn fn, F&& f) noexcept {
  return Guard(fn, [&] {
    std::unique_lock<ReadMostlyMutex> gate(CallGate());
    return f();
  });
}

}  // namespace vp11

#endif  // VORAXP11_ENTRY_GUARD_H
