// The HSM's information text and the firmware version a session reads from
// it once.
#include <algorithm>
#include <cstring>
#include <vector>

#include "auth/authenticate.h"
#include "transport/wire.h"
#include "transport/tlog.h"
#include "vq_aap.h"
#include "vq_client_helper.h"
#include "vq_memory.h"

namespace {

constexpr DWORD kServerInfoBufLen = 2048;
// Versions 0 and 1 are the cache's own marks: not asked yet, asking failed.
constexpr QWORD kFirmwareUnknown = 0;
constexpr QWORD kFirmwareFailed = 1;

}  // namespace

int ReadHsmInfoText(HSESSIONCTX session, char* buffer, DWORD* length) {
  SESSION_CTX* ctx = AsSession(session);
  if (ctx == nullptr) return D_INVALID_CONTEXT;
  if (buffer == nullptr || length == nullptr || *length == 0) return D_INVALID_PARAM;
  TLOG_D(ctx, "Sending keep alive packet to receive HSM information.", nullptr);
  vq::wire::Request request(VQ_REQ_PROBE);
  request.LengthFlags(VQ_PROBE_INFO_MARKER);
  std::vector<BYTE> reply;
  vq::wire::ReplyHeader header;
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(ctx, request, vq::wire::Grow{&reply}, {.header = &header}));
  DWORD n = std::min(*length, static_cast<DWORD>(reply.size()));
  // An empty reply gives an empty text rather than a negative copy.
  if (n == 0) {
    buffer[0] = '\0';
  } else {
    std::memcpy(buffer, reply.data(), n - 1);
    buffer[n - 1] = '\0';
  }
  *length = n;
  return header.id == 0 ? D_SUCCESS : D_GET_INFO_ERROR;
}

QWORD GetServerVersion(HSESSIONCTX session, int& ret) {
  char info[kServerInfoBufLen] = {};
  DWORD len = sizeof(info);
  ret = ReadHsmInfoText(session, info, &len);
  if (ret != D_SUCCESS) return 0;
  char version[kServerVersionBufLen] = {};
  return Version2Qword(ParseServerVersion(info, version));
}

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
