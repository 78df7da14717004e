// SPDX-License-Identifier: Apache-2.0
#include "stores/saved_credentials.h"

#include <wx/intl.h>
#include <wx/log.h>

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "stores/credential_store.h"
#include "win_types.h"
#include "stores/csp_config.h"
#include "stores/file_writes.h"
#include "files/atomic_file.h"
#include "stores/settings_store.h"
#include "stores/catalogue.h"

namespace velkorcon {
namespace {

using vq::platform::CredStatus;

constexpr const char* kStoreErrorText = wxTRANSLATE("The credential store could not be read.");
constexpr const char* kStoreErrorCaption = wxTRANSLATE("Credential store not read");

std::mutex& HandlerMutex() {
  static std::mutex mutex;
  return mutex;
}

SecretStoreErrorHandler& Handler() {
  static SecretStoreErrorHandler handler;
  return handler;
}

// Each attempt (one person's action) says a refused store once, however
// many reads and writes the action makes.
std::atomic<unsigned> g_attempt{1};
std::atomic<unsigned> g_attempt_told{0};

// `format` with each "%s" replaced by the next of `args`.
std::string Fill(const std::string& format, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  size_t at = 0;
  for (size_t mark = format.find("%s"); mark != std::string::npos; mark = format.find("%s", at)) {
    out.append(format, at, mark - at);
    if (arg != args.end()) out.append(*arg++);
    at = mark + 2;
  }
  out.append(format, at, std::string::npos);
  return out;
}

constexpr const char* kDamagedForm = wxTRANSLATE("Credential store %s is damaged (%s); it is not used.");

// The platform's reasons for refusing a store, in the form the catalogue
// translates; the parts in "%s" are names and modes, kept as they are.
constexpr const char* kRefusalForms[] = {
    wxTRANSLATE("Credential store folder %s must be owned by the user with mode 0700 (has %s); refusing to use it."),
    wxTRANSLATE("Credential store %s must be owned by the user with mode 0600 (has %s); refusing to use it."),
    wxTRANSLATE("Credential store folder %s is owned by %s with mode %s; it must be owned by %s with mode 0700; "
                "refusing to use it."),
    wxTRANSLATE("Credential store %s is owned by %s with mode %s; it must be owned by %s with mode 0600; refusing "
                "to use it."),
    wxTRANSLATE("Credential store folder %s is not a plain folder."),
    wxTRANSLATE("Credential store %s is not a plain file."),
    wxTRANSLATE("Credential store %s is a link; refusing it."),
    wxTRANSLATE("Credential store %s is too large."),
    kDamagedForm,
    wxTRANSLATE("Credential %s is damaged (%s); it is not used."),
};

// Splits `text` along `form`'s "%s" places (one or more); false when it does
// not have that form. The split between two places is taken at the last
// match of the words between them, as only the first part (a path) may hold
// any text.
bool MatchForm(std::string_view form, std::string_view text, std::vector<std::string>* parts) {
  parts->clear();
  std::vector<std::string_view> pieces;
  for (size_t at = 0;;) {
    const size_t mark = form.find("%s", at);
    pieces.push_back(form.substr(at, mark == std::string_view::npos ? std::string_view::npos : mark - at));
    if (mark == std::string_view::npos) break;
    at = mark + 2;
  }
  const std::string_view head = pieces.front();
  const std::string_view tail = pieces.back();
  if (pieces.size() < 2 || text.size() < head.size() + tail.size() || text.substr(0, head.size()) != head ||
      text.substr(text.size() - tail.size()) != tail)
    return false;
  std::string_view middle = text.substr(head.size(), text.size() - head.size() - tail.size());
  // From the last place back: each split at the last match of its words.
  std::vector<std::string> found(pieces.size() - 1);
  for (size_t i = pieces.size() - 2; i > 0; --i) {
    const size_t split = middle.rfind(pieces[i]);
    if (split == std::string_view::npos) return false;
    found[i] = std::string(middle.substr(split + pieces[i].size()));
    middle = middle.substr(0, split);
  }
  found[0] = std::string(middle);
  *parts = std::move(found);
  return true;
}

// The platform's causes that sit inside another reason (a damaged store's
// parenthesis) or end a failed write; "%s" is an entry's number.
constexpr const char* kCauseForms[] = {
    wxTRANSLATE("cut short"),
    wxTRANSLATE("not in the expected format"),
    wxTRANSLATE("data after its end"),
    wxTRANSLATE("entries missing"),
    wxTRANSLATE("entry %s fails its checksum"),
    wxTRANSLATE("entry %s is malformed"),
    wxTRANSLATE("two entries for one target"),
    wxTRANSLATE("No configuration folder for the current user."),
    wxTRANSLATE("No output for the credential."),
    wxTRANSLATE("Credential target name is empty."),
    wxTRANSLATE("Credential target name is too long."),
    wxTRANSLATE("Credential user name is too long."),
    wxTRANSLATE("Credential secret is missing."),
    wxTRANSLATE("Credential secret is not valid UTF-8 text."),
    wxTRANSLATE("Credential secret is too long."),
    wxTRANSLATE("Cannot create the credential store: %s"),
    wxTRANSLATE("Cannot write the credential store: %s"),
    wxTRANSLATE("Cannot open %s: %s"),
    wxTRANSLATE("Cannot inspect %s: %s"),
    wxTRANSLATE("Cannot create folder %s: %s"),
    wxTRANSLATE("Cannot open folder %s: %s"),
    wxTRANSLATE("Cannot inspect folder %s: %s"),
};

// A platform cause in the person's language; one the catalogue does not
// know stays as the platform gave it.
std::string TranslatedCause(std::string_view cause) {
  std::vector<std::string> parts;
  for (const char* form : kCauseForms) {
    if (std::string_view(form).find("%s") == std::string_view::npos) {
      if (cause == form) return Tr(form);
      continue;
    }
    // The last part of a form is a number or the system's words.
    if (!MatchForm(form, cause, &parts)) continue;
    const std::string last = TranslatedErrorText(parts.back());
    if (parts.size() == 1) return Fill(Tr(form), {last});
    if (parts.size() == 2) return Fill(Tr(form), {parts[0], last});
  }
  return std::string(cause);
}

}  // namespace

std::string TranslatedRefusal(const std::string& detail) {
  std::vector<std::string> parts;
  for (const char* form : kRefusalForms) {
    if (!MatchForm(form, detail, &parts)) continue;
    std::vector<std::string_view> views(parts.begin(), parts.end());
    const std::string translated = Tr(form);
    if (views.size() == 1) return Fill(translated, {views[0]});
    // A damaged store's cause is the platform's word, not a name: it is
    // translated too.
    const bool damaged = std::string_view(form).find("is damaged") != std::string_view::npos;
    if (views.size() == 2) return Fill(translated, {views[0], damaged ? TranslatedCause(views[1]) : parts[1]});
    // The owners' names and the modes are kept as they are.
    if (views.size() == 4) return Fill(translated, {views[0], views[1], views[2], views[3]});
  }
  return detail;
}

namespace {

// `detail` names the folder or file and the mode it needs; it holds no
// secret.
void ReportStoreRefused(const std::string& detail) {
  const unsigned attempt = g_attempt.load();
  const bool told = g_attempt_told.exchange(attempt) == attempt;
  std::string text = Tr(kStoreErrorText);
  if (!detail.empty()) text += "\n" + TranslatedRefusal(detail);
  // An operation that says its failures in a box of its own gets the
  // refusal for that box, told before or not.
  if (CollectFailureReports::Keep(text, Tr(kStoreErrorCaption)) || told) return;
  SecretStoreErrorHandler handler;
  {
    std::lock_guard<std::mutex> lock(HandlerMutex());
    handler = Handler();
  }
  if (handler) handler(text, Tr(kStoreErrorCaption));
  else wxLogError("%s", text);
}

void LogStoreFailure(std::string_view verb, const std::string& target, CredStatus status, const std::string& error) {
  const std::string text =
      StoreFailureText(verb, target, error.empty() ? std::string_view(vq::platform::CredStatusText(status)) : error);
  // The console's own failure box: the whole line, in the person's language.
  ReportFailureText(text, verb == "Reading" ? Tr(wxTRANSLATE("File not read")) : FileWriteFailureCaption());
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

// The platform's read, and a secret that is not UTF-8 text refused as a
// damaged entry: no program of the system wrote it (the store takes text
// only), and copied on it would fail or log in with other bytes.
CredStatus ReadStored(const std::string& target, vq::platform::StoredCredential* stored, std::string* error) {
  const CredStatus status = vq::platform::CredStoreRead(target, stored, error);
  if (status != CredStatus::kOk || stored->secret.empty() ||
      vq::platform::Utf16Length(std::string_view(stored->secret.data(), stored->secret.size())) >= 0)
    return status;
  *error = "Credential " + target + " is damaged (Credential secret is not valid UTF-8 text.); it is not used.";
  return CredStatus::kCorruptStore;
}

// One read of a target: a refused store is said (by the report only: a log
// line as well would reach the person as a second dialog at the log's next
// flush), and so is an entry there but not readable when say_unreadable.
CredStatus ReadSaying(const std::string& target, vq::platform::StoredCredential* stored, bool say_unreadable) {
  std::string error;
  const CredStatus status = ReadStored(target, stored, &error);
  if (StoreRefused(status)) {
    ReportStoreRefused(error);
  } else if (say_unreadable && status != CredStatus::kOk && status != CredStatus::kNotFound) {
    LogStoreFailure("Reading", target, status, error);
  }
  return status;
}

}  // namespace

void BeginStoreAttempt() { ++g_attempt; }

bool SecretStoreUsable() {
  vq::platform::StoredCredential stored;
  return !StoreRefused(ReadSaying(kHsmUserTarget, &stored, false));
}

void SetSecretStoreErrorHandler(SecretStoreErrorHandler handler) {
  std::lock_guard<std::mutex> lock(HandlerMutex());
  Handler() = std::move(handler);
}

namespace {

// The entry alone, with no other store following from it; false (said as
// the store says it) when it was not written.
bool WriteEntryOnly(const std::string& target, const std::string& user, std::string_view password) {
  std::string error;
  vq::platform::TakeFolderSyncFailure();
  const CredStatus status = vq::platform::CredStoreWrite(target, user, password.data(), password.size(), &error);
  if (status == CredStatus::kOk) ReportFolderSyncFailure();
  if (StoreRefused(status)) {
    ReportStoreRefused(error);
    return false;
  }
  if (status != CredStatus::kOk) {
    LogStoreFailure("Writing", target, status, error);
    return false;
  }
  return true;
}

}  // namespace

bool SaveSecret(const std::string& user, std::string_view password, const std::string& target) {
  // An HSM login also becomes the provider's login and host: when one of
  // those writes fails, what this call wrote is taken back, so a refused
  // save leaves the logins as they were.
  const bool hsm_login = target.find(kHsmUserTarget) != std::string::npos;
  HeldLogin own;
  HeldLogin provider;
  if (hsm_login && (!own.Hold(target) || !provider.Hold(kCspHsmTarget))) return false;
  own.Writes(user, password);
  // Nothing that follows from the login is written when the login itself
  // was not: the provider would point at an HSM it has no login for.
  if (!WriteEntryOnly(target, user, password)) return false;

  bool ok = true;
  if (hsm_login) {
    // The provider logs in with the plain user; the address after "@" is
    // where, given to it as its host below.
    const size_t at = user.find('@');
    const std::string plain = at == std::string::npos ? user : user.substr(0, at);
    provider.Writes(plain, password);
    ok = SetCspCredential(plain, password);
    std::string host = HsmOfLogin(user, target);
    if (host.empty()) host = GetLastIp();
    // No address known: the provider keeps the one it has.
    if (ok && !host.empty()) ok = SetCspHost(host);
    if (!ok) {
      std::string left;
      for (const HeldLogin* held : {&provider, &own})
        if (!held->TakeBack()) left += (left.empty() ? "" : ", ") + held->target();
      if (!left.empty())
        ReportFailureText(FillIn(Tr(wxTRANSLATE("The login of %s was not saved, and these stay stored with it: %s.")),
                                 {plain, left}),
                          FileWriteFailureCaption());
    }
  }
  // The account is the one the target names: the current account may not
  // be this one yet, or its setting may not have been written.
  const std::string_view prefix = kCloudPasswordPrefix;
  if (target.size() > prefix.size() && target.compare(0, prefix.size(), prefix) == 0) {
    const std::string api_target = kCloudApiKeyPrefix + target.substr(prefix.size());
    if (GetSecretUser(api_target) != user) DeleteSecret(api_target);
  }
  return ok;
}

bool SaveHsmSecret(const std::string& user, std::string_view password, const std::string& serial) {
  // An empty serial would write over the console's own HSM login.
  if (serial.empty()) return false;
  return SaveSecret(user, password, kHsmUserTarget + serial);
}

bool LoadSecret(const std::string& target, std::string* user, vq::SecureString* password) {
  vq::platform::StoredCredential stored;
  const CredStatus status = ReadSaying(target, &stored, true);
  if (StoreRefused(status)) return false;
  user->clear();
  password->clear();
  if (status != CredStatus::kOk) return true;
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

bool HoldSecret(const std::string& target, bool* existed, std::string* user, vq::SecureString* password) {
  vq::platform::StoredCredential stored;
  const CredStatus status = ReadSaying(target, &stored, true);
  user->clear();
  password->clear();
  *existed = status == CredStatus::kOk;
  // Refused, or there but not readable: never taken for a missing one.
  if (status != CredStatus::kOk) return status == CredStatus::kNotFound;
  *user = stored.user;
  password->assign(std::string_view(stored.secret.data(), stored.secret.size()));
  return true;
}

bool HeldLogin::Hold(const std::string& target) {
  target_ = target;
  written_.clear();
  return HoldSecret(target, &existed_, &user_, &password_);
}

void HeldLogin::Writes(const std::string& user, std::string_view password) {
  written_.emplace_back(user, vq::SecureString(password));
}

bool HeldLogin::TakeBack() const {
  if (written_.empty()) return true;
  bool now_existed = false;
  std::string now_user;
  vq::SecureString now_password;
  // A store that cannot be read now tells nothing: not taken back.
  if (!HoldSecret(target_, &now_existed, &now_user, &now_password)) return false;
  if (now_existed == existed_ && now_user == user_ && now_password.view() == password_.view()) return true;
  bool ours = false;
  for (const auto& [user, password] : written_)
    ours = ours || (now_existed && now_user == user && now_password.view() == password.view());
  if (!ours) return true;
  if (existed_) return WriteEntryOnly(target_, user_, password_.view());
  std::string error;
  vq::platform::TakeFolderSyncFailure();
  const CredStatus removed = vq::platform::CredStoreDelete(target_, &error);
  if (removed == CredStatus::kOk) ReportFolderSyncFailure();
  if (StoreRefused(removed)) ReportStoreRefused(error);
  else if (removed != CredStatus::kOk && removed != CredStatus::kNotFound)
    LogStoreFailure("Deleting", target_, removed, error);
  return removed == CredStatus::kOk || removed == CredStatus::kNotFound;
}

bool SecretExists(const std::string& target) {
  vq::platform::StoredCredential stored;
  return ReadSaying(target, &stored, false) == CredStatus::kOk;
}

bool RenewSecretPassword(const std::string& target, const std::string& user, std::string_view old_password,
                         std::string_view new_password) {
  if (user.empty() || old_password.empty()) return false;
  std::string stored_user;
  vq::SecureString stored_password;
  if (!LoadSecret(target, &stored_user, &stored_password)) return false;
  if (stored_user != user || stored_password.view() != old_password) return false;
  std::string error;
  vq::platform::TakeFolderSyncFailure();
  const CredStatus status =
      vq::platform::CredStoreWrite(target, stored_user, new_password.data(), new_password.size(), &error);
  if (status == CredStatus::kOk) ReportFolderSyncFailure();
  if (status != CredStatus::kOk) {
    LogStoreFailure("Writing", target, status, error);
    return false;
  }
  return true;
}

std::string StoreFailureText(std::string_view verb, const std::string& target, std::string_view reason) {
  // The line ends with one period whether or not the reason brings its own.
  const std::string cause = TranslatedCause(reason);
  reason = cause;
  while (!reason.empty() && reason.back() == '.') reason.remove_suffix(1);
  const char* format = wxTRANSLATE("Writing password for \"%s\" failed: %s.");
  if (verb == "Reading") format = wxTRANSLATE("Reading password for \"%s\" failed: %s.");
  else if (verb == "Deleting") format = wxTRANSLATE("Deleting password for \"%s\" failed: %s.");
  return Fill(Tr(format), {target, reason});
}

std::string GetStoredHsmAddress() {
  std::string user;
  vq::SecureString password;
  if (!LoadSecret(kHsmUserTarget, &user, &password)) return std::string();
  const size_t at = user.find('@');
  return at == std::string::npos ? std::string() : user.substr(at + 1);
}

}  // namespace velkorcon
