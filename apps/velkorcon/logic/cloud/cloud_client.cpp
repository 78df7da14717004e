// SPDX-License-Identifier: Apache-2.0
#include "cloud/cloud_client.h"
#include "vq_number.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <functional>
#include <map>
#include <cstdio>
#include <memory>
#include <string_view>
#include <nlohmann/json.hpp>
#include <utility>
#include <wx/intl.h>

#include "stores/cloud_accounts.h"
#include "stores/csp_config.h"
#include "stores/file_writes.h"
#include "provider/csp_helpers.h"
#include "hsm/hsm_error.h"
#include "hsm/hsm_session.h"
#include "hsm/hsm_work.h"
#include "stores/catalogue.h"
#include "hsm/reports.h"
#include "stores/saved_credentials.h"
#include "stores/settings_store.h"
#include "hsm/user_interaction.h"
#include "velkor.h"

namespace velkorcon {
namespace {

using Json = nlohmann::json;

// wxTRANSLATE marks the words for the catalogue and leaves them untranslated; the text is looked
// up by Tr when it is shown, so this constant does not depend on the language chosen at run time.
constexpr const char* kAccessError =
    wxTRANSLATE("Error accessing VELKOR Nimbral, the service might be offline, please try again later.");
constexpr DWORD kInfoVsBound = 24;
// This attribute and the next are read as text into a character buffer by GetHsmCloudIds, while
// the one above is read as a 32-bit number in which any value but zero means bound.
constexpr DWORD kInfoVsHsm = 25;
constexpr DWORD kInfoVsAccount = 26;

// Function-local statics are made on first use, so the setter works whatever the order in which
// other files' globals are set up. The function stays empty until it is set, and calling an empty
// std::function throws, so users test it first.
CloudLoginDialogOpener& LoginDialogOpener() {
  static CloudLoginDialogOpener opener;
  return opener;
}
CspCredentialPrompt& CredentialPrompt() {
  static CspCredentialPrompt prompt;
  return prompt;
}

// A text that may hold a secret (a body with a password, a reply with a
// key): wiped when it goes away.
struct WipedText {
  std::string text;
  ~WipedText() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

// Writes the JSON string by hand, straight into the caller's text, instead of passing a secret
// through a Json object that would keep its own copy. Bytes from 0x80 up are passed through as
// they are, so the text must already be valid UTF-8.
void AppendJsonString(std::string* out, std::string_view text) {
  out->push_back('"');
  // Unsigned on purpose: where plain char is signed, a UTF-8 byte such as 0xC3 would be negative,
  // pass the test for values under 0x20 below and be escaped as a control character.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        if (c < 0x20) {
          // Six characters and the terminator fit: the byte 0x01 becomes a backslash, u and 0001.
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out->append(escaped);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

// A compact object of text members, names in ascending byte order, built
// straight into `out` so a secret member leaves no copy behind.
void BuildBody(std::vector<std::pair<std::string, std::string_view>> members, std::string* out) {
  // The values are views of the caller's text, read during this call alone, so they need not
  // outlive it. Members given as password p, email e come out as {"email":"e","password":"p"}.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out->push_back('{');
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out->push_back(',');
    AppendJsonString(out, members[i].first);
    out->push_back(':');
    AppendJsonString(out, members[i].second);
  }
  out->push_back('}');
}

// kNotJson is a body that does not parse, an empty one included. kBadShape parses but has a status
// member without the whole-number status and text detail of an error reply. AcceptReply and the
// login treat the kinds differently, so a new kind needs a case there.
enum class ReplyKind { kSuccess, kError, kNotJson, kBadShape };

// The defaults describe a body that could not be parsed, which lets ParseReply return early
// without setting a field.
struct Reply {
  ReplyKind kind = ReplyKind::kNotJson;
  Json json;
  int status = 0;
  std::string detail;
};

bool HttpOk(long http) { return http >= 200 && http <= 299; }

// `http` is the exchange's HTTP status (0 unknown): an error status is a
// failure whatever the body says, its words taken from the body when it
// gives them.
Reply ParseReply(const std::string& text, long http) {
  Reply reply;
  // The false turns off exceptions: text that does not parse gives a discarded value. This comes
  // before the HTTP status is looked at, so a 502 with an HTML page is kNotJson and not an error
  // reply.
  reply.json = Json::parse(text, nullptr, false);
  if (reply.json.is_discarded()) return reply;
  // Zero and -1 both mean that no HTTP status is known, and then the body alone decides. A 502
  // with the body [] becomes an error with status 502 and an empty detail.
  if (http > 0 && !HttpOk(http)) {
    reply.kind = ReplyKind::kError;
    reply.status = static_cast<int>(http);
    if (reply.json.is_object()) {
      const auto status = reply.json.find("status");
      // The service's own status replaces the HTTP one: HTTP 401 with status 403 in the body is
      // reported as 403. A member of the wrong type is passed over here and does not make the
      // reply kBadShape.
      if (status != reply.json.end() && status->is_number_integer()) reply.status = status->get<int>();
      const auto detail = reply.json.find("detail");
      if (detail != reply.json.end() && detail->is_string()) reply.detail = detail->get<std::string>();
    }
    return reply;
  }
  // Under a good or unknown HTTP status, a status member alone marks an error reply, so
  // {"status":403,"detail":"login denied"} fails even with HTTP 200. A success reply must
  // therefore not carry a member of that name.
  if (reply.json.is_object() && reply.json.contains("status")) {
    const Json& status = reply.json["status"];
    const auto detail = reply.json.find("detail");
    if (!status.is_number_integer() || detail == reply.json.end() || !detail->is_string()) {
      reply.kind = ReplyKind::kBadShape;
      return reply;
    }
    reply.status = status.get<int>();
    reply.detail = detail->get<std::string>();
    reply.kind = ReplyKind::kError;
    return reply;
  }
  reply.kind = ReplyKind::kSuccess;
  return reply;
}

// A text member of a success reply, or false.
bool TextMember(const Json& object, const char* name, std::string* value) {
  if (!object.is_object()) return false;
  const auto it = object.find(name);
  // Checked before get, which would throw on a number or null. On false the caller's value is left
  // as it was.
  if (it == object.end() || !it->is_string()) return false;
  *value = it->get<std::string>();
  return true;
}

void ShowAccessError() { Ui().ShowMessage(Tr(kAccessError), Tr("Error"), MessageKind::kError); }

// After a failed exchange or a reply that is neither a success nor an
// error reply: the error reply's message, or the access error for a reply
// the service should not have given. True for a success reply.
bool AcceptReply(const Reply& reply, bool message_for_unreadable) {
  switch (reply.kind) {
    case ReplyKind::kSuccess: return true;
    case ReplyKind::kError: ReportCloudError(reply.status, reply.detail); return false;
    case ReplyKind::kNotJson:
    case ReplyKind::kBadShape:
      // With the flag false an unreadable reply is refused without a box, which the resending of
      // the activation link uses. An error reply is reported whatever the flag says.
      if (message_for_unreadable) ShowAccessError();
      return false;
  }
  return false;
}

// The ending that ties a stored secret to an account. It is read again at each call, so after the
// current account changes the same code reaches the other account's password, API key and master
// key.
std::string AccountKey() { return GetCurrentCloudAccount(); }

// Reads 32 bytes without a length check, the size of a SHA-256 digest; a shorter buffer must not
// be passed.
std::string DigestKey(const uint8_t* digest) { return BytesToLowerHex(digest, 32); }

// Tries DER, then PEM, then bare Base64 of the DER, and gives an empty pointer when none fits.
// Callers skip such an entry instead of failing the whole list.
std::unique_ptr<X509, decltype(&X509_free)> ParseCertificate(const std::vector<uint8_t>& bytes) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(nullptr, X509_free);
  if (bytes.empty()) return cert;
  const unsigned char* p = bytes.data();
  X509* parsed = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
  // d2i_X509 moves p past what it read, so comparing it with the end refuses a certificate
  // followed by other bytes. A parsed but refused one is freed below; X509_free accepts null.
  if (parsed != nullptr && p == bytes.data() + bytes.size()) {
    cert.reset(parsed);
    return cert;
  }
  X509_free(parsed);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())),
                                                BIO_free);
  if (bio) {
    cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (cert) return cert;
  }
  // Bare Base64 of the DER, line breaks allowed.
  std::string text;
  for (uint8_t b : bytes)
    if (b != '\r' && b != '\n' && b != ' ' && b != '\t') text.push_back(static_cast<char>(b));
  const std::string hex = Base64ToHex(text);
  // Empty covers both text that is not strict Base64 and text that held nothing but blanks.
  if (hex.empty()) return cert;
  std::vector<uint8_t> der;
  // Two digits make one byte: the hex 3082 gives 0x30 and then 0x82.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    uint64_t byte = 0;
    if (!vq::ParseHexNumber(std::string_view(hex).substr(i, 2), 0xFF, &byte)) return cert;
    der.push_back(static_cast<uint8_t>(byte));
  }
  p = der.data();
  parsed = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (parsed != nullptr && p == der.data() + der.size()) cert.reset(parsed);
  else X509_free(parsed);
  return cert;
}

std::vector<uint8_t> CertificateDer(X509* cert) {
  std::vector<uint8_t> der;
  // With a null target i2d_X509 just returns the length, which sizes the buffer for the second
  // call.
  const int length = i2d_X509(cert, nullptr);
  if (length <= 0) return der;
  der.resize(static_cast<size_t>(length));
  // i2d_X509 advances the pointer it is given, so it gets a copy and the vector's own start stays
  // usable.
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

std::string Base64Of(const std::vector<uint8_t>& bytes) {
  // Four characters for each started group of three bytes, and one more for the terminator
  // EVP_EncodeBlock writes. Four bytes need 4 * 2 + 1 = 9 places; the call returns 8 and the
  // resize below drops the terminator.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  out.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return out;
}

}  // namespace

void SetCloudLoginDialogOpener(CloudLoginDialogOpener opener) { LoginDialogOpener() = std::move(opener); }
void SetCspCredentialPrompt(CspCredentialPrompt prompt) { CredentialPrompt() = std::move(prompt); }

std::string CloudServiceUrl(CloudService service, const std::string& path) {
  // The local environment sends both services to the same server and skips the host settings.
  // Otherwise an empty result means that no address could be made, which Get and Post take as
  // nothing sent.
  if (ReadSetting("server", "environment") == "local") return std::string(kCloudLocalServer) + path;
  const std::string host =
      ReadGeneralSetting(service == CloudService::kAccount ? kCloudAccountHostKey : kCloudKeyApiHostKey);
  const std::string url = ServiceUrl(host, path);
  return url.empty() ? url : GetServiceUrl(url);
}

std::string CloudWebAddress() {
  const std::string url = ServiceUrl(ReadGeneralSetting(kCloudJoinHostKey), "");
  return url.empty() ? url : GetServiceUrl(url);
}

HttpHeaders CloudRequestHeaders(const std::string& token, const std::string& api_key) {
  HttpHeaders headers{"Authorization: Bearer " + token};
  if (!api_key.empty()) headers.push_back("x-api-key:" + api_key);
  return headers;
}

namespace {

// One exchange; an unset host counts as a transport failure that sent
// nothing. `http` gets the HTTP status as HttpPost gives it (-1 when the
// request never left).
bool Get(CloudService service, const std::string& path, const std::string& token, std::string* reply, long* http) {
  *http = -1;
  // The status was set to -1 first, so a request that is not sent cannot leave the caller's
  // earlier status standing. LookupHsmCloudBinding relies on this when it uses one variable for
  // many requests.
  const std::string url = CloudServiceUrl(service, path);
  return !url.empty() && HttpGetWithHeaders(url, CloudRequestHeaders(token, std::string()), reply, http);
}
bool Post(CloudService service, const std::string& path, const std::string* token, const std::string* body,
          std::string* reply, long* http) {
  *http = -1;
  const std::string url = CloudServiceUrl(service, path);
  if (url.empty()) return false;
  // A null token sends no authorization header, as the login, the sign-up and the activation link
  // need, since they run without a session. A null body is passed on as it is, for the master key
  // request.
  const HttpHeaders headers = token != nullptr ? CloudRequestHeaders(*token, std::string()) : HttpHeaders();
  return HttpPost(url, headers, body, reply, nullptr, http);
}

}  // namespace

namespace {

// The words of an error the service gave that asks nothing of the person.
std::string CloudErrorText(int status, const std::string& detail) {
  switch (status) {
    case -1: return Tr("Could not create account.");
    case 403:
      // The label before the server's own words stays as it is.
      return Tr("Error communicating with VELKOR Nimbral.\nEmail: ") + GetCloudAccountEmail() +
             "\n\nError message: " + detail;
    case 407: return Tr("Wrong Password");
    case 500: return Tr("Internal error\n\nDetails: ") + detail;
    default: break;
  }
  // The detail is left out when the service gave none, so a bare 502 reads just as a refused
  // request with its number, without an empty Details line.
  std::string text = FillIn(Tr("VELKOR Nimbral refused the request (error %s)."), {std::to_string(status)});
  if (!detail.empty()) text += "\n\n" + FillIn(Tr("Details: %s"), {detail});
  return text;
}

}  // namespace

void ReportCloudError(int status, const std::string& detail) {
  const std::string email = GetCloudAccountEmail();
  switch (status) {
    case 403:
      // Compared with the service's exact words, as CloudLogin and CloudSignUp do too. Any other
      // 403 is shown as a plain warning.
      if (detail == "account not active") {
        const bool ok = Ui().AskYesNoLabelled(
            Tr("Your cloud account is inactive, please access ") + email + Tr(" and activate your account"),
            Tr("Inactive account"), Tr("OK"), Tr("Send activation e-mail again"), MessageKind::kInfo);
        // The second button counts as no, so no means send the activation e-mail again. Closing on
        // OK does nothing more.
        if (!ok) ResendCloudActivationLink();
      } else {
        Ui().ShowMessage(CloudErrorText(status, detail), Tr("Error"), MessageKind::kWarning);
      }
      return;
    case 406:
      Ui().ShowMessage(Tr("You account already exists, we will try to login."), Tr("Account already exists"),
                       MessageKind::kWarning);
      return;
    default: Ui().ShowMessage(CloudErrorText(status, detail), Tr("Error"), MessageKind::kError); return;
  }
}

// Logs in with the password stored for the current account and fills the record. It returns 0 when
// the session and its API key are both in place, -6 when the service says the account is not
// active, and -1 for other failures. The two checks of the stored login return without touching
// loggedIn; each later failure clears it.
int CloudLogin(CloudAccount* account) {
  if (account == nullptr) return -1;
  // Each pass loads the stored login afresh, because the retry dialog may have stored another
  // password or changed the current account. The loop goes round again solely on a denied login
  // that the person chose to retry.
  for (;;) {
    std::string email;
    vq::SecureString password;
    if (!LoadSecret(kCloudPasswordPrefix + AccountKey(), &email, &password)) return -1;
    if (email.empty() || password.empty()) return -1;

    WipedText body;
    BuildBody({{"email", email}, {"password", password.view()}}, &body.text);
    WipedText text;
    long http = 0;
    if (!Post(CloudService::kAccount, "/account/login", nullptr, &body.text, &text.text, &http)) {
      // No answer (the service not reached, the connection dropped, the
      // reply lost): said, or the login would fail without a word. With
      // no service configured nothing was sent.
      if (!CloudServiceUrl(CloudService::kAccount, "/account/login").empty()) ShowAccessError();
      account->loggedIn = false;
      return -1;
    }
    Reply reply = ParseReply(text.text, http);
    if (reply.kind == ReplyKind::kNotJson) {
      Ui().ShowMessage(Tr("Error logging into account, services might be offline, please try again later."),
                       Tr("Error"),
                       MessageKind::kError);
      account->loggedIn = false;
      return -1;
    }
    if (reply.kind == ReplyKind::kBadShape) {
      ShowAccessError();
      account->loggedIn = false;
      return -1;
    }
    if (reply.kind == ReplyKind::kError) {
      ReportCloudError(reply.status, reply.detail);
      // The denial has been shown by now, and the question follows it. The prompt gives 1 for
      // another try; its -5 is not passed on, and the caller gets -1.
      if (reply.detail == "login denied" && PromptCloudLoginRetry(account) == 1) continue;
      account->loggedIn = false;
      return reply.detail == "account not active" ? -6 : -1;
    }
    std::string token, id, label;
    // All three members are needed before the record is touched, so a reply missing its label does
    // not leave a half-filled session. The token may have been read by then, which is why it is
    // wiped here.
    if (!TextMember(reply.json, "token", &token) || !TextMember(reply.json, "id", &id) ||
        !TextMember(reply.json, "label", &label)) {
      if (!token.empty()) OPENSSL_cleanse(token.data(), token.size());
      ShowAccessError();
      account->loggedIn = false;
      return -1;
    }
    account->token = std::move(token);
    account->accountId = id;
    account->label = label;
    account->loggedIn = true;
    // Written before the API key step, since CreateCloudApiKey builds the key's label from this
    // setting. An id already stored is kept.
    if (GetCloudAccountId().empty()) WriteSetting("accountid", GetCloudAccountGroup(), id);

    // A key stored for the account is copied to the provider's target; without one a new key is
    // made at the service and stored in both places. The copy matters after a change of account,
    // when the provider's target may still hold the other account's key.
    vq::SecureString api_key = GetSecretPassword(kCloudApiKeyPrefix + AccountKey());
    // A login whose API key was not made or not stored where the provider
    // reads it is no login: the step said why, and no success follows.
    const bool keyed = api_key.empty() ? CreateCloudApiKey(account->token)
                                       : SaveSecret(GetCloudAccountEmail(), api_key.view(), kCspCloudTarget);
    if (!keyed) {
      // Token, id and label stay filled on this path, so loggedIn is the field that tells whether
      // there is a session.
      account->loggedIn = false;
      return -1;
    }
    return 0;
  }
}

namespace {

// What a login attempt may change among the stored accounts.
struct StoredAccounts {
  std::string current;
  std::vector<std::string> groups;
  struct Login {
    bool stored = false;
    std::string email;
    vq::SecureString password;
  };
  // Holds an entry for each group that existed, with or without a password, so a group missing
  // from the map is one the attempt added.
  std::map<std::string, Login> logins;  // by group
};

// Must run before the login dialog, which may store a password and change the current account. The
// passwords are held in memory until LogInCloudAccount returns.
StoredAccounts RememberAccounts() {
  StoredAccounts kept;
  kept.current = GetCurrentCloudAccount();
  kept.groups = ListCloudAccountGroups();
  for (const std::string& group : kept.groups) {
    StoredAccounts::Login& login = kept.logins[group];
    login.stored = LoadSecret(kCloudPasswordPrefix + group, &login.email, &login.password);
  }
  return kept;
}

// Puts the accounts back; the e-mail of each account whose password could
// not be put back is added to `stays`.
void PutAccountsBack(const StoredAccounts& kept, std::vector<std::string>* stays) {
  for (const std::string& group : ListCloudAccountGroups()) {
    const std::string target = kCloudPasswordPrefix + group;
    std::string email;
    vq::SecureString password;
    const bool stored = LoadSecret(target, &email, &password);
    auto was = kept.logins.find(group);
    // Two cases share this branch: a group the attempt added, and a group that was there without a
    // readable password. Both lose a password stored since, but just the added group is taken out
    // of the list.
    if (was == kept.logins.end() || !was->second.stored) {
      if (stored && !DeleteSecret(target)) {
        stays->push_back(email);
        // The group is left in the list when its password could not be deleted; otherwise a stored
        // password would remain with no account pointing to it.
        continue;
      }
      if (was == kept.logins.end()) DeleteSettingGroup("/services/" + group);
      continue;
    }
    // An unchanged login is not written again, so a failed attempt that changed nothing cannot
    // fail here and raise a false warning.
    if (stored && email == was->second.email && password.view() == was->second.password.view()) continue;
    if (!SaveSecret(was->second.email, was->second.password.view(), target)) stays->push_back(email);
  }
  if (GetCurrentCloudAccount() != kept.current) WriteSetting("currentacc", "/services", kept.current);
}

}  // namespace

// Asks for a login, tries it, and on failure restores the stored accounts to what they were before
// the question. An empty ask goes straight to the stored login. The result is CloudLogin's, or -1
// when the dialog gave no login.
int LogInCloudAccount(CloudAccount* account, const std::function<bool()>& ask) {
  if (account == nullptr) return -1;
  const StoredAccounts kept = RememberAccounts();
  // An account the dialog could not store is not logged in with (the
  // dialog said why): the one stored before would be used instead.
  const int result = !ask || ask() ? CloudLogin(account) : -1;
  if (result == 0) {
    Ui().ShowMessage(Tr("Account logged in successfully."), Tr("Login successful"), MessageKind::kInfo);
    return 0;
  }
  std::vector<std::string> stays;
  PutAccountsBack(kept, &stays);
  for (const std::string& email : stays) {
    Ui().ShowMessage(FillIn(Tr("The login failed, but the password of %s stays stored in this computer."), {email}),
                     Tr("Error"), MessageKind::kError);
  }
  return result;
}

// Forgets the session first and then deletes the stored password, so the console is logged out
// even when the deletion fails. False means just that the password is still stored, and the person
// has been told.
bool LogOutCloudAccount(CloudAccount* account) {
  if (account == nullptr) return false;
  account->loggedIn = false;
  account->token.clear();
  account->label.clear();
  account->accountId.clear();
  account->bindId.clear();
  const std::string target = kCloudPasswordPrefix + GetCurrentCloudAccount();
  if (!SecretExists(target) || DeleteSecret(target)) return true;
  Ui().ShowMessage(FillIn(Tr("Logged out, but the password of %s stays stored in this computer."),
                          {GetSecretUser(target)}),
                   Tr("Error"), MessageKind::kError);
  return false;
}

// Gives 1 to try again and -5 to stop. A yes without an opener set also gives 1, and CloudLogin
// then loads the stored login once more.
int PromptCloudLoginRetry(CloudAccount* account) {
  if (!Ui().AskYesNo(Tr("Access Denied\nDo you want to try it again?"), Tr("Access Denied"))) return -5;
  // A retry with a login the dialog could not store would send the one
  // just denied again.
  if (LoginDialogOpener() && !LoginDialogOpener()(account)) return -5;
  return 1;
}

namespace {

// While it lives, the messages shown go into one text instead of boxes;
// questions are still asked.
class HeldMessages : public UserInteraction {
 public:
  // The outer interaction is taken in the initializer, before this object replaces it; the other
  // way round it would forward to itself. Such objects must end in the reverse order of their
  // making, as nested scopes do, or a dead one would be put back.
  HeldMessages() : outer_(&Ui()) { SetUserInteraction(this); }
  ~HeldMessages() override { SetUserInteraction(outer_); }
  HeldMessages(const HeldMessages&) = delete;
  HeldMessages& operator=(const HeldMessages&) = delete;

  const std::string& Text() const { return text_; }

  // Title and kind are dropped, so the caller picks those of its final box. Texts are joined with
  // an empty line between them. Read Text before the object ends.
  void ShowMessage(const std::string& text, const std::string&, MessageKind) override {
    if (!text_.empty()) text_ += "\n\n";
    text_ += text;
  }
  bool AskYesNo(const std::string& question, const std::string& title) override {
    return outer_->AskYesNo(question, title);
  }
  bool AskYesNoWithCheck(const std::string& question, const std::string& title, const std::string& check_label,
                         bool* checked) override {
    return outer_->AskYesNoWithCheck(question, title, check_label, checked);
  }
  bool AskYesNoLabelled(const std::string& question, const std::string& title, const std::string& yes_label,
                        const std::string& no_label, MessageKind kind) override {
    return outer_->AskYesNoLabelled(question, title, yes_label, no_label, kind);
  }
  std::optional<std::string> AskText(const std::string& prompt, const std::string& title,
                                     const std::string& initial) override {
    return outer_->AskText(prompt, title, initial);
  }
  std::optional<vq::SecureString> AskSecret(const std::string& prompt, const std::string& title) override {
    return outer_->AskSecret(prompt, title);
  }
  void BeginProgress(const std::string& title, const std::string& text, int maximum) override {
    outer_->BeginProgress(title, text, maximum);
  }
  bool UpdateProgress(int value, const std::string& text) override { return outer_->UpdateProgress(value, text); }
  void EndProgress() override { outer_->EndProgress(); }

 private:
  UserInteraction* outer_;
  std::string text_;
};

}  // namespace

// Creates the account, stores its login here and, when given a record, logs in with it. It returns
// 0 once the service has made the account, even if storing or logging in failed after that; those
// outcomes go to stored and login. Otherwise it gives the service's error status, or -1 when there
// was no usable answer.
int CloudSignUp(const std::string& username, const std::string& email, std::string_view password,
                const std::string& company, const std::string& phone, const std::string& tax_payer, bool* stored,
                CloudAccount* account, int* login) {
  if (stored != nullptr) *stored = false;
  // 1 stands for no login attempted, a value CloudLogin does not return, so the caller can tell it
  // from a login that worked (0) or failed (-1, -6).
  if (login != nullptr) *login = 1;
  const std::string recaptcha = "1";
  WipedText body;
  BuildBody({{"company", company},
             {"email", email},
             {"password", password},
             {"phone", phone},
             {"recaptchaToken", recaptcha},
             {"tax_payer", tax_payer},
             {"username", username}},
            &body.text);
  std::string text;
  long http = -1;
  const std::string not_created = FillIn(Tr("The account %s was not created."), {email});
  auto failed = [](const std::string& text) { Ui().ShowMessage(text, Tr("Error"), MessageKind::kError); };
  if (!Post(CloudService::kAccount, "/account/sign_up", nullptr, &body.text, &text, &http)) {
    // Below zero the request never left, so it is certain that no account was made. From zero up
    // it was sent, and the words must leave both outcomes open.
    if (http < 0) {
      failed(Tr("Could not create account, try again later.") + "\n\n" +
             FillIn(Tr("VELKOR Nimbral could not be reached: the account %s was not created."), {email}));
    } else {
      // The request left: the service may have made the account before
      // its answer was lost.
      failed(FillIn(Tr("The answer of VELKOR Nimbral to the creation of the account %s was lost: the account may "
                       "have been created. To find out, log in with its e-mail and password: a login that works, or "
                       "one that says the account is inactive, means it exists."),
                    {email}) +
             "\n\n" + Tr("Nothing was stored in this computer."));
    }
    return -1;
  }
  const Reply reply = ParseReply(text, http);
  if (reply.kind == ReplyKind::kNotJson) {
    failed(Tr("Error creating account.") + "\n\n" + not_created);
    return -1;
  }
  if (reply.kind == ReplyKind::kBadShape) {
    failed(Tr(kAccessError) + "\n\n" + not_created);
    return -1;
  }
  if (reply.kind == ReplyKind::kError) {
    // These two have their own words in ReportCloudError, one of them with a question. For the
    // others a single box says first that the account was not created and then why.
    if (reply.status == 406 || (reply.status == 403 && reply.detail == "account not active")) {
      ReportCloudError(reply.status, reply.detail);
    } else {
      failed(not_created + "\n\n" + CloudErrorText(reply.status, reply.detail));
    }
    // The e-mail is already registered, so the password just typed is stored and tried as a login.
    // The return value stays 406 even when that login works; callers learn of it through login.
    if (reply.status == 406) {
      const bool kept = SaveCloudAccount(email, password);
      if (stored != nullptr) *stored = kept;
      if (kept && account != nullptr) {
        const int result = CloudLogin(account);
        if (login != nullptr) *login = result;
        if (result == 0)
          Ui().ShowMessage(Tr("Account logged in successfully."), Tr("Login successful"), MessageKind::kInfo);
      }
    }
    // An error reply may carry status 0 in its body, which must not come back as 0, the value for
    // a created account.
    return reply.status == 0 ? -1 : reply.status;
  }
  // The account now exists at the service whatever follows: the words say
  // so, and whether its login is kept here for the login that follows and
  // for later ones.
  const std::string created =
      Tr("New account created, please confirm your account in your email before you proceed");
  bool kept = false;
  std::string side;
  std::string side_caption;
  bool side_notes = false;
  {
    // A login stored in a folder that was not synced is said in this
    // click's one box.
    CollectFailureReports writes;
    // The text passed as context opens the box SaveCloudAccount shows on failure, so the person
    // learns there that the account exists although its login is not stored.
    kept = SaveCloudAccount(
        email, password,
        created + "\n\n" + FillIn(Tr("The account %s exists in VELKOR Nimbral, but its login is not stored in this "
                                      "computer: log in with its e-mail and password from the cloud page."),
                                   {email}));
    side = writes.Text();
    side_caption = writes.Caption();
    side_notes = writes.NotesOnly();
  }
  // Notes about a login that was kept wait for the final box. Anything heavier is reported now,
  // after the collector's scope has ended, and cleared so that it is not said twice.
  if (!side.empty() && !(kept && side_notes)) {
    ReportFailureText(side, side_caption);
    side.clear();
  }
  if (stored != nullptr) *stored = kept;
  // SaveCloudAccount has shown its box by now, and without a stored login CloudLogin would have
  // nothing to send.
  if (!kept) return 0;
  std::string words = WithNotes(
      created + "\n\n" +
          FillIn(Tr("The account %s exists in VELKOR Nimbral; its login is stored in this computer."), {email}),
      side);
  if (account == nullptr) {
    Ui().ShowMessage(words, Tr("New account"), MessageKind::kInfo);
    return 0;
  }
  // The login that follows says its outcome in the same box.
  int result;
  std::string said;
  std::string causes;
  bool notes_only = false;
  {
    // Both collectors live for the login alone. Their texts must be copied out inside this scope,
    // and the box below must come after it, or it would be held as well.
    HeldMessages held;
    CollectFailureReports writes;
    result = CloudLogin(account);
    said = held.Text();
    causes = writes.Text();
    notes_only = writes.NotesOnly();
  }
  if (login != nullptr) *login = result;
  if (result == 0) {
    words += "\n\n" + Tr("Account logged in successfully.");
  } else {
    // A login refused for an inactive account or denied asked its question.
    words += "\n\n" + (said.empty() ? Tr("The login with it failed.") : Tr("The login with it failed:") + "\n" + said);
  }
  if (!causes.empty()) words += "\n\n" + causes;
  // A login whose files are in place, a folder not synced, worked.
  if (result == 0 && (causes.empty() || notes_only)) {
    Ui().ShowMessage(words, Tr("New account"), MessageKind::kInfo);
  } else {
    Ui().ShowMessage(words, Tr("Error"), MessageKind::kError);
  }
  return 0;
}

// Sends the current account's e-mail without a token, since an inactive account cannot log in. A
// lost or unreadable answer gives false without a box; an error reply is still shown.
bool ResendCloudActivationLink() {
  const std::string email = GetCloudAccountEmail();
  std::string body;
  BuildBody({{"email", email}}, &body);
  std::string text;
  long http = 0;
  if (!Post(CloudService::kAccount, "/account/resend_link", nullptr, &body, &text, &http)) return false;
  return AcceptReply(ParseReply(text, http), false);
}

// Stores the password, lists a new account and makes it the current one, or undoes the steps done
// so far. True means all three hold. On failure one box gives the context, the causes and what
// could not be undone, so callers need not report again.
bool SaveCloudAccount(const std::string& email, std::string_view password, const std::string& context) {
  // The account's name is chosen before anything is written: the password's
  // target carries it whether or not the settings can be written.
  const std::string found = FindCloudAccountGroup("email", email);
  const bool listed = !found.empty();
  // Keeps what follows the last slash: /services/a1 gives a1. Without a slash rfind gives npos,
  // and npos + 1 wraps to 0, so the whole text is kept.
  const std::string name = listed ? found.substr(found.rfind('/') + 1) : NextCloudAccountGroup();
  const std::string group = "/services/" + name;
  const std::string target = kCloudPasswordPrefix + name;
  const std::string current = GetCurrentCloudAccount();

  auto said = std::make_unique<CollectFailureReports>();
  std::string old_user;
  vq::SecureString old_password;
  // 1 the password (what it replaces kept for the way back), 2 a new
  // account's entry in the list, 3 the current account.
  const bool read = LoadSecret(target, &old_user, &old_password);
  // A read may succeed and find nothing. Then there is no old login to put back, and the way back
  // is to delete the new one.
  const bool had = read && (!old_user.empty() || !old_password.empty());
  // Each step runs only if the one before it worked. The first condition matters most: if the old
  // password could not be read, overwriting it would leave no way back.
  const bool saved = read && SaveSecret(email, password, target);
  const bool entered = saved && (listed || WriteSetting("email", group, email));
  // The current account is switched last, so a failure up to here leaves the earlier one current
  // and the way back has no need to restore it.
  if (entered && (current == name || WriteSetting("currentacc", "/services", name))) {
    // A side write that failed (an old API key that stays) is said as its
    // writer would have.
    const std::string side = said->Text();
    const std::string caption = said->Caption();
    // The collector must end before its text is reported, so that the report is made in the usual
    // way and not while failures are being collected.
    said.reset();
    if (!side.empty()) ReportFailureText(side, caption);
    return true;
  }

  // Taken back in turn; what cannot be is said.
  std::vector<std::string> stays;
  // Only steps that were done are undone. A password that replaced another is set back to the old
  // one, and a first password is deleted.
  if (saved && !(had ? SaveSecret(old_user, old_password.view(), target) : DeleteSecret(target)))
    stays.push_back(FillIn(Tr("The password of %s stays stored in this computer as %s."), {email, target}));
  if (entered && !listed && !DeleteSettingGroup(group))
    stays.push_back(FillIn(Tr("The account %s stays in the list of cloud accounts."), {email}));
  std::string text = context.empty() ? std::string() : context + "\n\n";
  text += FillIn(Tr("The login of the cloud account %s was not stored in this computer."), {email});
  // Read after the undoing, so the causes of a failed undo are in the text too.
  const std::string causes = said->Text();
  said.reset();
  if (!causes.empty()) text += "\n\n" + causes;
  if (stays.empty()) {
    text += "\n\n" + Tr("Nothing else was changed.");
  } else {
    for (const std::string& line : stays) text += "\n\n" + line;
  }
  Ui().ShowMessage(text, Tr("Error"), MessageKind::kError);
  return false;
}

// Hands the raw reply to the caller, who must still look at it: under HTTP 200 an error or badly
// shaped body also gives true. False means the body was not JSON, or it was an error under a
// failed or unknown HTTP status; both are shown.
bool GetCloudUserInfo(const std::string& token, std::string* reply) {
  if (reply == nullptr) return false;
  long http = 0;
  Get(CloudService::kAccount, "/account/get_user_info", token, reply, &http);
  const Reply parsed = ParseReply(*reply, http);
  if (parsed.kind == ReplyKind::kNotJson) {
    ShowAccessError();
    return false;
  }
  // An HTTP error status is a failure whatever its body.
  if (parsed.kind == ReplyKind::kError && !HttpOk(http)) return AcceptReply(parsed, true);
  return true;
}

// Has the service make a key labelled with the account's id, so id 42 gives 42_key, and stores it
// for the account and for the provider. An exchange that fails gives false without a box.
bool CreateCloudApiKey(const std::string& token) {
  const std::string label = GetCloudAccountId() + "_key";
  std::string body;
  BuildBody({{"label", label}}, &body);
  WipedText text;
  long http = 0;
  if (!Post(CloudService::kAccount, "/account/api_key", &token, &body, &text.text, &http)) return false;
  const Reply reply = ParseReply(text.text, http);
  if (!AcceptReply(reply, true)) return false;
  WipedText key;
  if (!TextMember(reply.json, "token", &key.text)) {
    ShowAccessError();
    return false;
  }
  const std::string email = GetCloudAccountEmail();
  // Each store that did not keep the key said why.
  const bool account_kept = SaveSecret(email, key.text, kCloudApiKeyPrefix + AccountKey());
  // The provider's store is written first in this expression and the earlier result joined after,
  // so a failure of the account's store does not keep the key from the provider.
  return SaveSecret(email, key.text, kCspCloudTarget) && account_kept;
}

// Looks for a master key in the local store, then asks the service whether the account has one,
// and has one made if neither does. True does not promise that the key is stored here: the service
// may have it while this computer does not.
bool EnsureCloudMasterKey(const std::string& token) {
  std::string user;
  vq::SecureString stored;
  if (LoadSecret(kCloudMasterKeyPrefix + AccountKey(), &user, &stored) && !stored.empty()) return true;

  std::string info;
  long http = 0;
  if (!Get(CloudService::kAccount, "/account/get_user_info", token, &info, &http)) return false;
  const Reply user_info = ParseReply(info, http);
  if (!AcceptReply(user_info, true)) return false;
  if (user_info.json.is_object()) {
    // A missing flag, or one that is not a boolean, counts as no key and leads on to the request
    // that makes one.
    const auto have = user_info.json.find("haveMasterKey");
    if (have != user_info.json.end() && have->is_boolean() && have->get<bool>()) return true;
  }

  WipedText text;
  if (!Post(CloudService::kAccount, "/account/master_key", &token, nullptr, &text.text, &http)) return false;
  const Reply reply = ParseReply(text.text, http);
  if (!AcceptReply(reply, true)) return false;
  WipedText key;
  if (!TextMember(reply.json, "token", &key.text)) {
    ShowAccessError();
    return false;
  }
  const std::string email = GetCloudAccountEmail();
  // Kept in the store and in the report; either failing is said by its
  // writer (the report's with its path and cause), and the account works
  // all the same.
  SaveSecret(email, key.text, kCloudMasterKeyPrefix + AccountKey());
  SaveMasterKeyReport(key.text, email, GetCloudAccountId());
  return true;
}

// True tells the caller to try again with the key just entered; false means the person declined or
// cancelled, and the stored master key is unchanged.
bool PromptCloudMasterKey(const std::string& error_text) {
  const std::string email = GetCloudAccountEmail();
  const std::string question =
      Tr("Error creating API key, please make sure you master key is correct.\n") +
      Tr("\nIf you used VELKORcon to create the account your masterkey is saved in your documents folder.\n\n") +
      Tr("Cloud Account: ") + email + "\n\nError message: " + error_text +
      Tr("\n\nDo you want to add the master key and try again?");
  if (!Ui().AskYesNo(question, Tr("Error"))) return false;
  std::optional<vq::SecureString> key = Ui().AskSecret(Tr("Please enter your master key"), Tr("Enter master key"));
  if (!key) return false;
  SaveSecret(email, key->view(), kCloudMasterKeyPrefix + AccountKey());
  return true;
}

bool ListCloudKeys(const std::string& token, std::vector<std::string>* list) {
  if (list == nullptr) return false;
  std::string text;
  long http = 0;
  // The result is not tested here: with no host set the text stays empty, does not parse, and
  // AcceptReply shows the access error.
  Get(CloudService::kKeyApi, "/api/key", token, &text, &http);
  const Reply reply = ParseReply(text, http);
  if (!AcceptReply(reply, true)) return false;
  if (!reply.json.is_array()) {
    ShowAccessError();
    return false;
  }
  // Ids are gathered apart first, so one bad element fails the call without adding half a list. On
  // success they are appended to what the caller's list already holds.
  std::vector<std::string> ids;
  for (const Json& element : reply.json) {
    std::string id;
    if (!TextMember(element, "id", &id)) {
      ShowAccessError();
      return false;
    }
    ids.push_back(std::move(id));
  }
  list->insert(list->end(), ids.begin(), ids.end());
  return true;
}

std::vector<uint8_t> Sha256Digest(const uint8_t* data, size_t length) {
  std::vector<uint8_t> digest(SHA256_DIGEST_LENGTH);
  SHA256(data, length, digest.data());
  return digest;
}

std::string BytesToLowerHex(const uint8_t* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

// Strict decoder: no blanks, length a multiple of four, padding at the end alone. Text it refuses
// gives an empty string, the same as empty input, so callers cannot tell these apart.
std::string Base64ToHex(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::string();
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    int v[4];
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<size_t>(k)];
      if (c == '=') {
        // Padding only closes the last group, in its last one or two places.
        if (!last || k < 2) return std::string();
        ++pad;
        v[k] = 0;
        continue;
      }
      // A character after padding in the same group, as in AB=C, is refused.
      if (pad > 0) return std::string();
      v[k] = value(c);
      if (v[k] < 0) return std::string();
    }
    // Four 6-bit values make 24 bits. TWE= gives 19, 22, 4, 0, which is 0x4D6100; with one padding
    // place two bytes are kept, and the result is 4d61.
    const uint32_t group = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                           (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    // Strict: the bits under the padding are zero.
    if ((pad == 1 && (group & 0xff) != 0) || (pad == 2 && (group & 0xffff) != 0)) return std::string();
    bytes.push_back(static_cast<uint8_t>(group >> 16));
    if (pad < 2) bytes.push_back(static_cast<uint8_t>(group >> 8));
    if (pad < 1) bytes.push_back(static_cast<uint8_t>(group));
  }
  return BytesToLowerHex(bytes.data(), bytes.size());
}

// Builds the request that asks about keys, one entry per readable certificate, with the 32 digest
// bytes as numbers under md. The digests map leads from a key's digest back to a certificate's
// SHA-1. With no readable certificate the body is [].
std::string CollectCertKeyDigests(const std::vector<std::vector<uint8_t>>& certificates,
                                  std::map<std::string, std::string>* digests) {
  Json body = Json::array();
  for (const auto& bytes : certificates) {
    auto cert = ParseCertificate(bytes);
    if (!cert) continue;
    unsigned char* spki = nullptr;
    // The digest covers the encoded public key and not the certificate, so a renewed certificate
    // for the same key gives the same digest. The body then has two equal entries, while the map
    // keeps the SHA-1 of the later one. OpenSSL allocates the buffer here, hence OPENSSL_free.
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
    if (length <= 0) continue;
    const std::vector<uint8_t> digest = Sha256Digest(spki, static_cast<size_t>(length));
    OPENSSL_free(spki);
    Json numbers = Json::array();
    for (uint8_t b : digest) numbers.push_back(static_cast<int>(b));
    body.push_back(Json{{"md", numbers}});
    const std::vector<uint8_t> der = CertificateDer(cert.get());
    uint8_t sha1[SHA_DIGEST_LENGTH];
    SHA1(der.data(), der.size(), sha1);
    if (digests != nullptr) (*digests)[DigestKey(digest.data())] = BytesToLowerHex(sha1, sizeof sha1);
  }
  return body.dump();
}

bool CheckCloudKeyDigests(const std::vector<std::vector<uint8_t>>& certificates, const std::string& token,
                          std::string* reply, std::map<std::string, std::string>* digests) {
  const std::string body = CollectCertKeyDigests(certificates, digests);
  std::string text;
  long http = 0;
  Post(CloudService::kKeyApi, "/api/checkmd", &token, &body, &text, &http);
  // Copied before the checks, so the caller has the raw text even when false is returned. The
  // digests map is filled before the request as well.
  if (reply != nullptr) *reply = text;
  const Reply parsed = ParseReply(text, http);
  if (!AcceptReply(parsed, true)) return false;
  if (!parsed.json.is_array()) {
    ShowAccessError();
    return false;
  }
  return true;
}

bool ImportCertificateToCloud(const std::vector<uint8_t>& der, const std::string& token, const std::string& label) {
  const std::string file = Base64Of(der);
  std::string body;
  BuildBody({{"certlabel", label}, {"file", file}}, &body);
  std::string text;
  long http = 0;
  if (!Post(CloudService::kKeyApi, "/api/certificate/import", &token, &body, &text, &http)) return false;
  return AcceptReply(ParseReply(text, http), true);
}

// Sends the certificates one by one under their object names and stops at the first the service
// does not take; those sent before it stay there. Entries that are not certificates are skipped
// and do not make the result false.
bool ImportCertificatesToCloud(const std::vector<HsmCertRecord>& records, const std::string& token) {
  for (const HsmCertRecord& record : records) {
    std::vector<uint8_t> bytes = record.bytes;
    // Cuts the bytes to the stated count: with 2048 bytes and a count of 900, the 1148 after them
    // go. They would otherwise make the DER parse fail, since it must end at the last byte. A
    // count of zero, or one past the end, leaves the bytes whole.
    if (record.count > 0 && record.count < bytes.size()) bytes.resize(record.count);
    auto cert = ParseCertificate(bytes);
    if (!cert) continue;
    if (!ImportCertificateToCloud(CertificateDer(cert.get()), token, record.object_name)) return false;
  }
  return true;
}

namespace {

// Deletes the service's binding `id` of `serial`; its id leaves the
// settings only when the service answered.
bool DeleteHsmCloudBindingById(const std::string& token, const std::string& id, const std::string& serial) {
  std::string text;
  const std::string url = CloudServiceUrl(CloudService::kAccount, "/hsm/" + id);
  long http = -1;
  if (!url.empty()) HttpDelete(url, CloudRequestHeaders(token, std::string()), &text, &http);
  const Reply reply = ParseReply(text, http);
  if (reply.kind == ReplyKind::kError) {
    ReportCloudError(reply.status, reply.detail);
    return false;
  }
  // Only a reply the service gave clears the id: a lost exchange keeps it.
  if (reply.kind != ReplyKind::kSuccess) return false;
  // The setting is emptied only if it still names this binding, so removing one whose id could not
  // be stored does not wipe a different id kept for the same serial.
  if (GetCloudBindId(serial) == id) WriteSetting("bindid", serial, std::string());
  return true;
}

}  // namespace

// Gets the text BindHsm needs, from a new binding when the settings hold no id for this serial and
// from the stored one otherwise. Repeated activations thus use one binding instead of adding more.
// The caller's string is set on success alone.
bool RequestHsmBindString(const std::string& token, const std::string& name, std::string* bind_string,
                          const std::string& serial) {
  if (bind_string == nullptr) return false;
  const std::string bind_id = GetCloudBindId(serial);
  std::string text;
  if (bind_id.empty()) {
    std::string body;
    BuildBody({{"name", name}}, &body);
    long http = 0;
    if (!Post(CloudService::kAccount, "/hsm", &token, &body, &text, &http)) return false;
    const Reply reply = ParseReply(text, http);
    if (!AcceptReply(reply, true)) return false;
    std::string bs, id;
    if (!TextMember(reply.json, "bs", &bs) || !TextMember(reply.json, "id", &id)) {
      ShowAccessError();
      return false;
    }
    // The binding's id is what removes it later: a binding whose id could
    // not be kept is removed again at once.
    if (!WriteSetting("bindid", serial, id)) {
      DeleteHsmCloudBindingById(token, id, serial);
      return false;
    }
    *bind_string = bs;
    return true;
  }
  long http = 0;
  Get(CloudService::kAccount, "/hsm/" + bind_id, token, &text, &http);
  const Reply reply = ParseReply(text, http);
  if (!AcceptReply(reply, true)) return false;
  std::string bs;
  if (!TextMember(reply.json, "bs", &bs)) {
    ShowAccessError();
    return false;
  }
  *bind_string = bs;
  return true;
}

// Finds the binding of a serial when its id is not known here: it lists the bindings, then fetches
// them one at a time until one names the serial. It shows no service errors, and false covers both
// no match and a list that could not be read.
bool LookupHsmCloudBinding(const std::string& token, const std::string& serial, std::string* bind_string) {
  if (bind_string == nullptr) return false;
  std::string text;
  long http = 0;
  Get(CloudService::kAccount, "/hsm", token, &text, &http);
  const Json list = Json::parse(text, nullptr, false);
  if (!HttpOk(http) || !list.is_array()) return false;
  for (const Json& binding : list) {
    std::string id;
    if (!TextMember(binding, "id", &id)) continue;
    std::string detail_text;
    Get(CloudService::kAccount, "/hsm/" + id, token, &detail_text, &http);
    const Json detail = Json::parse(detail_text, nullptr, false);
    std::string bs;
    // A binding that cannot be read is passed over, so one bad entry does not hide a match further
    // on.
    if (!HttpOk(http) || !detail.is_object() || !TextMember(detail, "bs", &bs)) continue;
    const auto hsms = detail.find("hsms");
    if (hsms == detail.end() || !hsms->is_array()) continue;
    for (const Json& hsm : *hsms) {
      if (!hsm.is_object()) continue;
      const auto descriptor = hsm.find("descriptor");
      std::string sn;
      if (descriptor == hsm.end() || !TextMember(*descriptor, "sn", &sn) || sn != serial) continue;
      *bind_string = bs;
      // Storing the id lets the later activation reuse this binding and the removal find it.
      WriteSetting("bindid", serial, id);
      return true;
    }
  }
  return false;
}

bool RemoveHsmCloudBinding(const std::string& token, const std::string& serial) {
  return DeleteHsmCloudBindingById(token, GetCloudBindId(serial), serial);
}

namespace {

// Whether the HSM of the console's login is bound now, read in a session of
// its own; false when it could not be read.
bool ReadStoredHsmBound(bool* bound) {
  ScopedHsmSession session;
  if (OpenStoredSession(false, session.out()) != D_SUCCESS) return false;
  HP11ATTRCTX info = nullptr;
  if (RunHsmCall([&] { return DGetHSMP11Info(session.get(), &info, 0); }) != D_SUCCESS) return false;
  uint32_t value = 0;
  DWORD length = sizeof value;
  const int rv = DGetHSMP11InfoAttr(info, kInfoVsBound, &value, &length, 0);
  // Freed before the result is checked, so the information object does not leak when the attribute
  // cannot be read.
  DDestroyHSMP11Info(&info, 0);
  if (rv != D_SUCCESS) return false;
  *bound = value != 0;
  return true;
}

// Runs `step` with the boxes it would show (the service's errors, failed
// file writes) kept as one text, for the operation's own one box.
template <typename Step>
std::string Quietly(Step step) {
  HeldMessages held;
  CollectFailureReports files;
  step();
  std::string text = held.Text();
  const std::string failed = files.Text();
  if (!failed.empty()) text += (text.empty() ? "" : "\n\n") + failed;
  return text;
}

std::string WithCause(std::string text, const std::string& cause) {
  if (!cause.empty()) text += "\n\n" + cause;
  return text;
}

void ShowTelemetryError(const std::string& text) { Ui().ShowMessage(text, Tr("Error"), MessageKind::kError); }

}  // namespace

// Gets the binding from the service, binds the HSM with it, and on a settled failure undoes both.
// True means the HSM is bound. Each way out after the null check shows one box, so callers need
// not add their own.
bool ActivateTelemetry(CloudAccount* account, const std::string& address, const std::string& serial) {
  if (account == nullptr) return false;
  account->telemetryActive = false;
  std::string bind_string;
  bool got = false;
  // The binding is named after the address and serial: hsm1 and 123 give hsm1_123. The cause may
  // be filled on success too, when a file write left a note, and is then added to the final box.
  const std::string service_cause = Quietly(
      [&] { got = RequestHsmBindString(account->token, address + "_" + serial, &bind_string, serial); });
  if (!got) {
    ShowTelemetryError(WithCause(
        FillIn(Tr(wxTRANSLATE("Unable to activate telemetry on the HSM %s (serial %s): its binding could not be "
                              "obtained from VELKOR Nimbral or kept in the settings. Nothing was changed on the HSM.")),
               {address, serial}),
        service_cause));
    return false;
  }
  const int rv = BindHsm(bind_string);
  vq::SecureZero(bind_string.data(), bind_string.size());
  bool bound = rv == 0;
  // A lost reply: the HSM may have bound. Bound now is believed.
  if (!bound && ReplyMayBeLost(rv) && !ReadStoredHsmBound(&bound)) bound = false;
  if (bound) {
    account->telemetryActive = true;
    // The binding's id kept in a folder that was not synced: in this box.
    Ui().ShowMessage(WithCause(Tr("Telemetry has been activated successfully."), service_cause), Tr("Success"),
                     MessageKind::kInfo);
    return true;
  }
  if (OutcomeMayStillChange(rv)) {
    // Not bound yet proves nothing after a time-out: nothing is undone on
    // that guess, and the service's binding stays for the HSM to use.
    ShowTelemetryError(WithCause(
        FillIn(Tr(wxTRANSLATE("The HSM %s (serial %s) did not answer the telemetry activation in time (%s): it may "
                              "have been bound, now or in a moment. Nothing was undone: its binding in VELKOR Nimbral "
                              "is kept. Open this page again to see whether telemetry is active.")),
               {address, serial, HsmErrorCause(rv)}),
        service_cause));
    return false;
  }
  std::string text =
      FillIn(Tr(wxTRANSLATE("Unable to activate telemetry on the HSM %s (serial %s): %s.")), {address, serial,
                                                                                              HsmErrorCause(rv)});
  // An answer lost after the HSM bound leaves it bound: the unbind takes
  // that back. A refusal bound nothing.
  if (ReplyMayBeLost(rv)) {
    const int unbound = UnbindHsm();
    if (unbound != 0) {
      text += " " + FillIn(Tr(wxTRANSLATE("The HSM may have been bound, and unbinding it failed: %s.")),
                           {HsmErrorCause(unbound)});
    }
  }
  bool removed = false;
  const std::string removal_cause = Quietly([&] { removed = RemoveHsmCloudBinding(account->token, serial); });
  // Whether the service's binding went is said in either case, as one that stays can be used again
  // on the next try.
  if (removed) {
    text += " " + Tr(wxTRANSLATE("Its binding in VELKOR Nimbral was removed again."));
  } else {
    text += " " + FillIn(Tr("The binding of the HSM %s stays in VELKOR Nimbral: it could not be removed."), {serial});
  }
  // The id's note stays with the id: a removed binding cleared it again.
  ShowTelemetryError(WithCause(WithCause(text, removed ? std::string() : service_cause), removal_cause));
  return false;
}

// Unbinds the HSM and clears the binding id in the settings. The service is not contacted, so its
// binding is not deleted here; RemoveHsmCloudBinding does that and needs the stored id.
bool DeactivateTelemetry(CloudAccount* account, const std::string& serial) {
  if (account == nullptr) return false;
  int rv = UnbindHsm();
  if (rv != 0) {
    // The HSM may have unbound before its reply was lost: its binding read
    // again tells, as far as it can.
    bool bound = true;
    const bool read = ReplyMayBeLost(rv) && ReadStoredHsmBound(&bound);
    if (read && !bound) {
      // Three outcomes: read as unbound, the lost reply is taken as success; unread, or still open
      // after a time-out, the box says it may have happened; refused, or read as still bound, it
      // says nothing was changed.
      rv = 0;
    } else if (ReplyMayBeLost(rv) && (!read || OutcomeMayStillChange(rv))) {
      ShowTelemetryError(FillIn(
          Tr(wxTRANSLATE("The reply of the HSM %s to the telemetry deactivation was lost (%s): telemetry may have been "
                         "disabled. Its binding id stays in the settings. Open this page again to see whether "
                         "telemetry is active.")),
          {serial, HsmErrorCause(rv)}));
      return false;
    } else {
      ShowTelemetryError(FillIn(Tr(wxTRANSLATE("Telemetry was not disabled on the HSM %s: %s. Nothing was changed.")),
                                {serial, HsmErrorCause(rv)}));
      return false;
    }
  }
  account->telemetryActive = false;
  bool written = false;
  const std::string cause = Quietly([&] { written = WriteSetting("bindid", serial, std::string()); });
  // False here although the HSM is unbound and the record already says so: the result covers the
  // settings as well.
  if (!written) {
    ShowTelemetryError(WithCause(
        FillIn(Tr("Telemetry was disabled on the HSM %s, but its binding id stays in the settings."), {serial}), cause));
    return false;
  }
  Ui().ShowMessage(WithCause(Tr("Telemetry has been successfully disabled."), cause), Tr("Success"),
                   MessageKind::kInfo);
  return true;
}

// Three things must hold in turn: the person says yes, a credential prompt is set, and the prompt
// succeeds for this address. Otherwise nothing is sent and the result is false.
bool PromptActivateTelemetry(CloudAccount* account, const std::string& address, const std::string& serial) {
  if (account == nullptr) return false;
  if (!Ui().AskYesNo(Tr("Your HSM does not have telemetry activate yet, it will not be possible to generate "
                        "certificate usage reports.\n Do you want to activate telemetry now?"),
                     Tr("Activate telemetry")))
    return false;
  if (!CredentialPrompt() || !CredentialPrompt()(address)) return false;
  // The same steps as the settings page's activation: no bind without a
  // binding, and a failed bind says what stays, in one box.
  return ActivateTelemetry(account, address, serial);
}

namespace {

// The information object of the CryptoAPI provider's HSM, read anonymously.
template <typename Reader>
bool WithCspHsmInfo(Reader reader) {
  ScopedHsmSession session;
  if (OpenAnonymousSession(GetCspHost(), session.out()) != D_SUCCESS) return false;
  HP11ATTRCTX info = nullptr;
  if (RunHsmCall([&] { return DGetHSMP11Info(session.get(), &info, 0); }) != D_SUCCESS) return false;
  reader(info);
  DDestroyHSMP11Info(&info, 0);
  return true;
}

}  // namespace

bool IsHsmTelemetryEnabled() {
  // False stands both for not bound and for an HSM that could not be read.
  uint32_t bound = 0;
  WithCspHsmInfo([&bound](HP11ATTRCTX info) {
    DWORD length = sizeof bound;
    // Set back to zero on failure, so a value the call may have left half-written does not count
    // as bound.
    if (DGetHSMP11InfoAttr(info, kInfoVsBound, &bound, &length, 0) != D_SUCCESS) bound = 0;
  });
  return bound != 0;
}

// Gives the HSM's text before the account's, leaving out one that cannot be read. The list may
// hold none, one or two entries, so with a single entry its position does not tell which it is.
std::vector<std::string> GetHsmCloudIds() {
  std::vector<std::string> ids;
  WithCspHsmInfo([&ids](HP11ATTRCTX info) {
    for (DWORD attribute : {kInfoVsHsm, kInfoVsAccount}) {
      char buffer[2048] = {};
      // One byte less than the zeroed buffer, so a value that fills all 2047 places still ends in
      // a terminator.
      DWORD length = sizeof buffer - 1;
      if (DGetHSMP11InfoAttr(info, attribute, buffer, &length, 0) == D_SUCCESS) ids.emplace_back(buffer);
    }
  });
  return ids;
}

}  // namespace velkorcon
