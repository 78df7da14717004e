// SPDX-License-Identifier: Apache-2.0
#include "core/session_context.h"

#include <cstring>

#include "core/config.h"
#include "core/lib_log.h"
#include "vq_client_helper.h"

DWORD AuthDataSize(DWORD auth_type) {
  switch (auth_type) {
    case AUTH_TYPE_ANONYMOUS:
    case AUTH_TYPE_USER_PWD:
    case AUTH_TYPE_ATOKEN: return sizeof(AUTH_PWD);
    case AUTH_TYPE_USER_PWD_EX: return sizeof(AUTH_PWD_EX);
    case AUTH_TYPE_HTTP: return sizeof(AUTH_HTTP);
    case AUTH_TYPE_WIN_CREDENTIAL: return sizeof(AUTH_WIN_CREDENTIAL);
    default: return 0;
  }
}

bool IsHTTPAuthEnvVarDefined() { return g_szVSAddress.IsSet() && g_szVSAPIKey.IsSet(); }

namespace {

SessionHooks g_session_hooks{nullptr};

// Versions 0 and 1 are the per-session cache's own marks: not asked yet,
// asking failed.
constexpr QWORD kFirmwareUnknown = 0;
constexpr QWORD kFirmwareFailed = 1;
// Room for the whole information text (it ends with a long build line).
constexpr DWORD kHsmInfoTextLen = 2048;

}  // namespace

void SetSessionHooks(const SessionHooks& hooks) { g_session_hooks = hooks; }

int ReadServerVersionWord(SESSION_CTX* ctx, char (&version)[kServerVersionBufLen]) {
  std::memset(version, 0, sizeof(version));
  if (g_session_hooks.read_hsm_info_text == nullptr) return D_NOT_IMPLEMENTED;
  char text[kHsmInfoTextLen] = {};
  DWORD len = sizeof(text);
  const int result = g_session_hooks.read_hsm_info_text(ctx, text, &len);
  if (result != D_SUCCESS) return result;
  text[sizeof(text) - 1] = '\0';
  ParseServerVersion(text, version);
  return D_SUCCESS;
}

QWORD ReadFirmwareVersion(SESSION_CTX* ctx, int& result) {
  char version[kServerVersionBufLen];
  result = ReadServerVersionWord(ctx, version);
  return result == D_SUCCESS ? Version2Qword(version) : 0;
}

QWORD SESSION_CTX::GetFirmwareVersion(int& result) {
  if (qwFirmwareVersion != kFirmwareUnknown) {
    result = D_SUCCESS;
    return qwFirmwareVersion;
  }
  QWORD version = ReadFirmwareVersion(this, result);
  if (result != D_SUCCESS) {
    qwFirmwareVersion = kFirmwareFailed;
    VQ_LOG_FN(Logger::kError, __func__, this, Logger::kMid, 0, false, "Failed to retrieve firmware version from HSM.",
              "rv=%d", result);
    return kFirmwareFailed;
  }
  // A text without a version would read as 0 and be asked again at every
  // call; keep it as "failed" instead.
  qwFirmwareVersion = version == kFirmwareUnknown ? kFirmwareFailed : version;
  VQ_LOG_FN(Logger::kDebug, __func__, this, Logger::kMid, 0, false, "Cached firmware version.",
            "firmware_version=0x%llx", static_cast<unsigned long long>(qwFirmwareVersion));
  return qwFirmwareVersion;
}
