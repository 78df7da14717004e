// SPDX-License-Identifier: Apache-2.0
// mi_discovery.h - the HSMs that announce themselves on the local network,
// for the HSM chooser and the settings pages.
#ifndef VELKORCON_MI_DISCOVERY_H
#define VELKORCON_MI_DISCOVERY_H

#include <vector>

#include "velkor.h"

namespace velkorcon {

// Entries in the order the library found them.
std::vector<SLP_SRVR_INFO> ListDiscoveredHsms();

// The library calls behind the list; tests install their own. Null entries
// put the library's functions back. Returns the ones installed before.
struct HsmFinder {
  int (*find)(DWORD service_type, DWORD filter, void** output, DWORD* count, DWORD flags);
  void (*free_output)(void* output);
};
HsmFinder SetHsmFinder(HsmFinder finder);

}  // namespace velkorcon

#endif
