// SPDX-License-Identifier: Apache-2.0
#include "hsm/hsm_work.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "vq_operation_timeouts.h"

namespace velkorcon {
namespace {

std::atomic<HsmWorkRunner> g_runner{nullptr};
std::atomic<int> g_pending{0};

// Counts the work from its start to its end, also when it throws.
struct PendingWork {
  PendingWork() { ++g_pending; }
  ~PendingWork() { --g_pending; }
};

}  // namespace

void SetHsmWorkRunner(HsmWorkRunner runner) { g_runner.store(runner); }

void RunHsmWork(const std::function<void()>& work) {
  PendingWork pending;
  const HsmWorkRunner runner = g_runner.load();
  if (runner == nullptr) {
    work();
    return;
  }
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
