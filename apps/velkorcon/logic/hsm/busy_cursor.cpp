// SPDX-License-Identifier: Apache-2.0
#include "hsm/busy_cursor.h"

#include <atomic>

namespace velkorcon {
namespace {
std::atomic<BusyIndicator> g_indicator{nullptr};
}  // namespace

void SetBusyIndicator(BusyIndicator indicator) { g_indicator.store(indicator); }

// The indicator is taken once, so a stretch ends where it began even when
// another indicator is installed meanwhile.
BusyCursor::BusyCursor() : indicator_(g_indicator.load()) {
  if (indicator_ != nullptr) indicator_(true);
}

BusyCursor::~BusyCursor() {
  if (indicator_ != nullptr) indicator_(false);
}

}  // namespace velkorcon
