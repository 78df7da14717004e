// SPDX-License-Identifier: Apache-2.0
// config_table.h - the table of the 24 configuration variables and how it is
// read from the environment, overridden and logged. Used by DInitialize.
#ifndef VQ_LIBCLIENT_CORE_CONFIG_TABLE_H
#define VQ_LIBCLIENT_CORE_CONFIG_TABLE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "config.h"
#include "vq_secure.h"

enum LibEnvVarType : int32_t {
  kEnvText = 1,
  kEnvInt = 2,
  kEnvDouble = 3,
  kEnvLong = 4,
};

enum LibEnvType : int32_t {
  kEnvNeither = 0,
  kEnvLegacyOnly = 1,
  kEnvCurrentOnly = 2,
  kEnvBoth = 3,
};

// One slot per type, not a union; only the slot of the variable's type counts.
struct tag_LIB_ENV_VAR_VALUE {
  const char* pszValue = nullptr;
  double dValue = 0.0;
  int32_t nValue = 0;
  int32_t lValue = 0;
};

struct tag_LIB_ENV_VAR_INFO {
  const char* pszEnvOld = nullptr;  // legacy MIRVAX_ name or null
  const char* pszEnv = nullptr;     // current HSM_ name
  const char* pszEnvId = nullptr;   // field name in log lines
  int32_t nDataType = 0;            // LibEnvVarType
  tag_LIB_ENV_VAR_VALUE unDefaultValue;
  // Where the effective value goes: ConfigText* for text, int32_t* for
  // integer and long, double* for double; may be null.
  void* pvGlobal = nullptr;
  bool bIsSensitive = false;
  // Private copy of the raw environment text (pszOrigValue points into it;
  // wiped when the table goes away since it may hold the API key).
  vq::SecureString orig_value_copy;
  const char* pszOrigValue = nullptr;
  int32_t nEnvType = kEnvNeither;
  tag_LIB_ENV_VAR_VALUE unValue;
  // The text found is not of the setting's form (not a number, out of its
  // range, trailing characters): unValue holds the default instead, and the
  // start-up log says so once.
  bool bMalformed = false;
};

struct EnvVarKeyValue {
  const char* key;  // a current (HSM_) variable name
  tag_LIB_ENV_VAR_VALUE value;
};

constexpr size_t kLibEnvVarCount = 25;
using LibEnvVarTable = std::array<tag_LIB_ENV_VAR_INFO, kLibEnvVarCount>;

// Start-up-only values (log folders and library log level) that the table
// fills without keeping them in a global.
struct LibStartupValues {
  ConfigText* log_debug = nullptr;
  ConfigText* global_log_dir = nullptr;
  int32_t* lib_log_level = nullptr;
};

// Builds the table in its fixed order; start-up-only rows store into
// `startup` (rows without a target when its pointers are null).
LibEnvVarTable BuildLibEnvVarTable(const LibStartupValues& startup);

void ReadLibEnvVarInfo(tag_LIB_ENV_VAR_INFO* pstLibEnvVar);
void ReadLibEnvVarsList(tag_LIB_ENV_VAR_INFO* pstLibEnvVars, size_t nEnvVarsCount);
int SetLibEnvVarsList(tag_LIB_ENV_VAR_INFO* env_vars, size_t env_vars_count,
                      const EnvVarKeyValue* new_values, size_t new_values_count);
tag_LIB_ENV_VAR_VALUE GetEffectiveLibEnvVarValue(const tag_LIB_ENV_VAR_INFO* pstLibEnvVar);
void LogLibEnvVarInfo(const tag_LIB_ENV_VAR_INFO* pstLibEnvVar);
// The warning line of a setting read with bMalformed (nothing otherwise);
// LogLibEnvVarInfo writes it first.
void LogMalformedLibEnvVar(const tag_LIB_ENV_VAR_INFO* pstLibEnvVar);
void PrintSensitiveLibEnvVarInfo(const tag_LIB_ENV_VAR_INFO* lib_env_var_info);
void LogLibEnvVarsList(const tag_LIB_ENV_VAR_INFO* pstLibEnvVars, size_t nEnvVarsCount);

// Whether text is of the form of the setting named env (a current HSM_ name)
// and type: a whole number (a decimal fraction for seconds) in the setting's
// range, blanks around it allowed. Text settings are always well formed.
bool IsWellFormedSetting(const char* env, int32_t type, const char* text);

// The C library's leading-integer rules: leading blanks, optional sign, digits up to the first other
// character; no digits gives 0. Saturates instead of overflowing.
int32_t ConfigAtoi(const char* text);

#endif  // VQ_LIBCLIENT_CORE_CONFIG_TABLE_H
