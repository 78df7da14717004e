// SPDX-License-Identifier: Apache-2.0
// saved_credentials.h - the credentials the console keeps (HSM logins, the
// providers' logins, cloud keys) in the user's credential store of
// platform/stores/credential_store.h, one entry per target name.
#ifndef VELKORCON_SAVED_CREDENTIALS_H
#define VELKORCON_SAVED_CREDENTIALS_H

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vq_secure.h"

namespace velkorcon {

inline constexpr const char* kHsmUserTarget = "velkor_hsmuser";
inline constexpr const char* kCspHsmTarget = "velkor_csphsm";
inline constexpr const char* kP11HsmTarget = "velkor_p11hsm";
inline constexpr const char* kCspCloudTarget = "velkor_cspcloud";
inline constexpr const char* kCloudPasswordPrefix = "velkor_cloud_password_";
inline constexpr const char* kCloudApiKeyPrefix = "velkor_cloud_apikey_";
inline constexpr const char* kCloudMasterKeyPrefix = "velkor_cloud_masterkey_";

// How a store the platform refuses reaches the user: the text and caption
// of a message box. The views install one that shows it on the window
// thread; the default writes it to the toolkit's log.
using SecretStoreErrorHandler = std::function<void(const std::string& text, const std::string& caption)>;
void SetSecretStoreErrorHandler(SecretStoreErrorHandler handler);

// A refused store is said once per attempt: the window starts an attempt
// with each action a person takes, and the refusals until the next one
// stay unsaid.
void BeginStoreAttempt();
// False, said as above, while the platform refuses the store (folder or file
// open to others, or damaged); true when it can be read, also when empty.
bool SecretStoreUsable();

// Writes the credential (false, nothing else written, when it could not be
// stored); HSM login targets also become the CryptoAPI
// provider's login and point its configuration at that HSM, and a cloud
// password drops its own account's API key of another e-mail.
bool SaveSecret(const std::string& user, std::string_view password, const std::string& target);
// The per-HSM login: `velkor_hsmuser` followed by the serial. An empty
// serial is refused (false, nothing stored).
bool SaveHsmSecret(const std::string& user, std::string_view password, const std::string& serial);
// True when the store could be used (an absent credential gives two empty
// texts); false, outputs untouched, when the store is refused.
bool LoadSecret(const std::string& target, std::string* user, vq::SecureString* password);
std::string GetSecretUser(const std::string& target);
vq::SecureString GetSecretPassword(const std::string& target);
bool DeleteSecret(const std::string& target);
// A credential as it is, in one read, to put back after a later step
// failed: whether it exists, and its user and secret. False (said) when the
// store is refused or the entry is there but cannot be read.
bool HoldSecret(const std::string& target, bool* existed, std::string* user, vq::SecureString* password);
bool SecretExists(const std::string& target);

// One credential as it was before an operation wrote it, to take back when
// a later step of that operation fails. Only what the operation wrote and
// is still there is taken back: a login another program stored since is
// theirs, and stays.
class HeldLogin {
 public:
  // False (said) when the store is refused or the entry cannot be read.
  bool Hold(const std::string& target);
  // A value the operation is about to write (recorded before the write: a
  // write that half happened counts).
  void Writes(const std::string& user, std::string_view password);
  // True when nothing needs taking back (the entry as it was, or holding
  // none of the written values) or it was taken back; false when the store
  // kept this operation's value.
  bool TakeBack() const;
  const std::string& target() const { return target_; }

 private:
  std::string target_;
  bool existed_ = false;
  std::string user_;
  vq::SecureString password_;
  std::vector<std::pair<std::string, vq::SecureString>> written_;
};
std::string GetStoredHsmAddress();

// After a password change: the entry of `target` takes `new_password` only
// while it holds the login of `user` with `old_password`. An empty user or
// old password matches no entry, so a login whose user is unknown is never
// overwritten; the user name stays and no other entry is written (unlike
// SaveSecret). True when the entry was rewritten.
bool RenewSecretPassword(const std::string& target, const std::string& user, std::string_view old_password,
                         std::string_view new_password);

// The log line of a store operation that failed: `verb` ("Reading",
// "Writing", "Deleting"), the target and the platform's reason, which may
// be a sentence with its own final period.
std::string StoreFailureText(std::string_view verb, const std::string& target, std::string_view reason);

// The platform's English reason for refusing the store in the person's
// language, a damaged store's cause included; names and modes kept.
std::string TranslatedRefusal(const std::string& detail);

}  // namespace velkorcon

#endif  // VELKORCON_SAVED_CREDENTIALS_H
