// SPDX-License-Identifier: Apache-2.0
#include "checks.h"

#include <cstring>

#include "lib_log.h"

// Turns bad handles and key names into result codes and maps TLS version numbers to session types.
// Key names pass from CheckFQNKeyId through CheckKeyId to CheckString, which alone judges the
// length; only the two handle checks write a log line.
int CheckSession(HSESSIONCTX session) {
  if (session != nullptr) return D_SUCCESS;
  VQ_LOG_FN(Logger::kError, "CheckSession", nullptr, Logger::kEnd, D_INVALID_CONTEXT, true,
            "Session cannot be NULL.", nullptr);
  return D_INVALID_CONTEXT;
}

bool CheckString(const char* id, size_t size, bool accept_null) {
  if (id == nullptr) return accept_null;
  // strnlen keeps an unterminated buffer from being read past size + 1.
  size_t len = strnlen(id, size + 1);
  // A result of size + 1 means too long: 11 characters against a size of 10 give 11 and fail.
  return len >= 1 && len <= size;
}

int CheckKeyId(const char* id, size_t size, bool accept_null) {
  return CheckString(id, size, accept_null) ? D_SUCCESS : D_INVALID_KEY_ID;
}

bool CheckFQNKeyId(const char* id, int& ret, bool accept_null) {
  ret = CheckKeyId(id, kMaxFQNKeyIdLen, accept_null);
  return ret == D_SUCCESS;
}

bool CheckKeyHandle(HKEYCTX key, int& ret) {
  if (key != nullptr) return true;
  // Set only on failure; on success ret keeps the caller's value, unlike in CheckFQNKeyId.
  ret = D_INVALID_KEY;
  VQ_LOG_FN(Logger::kError, "CheckKeyHandle", nullptr, Logger::kMid, D_INVALID_KEY, true,
            "Key cannot be NULL.", nullptr);
  return false;
}

int SSLSessionType2HSMType(int nSessionType) {
  switch (nSessionType) {
    case 2:
      return 2;
    case 0x300:
      return 3;
    case 0x301:
      return 4;
    case 0x302:
      return 5;
    case 0x303:
      return 6;
    case 0x304:
      return 7;
    default:
      return 8;
  }
}
