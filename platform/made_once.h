// SPDX-License-Identifier: Apache-2.0
// made_once.h - a process-wide value made on first use with nothing a fork
// can leave half-held.
//
// A function-local static or a std::call_once marks its initialisation as
// under way for as long as it runs: a fork() in that time gives the child a
// mark that no thread of the child will ever clear, and the child's first
// use waits for ever. Here each caller that finds the slot empty makes a
// value of its own and publishes it with one compare-and-swap; a caller
// that loses the race frees its own and takes the published one. There is
// no state between "empty" and "made", so a child finds one or the other.
// Making must have no effect beyond the value (two may be made at once).
#ifndef PLATFORM_MADE_ONCE_H
#define PLATFORM_MADE_ONCE_H

#include <atomic>

namespace vq::platform {

// The value in slot, made by make() (which may return null: nothing is
// published and the next call tries again) and freed by free() when another
// caller published first.
template <class T, class Make, class Free>
T* MadeOnce(std::atomic<T*>& slot, Make make, Free free) {
  T* have = slot.load(std::memory_order_acquire);
  if (have != nullptr) return have;
  T* made = make();
  if (made == nullptr) return nullptr;
  if (slot.compare_exchange_strong(have, made, std::memory_order_acq_rel, std::memory_order_acquire)) return made;
  free(made);
  return have;
}

}  // namespace vq::platform

#endif  // PLATFORM_MADE_ONCE_H
