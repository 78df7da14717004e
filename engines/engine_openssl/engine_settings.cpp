// SPDX-License-Identifier: Apache-2.0
// engine_settings.cpp - the engine's connection settings.
#include "engine_settings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "fork_locks.h"
#include "vq_number.h"

namespace velkor {
namespace {

constexpr int kTlsUndecided = -1;

struct Settings {
  std::optional<std::string> address;
  std::optional<std::string> user;
  std::optional<vq::SecureString> password;
  bool password_refused = false;
  bool address_refused = false;
  bool user_refused = false;
  int tls = kTlsUndecided;
};

// Operations on other threads read while a command may write: the lock keeps
// every snapshot whole.
vq::platform::ListedMutex g_lock("engine settings", vq::platform::fork_order::kEngineSettings);
Settings g_settings;

bool Fits(const char* value, size_t max_len) {
  return value != nullptr && strnlen(value, max_len + 1) <= max_len;
}

}  // namespace

bool SetAddress(const char* value) {
  std::lock_guard lock(g_lock);
  if (!Fits(value, kMaxAddressLen)) {
    if (value != nullptr) g_settings.address_refused = true;
    return false;
  }
  g_settings.address = value;
  g_settings.address_refused = false;
  return true;
}

bool SetUser(const char* value) {
  std::lock_guard lock(g_lock);
  if (!Fits(value, kMaxUserLen)) {
    if (value != nullptr) g_settings.user_refused = true;
    return false;
  }
  g_settings.user = value;
  g_settings.user_refused = false;
  return true;
}

bool SetPassword(const char* value) {
  std::lock_guard lock(g_lock);
  if (!Fits(value, kMaxPasswordLen)) {
    // Refused, and no earlier password stays in force in its place: a later
    // key load says that this value was refused.
    g_settings.password.reset();
    g_settings.password_refused = true;
    return false;
  }
  g_settings.password.emplace(value);
  g_settings.password_refused = false;
  return true;
}

void SetNoTls(long value) {
  std::lock_guard lock(g_lock);
  g_settings.tls = value == 1 ? 0 : 1;
}

bool EncryptedFromText(const char* text) {
  if (text == nullptr) return true;
  int64_t value = 0;
  // Only a number can turn TLS off: "yes", "on", "0x1" or an empty value
  // read as 0 would send the password in clear.
  if (!vq::ParseTrimmedNumber(text, INT32_MIN, INT32_MAX, &value))
    std::fprintf(stderr, "velkor: %s is not a number; TLS stays on.\n", kEnvEncrypted);
  return vq::EncryptionSwitchOn(text);
}

void FillFromEnvironment() {
  std::lock_guard lock(g_lock);
  if (!g_settings.address) {
    const char* env = std::getenv(kEnvAddress);
    g_settings.address = env ? env : g_cszVariableIPNotDefined;
  }
  if (!g_settings.user) {
    const char* env = std::getenv(kEnvUser);
    g_settings.user = env ? env : g_cszVariableUserNotDefined;
  }
  if (g_settings.tls == kTlsUndecided) {
    g_settings.tls = EncryptedFromText(std::getenv(kEnvEncrypted)) ? 1 : 0;
  }
}

SessionSettings CurrentSettings() {
  std::lock_guard lock(g_lock);
  SessionSettings out;
  out.address = g_settings.address.value_or(g_cszVariableIPNotDefined);
  out.user = g_settings.user.value_or(g_cszVariableUserNotDefined);
  if (g_settings.password) {
    out.password = *g_settings.password;
    out.has_password = true;
  }
  out.password_refused = g_settings.password_refused;
  out.address_refused = g_settings.address_refused;
  out.user_refused = g_settings.user_refused;
  out.open_flags = g_settings.tls == 0 ? CLEAR_CONN : ENCRYPTED_CONN;
  return out;
}

void ResetSettings() {
  std::lock_guard lock(g_lock);
  g_settings = Settings{};
}

}  // namespace velkor
