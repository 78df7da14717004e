// SPDX-License-Identifier: Apache-2.0
#include "device/mi_discovery.h"

#include "hsm/hsm_work.h"

namespace velkorcon {
namespace {

constexpr DWORD kServiceTypeIp = 1;
constexpr DWORD kEveryModel = 0x80000000;

void LibraryFree(void* output) { DFree(output); }

HsmFinder g_finder = {&DFindHSM, &LibraryFree};

}  // namespace

HsmFinder SetHsmFinder(HsmFinder finder) {
  const HsmFinder before = g_finder;
  g_finder.find = finder.find != nullptr ? finder.find : &DFindHSM;
  g_finder.free_output = finder.free_output != nullptr ? finder.free_output : &LibraryFree;
  return before;
}

std::vector<SLP_SRVR_INFO> ListDiscoveredHsms() {
  void* output = nullptr;
  DWORD count = 0;
  // The search waits for answers on the network: off the window's thread.
  RunHsmWork([&] { g_finder.find(kServiceTypeIp, kEveryModel, &output, &count, 0); });  // an empty list says enough
  std::vector<SLP_SRVR_INFO> list;
  if (output == nullptr) return list;
  const auto* entries = static_cast<const SLP_SRVR_INFO*>(output);
  list.assign(entries, entries + count);
  g_finder.free_output(output);
  return list;
}

}  // namespace velkorcon
