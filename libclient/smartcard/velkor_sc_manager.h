// velkor_sc_manager.h - runs every smart-card operation of the process as
// one card session under one process-wide lock.
#ifndef VQ_SMARTCARD_VELKOR_SC_MANAGER_H
#define VQ_SMARTCARD_VELKOR_SC_MANAGER_H

#include <mutex>

class VelkorSCManager {
 public:
  // Whether the USB library could be loaded (loading it on the first call).
  bool IsLibLoaded();

 private:
  static std::mutex sc_mutex_;
};

#endif  // VQ_SMARTCARD_VELKOR_SC_MANAGER_H
