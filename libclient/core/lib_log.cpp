// SPDX-License-Identifier: Apache-2.0
#include "lib_log.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "config.h"
#include "vq_alg_helper.h"
#include "vq_system_helper.h"

// The sink is defined first so it outlives the logger at unload.
VQFileLog LibLogFileSink;
Logger LibLogger;

namespace {

// Atomic because a thread may be logging while the provider is being replaced. Null until the
// session code registers one.
std::atomic<LogSessionInfoProvider> g_session_info_provider{nullptr};

// Limits in characters, without the terminating null: the first for the context of an error line,
// the second for the log path.
constexpr size_t kMaxPostfix = 511;
constexpr size_t kMaxLogPath = 1023;
constexpr const char* kLogFileName = "voraxlib.log";

// "libclient/core/mng.cpp" -> "mng"
std::string SourceUnitName(const char* file) {
  if (file == nullptr) return std::string();
  const char* base = std::strrchr(file, '/');
  base = base != nullptr ? base + 1 : file;
  std::string unit(base);
  // Only the last extension goes: "a.b.cpp" gives "a.b". A dot in first place is kept, so ".cpp"
  // does not turn into an empty name.
  size_t dot = unit.find_last_of('.');
  if (dot != std::string::npos && dot != 0) unit.resize(dot);
  return unit;
}

// Needed because passing null for %s is undefined behaviour in printf-style calls.
const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// Builds one of two forms. A non-empty vs_address marks an HTTP service session and yields the
// short form with that address; otherwise the line names user, destination and socket.
std::string ErrorContext(const LogSessionInfo& info, const char* file, int line) {
  char buffer[2048];
  std::string unit = SourceUnitName(file);
  if (info.vs_address != nullptr && info.vs_address[0] != '\0') {
    std::snprintf(buffer, sizeof(buffer),
                  "file=\"%s\" line=%d source_address=\"%s\" server_list=%u server_id=%u "
                  "vs_address=\"%s\"",
                  unit.c_str(), line, OrEmpty(info.source_address), info.server_list,
                  info.server_id, info.vs_address);
  } else {
    std::snprintf(buffer, sizeof(buffer),
                  "file=\"%s\" line=%d user_id=\"%s\" source_address=\"%s\" server_list=%u "
                  "server_id=%u dest_host_id=\"%s\" dest_address=\"%s\" socket_id=%d",
                  unit.c_str(), line, OrEmpty(info.user_id), OrEmpty(info.source_address),
                  info.server_list, info.server_id, OrEmpty(info.dest_host_id),
                  OrEmpty(info.dest_address), info.socket_id);
  }
  std::string context(buffer);
  // snprintf has already cut the text to 2047 characters; this lowers it to 511, so long host or
  // user names can cost the fields at the end.
  if (context.size() > kMaxPostfix) context.resize(kMaxPostfix);
  return context;
}

}  // namespace

LogSessionInfoProvider SetLogSessionInfoProvider(LogSessionInfoProvider provider) {
  // The swap is a single step, so no registration is lost between reading the old provider and
  // storing the new one. Its release side pairs with the acquire load in LogLibV.
  return g_session_info_provider.exchange(provider, std::memory_order_acq_rel);
}

namespace {

// Shared body of LogLib and LogRefusal. Both check the level first and own the va_list, so this
// function neither filters by level nor calls va_end.
void LogLibV(Logger::Level nLevel, const char* szFunctionName, const char* szFile, int nLine, const char* szMessage,
             const void* pSessionCtx, Logger::FunctionPosition nFuncPos, int nRetCode, bool bLogRetCode,
             const char* szFormat, va_list args) {
  char prefix[32];
  // prefix stays uninitialised when no code is logged; the LogVaList call below then passes null
  // in its place.
  if (bLogRetCode) std::snprintf(prefix, sizeof(prefix), "rv=%d", nRetCode);

  LogSessionInfo info;
  bool have_info = false;
  if (pSessionCtx != nullptr) {
    LogSessionInfoProvider provider = g_session_info_provider.load(std::memory_order_acquire);
    // The contents of info count only when the provider returned true; otherwise the line is
    // written without session details.
    have_info = provider != nullptr && provider(pSessionCtx, &info);
  }

  std::string postfix;
  // Built for error lines alone. An error without session details passes an empty postfix, and
  // other levels pass null.
  if (nLevel == Logger::kError && have_info) postfix = ErrorContext(info, szFile, nLine);

  const char* cid = nullptr;  // no session: the logger writes "00000000"
  // A session whose details are unavailable, or whose cid is null, gets the zero cid. An empty cid
  // is passed on as it is.
  if (pSessionCtx != nullptr) cid = have_info && info.cid != nullptr ? info.cid : "00000000";

  LibLogger.LogVaList(nLevel, szFunctionName, szMessage, cid, nFuncPos,
                      bLogRetCode ? prefix : nullptr,
                      nLevel == Logger::kError ? postfix.c_str() : nullptr, szFormat, args);
}

}  // namespace

int LogLib(Logger::Level nLevel, const char* szFunctionName, const char* szFile, int nLine, const char* szMessage,
           const void* pSessionCtx, Logger::FunctionPosition nFuncPos, int nRetCode, bool bLogRetCode,
           const char* szFormat, ...) {
  // The macros test the level before evaluating arguments; this test covers direct callers.
  if (LibLogger.ShouldSkipLog(nLevel)) return 0;
  va_list args;
  va_start(args, szFormat);
  LogLibV(nLevel, szFunctionName, szFile, nLine, szMessage, pSessionCtx, nFuncPos, nRetCode, bLogRetCode, szFormat,
          args);
  va_end(args);
  return 0;
}

int LogRefusal(const char* szFunctionName, const char* szFile, int nLine, const void* pSessionCtx, int nRetCode,
               const char* szMessage, const char* szFormat, ...) {
  // The code is returned even when nothing is logged, so the result of a VQ_REFUSE check does not
  // depend on the log level.
  if (LibLogger.ShouldSkipLog(Logger::kError)) return nRetCode;
  va_list args;
  va_start(args, szFormat);
  LogLibV(Logger::kError, szFunctionName, szFile, nLine, szMessage, pSessionCtx, Logger::kMid, nRetCode, true, szFormat,
          args);
  va_end(args);
  return nRetCode;
}

Logger::Level GetLogLevel(int level) {
  switch (level) {
    case Logger::kError:
    case Logger::kDebug:
    case Logger::kDebugAggressive:
    case Logger::kDisabled:
      return static_cast<Logger::Level>(level);
    default:
      // An unlisted number turns logging off instead of rounding to a neighbour: 2 gives
      // kDisabled, not kDebug.
      return Logger::kDisabled;
  }
}

void SetupLog(const char* kLobDebug, const char* global_lob_dir, int lib_log_level,
              int lib_log_flush) {
  // An empty folder would put the log in the program's current folder: it
  // is ignored, and said once the log is set up.
  const char* ignored = nullptr;
  // Nulling the empty value also lets the other folder take over: an empty HSM_LOG_DIR with
  // HSM_LOG_DEBUG set to "/tmp" logs to /tmp.
  if (global_lob_dir != nullptr && global_lob_dir[0] == '\0') {
    ignored = "HSM_LOG_DIR";
    global_lob_dir = nullptr;
  }
  if (kLobDebug != nullptr && kLobDebug[0] == '\0') {
    // Keeps the first name found, so when both are empty only HSM_LOG_DIR is reported.
    if (ignored == nullptr) ignored = "HSM_LOG_DEBUG";
    kLobDebug = nullptr;
  }
  const char* folder = global_lob_dir != nullptr ? global_lob_dir : kLobDebug;
  if (folder != nullptr) {
    // A configured folder is enough to turn logging on. With g_nLogLevel at -1 and lib_log_level
    // at 3, the level becomes kDebug and then 3; with lib_log_level at -1, the value already in
    // g_nLogLevel stays.
    if (g_nLogLevel == -1) g_nLogLevel = Logger::kDebug;
    if (lib_log_level != -1) g_nLogLevel = lib_log_level;
    g_nLogFlush = lib_log_flush;
    if (strcasecmp(folder, "stdout") == 0) {
      g_szLogPath.Set(folder);
      LibLogFileSink.InitStdout(g_nLogFlush != 0);
    } else {
      std::string path(folder);
      // Adds the slash only where it is missing: "/tmp" and "/tmp/" both give "/tmp/voraxlib.log".
      if (!path.empty() && path.back() != '/') path += '/';
      path += kLogFileName;
      if (path.size() > kMaxLogPath) path.resize(kMaxLogPath);
      g_szLogPath.Set(path.c_str());
      LibLogFileSink.Init(g_szLogPath.get(), g_nLogFlush != 0);
      LibLogFileSink.SayOpenFailureAs("voraxlib");
    }
  } else {
    // No usable folder: path and flushing come from the settings already in g_szLogPath and
    // g_nLogFlush.
    LibLogFileSink.Init(g_szLogPath.get(), g_nLogFlush != 0);
    LibLogFileSink.SayOpenFailureAs("voraxlib");
  }
  // Reached with -1 only when no folder was given, so without a folder or a level the log stays
  // off.
  if (g_nLogLevel == -1) g_nLogLevel = Logger::kDisabled;
  LibLogger.Init(&LibLogFileSink, GetLogLevel(g_nLogLevel));
  // Has to wait until LibLogger.Init above, since an earlier line would meet a disabled logger.
  if (ignored != nullptr)
    VQ_LOG_FN(Logger::kError, "SetupLog", nullptr, Logger::kMid, 0, false, nullptr, "%s is set but empty; ignored.",
              ignored);
}

void LogLibclientInfo() {
  VQ_LOG_FN(Logger::kDebug, "LogLibclientInfo", nullptr, Logger::kMid, 0, false, nullptr,
            "library_version=%s", kLibraryVersion);
}

void LogSystemInfo(Logger& logger) {
  // Skips the path and user lookups when the line would not be written.
  if (logger.ShouldSkipLog(Logger::kDebug)) return;
  char path[4096];
  const char* process_path = VQ_GetModulePath(path, sizeof(path));
  std::wstring user = VQ_GetCurrentUser();
  logger.Log(Logger::kDebug, "LogSystemInfo", nullptr, nullptr, Logger::kMid, nullptr, nullptr,
             "process_path=\"%s\" process_id=%u current_user=\"%ls\"",
             process_path != nullptr ? process_path : "NULL", VQ_GetProcessId(), user.c_str());
}

const char* GetHashAlgName(int AlgId, Logger::Level nLevel) {
  // Called as a log argument, possibly outside the macros' own level test, so it checks the level
  // itself before the lookup.
  if (LibLogger.ShouldSkipLog(nLevel)) return "unknown";
  switch (AlgId) {
    case 255:
      return "identity-func";
    case 1:
      return "md5";
    case 2:
      return "sha1";
    case 7:
      return "sha224";
    case 4:
      return "sha256";
    case 5:
      return "sha384";
    case 6:
      return "sha512";
    case 8:
      return "sha3-224";
    case 9:
      return "sha3-256";
    case 10:
      return "sha3-384";
    case 11:
      return "sha3-512";
    // Numbers without a case, such as 3, share the text used when the level is off, so "unknown"
    // in a log does not tell the two apart.
    default:
      return "unknown";
  }
}

const char* GetKeyAlgName(int AlgId, Logger::Level nLevel) {
  if (LibLogger.ShouldSkipLog(nLevel)) return "";
  return alg_helper::ObjAlgId2String(AlgId).c_str();
}
