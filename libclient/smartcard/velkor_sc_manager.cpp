#include "smartcard/velkor_sc_manager.h"

#include "smartcard/vor_ccid_usb.h"

std::mutex VelkorSCManager::sc_mutex_;

bool VelkorSCManager::IsLibLoaded() {
  std::lock_guard<std::mutex> lock(sc_mutex_);
  return IsLibUsbLoaded();
}
