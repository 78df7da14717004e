// SPDX-License-Identifier: Apache-2.0
// engine_settings.h - where the engine's sessions go: HSM address, user,
// password and TLS choice, process-wide.
//
// Control commands write them at any time; init fills from the environment
// what is still unset; every session opening reads a snapshot. A value that
// does not fit its field is refused, never cut: a cut address or user names
// another peer or account.
#ifndef VELKOR_ENGINE_SETTINGS_H
#define VELKOR_ENGINE_SETTINGS_H

#include <string>

#include "velkor.h"
#include "vq_secure.h"

namespace velkor {

// Longest values a control command accepts (characters).
constexpr size_t kMaxAddressLen = 32;
constexpr size_t kMaxUserLen = 16;
constexpr size_t kMaxPasswordLen = 16;

constexpr const char* g_cszVariableIPNotDefined = "VAR IP NOT DEFINED";
constexpr const char* g_cszVariableUserNotDefined = "VAR USER NOT DEFINED";

constexpr const char* kEnvAddress = "HSM_OSSL_ENGINE_IP";
constexpr const char* kEnvUser = "HSM_OSSL_ENGINE_USER";
constexpr const char* kEnvEncrypted = "HSM_OSSL_ENGINE_ENCRYPTED";

struct SessionSettings {
  std::string address;
  std::string user;
  vq::SecureString password;
  bool has_password = false;
  bool password_refused = false;  // the last USR_PWD was too long
  // The last IP or USR command was too long. OpenSSL's configuration module
  // stops reading the engine's section at a failed command, so the settings
  // after it (the password above all) were never given either.
  bool address_refused = false;
  bool user_refused = false;
  DWORD open_flags = ENCRYPTED_CONN;  // ENCRYPTED_CONN or CLEAR_CONN
};

// Each setter returns false for a null or too long value; a too long address
// or user is remembered as refused until a value that fits is set.
bool SetAddress(const char* value);
bool SetUser(const char* value);
bool SetPassword(const char* value);
// NO_TLS: 1 turns TLS off, any other number on.
void SetNoTls(long value);

// Init: the address and user from the environment (or the "not defined"
// texts) where no command set them, and the TLS choice from the environment
// once per process.
void FillFromEnvironment();

SessionSettings CurrentSettings();

// Forgets everything (the password is wiped); the next init reads the
// environment again.
void ResetSettings();

// HSM_OSSL_ENGINE_ENCRYPTED as the engine reads it: a whole decimal number
// of 32 bits (blanks around it allowed), 0 for a clear connection. Any other
// text, the empty one included, keeps TLS and says so on the error stream.
bool EncryptedFromText(const char* text);

}  // namespace velkor

#endif  // VELKOR_ENGINE_SETTINGS_H
