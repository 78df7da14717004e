// SPDX-License-Identifier: Apache-2.0
#include "session/login.h"

#include <cstring>
#include <string>
#include <vector>

#include "log/p11_log.h"
#include "module_state.h"
#include "session/handle_table.h"
#include "session/session.h"
#include "status.h"
#include "vq_secure.h"

namespace vp11 {
namespace {

const char* const user_type_list[] = {"CKU_SO (Security Officer)", "CKU_USER", "CKU_CONTEXT_SPECIFIC",
                                      "Not recognized!"};

void SetPasswordField(const char* text, size_t len) {
  vq::SecureZero(g_qvAuth.auth.szPassword, sizeof(g_qvAuth.auth.szPassword));
  if (len > 0) std::memcpy(g_qvAuth.auth.szPassword, text, len);
}

bool ConstantTimeEqual(const char* a, size_t a_len, const char* b, size_t b_len) {
  unsigned char diff = a_len == b_len ? 0 : 1;
  const size_t n = a_len < b_len ? a_len : b_len;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Every other session gets a library session of the logged-in user. The
// password is presented as for any reopen (OpenRememberedSession): when the
// HSM refuses it now (changed since the login), no later session presents it
// again, and the refusal's code is answered (0 when none came).
int ConnectOtherSessions(const P11Session* logged_in) {
  int position = 0;
  while (void* address = HM_HandleAddressEnum(HM_SESSION, &position)) {
    auto* s = static_cast<P11Session*>(address);
    if (s == logged_in) continue;
    s->spare_key.Drop();  // bound to the library session that goes away
    ++s->ctx_epoch;
    if (s->ctx != nullptr) DCloseSession(&s->ctx, 0);
    const int rv = OpenRememberedSession(&s->ctx);
    if (rv != 0 && IsCredentialRefusal(rv)) return rv;
    if (rv != 0) {
      P11_LOG_LIB_ERROR(kLogError, rv, "Failed DOpenSession");
      // The token is logged in: this session's next call reopens it.
      MarkConnectionLost(s, rv);
    } else {
      s->connection_lost = false;
      s->lost_code = 0;
    }
  }
  return 0;
}

}  // namespace

CK_RV CheckUserType(CK_USER_TYPE type) {
  if (type == CKU_SO || type == CKU_USER || type == CKU_CONTEXT_SPECIFIC) return CKR_OK;
  P11_LOG_ERROR(CKR_USER_TYPE_INVALID, "Invalid user type. user_type: %lu", type);
  return CKR_USER_TYPE_INVALID;
}

const char* GetUserTypeDescription(CK_USER_TYPE type) {
  return type <= CKU_CONTEXT_SPECIFIC ? user_type_list[type] : user_type_list[3];
}

bool ParsePwd(const char* pin, size_t pin_len, SpecialPin* out) {
  if (pin == nullptr || out == nullptr || pin_len < kSpecialPinMin || pin_len > kSpecialPinMax) return false;
  const std::string_view text(pin, pin_len);
  const size_t colon = text.find(':');
  const size_t at = text.rfind('@');
  if (colon == std::string_view::npos || at == std::string_view::npos || at <= colon + 1) return false;
  const std::string_view user = text.substr(0, colon);
  const std::string_view password = text.substr(colon + 1, at - colon - 1);
  const std::string_view address = text.substr(at + 1);
  if (user.empty() || user.size() > AUTH_USER_LEN) return false;
  if (password.empty() || password.size() > AUTH_PWD_LEN) return false;
  // The address field needs room for its terminator.
  if (address.empty() || address.size() >= AUTH_ADDR_LEN) return false;
  if (user.find('\0') != std::string_view::npos || address.find('\0') != std::string_view::npos) return false;
  out->user.assign(user);
  out->password.assign(password);
  out->address.assign(address);
  return true;
}

CK_RV C_Login(CK_SESSION_HANDLE handle, CK_USER_TYPE user_type, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len) {
  P11_LOG_ENTRY("hSession: %lu userType: %lu (%s) pinLen: %lu", handle, user_type,
                GetUserTypeDescription(user_type), pin_len);
  CK_RV rv = CheckCryptoKiInit();
  P11Session* session = nullptr;
  if (rv == CKR_OK) RunPendingLogout();
  if (rv != CKR_OK) {
    P11_LOG_ERROR(rv, "CryptoKi not initialized.");
  } else if ((session = FindSession(handle)) == nullptr) {
    rv = CKR_SESSION_HANDLE_INVALID;
    P11_LOG_ERROR(rv, "Invalid session handle. Session: %p", static_cast<void*>(session));
  } else if ((rv = CheckUserType(user_type)) != CKR_OK) {
  } else if (user_type == CKU_CONTEXT_SPECIFIC && !IsSessionInUse(session)) {
    // A context-specific login authorises the operation under way; with
    // none, there is nothing to log in for.
    rv = CKR_OPERATION_NOT_INITIALIZED;
    P11_LOG_ERROR(rv, "No operation to log in for. user_type: %lu", user_type);
  } else if (IsLoggedIn()) {
    rv = CKR_USER_ALREADY_LOGGED_IN;
    P11_LOG_ERROR(rv, "User already logged in. user_type: %lu", user_type);
  } else if (pin == nullptr && pin_len != 0) {
    rv = CKR_ARGUMENTS_BAD;
  }
  if (rv != CKR_OK) {
    P11_LOG_RETURN(kLogDebug, rv, nullptr);
    return rv;
  }

  const char* pin_text = reinterpret_cast<const char*>(pin);
  // The password the PIN stands for. Some applications pass a trailing NUL
  // or newline along; the PIN without it is the one form presented, so a
  // mistyped PIN costs one refused login at the HSM, never two (a NUL ends
  // the password field anyway: both forms were the same request).
  std::vector<size_t> lengths;
  const bool trailing = pin_len > 0 && (pin_text[pin_len - 1] == '\0' || pin_text[pin_len - 1] == '\n');
  if (g_flags.special_pwd) {
    SpecialPin parsed;
    if (!ParsePwd(pin_text, trailing ? pin_len - 1 : pin_len, &parsed)) {
      rv = CKR_PIN_INCORRECT;
      P11_LOG_ERROR(rv, "Failed to parse special password.");
    } else {
      std::memset(g_qvAuth.auth.szAddr, 0, sizeof(g_qvAuth.auth.szAddr));
      std::memcpy(g_qvAuth.auth.szAddr, parsed.address.data(), parsed.address.size());
      std::memset(g_qvAuth.auth.szUserId, 0, sizeof(g_qvAuth.auth.szUserId));
      std::memcpy(g_qvAuth.auth.szUserId, parsed.user.data(), parsed.user.size());
      SetPasswordField(parsed.password.data(), parsed.password.size());
      std::memset(g_szUserName, 0, sizeof(g_szUserName));
      std::memcpy(g_szUserName, parsed.user.data(), parsed.user.size());
      vq::SecureZero(parsed.password.data(), parsed.password.size());
      lengths.push_back(0);  // the password field as parsed
    }
  } else {
    lengths.push_back(trailing ? pin_len - 1 : pin_len);
    std::erase_if(lengths, [](size_t n) { return n > AUTH_PWD_LEN; });
    if (lengths.empty()) {
      rv = CKR_PIN_LEN_RANGE;
      P11_LOG_ERROR(rv, "PIN length out of range. pinLen: %lu", pin_len);
    } else if (g_bIsParamUserPwd) {
      // A configured password is what the HSM sees; the PIN must be it.
      const size_t configured = strnlen(g_qvAuth.auth.szPassword, AUTH_PWD_LEN);
      bool match = false;
      // No HSM is asked here: the PIN as given matches too.
      if (pin_len <= AUTH_PWD_LEN) lengths.push_back(pin_len);
      for (size_t n : lengths) match |= ConstantTimeEqual(pin_text, n, g_qvAuth.auth.szPassword, configured);
      lengths.assign(1, 0);
      if (!match) {
        rv = CKR_PIN_INCORRECT;
        P11_LOG_ERROR(rv, "The PIN does not match the configured password.");
      }
    }
  }

  int code = 0;
  if (rv == CKR_OK) {
    if (!g_flags.special_pwd && !g_bIsParamUserPwd) SetPasswordField(pin_text, lengths.front());
    session->spare_key.Drop();  // bound to the library session that goes away
    ++session->ctx_epoch;
    if (session->ctx != nullptr) DCloseSession(&session->ctx, 0);
    code = OpenUserSession(&session->ctx);
    if (code != 0) {
      rv = LoginToRv(code);
      P11_LOG_LIB_ERROR(kLogError, code, "%s",
                        rv == CKR_PIN_INCORRECT ? "Failed DOpenSession authentication" : "Failed DOpenSession");
      if (!g_bIsParamUserPwd) vq::SecureZero(g_qvAuth.auth.szPassword, sizeof(g_qvAuth.auth.szPassword));
    }
  }
  if (rv == CKR_OK) {
    AcceptedLogin(session->ctx);
    session->connection_lost = false;
    session->lost_code = 0;
    SetLoginState(true);
    const int refused = ConnectOtherSessions(session);
    if (refused != 0) {
      // The password changed between this login and another session's:
      // the token is logged out, as after any refusal, and the answer is
      // the HSM's.
      rv = LoginToRv(refused);
      P11_LOG_LIB_ERROR(kLogError, refused, "The HSM refused the password for another session; logged out.");
      RunPendingLogout();
    }
  }
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

}  // namespace vp11
