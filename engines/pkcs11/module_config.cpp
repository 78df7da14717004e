// SPDX-License-Identifier: Apache-2.0
#include "module_config.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "log/p11_log.h"
#include "module_state.h"
#include "session/credentials.h"
#include "vq_number.h"
#include "vq_string_helper.h"

namespace vp11 {
namespace {

// Turns environment variables into the module's settings in two independent passes.
// ReadLogSettings returns its result by value and changes no global state, while
// ReadModuleConfiguration resets g_flags, fills it again and writes the address and connection
// flags into g_qvAuth. Numbers go through EnvInt, except the TLS switch, which has a stricter
// parser of its own. Nothing is cached, so a later call sees the environment as it then stands.
constexpr const char* kName = "C_Initialize";

// With exactly_one, "2" and "-1" leave the switch off; without it both turn it on. Unset, empty
// and wordy values are off in either mode.
bool ReadSwitch(const char* name, bool exactly_one) {
  if (!EnvIsSet(name)) return false;
  const int v = EnvInt(name, 0);
  return exactly_one ? v == 1 : v != 0;
}

void LogSwitch(bool on, const char* enabled, const char* disabled) { P11_LOG_DEBUG_AS(kName, "%s", on ? enabled : disabled); }

}  // namespace

bool EnvIsSet(const char* name) { return std::getenv(name) != nullptr; }

int EnvInt(const char* name, int default_value) {
  const char* text = std::getenv(name);
  if (text == nullptr) return default_value;
  // A value past int reads as its nearer end: 4294967297 must not come out
  // as 1 and switch a feature on, nor 4294967296 as 0 and switch one off.
  return static_cast<int>(vq::ReadLeadingNumber(text, INT_MIN, INT_MAX).value);
}

LogSettings ReadLogSettings() {
  LogSettings s;
  if (const char* path = std::getenv("MIRVAX_PKCS11_LOG_PATH")) s.path = path;
  s.level = EnvInt("MIRVAX_PKCS11_LOG_LEVEL", 0);
  s.flush = EnvInt("MIRVAX_PKCS11_LOG_FLUSH", 1);
  const char* folder = nullptr;
  for (const char* name : {"HSM_LOG_DIR", "HSM_LOG_DEBUG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    if (value[0] == '\0') {
      // Only the first empty name is kept: with both variables empty, HSM_LOG_DIR is the one
      // reported.
      if (s.ignored_empty_folder.empty()) s.ignored_empty_folder = name;
      continue;
    }
    folder = value;
    break;
  }
  // A folder replaces all the settings read above, defaults included: MIRVAX_PKCS11_LOG_LEVEL=5
  // with HSM_LOG_DIR=/logs gives level 3, not 5.
  if (folder != nullptr) {
    s.level = EnvInt("HSM_LOG_LEVEL", 3);
    s.flush = EnvInt("HSM_P11_LOGFLUSH", 1);
    const int p11_level = EnvInt("HSM_P11_LOGLEVEL", -1);
    if (p11_level != -1) s.level = p11_level;
    if (StrICompare(folder, "stdout")) {
      s.is_stdout = true;
      s.path = folder;
    } else {
      s.path = std::string(folder) + "/" + kLogFileName;
    }
  }
  return s;
}

CK_RV ReadModuleConfiguration() {
  // Starts from defaults so that no flag of an earlier initialisation survives.
  g_flags = ModuleFlags{};
  g_flags.large_list = ReadSwitch("MIRVAX_PKCS11_LARGE_FIND_LIST", true);
  LogSwitch(g_flags.large_list, "Large objects list: Enabled.", "Large objects list: Disabled.");
  g_flags.special_pwd = ReadSwitch("MIRVAX_PKCS11_SPECIAL_PWD", true);
  LogSwitch(g_flags.special_pwd, "Special password string input: Enabled.",
            "Special password string input: Disabled.");
  g_flags.ecc_sig_x962 = ReadSwitch("HSM_PKCS11_ECC_SIG_X9_62", true);
  LogSwitch(g_flags.ecc_sig_x962, "ECC signature X9.64: Enabled.", "ECC signature X9.64: Disabled.");

  // The result is held, not returned, so the remaining settings are still read and logged after a
  // failure. The special PIN switch is settled by now, because a missing user name is an error
  // only with it off.
  CK_RV rv = GetP11UserAndPwd();

  if (const char* addr = std::getenv("MIRVAX_PKCS11_IP")) {
    // Equality is refused too, since the terminator needs the last byte of the field.
    if (std::strlen(addr) >= sizeof(g_qvAuth.auth.szAddr)) {
      // A shortened address could name another HSM.
      LogSettingError(__func__, "HSM address in %s is longer than %lu characters.", "MIRVAX_PKCS11_IP",
                      static_cast<unsigned long>(sizeof(g_qvAuth.auth.szAddr) - 1));
      rv = CKR_GENERAL_ERROR;
    } else {
      P11_LOG_DEBUG_AS(kName, "Server: %s. Load balance disabled.", addr);
      std::memcpy(g_qvAuth.auth.szAddr, addr, std::strlen(addr) + 1);
    }
  } else {
    P11_LOG_DEBUG_AS(kName, "IP address not specified in environment variable %s. Load balance must be specified.",
                     "MIRVAX_PKCS11_IP");
  }

  // Only a number that reads as 0 turns TLS off; an empty or garbled value
  // keeps the safe default.
  const bool encrypted = vq::EncryptionSwitchOn(std::getenv("MIRVAX_PKCS11_ENCRYPTED"));
  // Flags 0 would read as TLS to the library: a clear connection is asked for by name.
  g_qvAuth.dwConnFlags = encrypted ? ENCRYPTED_CONN : CLEAR_CONN;
  LogSwitch(encrypted, "Encrypted session.", "Session not encrypted.");

  // Unlike the other flags this one is on when unset. Once set it needs a nonzero number, so an
  // empty value or "abc" turns it off.
  g_flags.auto_reconnect = !EnvIsSet("MIRVAX_PKCS11_AUTO_RECONNECT") || EnvInt("MIRVAX_PKCS11_AUTO_RECONNECT", 0) != 0;
  LogSwitch(g_flags.auto_reconnect, "Auto-Reconnect Enabled.", "Auto-Reconnect Disabled.");
  g_flags.non_private_objects = ReadSwitch("HSM_PKCS11_NON_PRIVATE_OBJECTS_SUPPORT", false);
  LogSwitch(g_flags.non_private_objects, "Non private objects support: Enabled.",
            "Non private objects support: Disabled.");
  g_flags.disable_conflicting_attr = ReadSwitch("HSM_PKCS11_DISABLE_CONFLICTING_ATTR", false);
  LogSwitch(g_flags.disable_conflicting_attr, "Disable conflicting attributes: Enabled.",
            "Disable conflicting attributes: Disabled.");
  g_flags.ignore_seed_random = ReadSwitch("HSM_PKCS11_IGNORE_SEED_RANDOM", false);
  LogSwitch(g_flags.ignore_seed_random, "Ignore C_SeedRandom: Enabled.", "Ignore C_SeedRandom: Disabled.");
  return rv;
}

}  // namespace vp11
