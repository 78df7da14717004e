// SPDX-License-Identifier: Apache-2.0
// module_config.h - the module's settings, read from the environment by
// C_Initialize (the log first, then the flags, credentials and address).
#ifndef VORAXP11_MODULE_CONFIG_H
#define VORAXP11_MODULE_CONFIG_H

#include <string>

#include "p11_types.h"

namespace vp11 {

inline constexpr const char* kLogFileName = "voraxp11.log";

struct LogSettings {
  std::string path;  // empty: no log (unless stdout)
  int level = 0;
  int flush = 1;
  bool is_stdout = false;
  // The folder variable set empty and so ignored ("" when none was):
  // said in the log once it is open.
  std::string ignored_empty_folder;
};

// The settings of the log: MIRVAX_PKCS11_LOG_PATH/_LEVEL/_FLUSH, or, when
// HSM_LOG_DIR (or else HSM_LOG_DEBUG) is set, that folder ("stdout" for
// standard output) with HSM_LOG_LEVEL, HSM_P11_LOGFLUSH and HSM_P11_LOGLEVEL.
// An empty folder is ignored: it would put the log in the root folder.
LogSettings ReadLogSettings();

// The flags, credentials and address, in the order of the settings table,
// one log line each. CKR_GENERAL_ERROR when no user name is known (special
// PINs off) or the address does not fit its field.
CK_RV ReadModuleConfiguration();

// Leading-integer reading: the decimal value at the start of the text, 0 without digits;
// a value past int reads as the nearer end of int.
int EnvInt(const char* name, int default_value);
bool EnvIsSet(const char* name);

}  // namespace vp11

#endif  // VORAXP11_MODULE_CONFIG_H
