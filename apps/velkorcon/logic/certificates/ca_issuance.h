// SPDX-License-Identifier: Apache-2.0
// ca_issuance.h - the client of the outside certificate authority's
// registration web service and the issuance procedure that drives it: find
// the registration servers, validate the request, open an issue session,
// make the key and its PKCS#10 request in the HSM, ask for the certificate,
// fetch it and install it.
//
// Every request is an HTTPS form post answered with JSON. Every digest that
// authenticates a request is SHA-256 computed in the HSM. The service's
// addresses and the application secrets are settings (group "/soluti"): none
// is built in. Everything outside this file that the procedure uses (HTTP,
// the HSM, clocks, waits) goes through IssuanceServices, so tests replace it.
#ifndef VELKORCON_CA_ISSUANCE_H
#define VELKORCON_CA_ISSUANCE_H

#include <wx/intl.h>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transfer/http_transfer.h"
#include "stores/saved_credentials.h"
#include "vq_secure.h"

namespace velkorcon {

// Settings of the group kIssuanceSettingsGroup.
inline constexpr const char* kIssuanceSettingsGroup = "/soluti";
// Four base addresses each, separated by ";" (each ends in "/").
inline constexpr const char* kRegistrationUrlsKey = "registration_urls";
inline constexpr const char* kRegistrationUrlsTestKey = "registration_urls_test";
inline constexpr const char* kAppSecretKey = "app_secret";
inline constexpr const char* kAppSecretTestKey = "app_secret_test";
// The CA's public web site (HTTPS home address).
inline constexpr const char* kCaSiteKey = "site_url";

inline constexpr const char* kAppIdProduction = "Tessel Prod";
inline constexpr const char* kAppIdTest = "Tessel";
inline constexpr const char* kIssueSessionLabel = "_Tessel_partner_hmac_session_";

// Request codes of the request operations.
inline constexpr int kRequestOk = 0;
inline constexpr int kRequestExchangeFailed = -1;
inline constexpr int kRequestNotJson = -2;
// The term hash could not be signed: nothing was sent.
inline constexpr int kRequestNotSigned = -3;
// A digest the request needs could not be had from the HSM (its result in
// IssuanceContext::hsmResult).
inline constexpr int kRequestHsmFailed = -4;
inline constexpr int kRequestNotIssuedYet = -10;
inline constexpr int kServerNonceError = 4;

struct IssuanceContext {
  std::string request;
  vq::SecureString requestPassword;
  std::string nonce1;
  std::string nonce2;
  std::string sessionCookie;
  std::string termHash;
  std::string counter;
  std::string serverUrl;
  // The HSM's or the library's result of the HSM step that stopped the
  // issue request (its digests or the term signature).
  int hsmResult = 0;
  std::optional<int32_t> stage;
};

// What the procedure reaches outside itself; the defaults are the real ones.
struct IssuanceServices {
  // HttpPost with a form body.
  std::function<bool(const std::string& url, const HttpHeaders& headers, const std::string& body, std::string* reply,
                     std::string* cookies)>
      post;
  // HsmDigestQuiet: 64 lower-case digits, the HSM's result.
  std::function<int(const std::string& text, std::string* digest)> digest;
  std::function<int(int low, int high)> random_in_range;
  std::function<int64_t()> unix_time;
  // Blocks for that many milliseconds (the views keep the display alive).
  std::function<void(int milliseconds)> wait;
  std::function<std::string(const std::string& key, const std::string& group)> read_setting;
  // GenerateKeyCsr as PEM text.
  std::function<int(const std::string& key_name, std::string* pem)> generate_csr;
  // SignWithHsmKey of a SHA-256 hash: the HSM's result; the signature is
  // set only on success.
  std::function<int(const std::vector<uint8_t>& hash, const std::string& key_name, std::vector<uint8_t>* signature)>
      sign_hash;
  // InstallIssuedCertificate: the HSM's result; `store_result` as there.
  std::function<int(const std::string& pem, const std::string& key_name, int* store_result)> install;
  std::function<int(const std::string& key_name)> generate_key;
  std::function<int(const std::string& old_name, const std::string& new_name)> rename_object;
  // RemoveHsmObject: takes back a key the procedure made.
  std::function<int(const std::string& name)> remove_object;
  // RandomHex of that many bytes.
  std::function<std::string(size_t bytes)> random_hex;
};

IssuanceServices DefaultIssuanceServices();
// The services in use; SetIssuanceServices replaces them and returns the
// ones before (tests put them back).
const IssuanceServices& CurrentIssuanceServices();
IssuanceServices SetIssuanceServices(IssuanceServices services);

// Small pieces.
std::string MakeNonce1();
std::string ComputeRequestHmac(bool issue, const std::string& nonce1, const std::string& nonce2,
                               std::string_view password, const std::string& message, const std::string& counter);
std::string ExtractSessionCookie(const std::string& cookie_list);
int HexDigitValue(char c);
// False for an odd length or a character that is not a hexadecimal digit.
bool HexToNewBuffer(const std::string& hex, std::vector<uint8_t>* bytes);
std::string BytesToBase64(const uint8_t* bytes, size_t length);
// Offered with the issuance's other text helpers; no request carries a number in this form yet.
std::string UIntToHexText(uint32_t value);
// Form field value: RFC 3986's unreserved characters kept, every other
// byte as "%" and two upper-case digits.
std::string PercentEncode(const std::string& value);
bool IsErrorReply(const std::string& reply);
// "status" text read as a decimal number (leading blanks and a sign taken).
std::optional<int32_t> ParseStage(const std::string& text);
// The padded CPF/CNPJ ("0" in front to eleven characters).
std::string PadCpfCnpj(std::string text);
bool IsTestServers();
std::vector<std::string> RegistrationBaseUrls(bool test);

// Form bodies, in the field order the service expects.
std::string DiscoveryBody(const std::string& request);
std::string ValidationBody(const std::string& request, const std::string& hmac, const std::string& message,
                           const std::string& nonce1);
std::string SessionBody(const std::string& request, const std::string& message, const std::string& hmac,
                        const std::string& nonce1);
// The issue message (compact JSON, members in name order).
std::string IssueMessage(const std::string& app_id, const std::string& nonce1, const std::string& token,
                         const std::string& serial, const std::string& csr, const std::string& term_signature);

// The request operations.
bool QueryServerPool(const std::string& base, IssuanceContext* context, std::vector<std::string>* servers);
bool FindRegistrationServers(IssuanceContext* context, std::vector<std::string>* servers, bool test);
int ValidateIssueData(IssuanceContext* context, std::string* reply);
bool ValidateOnServers(IssuanceContext* context, const std::vector<std::string>& servers, std::string* reply);
int StartIssueSession(IssuanceContext* context);
// Empty when it could not sign; `hsm_result` then holds the HSM's result
// (D_SUCCESS when the term hash itself is unusable).
std::string SignTermHash(const std::string& term_hash, const std::string& key_name, int* hsm_result = nullptr);
int RequestIssue(IssuanceContext* context, const std::string& key_name, const std::string& csr,
                 const std::string& serial, bool test);
int FetchIssuedCertificate(IssuanceContext* context, std::string* certificate);

// Progress steps of the procedure.
struct IssuanceStep {
  int step;
  int value;
  const char* text;
  bool cancel_checked;
};
inline constexpr IssuanceStep kIssuanceSteps[] = {
    {0, 10, wxTRANSLATE("Looking for AR servers"), false},
    {1, 20, wxTRANSLATE("Getting user data to confirm"), false},
    {2, 30, wxTRANSLATE("Starting secure session to issue certificate"), true},
    {3, 40, wxTRANSLATE("Creating RSA keys and CSR"), true},
    {4, 60, wxTRANSLATE("Issuing Certificate"), true},
    {8, 90, wxTRANSLATE("Certificate issued, now we will install it"), true},
    {9, 100, wxTRANSLATE("Certificate installed, you can use it now"), false},
};
std::string StepText(int step);
inline constexpr const char* kProgressTitle = wxTRANSLATE("Soluti Certificates");
inline constexpr const char* kProgressFirstText = wxTRANSLATE("\n\n\nStarting soluti process to issue certificates");

// The confirmation's message for a validation reply; nothing when the reply
// lacks one of the certificate's texts. `key_name` gets the padded CPF/CNPJ.
std::optional<std::string> ConfirmationMessage(const std::string& validation_reply, std::string* key_name);
bool ConfirmCertificateData(const std::string& validation_reply, std::string* key_name);

// The three answers of the key-name question.
enum class KeyNameChoice { kUseCpf, kTypeNew, kCancel };
// Asks the key-name question; the views install a three-button one.
using KeyNameQuestion = std::function<KeyNameChoice()>;
// 0 when a new RSA key of the key name now exists in the HSM. An older key
// of that name renamed on the way is added to `renamed` as {old, new name}.
// Otherwise the older keys it renamed get their names back, and a failed
// request is said with its cause and what it leaves on the HSM `serial`.
int ChooseKeyName(std::string* key_name, const KeyNameQuestion& ask,
                  std::vector<std::pair<std::string, std::string>>* renamed = nullptr,
                  const std::string& serial = std::string());

// The whole procedure; true when the certificate was installed. A key made
// for a request the authority did not take is removed again (an older key
// renamed for it gets its name back); once the authority took the request
// the key stays, and the words name it and the HSM.
bool RunIssuance(IssuanceContext* context, const std::string& serial, const KeyNameQuestion& ask);

}  // namespace velkorcon

#endif  // VELKORCON_CA_ISSUANCE_H
