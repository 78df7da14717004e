// SPDX-License-Identifier: Apache-2.0
#include "device/mi_wait_loop.h"

#include "device/mi_client.h"

namespace velkorcon {
namespace {

// Alternates pulses and sleeps, counts the time both take, and probes the device once that count
// reaches a second. An answer, an abort, a stopped pulse or the optional bound ends the loop, and
// the normal connection waits are then restored.
constexpr int kProbeWaitMs = 25;
constexpr int kNormalWaitMs = 1000;
constexpr int64_t kProbeEveryMs = 1000;
constexpr int64_t kPulseStepMs = 25;

}  // namespace

MiWaitEnd RunMiWaitLoop(MiWaitSteps& steps, int64_t bound_ms) {
  // An unreachable device must give up within a pulse or two.
  MiSetTimeouts(kProbeWaitMs, kProbeWaitMs);
  const int64_t start = steps.NowMs();
  int64_t accumulated = 0;
  bool go_on = true;
  MiWaitEnd end = MiWaitEnd::kAborted;
  while (go_on) {
    const int64_t before = steps.NowMs();
    go_on = steps.Pulse();
    const int64_t d = steps.NowMs() - before;
    accumulated += d;
    if (accumulated >= kProbeEveryMs) {
      if (steps.Probe()) {
        // An abort made while the probe ran wins over the device's answer.
        end = steps.Aborted() ? MiWaitEnd::kAborted : MiWaitEnd::kAnswered;
        break;
      }
      if (steps.Aborted()) break;
      if (bound_ms > 0 && steps.NowMs() - start >= bound_ms) {
        end = MiWaitEnd::kGaveUp;
        break;
      }
      accumulated = 0;
    } else {
      // A 5 ms pulse sleeps 20 ms, making a 25 ms round; a 40 ms pulse sleeps another 40 ms, so
      // slow pulses take at most about half the time.
      const int64_t sleep = d < kPulseStepMs ? kPulseStepMs - d : d;
      steps.SleepMs(static_cast<int>(sleep));
      accumulated += sleep;
    }
  }
  MiSetTimeouts(kNormalWaitMs, kNormalWaitMs);
  return end;
}

}  // namespace velkorcon
