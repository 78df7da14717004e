// SPDX-License-Identifier: Apache-2.0
// p11_log.h - log macros of the PKCS#11 object metadata code: its lines carry
// the unit name "vq_p11" whichever of its files writes them.
#ifndef VQ_P11META_P11_LOG_H
#define VQ_P11META_P11_LOG_H

#include "core/lib_log.h"

#define VQ_P11_LOG(level, position, rv, log_rv, message, format, ...)                         \
  do {                                                                                        \
    if (!LibLogger.ShouldSkipLog(level))                                                      \
      LogLib((level), __func__, "vq_p11", __LINE__, (message), nullptr, (position), (rv),     \
             (log_rv), (format)__VA_OPT__(, ) __VA_ARGS__);                                   \
  } while (0)

#define P11_LOG_ENTRY(format, ...) \
  VQ_P11_LOG(Logger::kDebug, Logger::kInit, 0, false, nullptr, format __VA_OPT__(, ) __VA_ARGS__)
#define P11_LOG_EXIT(rv) VQ_P11_LOG(Logger::kDebug, Logger::kEnd, rv, true, nullptr, nullptr)
#define P11_LOG_STEP(message, format, ...) \
  VQ_P11_LOG(Logger::kDebug, Logger::kMid, 0, false, message, format __VA_OPT__(, ) __VA_ARGS__)
#define P11_LOG_ERROR(rv, message, format, ...) \
  VQ_P11_LOG(Logger::kError, Logger::kMid, rv, true, message, format __VA_OPT__(, ) __VA_ARGS__)

#endif  // VQ_P11META_P11_LOG_H
