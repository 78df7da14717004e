// SPDX-License-Identifier: Apache-2.0
#include "stores/saved_credentials.h"

#include <wx/intl.h>
#include <wx/log.h>

#include <mutex>

#include "credential_store.h"
#include "stores/csp_config.h"
#include "stores/settings_store.h"
#include "stores/catalogue.h"

namespace velkorcon {
namespace {

using vq::platform::CredStatus;

constexpr const char* kStoreErrorText = wxTRANSLATE("Failed to create default secret store.");
constexpr const char* kStoreErrorCaption = wxTRANSLATE("Error creating secret store");

std::mutex& HandlerMutex() {
  static std::mutex mutex;
  return mutex;
}

SecretStoreErrorHandler& Handler() {
  static SecretStoreErrorHandler handler;
  return handler;
}

// `detail` names the folder or file and the mode it needs; it holds no
// secret.
void ReportStoreRefused(const std::string& detail) {
  SecretStoreErrorHandler handler;
  {
    std::lock_guard<std::mutex> lock(HandlerMutex());
    handler = Handler();
  }
  std::string text = Tr(kStoreErrorText);
  if (!detail.empty()) text += "\n" + detail;
  if (handler) handler(text, Tr(kStoreErrorCaption));
  else wxLogError("%s", text);
}

void LogStoreFailure(std::string_view verb, const std::string& target, CredStatus status, const std::string& error) {
  const std::string text =
      StoreFailureText(verb, target, error.empty() ? std::string_view(vq::platform::CredStatusText(status)) : error);
  wxLogError("%s", text);
}

bool StoreRefused(CredStatus status) {
  return status == CredStatus::kUnsafeStore || status == CredStatus::kCorruptStore;
}

// The HSM a login target belongs to: the address after "@" in the user
// name, else the address recorded for the serial of a per-HSM target.
std::string HsmOfLogin(const std::string& user, const std::string& target) {
  const size_t at = user.find('@');
  if (at != std::string::npos && at + 1 < user.size()) return user.substr(at + 1);
  const size_t prefix = target.find(kHsmUserTarget);
  const std::string serial = target.substr(prefix + std::char_traits<char>::length(kHsmUserTarget));
  if (!serial.empty()) return ReadSetting("IP", serial);
  return std::string();
}

}  // namespace

void SetSecretStoreErrorHandler(SecretStoreErrorHandler handler) {
  std::lock_guard<std::mutex> lock(HandlerMutex());
  Handler() = std::move(handler);
}

bool SaveSecret(const std::string& user, std::string_view password, const std::string& target) {
  std::string error;
  const CredStatus status = vq::platform::CredStoreWrite(target, user, password.data(), password.size(), &error);
  if (status != CredStatus::kOk) LogStoreFailure("Writing", target, status, error);

  if (target.find(kHsmUserTarget) != std::string::npos) {
    SetCspCredential(user, password);
    std::string host = HsmOfLogin(user, target);
    if (host.empty()) host = GetLastIp();
    SetCspHost(host);
  }
  if (target.find(kCloudPasswordPrefix) != std::string::npos) {
    const std::string api_target = kCloudApiKeyPrefix + ReadSetting("currentacc", "/services");
    if (GetSecretUser(api_target) != user) DeleteSecret(api_target);
  }
  return true;
}

bool SaveHsmSecret(const std::string& user, std::string_view password, const std::string& serial) {
  // An empty serial would write over the console's own HSM login.
  if (serial.empty()) return false;
  return SaveSecret(user, password, kHsmUserTarget + serial);
}

bool LoadSecret(const std::string& target, std::string* user, vq::SecureString* password) {
  vq::platform::StoredCredential stored;
  std::string error;
  const CredStatus status = vq::platform::CredStoreRead(target, &stored, &error);
  // A refused store is said once, by the report: a log line as well would
  // reach the person as a second dialog at the log's next flush.
  if (StoreRefused(status)) {
    ReportStoreRefused(error);
    return false;
  }
  if (status != CredStatus::kOk) {
    if (status != CredStatus::kNotFound) LogStoreFailure("Reading", target, status, error);
    user->clear();
    password->clear();
    return true;
  }
  *user = stored.user;
  password->assign(std::string_view(stored.secret.data(), stored.secret.size()));
  return true;
}

std::string GetSecretUser(const std::string& target) {
  std::string user;
  vq::SecureString password;
  return LoadSecret(target, &user, &password) ? user : std::string();
}

vq::SecureString GetSecretPassword(const std::string& target) {
  std::string user;
  vq::SecureString password;
  if (!LoadSecret(target, &user, &password)) return vq::SecureString();
  return password;
}

bool DeleteSecret(const std::string& target) {
  std::string error;
  const CredStatus status = vq::platform::CredStoreDelete(target, &error);
  if (StoreRefused(status)) {
    ReportStoreRefused(error);
    return false;
  }
  if (status != CredStatus::kOk && status != CredStatus::kNotFound) LogStoreFailure("Deleting", target, status, error);
  return status == CredStatus::kOk;
}

bool SecretExists(const std::string& target) {
  vq::platform::StoredCredential stored;
  std::string error;
  const CredStatus status = vq::platform::CredStoreRead(target, &stored, &error);
  if (StoreRefused(status)) {
    ReportStoreRefused(error);
    return false;
  }
  return status == CredStatus::kOk;
}

bool RenewSecretPassword(const std::string& target, const std::string& user, std::string_view old_password,
                         std::string_view new_password) {
  if (user.empty() || old_password.empty()) return false;
  std::string stored_user;
  vq::SecureString stored_password;
  if (!LoadSecret(target, &stored_user, &stored_password)) return false;
  if (stored_user != user || stored_password.view() != old_password) return false;
  std::string error;
  const CredStatus status =
      vq::platform::CredStoreWrite(target, stored_user, new_password.data(), new_password.size(), &error);
  if (status != CredStatus::kOk) {
    LogStoreFailure("Writing", target, status, error);
    return false;
  }
  return true;
}

std::string StoreFailureText(std::string_view verb, const std::string& target, std::string_view reason) {
  // The line ends with one period whether or not the reason brings its own.
  while (!reason.empty() && reason.back() == '.') reason.remove_suffix(1);
  std::string text(verb);
  text += " password for \"" + target + "\" failed: ";
  text += reason;
  text += '.';
  return text;
}

std::string GetStoredHsmAddress() {
  std::string user;
  vq::SecureString password;
  if (!LoadSecret(kHsmUserTarget, &user, &password)) return std::string();
  const size_t at = user.find('@');
  return at == std::string::npos ? std::string() : user.substr(at + 1);
}

}  // namespace velkorcon
