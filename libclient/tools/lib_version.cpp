// SPDX-License-Identifier: Apache-2.0
#include "tools/lib_version.h"

#include <cstring>

#include "core/lib_log.h"
#include "core/session_context.h"
#include "vq_client_helper.h"

// Gives the library's version as text or as four numbers, and compares the HSM's firmware version
// with a required minimum. LibVersion's numbers are separate constants and must change together
// with kLibVersionText.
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

int IsServerVerSupported(HSESSIONCTX session, const char* min_version, bool& supported) {
  int code = D_SUCCESS;
  const QWORD version = ReadFirmwareVersion(AsSession(session), code);
  supported = code == D_SUCCESS && CompServerVersion(Version2Qword(min_version), version) >= 0;
  if (code != D_SUCCESS) {
    supported = false;
    VQ_LOG_ERROR(session, code, "Failed to recover server version.", nullptr);
    return code;
  }
  return D_SUCCESS;
}
