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
  if (status != CredStatus::kOk)
    wxLogError("Writing password for \"%s\" failed: %s.", target, error.empty() ? vq::platform::CredStatusText(status) : error);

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
  if (StoreRefused(status)) {
    wxLogError("Reading password for \"%s\" failed: %s.", target, error);
    ReportStoreRefused(error);
    return false;
  }
  if (status != CredStatus::kOk) {
    if (status != CredStatus::kNotFound)
      wxLogError("Reading password for \"%s\" failed: %s.", target, error.empty() ? vq::platform::CredStatusText(status) : error);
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
    wxLogError("Deleting password for \"%s\" failed: %s.", target, error);
    ReportStoreRefused(error);
    return false;
  }
  if (status != CredStatus::kOk && status != CredStatus::kNotFound)
    wxLogError("Deleting password for \"%s\" failed: %s.", target, error.empty() ? vq::platform::CredStatusText(status) : error);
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

std::string GetStoredHsmAddress() {
  std::string user;
  vq::SecureString password;
  if (!LoadSecret(kHsmUserTarget, &user, &password)) return std::string();
  const size_t at = user.find('@');
  return at == std::string::npos ? std::string() : user.substr(at + 1);
}

}  // namespace velkorcon
