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

// A call on one session: the gate shared and the session's own lock.
template <class F>
CK_RV SessionGuard(CK_SESSION_HANDLE session, F&& f) noexcept {
  return Guard([&] {
    SessionCallScope scope(session);
    return scope.Settle(f());
  });
}

// A call that needs the module but no session of its own.
template <class F>
CK_RV SharedGuard(F&& f) noexcept {
  return Guard([&] {
    std::shared_lock<ReadMostlyMutex> gate(CallGate());
    return f();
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
