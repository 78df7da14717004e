#include "session/credentials.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "log/p11_log.h"
#include "module_state.h"
#include "vq_credential_helper.h"
#include "vq_secure.h"

namespace vp11 {
namespace {

constexpr char HEX_TABLE[] = "0123456789ABCDEF";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool LoadP11WinCredentials(char* user, size_t user_size, char* password, size_t password_size) {
  P11_LOG_DEBUG("Loading windows credentials.");
  if (!read_windows_credential(kCredentialTarget, user, static_cast<DWORD>(user_size), password,
                               static_cast<DWORD>(password_size)))
    return false;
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

CRC4::CRC4(const uint8_t* key, size_t key_len) {
  for (int i = 0; i < 256; ++i) m_state[i] = static_cast<uint8_t>(i);
  uint32_t j = 0;
  for (int i = 0; i < 256; ++i) {
    j = (j + m_state[i] + key[static_cast<size_t>(i) % key_len]) & 0xFF;
    std::swap(m_state[i], m_state[j]);
  }
}

CRC4::~CRC4() {
  vq::SecureZero(m_state, sizeof(m_state));
  m_x = m_y = 0;
}

void CRC4::Continue(const uint8_t* in, uint8_t* out, size_t len) {
  for (size_t k = 0; k < len; ++k) {
    m_x = (m_x + 1) & 0xFF;
    m_y = (m_y + m_state[m_x]) & 0xFF;
    std::swap(m_state[m_x], m_state[m_y]);
    out[k] = in[k] ^ m_state[(m_state[m_x] + m_state[m_y]) & 0xFF];
  }
}

bool LoadPwdCipherKey(uint8_t key[kPwdKeyLen]) {
  const char* text = std::getenv(kPwdKeyEnv);
  if (text == nullptr || *text == '\0') text = kDefaultPwdKeyHex;
  if (std::strlen(text) != 2 * kPwdKeyLen) {
    P11_LOG_ERROR(CKR_GENERAL_ERROR, "Invalid %s: 32 hexadecimal digits expected.", kPwdKeyEnv);
    return false;
  }
  for (size_t i = 0; i < kPwdKeyLen; ++i) {
    const int hi = HexDigit(text[2 * i]);
    const int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      vq::SecureZero(key, kPwdKeyLen);
      P11_LOG_ERROR(CKR_GENERAL_ERROR, "Invalid %s: 32 hexadecimal digits expected.", kPwdKeyEnv);
      return false;
    }
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool decipher_usr_pwd(char* text, const uint8_t key[kPwdKeyLen]) {
  const size_t n = std::strlen(text) / 2;
  uint8_t bytes[kStoredPwdMaxDigits / 2 + 1];
  if (n > sizeof(bytes)) return false;
  for (size_t i = 0; i < n; ++i) {
    const int hi = HexDigit(text[2 * i]);
    const int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      vq::SecureZero(bytes, sizeof(bytes));
      return false;
    }
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  CRC4 rc4(key, kPwdKeyLen);
  rc4.Continue(bytes, reinterpret_cast<uint8_t*>(text), n);
  text[n] = '\0';
  vq::SecureZero(bytes, sizeof(bytes));
  return true;
}

std::string cipher_usr_pwd(const char* password, const uint8_t key[kPwdKeyLen]) {
  const size_t n = std::strlen(password);
  vq::SecureVector enciphered(n);
  CRC4 rc4(key, kPwdKeyLen);
  rc4.Continue(reinterpret_cast<const uint8_t*>(password), enciphered.data(), n);
  std::string out;
  out.reserve(2 * n);
  for (uint8_t b : enciphered) {
    out += HEX_TABLE[b >> 4];
    out += HEX_TABLE[b & 0xF];
  }
  return out;
}

bool SetUserPwd(const char* password) {
  const size_t len = std::strlen(password);
  if (len > AUTH_PWD_LEN) {
    P11_LOG_ERROR(CKR_GENERAL_ERROR, "Invalid user password len: %d. Max size: %lu.", static_cast<int>(len),
                  static_cast<unsigned long>(AUTH_PWD_LEN));
    return false;
  }
  vq::SecureZero(g_qvAuth.auth.szPassword, sizeof(g_qvAuth.auth.szPassword));
  std::memcpy(g_qvAuth.auth.szPassword, password, len);
  g_bIsParamUserPwd = true;
  P11_LOG_DEBUG("User password: set");
  return true;
}

CK_RV SetUserName(const char* name) {
  if (name != nullptr && *name != '\0' && std::strlen(name) <= AUTH_USER_LEN) {
    std::memset(g_szUserName, 0, sizeof(g_szUserName));
    std::memcpy(g_szUserName, name, std::strlen(name));
    std::memset(g_qvAuth.auth.szUserId, 0, sizeof(g_qvAuth.auth.szUserId));
    std::memcpy(g_qvAuth.auth.szUserId, name, std::strlen(name));
    P11_LOG_DEBUG("User name: %s", g_szUserName);
    return CKR_OK;
  }
  if (name != nullptr && *name != '\0')
    P11_LOG_DEBUG("User name must have the maximum size of %lu chars.", static_cast<unsigned long>(AUTH_USER_LEN));
  else
    P11_LOG_DEBUG("User name not set in environment variable %s.", kUserEnv);
  if (g_flags.special_pwd) return CKR_OK;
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
  // One byte more than a field holds, so an over-long value shows.
  char user[AUTH_USER_LEN + 2] = {};
  char password[kStoredPwdMaxDigits + 1] = {};
  LoadP11WinCredentials(user, AUTH_USER_LEN + 1, password, AUTH_PWD_LEN + 1);
  if (password[0] == '\0') GetUserPwdEnvVar(password, sizeof(password));
  if (password[0] != '\0') SetUserPwd(password);
  vq::SecureZero(password, sizeof(password));
  const char* name = user[0] != '\0' ? user : std::getenv(kUserEnv);
  return SetUserName(name);
}

}  // namespace vp11
