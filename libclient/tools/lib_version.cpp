#include "tools/lib_version.h"

#include <cstring>

#include "core/lib_log.h"
#include "vq_client_helper.h"

namespace {

constexpr DWORD kHsmInfoTextLen = 2048;

}  // namespace

int GetLibVersion(char* version, DWORD* version_len) {
  constexpr DWORD kNeeded = sizeof(kLibVersionText);
  if (version == nullptr) {
    *version_len = kNeeded;
    return D_SUCCESS;
  }
  if (*version_len < kNeeded) {
    *version_len = kNeeded;
    return D_MORE_DATA;
  }
  std::memcpy(version, kLibVersionText, kNeeded);
  *version_len = kNeeded;
  return D_SUCCESS;
}

void LibVersion(DWORD* major, DWORD* minor, DWORD* revision, DWORD* build) {
  *major = 4;
  *minor = 31;
  *revision = 0;
  *build = 0;
}

bool IsServerVerCompatible(HSESSIONCTX session, uint64_t min_version, int* code) {
  char info[kHsmInfoTextLen] = {};
  DWORD len = sizeof(info);
  BOOL final_flag = FALSE;
  *code = DGetHsmInfo(session, &final_flag, HI_HSM_INFO, reinterpret_cast<BYTE*>(info), &len, 0);
  if (*code != D_SUCCESS) return false;
  info[sizeof(info) - 1] = '\0';
  char version[kServerVersionBufLen] = {};
  const uint64_t firmware = Version2Qword(ParseServerVersion(info, version));
  VQ_LOG_STEP(session, nullptr, "firmware_version=\"%s\" min_version=%llu", version,
              static_cast<unsigned long long>(min_version));
  return IsSupportedServerVersion(min_version, firmware);
}

int IsServerVerSupported(HSESSIONCTX session, const char* min_version, bool& supported) {
  int code = D_SUCCESS;
  supported = IsServerVerCompatible(session, Version2Qword(min_version), &code);
  if (code != D_SUCCESS) {
    supported = false;
    VQ_LOG_ERROR(session, code, "Failed to recover server version.", nullptr);
    return code;
  }
  return D_SUCCESS;
}
