// SPDX-License-Identifier: Apache-2.0
// mi_wait_loop.h - the loop that waits for a restarting device: pulse about
// every 25 ms, probe the management interface about once a second, until the
// device answers or the person gives up. The waiting dialog supplies the
// steps; tests supply a fake clock.
#ifndef VELKORCON_MI_WAIT_LOOP_H
#define VELKORCON_MI_WAIT_LOOP_H

#include <cstdint>

namespace velkorcon {

class MiWaitSteps {
 public:
  virtual ~MiWaitSteps() = default;
  virtual int64_t NowMs() = 0;
  // Shows progress and handles pending window events; false stops the loop.
  virtual bool Pulse() = 0;
  virtual void SleepMs(int ms) = 0;
  // One MI_HELLO to the device; true when it answered.
  virtual bool Probe() = 0;
  virtual bool Aborted() = 0;
};

// How a wait ended: the device answered, the person gave up, or the bound
// passed first.
enum class MiWaitEnd { kAnswered, kAborted, kGaveUp };

// Lowers the connect and handshake waits to 25 ms while it runs and puts
// them back to 1000 ms at its end. `bound_ms` above 0 ends the wait once
// that much time passed without an answer (no probe starts past it).
MiWaitEnd RunMiWaitLoop(MiWaitSteps& steps, int64_t bound_ms = 0);

}  // namespace velkorcon

#endif
