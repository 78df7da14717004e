// The firmware version a session reads once from the HSM's information text
// (asked through DGetHsmInfo, like every other reader of that text).
#include "auth/authenticate.h"
#include "transport/tlog.h"
#include "vq_client_helper.h"

namespace {

// Versions 0 and 1 are the cache's own marks: not asked yet, asking failed.
constexpr QWORD kFirmwareUnknown = 0;
constexpr QWORD kFirmwareFailed = 1;

}  // namespace

QWORD SESSION_CTX::GetFirmwareVersion(int& result) {
  if (qwFirmwareVersion != kFirmwareUnknown) {
    result = D_SUCCESS;
    return qwFirmwareVersion;
  }
  QWORD version = GetServerVersion(this, result);
  if (result != D_SUCCESS) {
    qwFirmwareVersion = kFirmwareFailed;
    TLOG_E(this, "Failed to retrieve firmware version from HSM.", "rv=%d", result);
    return kFirmwareFailed;
  }
  // A text without a version would read as 0 and be asked again at every
  // call; keep it as "failed" instead.
  qwFirmwareVersion = version == kFirmwareUnknown ? kFirmwareFailed : version;
  TLOG_D(this, "Cached firmware version.", "firmware_version=0x%llx",
         static_cast<unsigned long long>(qwFirmwareVersion));
  return qwFirmwareVersion;
}
