// SPDX-License-Identifier: Apache-2.0
// hsm_work.h - waits on an HSM never hold the window. Every HSM call of the
// console (a session's opening, an identity read, the connection test's
// child process, a page's whole HSM operation) goes through RunHsmWork; the
// views install a runner that carries the work out on a worker thread while
// the window's thread keeps its events flowing (the window repaints, answers
// and can be closed; its controls are off and the busy cursor is shown until
// the work is over; a work no person started, BackgroundHsmWork below,
// keeps the person's input instead). Without a runner (the command-line
// tests, the unit tests), and on a thread that is not the window's, the work
// runs in place.
// The library's bound (StartClientLibrary) gives each such wait its end.
#ifndef VELKORCON_HSM_WORK_H
#define VELKORCON_HSM_WORK_H

#include <cstdint>
#include <functional>
#include <string>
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

// HSM work no person asked for (a timer's keep-alive of the device): the
// works started on the window thread while one of these is alive run
// through the background runner, which keeps the person's typing and
// clicks for them instead of taking them away (a field typed into while a
// keep-alive waits keeps every character). Works a window opened by such a
// work starts meanwhile are the person's again. Without a background
// runner they run as any work.
class BackgroundHsmWork {
 public:
  BackgroundHsmWork();
  ~BackgroundHsmWork();
  BackgroundHsmWork(const BackgroundHsmWork&) = delete;
  BackgroundHsmWork& operator=(const BackgroundHsmWork&) = delete;
};
void SetBackgroundHsmWorkRunner(HsmWorkRunner runner);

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

// An operation that changes the HSM, a card or what the HSM keeps (a new
// user, a password, a key, an object, a binding, a firmware pack; a PKCS#12
// import: the key, then its certificate, then what a failure takes back),
// alive from its first changing request to its last. Every changing request
// of the console is sent inside one (scripts/check-held-steps --graphical
// says so). A quit asked meanwhile is told what is under way and what the
// HSM may keep, and waits for the operation's end: the views install the
// quit (SetOperationQuit), which runs when the last such operation ends.
// Scopes nest (a step of a larger operation is an operation of its own when
// a page asks for it alone): the outermost one is what the person started,
// and its words are said.
struct ChangingOperation {
  std::string what;      // "The import of "a.p12" as the key "web01""
  std::string may_keep;  // what the HSM may keep if the console ended now
  std::string outcome;   // set as the operation learns it: what the HSM holds
};

class ChangingOperationScope {
 public:
  ChangingOperationScope(std::string what, std::string may_keep);
  ~ChangingOperationScope();
  ChangingOperationScope(const ChangingOperationScope&) = delete;
  ChangingOperationScope& operator=(const ChangingOperationScope&) = delete;

  // What the HSM holds now, said when a quit waited for this end. An outer
  // operation that sets none says its last inner operation's.
  void SetOutcome(std::string words);
  // The outcome by the HSM's answer to the change: `done` when it took it,
  // its refusal with its cause, or (an answer that may be lost) this
  // operation's own words of what the HSM may keep.
  void SetOutcomeByCode(int code, std::string done);
  // The same endings where the answer is no library code (a device's
  // management reply): refused with its cause, or no answer, which says
  // this operation's words of what the HSM may keep.
  void SetOutcomeRefused(const std::string& cause);
  void SetOutcomeLost(const std::string& cause);
  // Words learnt on the way (the key name a person typed): what a quit is
  // told from now on.
  void SetWords(std::string what, std::string may_keep);
};

// The outermost operation under way, if any (window thread).
std::optional<ChangingOperation> ChangingOperationUnderWay();

// Asked to end once the operations under way are over: `quit` runs then
// with what the last one learnt (its outcome), once.
using OperationQuit = void (*)(const std::string& outcome);
void SetOperationQuit(OperationQuit quit);
void QuitWhenOperationsEnd();
bool QuitWaitsForOperation();

// The quit's wait for an operation's end: the HSM's answer bound plus a
// margin for the steps that follow an answer (a take-back), counted again from each HSM work the operation starts, so an
// operation of many requests (a sharing with many users) is never said to
// have got no answer while the HSM still answers it.
inline constexpr uint32_t kQuitMarginMs = 5000;
// What is left of that wait now (0 once it is over); `now_ms` as
// QuitClockMs gives it.
uint32_t QuitBoundLeftMs(int64_t now_ms);
int64_t QuitClockMs();
// A step of an operation that is no HSM request (a certificate authority's
// answer, a wait it asks for), beginning now, that ends within `bound_ms`:
// a quit's wait counts from here, with that bound.
void NoteOperationStep(uint32_t bound_ms);

// How long the console waits for an HSM's answer: the receive time-out in
// force for its sessions (the user's, else the console's bound), in ms.
uint32_t HsmAnswerBoundMs();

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
