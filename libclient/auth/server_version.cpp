// The HSM's information text and the firmware version a session reads from
// it once.
#include <algorithm>
#include <cstring>

#include "auth/authenticate.h"
#include "transport/framing.h"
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
  MSG_HEADER request(VQ_REQ_PROBE, VQ_PROBE_INFO_MARKER);
  int rv = SendData(ctx, &request, sizeof(request));
  if (rv < 0) {
    TLOG_E(ctx, "Can't send data.", "rv=%d", rv);
    return rv;
  }
  char* reply = nullptr;
  int reply_len = 0;
  rv = RecvData(ctx, &reply, &reply_len, 0);
  if (rv != D_SUCCESS) {
    TLOG_E(ctx, "Can't receive data.", "rv=%d", rv);
    return rv;
  }
  MSG_HEADER header{};
  std::memcpy(&header, reply, sizeof(header));
  DWORD payload_len = static_cast<DWORD>(reply_len) - sizeof(MSG_HEADER);
  DWORD n = std::min(*length, payload_len);
  // An empty reply gives an empty text rather than a negative copy.
  if (n == 0) {
    buffer[0] = '\0';
  } else {
    std::memcpy(buffer, reply + sizeof(MSG_HEADER), n - 1);
    buffer[n - 1] = '\0';
  }
  *length = n;
  Free(reply);
  return header.dwID == 0 ? D_SUCCESS : D_GET_INFO_ERROR;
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
