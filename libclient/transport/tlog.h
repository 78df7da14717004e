// SPDX-License-Identifier: Apache-2.0
// tlog.h - log lines of the transport and session units: debug steps and
// error lines, with the session (HSESSIONCTX, SESSION_CTX* or null) giving
// the line its context. format may be nullptr when the message says it all.
#ifndef VQ_TRANSPORT_TLOG_H
#define VQ_TRANSPORT_TLOG_H

#include "core/lib_log.h"

#define TLOG_D(session, message, format, ...) \
  VQ_LOG_FN(Logger::kDebug, __func__, (session), Logger::kMid, 0, false, (message), format __VA_OPT__(, ) __VA_ARGS__)
#define TLOG_E(session, message, format, ...) \
  VQ_LOG_FN(Logger::kError, __func__, (session), Logger::kMid, 0, false, (message), format __VA_OPT__(, ) __VA_ARGS__)

#endif  // VQ_TRANSPORT_TLOG_H
