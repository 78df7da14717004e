// SPDX-License-Identifier: Apache-2.0
// DSetLogParam / DGetLogParam: the log settings in the process environment.
// They report and change the environment, not the log in use; a change takes
// effect at the next first DInitialize.
#include <cstdlib>
#include <cstring>
#include <string>

#include "config_table.h"
#include "lib_log.h"
#include "velkor.h"

namespace {

constexpr const char* kLogPathVar = "HSM_LOG_PATH";
constexpr const char* kLogLevelVar = "HSM_LOG_LEVEL";
constexpr const char* kDefaultLogPathText = "./voraxlib.log";
// "HSM_LOG_PATH=<value>" is kept within 255 characters.
constexpr size_t kMaxAssignment = 255;

// Stores the path for the next first start. A path that is too long is cut, not refused, and the
// caller still gets D_SUCCESS.
int SetLogPath(HSESSIONCTX hSession, const BYTE* pbData, DWORD dwDataLen) {
  VQ_LOG_FN(Logger::kDebug, "DSetLogParam", hSession, Logger::kMid, 0, false,
            "Param: LP_LOG_PATH", nullptr);
  const char* text = reinterpret_cast<const char*>(pbData);
  // Stops at the first zero byte or after dwDataLen bytes, so the caller's text need not be
  // terminated.
  std::string value(text, strnlen(text, dwDataLen));
  // The name takes 12 characters and the equals sign one, which leaves 255 - 12 - 1 = 242 for the
  // value.
  size_t max_value = kMaxAssignment - std::strlen(kLogPathVar) - 1;
  if (value.size() > max_value) value.resize(max_value);
  // The 1 replaces a value already set. setenv copies the text, so the local string may go
  // afterwards.
  if (::setenv(kLogPathVar, value.c_str(), 1) != 0) {
    VQ_LOG_FN(Logger::kError, "DSetLogParam", hSession, Logger::kMid, D_PUT_ENV_VAR_FAILED, true,
              "Can't set environment variable.", nullptr);
    return D_PUT_ENV_VAR_FAILED;
  }
  return D_SUCCESS;
}

int SetLogLevel(HSESSIONCTX hSession, const BYTE* pbData, DWORD dwDataLen) {
  VQ_LOG_FN(Logger::kDebug, "DSetLogParam", hSession, Logger::kMid, 0, false,
            "Param: LP_LOG_LEVEL", nullptr);
  // The level comes as a raw 32-bit integer, not as text, so only a length of exactly 4 is
  // accepted.
  if (dwDataLen != sizeof(int32_t)) {
    VQ_LOG_FN(Logger::kError, "DSetLogParam", hSession, Logger::kMid, D_INVALID_DATA_LENGTH,
              true, "Invalid data length.", nullptr);
    return D_INVALID_DATA_LENGTH;
  }
  int32_t level = 0;
  // Copied rather than read through a cast pointer, since the caller's bytes may not be aligned
  // for an integer.
  std::memcpy(&level, pbData, sizeof(level));
  std::string value = std::to_string(level);
  if (::setenv(kLogLevelVar, value.c_str(), 1) != 0) {
    VQ_LOG_FN(Logger::kError, "DSetLogParam", hSession, Logger::kMid, D_PUT_ENV_VAR_FAILED, true,
              "Can't set environment variable.", nullptr);
    return D_PUT_ENV_VAR_FAILED;
  }
  return D_SUCCESS;
}

// Copies `needed` bytes from `value` into the caller's buffer by the usual
// rules: null buffer = length query, short buffer = 1005 with the length.
int CopyOut(HSESSIONCTX hSession, const void* value, DWORD needed, BYTE* pbData,
            DWORD* pdwDataLen) {
  // A length query ignores the length passed in and only writes the one needed.
  if (pbData == nullptr) {
    *pdwDataLen = needed;
    return D_SUCCESS;
  }
  // Nothing is copied in part: with room for 4 bytes and 15 needed, the buffer stays as it was and
  // the length becomes 15.
  if (*pdwDataLen < needed) {
    *pdwDataLen = needed;
    VQ_LOG_FN(Logger::kError, "DGetLogParam", hSession, Logger::kMid, D_MORE_DATA, true,
              "Buffer too small.", nullptr);
    return D_MORE_DATA;
  }
  std::memcpy(pbData, value, needed);
  *pdwDataLen = needed;
  return D_SUCCESS;
}

}  // namespace

VQ_EXPORT int DSetLogParam(HSESSIONCTX hSession, DWORD dwParam, const BYTE* pbData,
                           DWORD dwDataLen, DWORD dwFlags) {
  // Refused before the entry line, so this case leaves neither an entry nor an exit line.
  if (pbData == nullptr) return D_INVALID_PARAM;
  VQ_LOG_FN(Logger::kDebug, "DSetLogParam", hSession, Logger::kInit, 0, false, nullptr,
            "session_ptr=%p param=%u data_len=%u flags=%u", hSession, dwParam, dwDataLen,
            dwFlags);
  int rv = D_INVALID_PARAM;
  // Building the strings can throw when memory runs out; the catch turns that into a return code,
  // so it does not pass to the caller as an exception.
  try {
    switch (dwParam) {
      case LP_LOG_PATH:
        rv = SetLogPath(hSession, pbData, dwDataLen);
        break;
      case LP_LOG_LEVEL:
        rv = SetLogLevel(hSession, pbData, dwDataLen);
        break;
      default:
        VQ_LOG_FN(Logger::kError, "DSetLogParam", hSession, Logger::kMid, D_INVALID_PARAM, true,
                  "Invalid parameter.", nullptr);
        rv = D_INVALID_PARAM;
        break;
    }
  } catch (...) {
    rv = D_MEMORY_ALLOC;
  }
  VQ_LOG_FN(Logger::kDebug, "DSetLogParam", hSession, Logger::kEnd, rv, true, nullptr, nullptr);
  return rv;
}

VQ_EXPORT int DGetLogParam(HSESSIONCTX hSession, DWORD dwParam, BYTE* pbData,
                           DWORD* pdwDataLen, DWORD dwFlags) {
  // Must come before the entry line, which reads *pdwDataLen.
  if (pdwDataLen == nullptr) return D_INVALID_PARAM;
  VQ_LOG_FN(Logger::kDebug, "DGetLogParam", hSession, Logger::kInit, 0, false, nullptr,
            "session_ptr=%p param=%u data_len=%u flags=%u", hSession, dwParam, *pdwDataLen,
            dwFlags);
  int rv = D_INVALID_PARAM;
  switch (dwParam) {
    case LP_LOG_PATH: {
      const char* path = std::getenv(kLogPathVar);
      // The default is only reported, not written to the environment.
      if (path == nullptr) path = kDefaultLogPathText;
      // The length counts the terminator: "./voraxlib.log" has 14 characters and needs 15 bytes.
      rv = CopyOut(hSession, path, static_cast<DWORD>(std::strlen(path) + 1), pbData,
                   pdwDataLen);
      break;
    }
    case LP_LOG_LEVEL: {
      const char* text = std::getenv(kLogLevelVar);
      // An unset variable reads as level 0, the same answer as for a variable set to "0".
      int32_t level = text != nullptr ? ConfigAtoi(text) : 0;
      rv = CopyOut(hSession, &level, sizeof(level), pbData, pdwDataLen);
      break;
    }
    default:
      VQ_LOG_FN(Logger::kError, "DGetLogParam", hSession, Logger::kMid, D_INVALID_PARAM, true,
                "Invalid parameter.", nullptr);
      rv = D_INVALID_PARAM;
      break;
  }
  VQ_LOG_FN(Logger::kDebug, "DGetLogParam", hSession, Logger::kEnd, rv, true, nullptr, nullptr);
  return rv;
}
