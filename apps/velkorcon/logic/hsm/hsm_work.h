// SPDX-License-Identifier: Apache-2.0
// hsm_work.h - waits on an HSM never hold the window. Every HSM call of the
// console (a session's opening, an identity read, the connection test's
// child process, a page's whole HSM operation) goes through RunHsmWork; the
// views install a runner that carries the work out on a worker thread while
// the window's thread keeps its events flowing (the window repaints, answers
// and can be closed; its controls are off and the busy cursor is shown until
// the work is over). Without a runner (the command-line tests, the unit
// tests), and on a thread that is not the window's, the work runs in place.
// The library's bound (StartClientLibrary) gives each such wait its end.
#ifndef VELKORCON_HSM_WORK_H
#define VELKORCON_HSM_WORK_H

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "velkor.h"

namespace velkorcon {

// Runs `work` and returns once it is over; an exception of the work is
// thrown again here.
using HsmWorkRunner = void (*)(const std::function<void()>& work);
void SetHsmWorkRunner(HsmWorkRunner runner);

void RunHsmWork(const std::function<void()>& work);

// RunHsmWork for work with a result.
template <typename Fn>
auto RunHsmCall(Fn fn) -> decltype(fn()) {
  using Result = decltype(fn());
  if constexpr (std::is_void_v<Result>) {
    RunHsmWork(fn);
  } else {
    std::optional<Result> result;
    RunHsmWork([&] { result.emplace(fn()); });
    return std::move(*result);
  }
}

// Whether some work is still under way (the window was closed meanwhile):
// the library must then not be finalised under it.
bool HsmWorkPending();

// DInitialize(options) with every wait on an HSM bounded: where the
// environment leaves the library's connect, send or receive time-out without
// an end, the library starts with the shared bound (60 s,
// vq_operation_timeouts.h); a value the user set is kept. The console's own
// environment is left as it was, so its pages show (and its Apply writes)
// only what the user set, and the programs it starts read the same.
int StartClientLibrary(DWORD options);

// The same bound for a process that shows no page (the command-line tests):
// written into this process's environment, where the library and the
// providers it loads read it.
void BoundWaitsOfThisProcess();

}  // namespace velkorcon

#endif  // VELKORCON_HSM_WORK_H
