// SPDX-License-Identifier: Apache-2.0
#include "hsm/hsm_work.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <vector>

#include "hsm/hsm_error.h"
#include "stores/catalogue.h"
#include "vq_number.h"
#include "vq_operation_timeouts.h"

namespace velkorcon {
namespace {

std::atomic<HsmWorkRunner> g_runner{nullptr};
std::atomic<HsmWorkRunner> g_background_runner{nullptr};
// BackgroundHsmWork scopes alive on this thread (only the window thread's count).
thread_local int t_background = 0;
std::atomic<int> g_pending{0};

// Counts the work from its start to its end, also when it throws.
struct PendingWork {
  PendingWork() { ++g_pending; }
  ~PendingWork() { --g_pending; }
};

// The operations under way, the innermost last (window thread only).
std::vector<ChangingOperation>& Operations() {
  static std::vector<ChangingOperation> operations;
  return operations;
}
OperationQuit g_quit = nullptr;
bool g_quit_waits = false;
// When the quit was asked, and when the last HSM work began (QuitClockMs).
int64_t g_quit_asked_ms = 0;
std::atomic<int64_t> g_last_work_ms{0};
// The bound of that work: a step's own, or 0 for an HSM request (its
// bound is the HSM's answer bound, read when asked).
std::atomic<uint32_t> g_step_bound_ms{0};

}  // namespace

ChangingOperationScope::ChangingOperationScope(std::string what, std::string may_keep) {
  Operations().push_back({std::move(what), std::move(may_keep), std::string()});
}

ChangingOperationScope::~ChangingOperationScope() {
  std::string outcome = Operations().back().outcome;
  Operations().pop_back();
  // An inner step's outcome is what its outer operation learnt, unless that
  // one says its own when it ends.
  if (!Operations().empty()) {
    if (!outcome.empty()) Operations().back().outcome = std::move(outcome);
    return;
  }
  if (!g_quit_waits) return;
  g_quit_waits = false;
  if (g_quit != nullptr) g_quit(outcome);
}

void ChangingOperationScope::SetOutcome(std::string words) { Operations().back().outcome = std::move(words); }

void ChangingOperationScope::SetWords(std::string what, std::string may_keep) {
  Operations().back().what = std::move(what);
  Operations().back().may_keep = std::move(may_keep);
}

void ChangingOperationScope::SetOutcomeByCode(int code, std::string done) {
  if (code == 0) {
    SetOutcome(std::move(done));
  } else if (ReplyMayBeLost(code)) {
    SetOutcomeLost(HsmErrorCause(code));
  } else {
    SetOutcomeRefused(HsmErrorCause(code));
  }
}

void ChangingOperationScope::SetOutcomeRefused(const std::string& cause) {
  SetOutcome(FillIn(Tr("%s was refused by the HSM: %s."), {Operations().back().what, cause}));
}

void ChangingOperationScope::SetOutcomeLost(const std::string& cause) {
  const ChangingOperation& operation = Operations().back();
  SetOutcome(FillIn(Tr("%s got no answer from the HSM (%s): %s."), {operation.what, cause, operation.may_keep}));
}

std::optional<ChangingOperation> ChangingOperationUnderWay() {
  if (Operations().empty()) return std::nullopt;
  return Operations().front();
}

void SetOperationQuit(OperationQuit quit) { g_quit = quit; }
void QuitWhenOperationsEnd() {
  g_quit_waits = !Operations().empty();
  g_quit_asked_ms = QuitClockMs();
}

void NoteOperationStep(uint32_t bound_ms) {
  g_step_bound_ms.store(bound_ms);
  g_last_work_ms.store(QuitClockMs());
}

int64_t QuitClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint32_t QuitBoundLeftMs(int64_t now_ms) {
  const int64_t from = std::max(g_quit_asked_ms, g_last_work_ms.load());
  const int64_t end = from + static_cast<int64_t>(std::max(HsmAnswerBoundMs(), g_step_bound_ms.load())) + kQuitMarginMs;
  return end > now_ms ? static_cast<uint32_t>(std::min<int64_t>(end - now_ms, UINT32_MAX)) : 0;
}
bool QuitWaitsForOperation() { return g_quit_waits; }

uint32_t HsmAnswerBoundMs() {
  // Read as the library reads it at its start: the new name, else the older
  // one; unset, 0 or no number is the console's own bound.
  for (const char* name : {"HSM_RECV_TIMEOUT", "MIRVAX_RECV_TIMEOUT"}) {
    const char* text = std::getenv(name);
    if (text == nullptr) continue;
    uint32_t value = 0;
    if (vq::ParseNumberAs<uint32_t>(text, 1, UINT32_MAX, &value)) return value;
    break;
  }
  return vq::kOperationTimeoutMs;
}

void SetHsmWorkRunner(HsmWorkRunner runner) { g_runner.store(runner); }
void SetBackgroundHsmWorkRunner(HsmWorkRunner runner) { g_background_runner.store(runner); }

BackgroundHsmWork::BackgroundHsmWork() { ++t_background; }
BackgroundHsmWork::~BackgroundHsmWork() { --t_background; }

void RunHsmWork(const std::function<void()>& work) {
  PendingWork pending;
  // Each request has its own bound: a quit's wait counts from here again.
  NoteOperationStep(0);
  HsmWorkRunner runner = g_runner.load();
  if (runner == nullptr) {
    work();
    return;
  }
  const int background = t_background;
  if (background > 0 && g_background_runner.load() != nullptr) runner = g_background_runner.load();
  // A work that a window opened by this one starts is a person's.
  t_background = 0;
  struct Restore {
    int count;
    ~Restore() { t_background = count; }
  } restore{background};
  runner(work);
}

bool HsmWorkPending() { return g_pending.load() > 0; }

int StartClientLibrary(DWORD options) {
  // The library reads its settings from the environment once, at its first
  // start: the bound goes there for that moment only.
  std::map<std::string, std::optional<std::string>> before;
  vq::bound_library_waits([](const char* name) { return std::getenv(name); },
                          [&before](const char* name, const std::string& value) {
                            if (before.count(name) == 0) {
                              const char* old = std::getenv(name);
                              before[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
                            }
                            ::setenv(name, value.c_str(), 1);
                          });
  const int rv = DInitialize(options);
  for (const auto& [name, value] : before) {
    if (value.has_value()) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  return rv;
}

void BoundWaitsOfThisProcess() {
  vq::bound_library_waits([](const char* name) { return std::getenv(name); },
                          [](const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); });
}

}  // namespace velkorcon
