// Exported smart-card functions: log, check, call the share manager, log the exit.
#include "core/api_guard.h"
#include "core/lib_log.h"
#include "smartcard/velkor_sc_manager.h"
#include "velkor.h"

BOOL DSCIsLibLoaded() {
  VQ_LOG_ENTRY(nullptr, nullptr);
  const int loaded = vq::GuardedCall([] { return VelkorSCManager().IsLibLoaded() ? 1 : 0; });
  VQ_LOG_STEP(nullptr, nullptr, "loaded=%d", loaded);
  VQ_LOG_EXIT(nullptr, D_SUCCESS);
  return loaded == 1 ? TRUE : FALSE;
}
