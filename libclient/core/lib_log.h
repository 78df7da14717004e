// SPDX-License-Identifier: Apache-2.0
// lib_log.h - the library log: LogLib, the VQ_LOG_* macros, log set-up.
//
// Every exported D* function is a thin shell (see the example at the top of
// common/vq_log.h):
//   VQ_LOG_ENTRY(hSession, "session_ptr=%p flags=%u", hSession, dwFlags);
//   ... checks, then rv = vq::GuardedCall([&] { return Impl(...); }) ...
//   VQ_LOG_EXIT(hSession, rv);
// Steps and failures in between:
//   VQ_LOG_STEP(hSession, "Create new session.", nullptr);
//   VQ_LOG_STEP(hSession, nullptr, "key_id=\"%s\"", key_id);
//   VQ_LOG_ERROR(hSession, rv, "Can't send data.", nullptr);
// The macros skip argument evaluation when the level is not logged. The
// function name is __func__ (inside a lambda that reads "operator()"; use
// VQ_LOG_FN with an explicit name there). `session` may be an HSESSIONCTX,
// a SESSION_CTX* or nullptr.
//
// Session context in log lines: the cid field and the context postfix of
// error lines come from the session. The session code registers a provider
// (SetLogSessionInfoProvider) that fills LogSessionInfo from its SESSION_CTX;
// until one is registered, lines for a session carry cid "00000000" and error
// lines no context.
//
// Secrets (passwords, PINs, OTPs, tokens, API keys, key material) never go
// into any of these calls: log only whether one was given.
#ifndef VQ_LIBCLIENT_CORE_LIB_LOG_H
#define VQ_LIBCLIENT_CORE_LIB_LOG_H

#include <cstdint>

#include "velkor.h"
#include "vq_log.h"

// Library version written at start-up.
constexpr const char* kLibraryVersion = VQ_VERSION_STRING ".0";

// The library's sink and logger (process-wide; the logger is disabled until
// the first DInitialize sets it up).
extern VQFileLog LibLogFileSink;
extern Logger LibLogger;

// What a log line needs to know about a session.
struct LogSessionInfo {
  const char* cid = nullptr;             // szServerSessionCID ("" allowed)
  const char* vs_address = nullptr;      // non-empty: HTTP service session
  const char* user_id = nullptr;         // szUserName
  const char* source_address = nullptr;  // szSrcAddress
  const char* dest_host_id = nullptr;    // szDstHostName
  const char* dest_address = nullptr;    // szDstAddress
  uint32_t server_list = 0;              // dwList
  uint32_t server_id = 0;                // dwServer
  int32_t socket_id = -1;                // sdClient
};
// Fills info for a non-null session; returns false when it cannot.
using LogSessionInfoProvider = bool (*)(const void* session, LogSessionInfo* info);
// Returns the provider it replaces.
LogSessionInfoProvider SetLogSessionInfoProvider(LogSessionInfoProvider provider);

// The call every library function makes (through the macros below). szFile
// may be a full path (__FILE__): the log shows the unit name without folder
// and extension. Null message/format: absent. Always returns 0.
int LogLib(Logger::Level nLevel, const char* szFunctionName, const char* szFile, int nLine,
           const char* szMessage, const void* pSessionCtx, Logger::FunctionPosition nFuncPos,
           int nRetCode, bool bLogRetCode, const char* szFormat, ...)
    __attribute__((format(printf, 10, 11)));

// Logs an error line for code nRetCode and returns nRetCode; see VQ_REFUSE.
int LogRefusal(const char* szFunctionName, const char* szFile, int nLine, const void* pSessionCtx, int nRetCode,
               const char* szMessage, const char* szFormat, ...) __attribute__((format(printf, 7, 8)));

// 0, 3, 4 and 1000 map to themselves; anything else to kDisabled.
Logger::Level GetLogLevel(int level);

// Chooses file, level and flushing from the configuration (first
// DInitialize only, under its lock). kLobDebug/global_lob_dir: log folders
// (HSM_LOG_DEBUG, HSM_LOG_DIR) or null.
void SetupLog(const char* kLobDebug, const char* global_lob_dir, int lib_log_level,
              int lib_log_flush);

void LogLibclientInfo();
void LogSystemInfo(Logger& logger);

// Hash name for a log argument; "unknown" when nLevel is not logged.
const char* GetHashAlgName(int AlgId, Logger::Level nLevel);
// Algorithm name for a log argument; "" when nLevel is not logged.
const char* GetKeyAlgName(int AlgId, Logger::Level nLevel);

#define VQ_LOG_FN(level, function_name, session, position, rv, log_rv, message, format, ...)  \
  do {                                                                                      \
    if (!LibLogger.ShouldSkipLog(level))                                                    \
      LogLib((level), (function_name), __FILE__, __LINE__, (message), (session), (position), \
             (rv), (log_rv), (format)__VA_OPT__(, ) __VA_ARGS__);                          \
  } while (0)

#define VQ_LOG_ENTRY(session, format, ...)                                                  \
  VQ_LOG_FN(Logger::kDebug, __func__, session, Logger::kInit, 0, false, nullptr,            \
            format __VA_OPT__(, ) __VA_ARGS__)
#define VQ_LOG_EXIT(session, rv) \
  VQ_LOG_FN(Logger::kDebug, __func__, session, Logger::kEnd, rv, true, nullptr, nullptr)
#define VQ_LOG_STEP(session, message, format, ...)                                          \
  VQ_LOG_FN(Logger::kDebug, __func__, session, Logger::kMid, 0, false, message,             \
            format __VA_OPT__(, ) __VA_ARGS__)
#define VQ_LOG_AGGRESSIVE(session, message, format, ...)                                    \
  VQ_LOG_FN(Logger::kDebugAggressive, __func__, session, Logger::kMid, 0, false, message,   \
            format __VA_OPT__(, ) __VA_ARGS__)
#define VQ_LOG_ERROR(session, rv, message, format, ...)                                     \
  VQ_LOG_FN(Logger::kError, __func__, session, Logger::kMid, rv, true, message,             \
            format __VA_OPT__(, ) __VA_ARGS__)
#define VQ_LOG_ERROR_END(session, rv, message, format, ...)                                 \
  VQ_LOG_FN(Logger::kError, __func__, session, Logger::kEnd, rv, true, message,             \
            format __VA_OPT__(, ) __VA_ARGS__)

// The library's one way to refuse a call: logs the reason once, where it is
// known, and yields the code, so a check reads as one line:
//   if (key == nullptr) return VQ_REFUSE(session, D_INVALID_PARAM, "Key cannot be NULL.", nullptr);
#define VQ_REFUSE(session, rv, message, format, ...) \
  LogRefusal(__func__, __FILE__, __LINE__, (session), (rv), (message), (format)__VA_OPT__(, ) __VA_ARGS__)

#endif  // VQ_LIBCLIENT_CORE_LIB_LOG_H
