// SPDX-License-Identifier: Apache-2.0
#include "config.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "config_table.h"
#include "vq_number.h"
#include "vq_setting_ranges.h"
#include "lib_log.h"

// Keeps the library's settings as process globals and fills them from the environment through a
// table. BuildLibEnvVarTable describes each setting by names, type, default and target;
// ReadLibEnvVarsList then finds the text, checks it, converts it and stores the result through
// StoreToGlobal. SetLibEnvVarsList can override values after that, and the log functions come
// last, because they report what the globals hold by then. A row that has been read holds pointers
// into its own text copy, so the table must stay in place until logging is done.
void ConfigText::Set(const char* text) {
  value_.assign(text);
  is_set_ = (text != nullptr);
}

void ConfigText::Reset() noexcept {
  value_.clear();
  is_set_ = false;
}

// The numeric settings start with the same values as their table defaults, so code that runs
// before the first start sees the defaults; change both places together. g_szLogPath is none until
// the table is read, and g_initRefCount has no row.
ConfigText g_szLogPath;
int32_t g_nLogLevel = -1;
int32_t g_nLogFlush = 0;
ConfigText g_szLoadBalanceListPath;
double g_dBalanceSuspendTime = 120.0;
double g_dLBFileRefreshInterval = 0.0;
int32_t g_bDisableSessionCache = 0;
double g_dSessionCacheTimeout = 180.0;
int32_t g_nMaxSocketRetries = 3;
int32_t g_nMaxConnectRetries = 0;
int32_t g_nSendTimeout = 0;
int32_t g_nRecvTimeout = 0;
int32_t g_nConnectTimeout = 0;
int32_t g_bEnableNaggle = 0;
int32_t g_bDisableTellAddr = 0;
int32_t g_nPIXPoolMaxHandles = 0;
int32_t g_nPIXPoolIdleTTL = 300;
int32_t g_bDisableLegacyMode = 0;
ConfigText g_szVSAddress;
ConfigText g_szSlpDestination;
ConfigText g_szVSAPIKey;
int32_t g_lVSTimeout = 60000;
int32_t g_initRefCount = 0;

namespace {

// Keeps the pointer without copying, so the text must outlive the table; string literals do.
tag_LIB_ENV_VAR_VALUE TextDefault(const char* text) {
  tag_LIB_ENV_VAR_VALUE value;
  value.pszValue = text;
  return value;
}
tag_LIB_ENV_VAR_VALUE IntDefault(int32_t number) {
  tag_LIB_ENV_VAR_VALUE value;
  value.nValue = number;
  return value;
}
tag_LIB_ENV_VAR_VALUE LongDefault(int32_t number) {
  tag_LIB_ENV_VAR_VALUE value;
  value.lValue = number;
  return value;
}
tag_LIB_ENV_VAR_VALUE DoubleDefault(double number) {
  tag_LIB_ENV_VAR_VALUE value;
  value.dValue = number;
  return value;
}

// Fills a row in the unread state. The target is passed as void*, so the compiler cannot check it
// against the type: kEnvText needs a ConfigText, kEnvInt and kEnvLong an int32_t, kEnvDouble a
// double. Note that the current name comes before the legacy one here, the reverse of the struct's
// order.
void SetRow(tag_LIB_ENV_VAR_INFO& row, const char* env, const char* env_old, const char* id,
            int32_t type, tag_LIB_ENV_VAR_VALUE default_value, void* global,
            bool sensitive = false) {
  row.pszEnvOld = env_old;
  row.pszEnv = env;
  row.pszEnvId = id;
  row.nDataType = type;
  row.unDefaultValue = default_value;
  row.pvGlobal = global;
  row.bIsSensitive = sensitive;
  row.pszOrigValue = nullptr;
  row.nEnvType = kEnvNeither;
  row.unValue = tag_LIB_ENV_VAR_VALUE();
}

// Passing a null pointer to %s is undefined, so log arguments that may be null go through here.
const char* OrNull(const char* text) { return text != nullptr ? text : "NULL"; }

}  // namespace

// Linux form of the default log path.
static constexpr const char* kDefaultLogPath = "./voraxlib.log";

// Returns rows that are described but not yet read, so no row points into its own text while the
// table is returned. A new row needs the next index and a larger kLibEnvVarCount; changing the
// order also changes the order of the log lines.
LibEnvVarTable BuildLibEnvVarTable(const LibStartupValues& startup) {
  LibEnvVarTable t;
  SetRow(t[0], "HSM_LOG_PATH", "MIRVAX_LOG_PATH", "log_path", kEnvText,
         TextDefault(kDefaultLogPath), &g_szLogPath);
  SetRow(t[1], "HSM_LOG_LEVEL", "MIRVAX_LOG_LEVEL", "log_level", kEnvInt, IntDefault(-1),
         &g_nLogLevel);
  SetRow(t[2], "HSM_LOG_FLUSH", "MIRVAX_LOG_FLUSH", "log_flush", kEnvInt, IntDefault(0),
         &g_nLogFlush);
  SetRow(t[3], "HSM_LOAD_BALANCE_LIST", "MIRVAX_LOAD_BALANCE_LIST", "load_balance_list",
         kEnvText, TextDefault(nullptr), &g_szLoadBalanceListPath);
  SetRow(t[4], "HSM_DISABLE_SESSION_CACHE", "MIRVAX_DISABLE_SESSION_CACHE",
         "disable_session_cache", kEnvInt, IntDefault(0), &g_bDisableSessionCache);
  SetRow(t[5], "HSM_MAX_SOCKET_RETRIES", "MIRVAX_MAX_SOCKET_RETRIES", "max_socket_retries",
         kEnvInt, IntDefault(3), &g_nMaxSocketRetries);
  SetRow(t[6], "HSM_MAX_CONNECT_RETRIES", "MIRVAX_MAX_CONNECT_RETRIES", "max_connect_retries",
         kEnvInt, IntDefault(0), &g_nMaxConnectRetries);
  SetRow(t[7], "HSM_SEND_TIMEOUT", "MIRVAX_SEND_TIMEOUT", "send_timeout", kEnvInt,
         IntDefault(0), &g_nSendTimeout);
  SetRow(t[8], "HSM_RECV_TIMEOUT", "MIRVAX_RECV_TIMEOUT", "receive_timeout", kEnvInt,
         IntDefault(0), &g_nRecvTimeout);
  SetRow(t[9], "HSM_ENABLE_NAGGLE", "MIRVAX_ENABLE_NAGGLE", "enable_naggle", kEnvInt,
         IntDefault(0), &g_bEnableNaggle);
  SetRow(t[10], "HSM_BALANCE_SUSPEND_TIME", "MIRVAX_BALANCE_SUSPEND_TIME",
         "load_balance_suspend_time", kEnvDouble, DoubleDefault(120.0), &g_dBalanceSuspendTime);
  SetRow(t[11], "HSM_PIX_POOL_MAX_HANDLES", nullptr, "pix_pool_max_handles", kEnvInt,
         IntDefault(0), &g_nPIXPoolMaxHandles);
  SetRow(t[12], "HSM_PIX_POOL_IDLE_TTL", nullptr, "pix_pool_idle_ttl", kEnvInt, IntDefault(300),
         &g_nPIXPoolIdleTTL);
  SetRow(t[13], "HSM_LB_FILE_REFRESH_INTERVAL", nullptr, "load_balance_file_refresh_interval",
         kEnvDouble, DoubleDefault(0.0), &g_dLBFileRefreshInterval);
  SetRow(t[14], "HSM_DISABLE_LEGACY_OPERATIONS", nullptr, "disable_legacy_operations", kEnvInt,
         IntDefault(0), &g_bDisableLegacyMode);
  // With a null startup pointer this row has no target: the value is still read into unValue, but
  // StoreToGlobal skips it.
  SetRow(t[15], "HSM_LOG_DEBUG", nullptr, "log_debug", kEnvText, TextDefault(nullptr),
         startup.log_debug);
  SetRow(t[16], "HSM_LOG_DIR", nullptr, "global_log_dir", kEnvText, TextDefault(nullptr),
         startup.global_log_dir);
  SetRow(t[17], "HSM_VS_ADDRESS", nullptr, "vs_address", kEnvText, TextDefault(nullptr),
         &g_szVSAddress);
  // The sensitive flag keeps the key's text out of both the warning and the ordinary settings
  // line.
  SetRow(t[18], "HSM_VS_API_KEY", nullptr, "vs_api_key", kEnvText, TextDefault(nullptr),
         &g_szVSAPIKey, /*sensitive=*/true);
  // The only kEnvLong row, so its value travels in lValue rather than nValue.
  SetRow(t[19], "HSM_VS_TIMEOUT", nullptr, "vs_timeout", kEnvLong, LongDefault(60000),
         &g_lVSTimeout);
  SetRow(t[20], "HSM_LIB_LOGLEVEL", nullptr, "lib_loglevel", kEnvInt, IntDefault(-1),
         startup.lib_log_level);
  SetRow(t[21], "HSM_CONNECT_TIMEOUT", nullptr, "connect_timeout", kEnvInt, IntDefault(0),
         &g_nConnectTimeout);
  SetRow(t[22], "HSM_SESSION_CACHE_TIMEOUT", nullptr, "session_cache_timeout", kEnvDouble,
         DoubleDefault(180.0), &g_dSessionCacheTimeout);
  SetRow(t[23], "HSM_DISABLE_TELL_ADDR", nullptr, "disable_tell_addr", kEnvInt, IntDefault(0),
         &g_bDisableTellAddr);
  SetRow(t[24], "HSM_SLP_DESTINATION", nullptr, "slp_destination", kEnvText, TextDefault(nullptr),
         &g_szSlpDestination);
  return t;
}

// Null gives 0. The reader is bounded by the int32_t limits, so the cast loses nothing:
// "99999999999" becomes INT32_MAX, not a wrapped number.
int32_t ConfigAtoi(const char* text) {
  if (text == nullptr) return 0;
  return static_cast<int32_t>(vq::ReadLeadingNumber(text, INT32_MIN, INT32_MAX).value);
}

namespace {

// Only the named levels and -1 (unset) count. A number between two levels, such as 5, is refused
// even though it lies inside the numeric range.
bool IsKnownLogLevel(int64_t level) {
  return level == -1 || level == Logger::kError || level == Logger::kDebug ||
         level == Logger::kDebugAggressive || level == Logger::kDisabled;
}

}  // namespace

// Judges the whole text, where ConfigAtoi would stop at the first odd character: "5s" is refused
// here but would read as 5. Reading relies on this check having passed. Null is refused for number
// types only.
bool IsWellFormedSetting(const char* env, int32_t type, const char* text) {
  if (type != kEnvInt && type != kEnvLong && type != kEnvDouble) return true;
  if (text == nullptr) return false;
  std::string_view number(text);
  // Seconds may carry a fraction (whole seconds are used).
  if (type == kEnvDouble) {
    // The fraction is checked and cut off, leaving the whole part for the common check below. "2.5
    // " leaves "2", while "1.5.0" fails because the text after the digit 5 is not blank.
    const size_t dot = number.find('.');
    if (dot != std::string_view::npos) {
      std::string_view fraction = number.substr(dot + 1);
      size_t digits = 0;
      while (digits < fraction.size() && fraction[digits] >= '0' && fraction[digits] <= '9') ++digits;
      // At least one digit must follow the dot, so "2." is refused.
      if (digits == 0) return false;
      for (char c : fraction.substr(digits))
        if (!std::isspace(static_cast<unsigned char>(c))) return false;
      number = number.substr(0, dot);
      // Refuses ".5", which has no whole part, and "2 .5", whose blank before the dot would
      // otherwise pass as a trailing blank once the fraction is gone.
      if (number.empty() || std::isspace(static_cast<unsigned char>(number.back()))) return false;
    }
  }
  // A '+' is the C library's and the settings files' own; the shared reader
  // takes digits only.
  std::string trimmed(number);
  const size_t first = trimmed.find_first_not_of(" \t\n\r\v\f");
  if (first != std::string::npos && trimmed[first] == '+') {
    // A digit must follow the sign directly. Without this test, removing the plus would turn "+-3"
    // into an acceptable "-3".
    if (first + 1 >= trimmed.size() || trimmed[first + 1] < '0' || trimmed[first + 1] > '9') return false;
    trimmed.erase(first, 1);
  }
  // A setting with no listed range, or a null name, gets the full int32_t range. The limits and
  // the value are 64-bit, so 2147483648 is compared as itself and refused rather than wrapping.
  const vq::SettingRange* range = env != nullptr ? vq::FindSettingRange(env) : nullptr;
  const int64_t min = range != nullptr ? range->min : INT32_MIN;
  const int64_t max = range != nullptr ? range->max : INT32_MAX;
  int64_t value = 0;
  if (!vq::ParseTrimmedNumber(trimmed, min, max, &value)) return false;
  // For settings marked as log levels, being in range is not enough; the number must also be a
  // known level.
  return range == nullptr || !range->log_level || IsKnownLogLevel(value);
}

namespace {

// Writes only the slot that belongs to the row's type. Text is copied into the ConfigText, so the
// global stays valid after the table and its own copy are gone.
void StoreToGlobal(const tag_LIB_ENV_VAR_INFO& entry, const tag_LIB_ENV_VAR_VALUE& value) {
  if (entry.pvGlobal == nullptr) return;
  switch (entry.nDataType) {
    case kEnvText:
      static_cast<ConfigText*>(entry.pvGlobal)->Set(value.pszValue);
      break;
    case kEnvInt:
      *static_cast<int32_t*>(entry.pvGlobal) = value.nValue;
      break;
    // The target of a kEnvLong row is an int32_t as well. Writing a C long here would overrun it
    // where long has 64 bits.
    case kEnvLong:
      *static_cast<int32_t*>(entry.pvGlobal) = value.lValue;
      break;
    case kEnvDouble:
      *static_cast<double*>(entry.pvGlobal) = value.dValue;
      break;
    default:
      break;
  }
}

}  // namespace

// Clears what an earlier read left, then looks up both names, legacy first, so that the current
// name wins. A variable that is set but empty still counts as found: with the legacy name at "5"
// and the current one at "", the empty text wins, is malformed for a number, and the default is
// used.
void ReadLibEnvVarInfo(tag_LIB_ENV_VAR_INFO* entry) {
  if (entry == nullptr) return;
  entry->nEnvType = kEnvNeither;
  entry->pszOrigValue = nullptr;
  entry->orig_value_copy.clear();
  const char* found = nullptr;
  if (entry->pszEnvOld != nullptr) {
    if (const char* old_value = std::getenv(entry->pszEnvOld)) {
      found = old_value;
      entry->nEnvType = kEnvLegacyOnly;
    }
  }
  if (entry->pszEnv != nullptr) {
    if (const char* value = std::getenv(entry->pszEnv)) {
      // Depends on the legacy lookup above having run first; that is how kEnvBoth is told from
      // kEnvCurrentOnly.
      entry->nEnvType = (entry->nEnvType == kEnvLegacyOnly) ? kEnvBoth : kEnvCurrentOnly;
      found = value;
    }
  }
  if (found != nullptr) {
    // The pointer from getenv may become invalid when the environment changes, so the row keeps
    // its own copy and points to that.
    entry->orig_value_copy.assign(found);
    entry->pszOrigValue = entry->orig_value_copy.c_str();
  }

  const char* orig = entry->pszOrigValue;
  // A value not of the setting's form takes the default: a misread number
  // (5s read as 5 ms) is worse than the default, and the log says so.
  entry->bMalformed = orig != nullptr && !IsWellFormedSetting(entry->pszEnv, entry->nDataType, orig);
  // Only the local orig is cleared. pszOrigValue and nEnvType stay as found, so the warning can
  // still show the text and the name it came from.
  if (entry->bMalformed) {
    orig = nullptr;
    // A log level that was asked for but not understood turns the log on
    // at the error level rather than leaving it off: the warning about it
    // is then written, and so are the errors.
    if (entry->pszEnv != nullptr && std::strcmp(entry->pszEnv, "HSM_LOG_LEVEL") == 0) {
      // Returns before the switch below, which would store the default of -1. The test is on the
      // row's current name, so a bad value under the legacy name ends here too. HSM_LIB_LOGLEVEL
      // does not get this treatment and takes its default.
      entry->unValue.nValue = Logger::kError;
      StoreToGlobal(*entry, entry->unValue);
      return;
    }
  }
  switch (entry->nDataType) {
    case kEnvText:
      entry->unValue.pszValue = orig != nullptr ? orig : entry->unDefaultValue.pszValue;
      break;
    case kEnvInt:
      // The text has passed the form and range check by now, so ConfigAtoi neither saturates nor
      // drops trailing garbage here.
      entry->unValue.nValue = orig != nullptr ? ConfigAtoi(orig) : entry->unDefaultValue.nValue;
      break;
    case kEnvLong:
      entry->unValue.lValue = orig != nullptr ? ConfigAtoi(orig) : entry->unDefaultValue.lValue;
      break;
    // ConfigAtoi stops at the dot, so "2.9" gives 2.0. The default is used as it stands.
    case kEnvDouble:
      // Whole seconds only: a fractional part is not read.
      entry->unValue.dValue =
          orig != nullptr ? static_cast<double>(ConfigAtoi(orig)) : entry->unDefaultValue.dValue;
      break;
    // An unknown type leaves unValue and the target untouched.
    default:
      return;
  }
  StoreToGlobal(*entry, entry->unValue);
}

void ReadLibEnvVarsList(tag_LIB_ENV_VAR_INFO* entries, size_t count) {
  if (entries == nullptr) return;
  for (size_t i = 0; i < count; ++i) ReadLibEnvVarInfo(&entries[i]);
}

// Applies overrides after the environment was read. Keys must match the current name exactly,
// including case; legacy names do not match. The result is the number of rows, not of matches, and
// null lists change nothing. nEnvType keeps what the read found.
int SetLibEnvVarsList(tag_LIB_ENV_VAR_INFO* env_vars, size_t env_vars_count,
                      const EnvVarKeyValue* new_values, size_t new_values_count) {
  if (env_vars == nullptr || new_values == nullptr) return static_cast<int>(env_vars_count);
  for (size_t i = 0; i < env_vars_count; ++i) {
    tag_LIB_ENV_VAR_INFO& entry = env_vars[i];
    for (size_t j = 0; j < new_values_count; ++j) {
      const EnvVarKeyValue& item = new_values[j];
      if (item.key == nullptr || entry.pszEnv == nullptr) continue;
      if (std::strcmp(item.key, entry.pszEnv) != 0) continue;
      // The whole value is copied, but only the slot of the row's type is used, so the caller must
      // fill that one. The search goes on after a match, so the last of several items with the
      // same key wins.
      entry.unValue = item.value;
      StoreToGlobal(entry, entry.unValue);
    }
  }
  return static_cast<int>(env_vars_count);
}

// Prefers the global over unValue, so a change made after the read shows up in the log. The entry
// must not be null. A returned text pointer belongs to the ConfigText and lasts only until that is
// next changed.
tag_LIB_ENV_VAR_VALUE GetEffectiveLibEnvVarValue(const tag_LIB_ENV_VAR_INFO* entry) {
  tag_LIB_ENV_VAR_VALUE value = entry->unValue;
  if (entry->pvGlobal == nullptr) return value;
  switch (entry->nDataType) {
    case kEnvText:
      value.pszValue = static_cast<const ConfigText*>(entry->pvGlobal)->get();
      break;
    case kEnvInt:
      value.nValue = *static_cast<const int32_t*>(entry->pvGlobal);
      break;
    case kEnvLong:
      value.lValue = *static_cast<const int32_t*>(entry->pvGlobal);
      break;
    case kEnvDouble:
      value.dValue = *static_cast<const double*>(entry->pvGlobal);
      break;
    default:
      break;
  }
  return value;
}

namespace {

const char* EnvTypeMessage(int32_t env_type) {
  switch (env_type) {
    case kEnvNeither:
      return "Environment variable not defined. Using default value.";
    case kEnvLegacyOnly:
      return "MIRVAX environment variables are deprecated. Please use HSM ones.";
    case kEnvBoth:
      return "MIRVAX and HSM environtment variables defined. Using HSM variable.";
    // A setting given only by its current name needs no remark, so it has no message.
    default:
      return nullptr;
  }
}

// Names the variable the value came from; when neither was set, the current name is shown.
const char* EnvNameOf(const tag_LIB_ENV_VAR_INFO* entry) {
  return OrNull(entry->nEnvType == kEnvLegacyOnly ? entry->pszEnvOld : entry->pszEnv);
}

}  // namespace

// Tells only whether the variable was present. One that is set but empty counts as defined.
void PrintSensitiveLibEnvVarInfo(const tag_LIB_ENV_VAR_INFO* entry) {
  if (entry == nullptr) return;
  const char* shown = entry->nEnvType == kEnvNeither ? "Sensitive value not defined."
                                                     : "Sensitive value defined.";
  VQ_LOG_FN(Logger::kDebug, "PrintSensitiveLibEnvVarInfo", nullptr, Logger::kMid, 0, false,
            EnvTypeMessage(entry->nEnvType), "%s=\"%s\" env_name=\"%s\"", OrNull(entry->pszEnvId),
            shown, EnvNameOf(entry));
}

void LogMalformedLibEnvVar(const tag_LIB_ENV_VAR_INFO* entry) {
  if (entry == nullptr || !entry->bMalformed) return;
  const char* name = EnvNameOf(entry);
  const tag_LIB_ENV_VAR_VALUE used = GetEffectiveLibEnvVarValue(entry);
  // A warning: written whenever the log is on at all. The text found is
  // shown only for settings that hold no secret, and only its start.
  const char* found = entry->bIsSensitive ? "(not shown)" : OrNull(entry->pszOrigValue);
  constexpr const char* kMessage = "Setting not understood; its default is used instead.";
  // The format must match the slot: %f takes the double, while nValue and lValue are both int32_t
  // and share %d. The precision in %.40s cuts a long text to its first 40 characters.
  if (entry->nDataType == kEnvDouble)
    VQ_LOG_FN(Logger::kError, "DInitialize", nullptr, Logger::kMid, 0, false, kMessage,
              "env_name=\"%s\" value=\"%.40s\" %s=%f", name, found, OrNull(entry->pszEnvId), used.dValue);
  else
    VQ_LOG_FN(Logger::kError, "DInitialize", nullptr, Logger::kMid, 0, false, kMessage,
              "env_name=\"%s\" value=\"%.40s\" %s=%d", name, found, OrNull(entry->pszEnvId),
              entry->nDataType == kEnvLong ? used.lValue : used.nValue);
}

void LogLibEnvVarInfo(const tag_LIB_ENV_VAR_INFO* entry) {
  if (entry == nullptr) return;
  // Comes before the debug-level test because the warning is written at the error level and must
  // appear even when the settings lines do not.
  LogMalformedLibEnvVar(entry);
  // Must stay ahead of the switch, whose text case prints the value in full.
  if (entry->bIsSensitive) {
    PrintSensitiveLibEnvVarInfo(entry);
    return;
  }
  if (LibLogger.ShouldSkipLog(Logger::kDebug)) return;
  tag_LIB_ENV_VAR_VALUE value = GetEffectiveLibEnvVarValue(entry);
  const char* message = EnvTypeMessage(entry->nEnvType);
  const char* id = OrNull(entry->pszEnvId);
  const char* name = EnvNameOf(entry);
  switch (entry->nDataType) {
    case kEnvText:
      VQ_LOG_FN(Logger::kDebug, "LogLibEnvVarInfo", nullptr, Logger::kMid, 0, false, message,
                "%s=\"%s\" env_name=\"%s\"", id, OrNull(value.pszValue), name);
      break;
    case kEnvInt:
      VQ_LOG_FN(Logger::kDebug, "LogLibEnvVarInfo", nullptr, Logger::kMid, 0, false, message,
                "%s=%d env_name=\"%s\"", id, value.nValue, name);
      break;
    case kEnvDouble:
      VQ_LOG_FN(Logger::kDebug, "LogLibEnvVarInfo", nullptr, Logger::kMid, 0, false, message,
                "%s=%f env_name=\"%s\"", id, value.dValue, name);
      break;
    case kEnvLong:
      // lValue is an int32_t, so the cast is needed to match %ld.
      VQ_LOG_FN(Logger::kDebug, "LogLibEnvVarInfo", nullptr, Logger::kMid, 0, false, message,
                "%s=%ld env_name=\"%s\"", id, static_cast<long>(value.lValue), name);
      break;
    default:
      break;
  }
}

void LogLibEnvVarsList(const tag_LIB_ENV_VAR_INFO* entries, size_t count) {
  if (entries == nullptr) return;
  for (size_t i = 0; i < count; ++i) LogLibEnvVarInfo(&entries[i]);
}
