// SPDX-License-Identifier: Apache-2.0
// The reference-counted start and stop of the library over a start-up list.
#include "lib_lifecycle.h"

#include <openssl/pkcs12.h>

#include <cstdlib>
#include <new>
#include <ctime>

#include "code_section_lock.h"
#include "config.h"
#include "config_table.h"
#include "fork_guard.h"
#include "lib_log.h"
#include "velkor.h"

namespace {


// Gives the text for the "Stage not available" log line. kCount, or a value outside the enum,
// falls to "unknown".
const char* StageName(LibStage stage) {
  switch (stage) {
    case LibStage::kSessionCache:
      return "session_cache";
    case LibStage::kTlsContext:
      return "tls_context";
    case LibStage::kDiscovery:
      return "discovery";
    case LibStage::kHttpClient:
      return "http_client";
    case LibStage::kLoadBalancing:
      return "load_balancing";
    case LibStage::kPixPool:
      return "pix_pool";
    default:
      return "unknown";
  }
}

// The enum value is the array index, so a new stage must sit before kCount, which sizes the array.
// Passing kCount itself would read one past the end.
const LibStageHooks& HooksOf(const LibStartList& list, LibStage stage) { return list.stages[static_cast<int>(stage)]; }

// Takes the public function's name as a parameter because __func__ here would name this helper
// instead of DInitialize or DFinalize.
void LogStageMissing(const char* function_name, LibStage stage) {
  VQ_LOG_FN(Logger::kDebug, function_name, nullptr, Logger::kMid, 0, false,
            "Stage not available in this build.", "stage=\"%s\"", StageName(stage));
}

// Runs a stage's start; a stage nobody registered is reported and skipped.
// Returns the stage's result, 0 when skipped.
int StartStage(const LibStartList& list, LibStage stage) {
  const LibStageHooks& hooks = HooksOf(list, stage);
  // A stage with a stop but no start is skipped without a log line, since it is registered and
  // simply has nothing to do at start-up. The missing line is written only when both hooks are
  // null.
  if (hooks.start == nullptr) {
    // The cache reset runs before the log is set up: say nothing there.
    if (hooks.stop == nullptr && stage != LibStage::kSessionCache)
      LogStageMissing("DInitialize", stage);
    return 0;
  }
  return hooks.start();
}

void StopStage(const LibStartList& list, LibStage stage) {
  const LibStageHooks& hooks = HooksOf(list, stage);
  if (hooks.stop == nullptr) {
    // Mirrors StartStage: a stage that has a start but no stop is left out quietly.
    if (hooks.start == nullptr) LogStageMissing("DFinalize", stage);
    return;
  }
  hooks.stop();
}

void LogFinalizeStep(const char* message) {
  VQ_LOG_FN(Logger::kDebug, "DFinalize", nullptr, Logger::kMid, 0, false, message, nullptr);
}

}  // namespace

namespace {

// Steps 4 to 20 of the first start-up; runs under lock 2 with the count
// already at 1.
int FirstStartup(const LibStartList& list, DWORD dwReserved, LibEnvVarTable& table, const ConfigText& log_debug,
                 const ConfigText& global_log_dir, const int32_t& lib_log_level) {
  // Handed to SetupLog, which stores it in g_nLogFlush only when a log folder is configured;
  // without a folder the existing flush setting stays.
  constexpr int kLogFlushWithFolder = 1;
  // Comes before the first stage so that a start function can already call upwards through the
  // hooks.
  if (list.connect != nullptr) list.connect();
  // Needs no guard for a start-up that follows a full stop: the handlers are added once per
  // process and later calls do nothing.
  InstallForkHandlers();
  StartStage(list, LibStage::kSessionCache);

  // log_debug, global_log_dir and lib_log_level refer to the variables the table was built over,
  // so they carry configured values only after this call. SetupLog must therefore come later.
  ReadLibEnvVarsList(table.data(), table.size());
  // Accepts 0 to 16. A configured 17 or -1 becomes 3 here, while the connect retries on the next
  // line fall back to 0.
  if (g_nMaxSocketRetries < 0 || g_nMaxSocketRetries > 16) g_nMaxSocketRetries = 3;
  if (g_nMaxConnectRetries < 0 || g_nMaxConnectRetries > 16) g_nMaxConnectRetries = 0;
  // Applied after the environment is read, so quick connect overrides whatever was configured for
  // these two settings, and before LogLibEnvVarsList, so the log lists the values in force.
  if (dwReserved == kInitQuickConnect) {
    EnvVarKeyValue quick[2] = {{"HSM_CONNECT_TIMEOUT", {}}, {"HSM_MAX_CONNECT_RETRIES", {}}};
    quick[0].value.nValue = 2000;
    quick[1].value.nValue = 0;
    SetLibEnvVarsList(table.data(), table.size(), quick, 2);
  }

  // Lines logged before this point in the first start-up are dropped, because the logger is still
  // disabled. The calls that report version, system and settings have to follow it.
  SetupLog(log_debug.get(), global_log_dir.get(), lib_log_level, kLogFlushWithFolder);
  LogLibclientInfo();
  LogSystemInfo(LibLogger);
  VQ_LOG_FN(Logger::kDebug, "DInitialize", nullptr, Logger::kInit, 0, false, nullptr,
            "reserved=%u", dwReserved);
  LogLibEnvVarsList(table.data(), table.size());
  VQ_LOG_FN(Logger::kDebug, "DInitialize", nullptr, Logger::kMid, 0, false,
            "SIGPIPE protection for socket writes.", "sigpipe_mechanism=\"%s\"",
            list.sigpipe_mechanism_name != nullptr ? list.sigpipe_mechanism_name() : "unknown");

  // Sockets need no start-up on Linux.
  std::srand(static_cast<unsigned>(std::time(nullptr)));

  // The TLS stage logs its own error line ("Error in SSL_CTX_new.").
  int rv = StartStage(list, LibStage::kTlsContext);
  // Returning here keeps discovery, the HTTP client and load balancing from starting;
  // LibInitialize then takes the reference back.
  if (rv != D_SUCCESS) return rv;

  PKCS12_PBE_add();
  // The results of this start and the two below are dropped, so rv stays D_SUCCESS even if one of
  // them fails.
  StartStage(list, LibStage::kDiscovery);
  StartStage(list, LibStage::kHttpClient);
  VQ_LOG_FN(Logger::kDebug, "DInitialize", nullptr, Logger::kMid, 0, false, "SSL initialized",
            nullptr);

  if (g_szLoadBalanceListPath.IsSet()) {
    // A path that is set but empty counts as not configured: it is reset, and load balancing does
    // not start.
    if (g_szLoadBalanceListPath.IsEmpty()) {
      g_szLoadBalanceListPath.Reset();
    } else {
      StartStage(list, LibStage::kLoadBalancing);
    }
  }

  VQ_LOG_FN(Logger::kDebug, "DInitialize", nullptr, Logger::kEnd, rv, true, nullptr, nullptr);
  return rv;
}

}  // namespace

int LibInitialize(DWORD dwReserved, const LibStartList& list) {
  try {
    ConfigText log_debug;
    ConfigText global_log_dir;
    int32_t lib_log_level = Logger::kDebug;  // always overwritten by the table
    // The table is built over pointers to the three locals above, so they must outlive its use in
    // FirstStartup.
    LibEnvVarTable table =
        BuildLibEnvVarTable(LibStartupValues{&log_debug, &global_log_dir, &lib_log_level});

    VQLibLock lock(kCodeSectionInitFinalize);
    // The old count decides. The first call sees 0, leaves 1 and runs the start-up; a second sees
    // 1, logs ref_count=2 and returns at once. Its dwReserved is logged but has no other effect.
    if (g_initRefCount++ > 0) {
      VQ_LOG_FN(Logger::kDebug, "DInitialize", nullptr, Logger::kMid, 0, false,
                "Library already initialized; reference count bumped.",
                "ref_count=%d reserved=%u", g_initRefCount, dwReserved);
      return D_SUCCESS;
    }
    int rv = D_MEMORY_ALLOC;
    try {
      rv = FirstStartup(list, dwReserved, table, log_debug, global_log_dir, lib_log_level);
    } catch (const std::bad_alloc&) {
      rv = D_MEMORY_ALLOC;
    } catch (...) {
      rv = D_INTERNAL_ERROR;
    }
    // Undoes the increment after a failed start-up: the count goes from 1 back to 0, so the next
    // call runs the whole start-up again instead of reporting success.
    if (rv != D_SUCCESS) --g_initRefCount;
    return rv;
  } catch (...) {
    return D_MEMORY_ALLOC;
  }
}

int LibFinalize(const LibStartList& list) {
  VQ_LOG_FN(Logger::kDebug, "DFinalize", nullptr, Logger::kInit, 0, false, "Releasing library.",
            nullptr);
  // The same lock as in LibInitialize, held until the log is closed, so a concurrent start waits
  // for the complete stop.
  VQLibLock lock(kCodeSectionInitFinalize);
  // Checked before the decrement so that the count cannot go below 0; a negative count would make
  // a later LibInitialize misjudge whether it is the first.
  if (g_initRefCount == 0) {
    VQ_LOG_FN(Logger::kDebug, "DFinalize", nullptr, Logger::kMid, 0, false,
              "Library not initialized; extra DFinalize ignored.", "ref_count=%d",
              g_initRefCount);
    return D_SUCCESS;
  }
  // With two references, the first call goes from 2 to 1 and returns here; the second reaches 0
  // and runs the stops below.
  if (--g_initRefCount > 0) {
    VQ_LOG_FN(Logger::kDebug, "DFinalize", nullptr, Logger::kMid, 0, false,
              "Library still referenced; reference count decremented.", "ref_count=%d",
              g_initRefCount);
    return D_SUCCESS;
  }

  LogFinalizeStep("Stopping load balancing system.");
  // The stage takes lock 1 itself, after waiting for a read of the list
  // files under way, so that read cannot install its lists afterwards.
  StopStage(list, LibStage::kLoadBalancing);
  LogFinalizeStep("Releasing PIX handle pool.");
  // LibInitialize has no start call for this stage, so its stop hook is the only one used here.
  StopStage(list, LibStage::kPixPool);
  LogFinalizeStep("Releasing session cache.");
  StopStage(list, LibStage::kSessionCache);
  LogFinalizeStep("Releasing SSL context.");
  StopStage(list, LibStage::kTlsContext);
  StopStage(list, LibStage::kDiscovery);
  StopStage(list, LibStage::kHttpClient);
  LogFinalizeStep("Close log.");
  // Comes last because the steps above, including the report of an empty stage, still write to the
  // log.
  LibLogger.Close();
  return D_SUCCESS;
}
