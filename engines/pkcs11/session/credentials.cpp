// SPDX-License-Identifier: Apache-2.0
#include "session/credentials.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "log/p11_log.h"
#include "module_state.h"
#include "vq_credential_helper.h"
#include "vq_secure.h"

namespace vp11 {
namespace {

// Why the credential store was refused at the last C_Initialize (empty when
// it was read, or simply had no credential of ours): the user who saved the
// credential must hear that it was not read, and why.
std::string g_store_refusal;

bool LoadP11WinCredentials(char* user, size_t user_size, char* password, size_t password_size) {
  P11_LOG_DEBUG("Loading windows credentials.");
  if (!read_windows_credential(kCredentialTarget, user, static_cast<DWORD>(user_size), password,
                               static_cast<DWORD>(password_size), &g_store_refusal)) {
    if (!g_store_refusal.empty())
      P11_LOG_ERROR(CKR_GENERAL_ERROR, "Credential store not read: %s", g_store_refusal.c_str());
    return false;
  }
  if (std::strcmp(user, "*none*") == 0) {
    std::memset(user, 0, user_size);
    P11_LOG_DEBUG("Credential manager user name ignored.");
  }
  return true;
}

// Reads and deciphers MIRVAX_PKCS11_USER_PWD into password (at least 65 bytes).
bool GetUserPwdEnvVar(char* password, size_t size) {
  const char* value = std::getenv(kUserPwdEnv);
  if (value == nullptr) {
    P11_LOG_DEBUG("User password environment variable %s not set.", kUserPwdEnv);
    return false;
  }
  P11_LOG_DEBUG("User password environment variable %s is present.", kUserPwdEnv);
  const size_t len = std::strlen(value);
  if (len > kStoredPwdMaxDigits || len >= size) {
    P11_LOG_DEBUG("User password environment variable %s not set. Too big.", kUserPwdEnv);
    return false;
  }
  uint8_t key[kPwdKeyLen];
  if (!LoadPwdCipherKey(key)) return false;
  std::memcpy(password, value, len + 1);
  const bool ok = decipher_usr_pwd(password, key);
  vq::SecureZero(key, sizeof(key));
  if (!ok) {
    vq::SecureZero(password, size);
    P11_LOG_ERROR(CKR_GENERAL_ERROR, "User password environment variable %s is not hexadecimal.", kUserPwdEnv);
  }
  return ok;
}

}  // namespace

bool LoadPwdCipherKey(uint8_t key[kPwdKeyLen]) {
  if (vq::LoadPwdCipherKey(key)) return true;
  P11_LOG_ERROR(CKR_GENERAL_ERROR, "Invalid %s: 32 hexadecimal digits expected.", kPwdKeyEnv);
  return false;
}

bool SetUserPwd(const char* password) {
  const size_t len = std::strlen(password);
  if (len > AUTH_PWD_LEN) {
    P11_LOG_ERROR(CKR_GENERAL_ERROR, "Invalid user password len: %d. Max size: %lu.", static_cast<int>(len),
                  static_cast<unsigned long>(AUTH_PWD_LEN));
    return false;
  }
  SetRememberedPassword(password, len);
  g_bIsParamUserPwd = true;
  P11_LOG_DEBUG("User password: set");
  return true;
}

CK_RV SetUserName(const char* name, const char* source) {
  const size_t len = name != nullptr ? std::strlen(name) : 0;
  if (len != 0 && len <= AUTH_USER_LEN) {
    std::memset(g_szUserName, 0, sizeof(g_szUserName));
    std::memcpy(g_szUserName, name, len);
    std::memset(g_qvAuth.auth.szUserId, 0, sizeof(g_qvAuth.auth.szUserId));
    std::memcpy(g_qvAuth.auth.szUserId, name, len);
    P11_LOG_DEBUG("User name: %s", g_szUserName);
    return CKR_OK;
  }
  if (len != 0) {
    // A name that is set but does not fit is never cut (a cut name is
    // another user) nor called missing: the person who set it hears which
    // setting is too long and by how much.
    if (!g_flags.special_pwd) {
      LogSettingError(__func__, "%s is too long (%lu bytes): a user name has at most %lu.", source,
                      static_cast<unsigned long>(len), static_cast<unsigned long>(AUTH_USER_LEN));
      return CKR_GENERAL_ERROR;
    }
    P11_LOG_DEBUG("%s is too long (%lu bytes): a user name has at most %lu; the special PINs name the user.", source,
                  static_cast<unsigned long>(len), static_cast<unsigned long>(AUTH_USER_LEN));
    return CKR_OK;
  }
  P11_LOG_DEBUG("User name not set in environment variable %s.", kUserEnv);
  if (g_flags.special_pwd) return CKR_OK;
  if (!g_store_refusal.empty()) {
    LogSettingError(__func__, "No user name defined: the credential %s was not read. %s", kCredentialTarget,
                    g_store_refusal.c_str());
    return CKR_GENERAL_ERROR;
  }
  LogSettingError(__func__,
                  "No user name defined or special pwd is enabled. At least one must be defined. Set %s (or save "
                  "the credential %s), or %s=1.",
                  kUserEnv, kCredentialTarget, "MIRVAX_PKCS11_SPECIAL_PWD");
  return CKR_GENERAL_ERROR;
}

CK_RV GetP11UserAndPwd() {
  ClearConnectionRecord();
  g_bIsParamUserPwd = false;
  std::memset(g_szUserName, 0, sizeof(g_szUserName));
  // Read far past what a field holds: the store cuts a text only at a
  // character boundary, so a read of one byte more than the field could
  // turn 9 two-byte characters into 8 that fit. Whatever was cut here is
  // still longer than a field and is refused below.
  char user[kStoredPwdMaxDigits + 1] = {};
  char password[kStoredPwdMaxDigits + 1] = {};
  LoadP11WinCredentials(user, sizeof(user) - 1, password, sizeof(password) - 1);
  if (password[0] == '\0') GetUserPwdEnvVar(password, sizeof(password));
  if (password[0] != '\0') SetUserPwd(password);
  vq::SecureZero(password, sizeof(password));
  if (user[0] != '\0') {
    const std::string source = std::string("The user name of the saved credential ") + kCredentialTarget;
    return SetUserName(user, source.c_str());
  }
  return SetUserName(std::getenv(kUserEnv), kUserEnv);
}

}  // namespace vp11
