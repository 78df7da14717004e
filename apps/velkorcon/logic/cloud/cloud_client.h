// SPDX-License-Identifier: Apache-2.0
// cloud_client.h - the console's side of the maker's cloud service
// (Nimbral): log in, sign up, API and master keys in the credential store,
// HSM bindings (telemetry), the cloud's keys and certificate uploads.
//
// Every request is HTTPS through http_transfer.h. The account service and
// the key API service are reached at the hosts of the "/general" settings
// below (no default: unset, nothing is sent); the "local" server setting
// talks plain HTTP to the developer's own machine instead. Bodies are
// compact JSON with members in ascending order. Tokens, passwords, API keys
// and master keys never reach a log line or a message.
//
// All functions run on the window thread, except ListCloudKeys, which the
// container dialog's worker calls with a copy of the token; its messages go
// through the user interaction, which carries them to the window thread.
#ifndef VELKORCON_CLOUD_CLIENT_H
#define VELKORCON_CLOUD_CLIENT_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_account.h"
#include "hsm/hsm_cert_records.h"
#include "transfer/http_transfer.h"

namespace velkorcon {

inline constexpr const char* kCloudAccountHostKey = "cloud_account_host";
inline constexpr const char* kCloudKeyApiHostKey = "cloud_keyapi_host";
inline constexpr const char* kCloudJoinHostKey = "cloud_join_host";
// The local service serves TLS like the others: the transfer layer speaks
// HTTPS only.
inline constexpr const char* kCloudLocalServer = "https://localhost:8080";

enum class CloudService { kAccount, kKeyApi };

// The request address of `path` on one of the services, or empty when its
// host is unset or not a plain host name.
std::string CloudServiceUrl(CloudService service, const std::string& path);
// The service's web pages (account creation, reports): the "cloud_join_host"
// host, or empty when it is unset.
std::string CloudWebAddress();

// The dialogs the logic cannot open itself: the views install them.
// The login dialog (login mode, no parent) for a retry after "login denied":
// false when the typed login could not be stored (said), so no retry.
using CloudLoginDialogOpener = std::function<bool(CloudAccount* account)>;
void SetCloudLoginDialogOpener(CloudLoginDialogOpener opener);
// The CryptoAPI provider's HSM credential for `address`: true when the
// stored one may be used or the person entered one.
using CspCredentialPrompt = std::function<bool(const std::string& address)>;
void SetCspCredentialPrompt(CspCredentialPrompt prompt);

HttpHeaders CloudRequestHeaders(const std::string& token, const std::string& api_key);
void ReportCloudError(int status, const std::string& detail);

int CloudLogin(CloudAccount* account);
// The cloud page's Login: `ask` lets the person store the account (the
// login dialog; false when it could not be stored, and said), then the
// login is tried. A login that fails puts the stored
// accounts (their passwords, the current account) back as they were before
// `ask`, or says which password stays. The success is said only after the
// login. CloudLogin's result.
int LogInCloudAccount(CloudAccount* account, const std::function<bool()>& ask);
// The cloud page's Logout: the session forgotten and the account's stored
// password deleted; false (and said) when the password stays stored.
bool LogOutCloudAccount(CloudAccount* account);
// The sign-up at the service, then the account stored as SaveCloudAccount
// does (a new account, or one the service says exists: 406), then, with
// `account` given and the login stored, the login (CloudLogin's result in
// `login`, 1 when not tried). The words say whether the account was
// created (or may have been, when the answer was lost), whether its login
// is stored here and how the login went: a new account's all in one box.
// `stored` (when given) tells whether the login is stored. 0 when the
// account was created, the service's status when it refused, -1 when
// there was no usable answer.
int CloudSignUp(const std::string& username, const std::string& email, std::string_view password,
                const std::string& company, const std::string& phone, const std::string& tax_payer,
                bool* stored = nullptr, CloudAccount* account = nullptr, int* login = nullptr);
bool ResendCloudActivationLink();
// The longest account password the service takes (characters): a longer
// one is refused whole wherever it is typed, never cut.
inline constexpr size_t kCloudPasswordMaxChars = 32;
// Stores a cloud account's login: its password under the account's own
// target, a new account's entry in the list, the current account. All or
// nothing: a step that fails takes back the ones before it, and one box
// (after `context`, when given) says that the login was not stored, why,
// and what stays when something could not be taken back. True when all was
// stored.
bool SaveCloudAccount(const std::string& email, std::string_view password, const std::string& context = "");
bool GetCloudUserInfo(const std::string& token, std::string* reply);
bool CreateCloudApiKey(const std::string& token);
// Makes sure the account has a master key (creating and saving one); no account flow asks yet.
bool EnsureCloudMasterKey(const std::string& token);
// Offers to enter the master key after an API key could not be created; no flow calls it yet.
bool PromptCloudMasterKey(const std::string& error_text);
int PromptCloudLoginRetry(CloudAccount* account);
bool ListCloudKeys(const std::string& token, std::vector<std::string>* list);

// The key-check request body (a JSON array of {"md": [32 numbers]}) of the
// DER certificates in `certificates`, in order, and the map from each
// digest (64 lower-case hex digits of SHA-256 over the public-key
// information) to the certificate's SHA-1 thumbprint. A certificate that
// does not parse is left out.
std::string CollectCertKeyDigests(const std::vector<std::vector<uint8_t>>& certificates,
                                  std::map<std::string, std::string>* digests);
// `reply` receives the service's reply text (a JSON array on success).
bool CheckCloudKeyDigests(const std::vector<std::vector<uint8_t>>& certificates, const std::string& token,
                          std::string* reply, std::map<std::string, std::string>* digests);
std::vector<uint8_t> Sha256Digest(const uint8_t* data, size_t length);
// Two lower-case digits per byte (validators.h's BytesToHex is upper case).
std::string BytesToLowerHex(const uint8_t* data, size_t length);
std::string Base64ToHex(const std::string& text);

// `der` is the certificate's encoded bytes.
bool ImportCertificateToCloud(const std::vector<uint8_t>& der, const std::string& token, const std::string& label);
bool ImportCertificatesToCloud(const std::vector<HsmCertRecord>& records, const std::string& token);

bool RequestHsmBindString(const std::string& token, const std::string& name, std::string* bind_string,
                          const std::string& serial);
// Finds a binding of `serial` made elsewhere and remembers its id; no page recovers one yet.
bool LookupHsmCloudBinding(const std::string& token, const std::string& serial, std::string* bind_string);
// False when the service's binding could not be removed (the error said).
bool RemoveHsmCloudBinding(const std::string& token, const std::string& serial);
// The telemetry page's Activate: the service's bind string (its id kept as
// the setting "bindid"), then the bind on the HSM. A bind whose answer was
// lost is read back: bound is a success. A step that fails takes back what
// the ones before made (the service's binding, a bind whose answer was
// lost), or says what stays; after a time-out nothing is taken back, as the
// HSM may still bind. One box per call. True when the HSM is bound.
bool ActivateTelemetry(CloudAccount* account, const std::string& address, const std::string& serial);
// Deactivate: the unbind on the HSM (read back when its answer was lost),
// then "bindid" cleared. True when both were done; one box says what failed
// and what stays.
bool DeactivateTelemetry(CloudAccount* account, const std::string& serial);
bool PromptActivateTelemetry(CloudAccount* account, const std::string& address, const std::string& serial);

bool IsHsmTelemetryEnabled();
std::vector<std::string> GetHsmCloudIds();

}  // namespace velkorcon

#endif  // VELKORCON_CLOUD_CLIENT_H
