// SPDX-License-Identifier: Apache-2.0
#include "users/user_pages.h"

#include <wx/intl.h>

#include <algorithm>
#include <functional>

#include "hsm/console_helpers.h"
#include "hsm/hsm_error.h"
#include "hsm/hsm_session.h"
#include "hsm/hsm_users.h"
#include "hsm/hsm_work.h"
#include "hsm/user_interaction.h"
#include "stores/catalogue.h"
#include "stores/csp_config.h"
#include "stores/file_writes.h"
#include "stores/saved_credentials.h"
#include "stores/settings_store.h"
#include "velkor.h"

namespace velkorcon {
namespace {

void ReportFailure(int rv) { ReportHsmError(std::string(), rv, std::to_string(rv)); }

bool Contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

void Erase(std::vector<std::string>* list, const std::string& name) {
  auto it = std::find(list->begin(), list->end(), name);
  if (it != list->end()) list->erase(it);
}

// A login tried on "lastip"; the error dialog on failure.
bool TryLogin(const std::string& user, std::string_view password) {
  // Said before anything is sent: the library's own refusal would name no
  // cause but an invalid parameter.
  for (const std::string& too_long : {LoginUserRefusal(user), LoginPasswordRefusal(password)}) {
    if (!too_long.empty()) {
      Ui().ShowMessage(too_long, Tr("Error"), MessageKind::kError);
      return false;
    }
  }
  ScopedHsmSession session;
  const int rv = OpenHsmSession(GetLastIp(), user, password, session.out(), false, false);
  if (rv != D_SUCCESS) ReportFailure(rv);
  return rv == D_SUCCESS;
}

// The HSM's login stored: false when the store did not keep it (said as it
// says it); what it noted of a login it kept (a folder not synced) goes to
// `notes`, for the success box.
bool SaveLogin(const std::string& user, std::string_view password, const std::string& serial, std::string* notes) {
  bool saved = false;
  std::string said;
  std::string caption;
  {
    CollectFailureReports collected;
    saved = SaveHsmSecret(user, password, serial);
    said = collected.Text();
    caption = collected.Caption();
  }
  if (saved) *notes = said;
  else if (!said.empty()) ReportFailureText(said, caption);
  return saved;
}

}  // namespace

DialogOutcome SubmitSecretConfig(const std::string& user, std::string_view password, const std::string& serial) {
  if (user.empty() || password.empty()) return DialogOutcome::kCancelled;
  if (serial.empty()) {
    // Without the HSM's serial the login has no target of its own.
    Ui().ShowMessage(Tr("Could not read the HSM's serial number."), Tr("Credentials settings"), MessageKind::kError);
    return DialogOutcome::kStayOpen;
  }
  if (!TryLogin(user, password)) return DialogOutcome::kStayOpen;
  // A login the store did not keep is no success: the store said why.
  std::string notes;
  if (!SaveLogin(user, password, serial, &notes)) return DialogOutcome::kStayOpen;
  Ui().ShowMessage(WithNotes(Tr("HSM user \"") + user + Tr("\" set sucessfully."), notes), Tr("Credentials settings"),
                   MessageKind::kInfo);
  return DialogOutcome::kAccepted;
}

DialogOutcome SubmitNewUser(const std::string& user, std::string_view password, std::string_view repeat) {
  if (user.empty() || password.empty()) {
    Ui().ShowMessage(Tr("Username and Password can't be empty."), Tr("Empty fields"), MessageKind::kWarning);
    return DialogOutcome::kStayOpen;
  }
  if (password != repeat) {
    Ui().ShowMessage(Tr("Passwords do not match."), Tr("Empty fields"), MessageKind::kWarning);
    return DialogOutcome::kStayOpen;
  }
  // Said before anything is read or sent, with the limit, and the dialog
  // keeps what was typed: the library's own refusal names no field.
  for (const std::string& too_long : {LoginUserRefusal(user), LoginPasswordRefusal(password)}) {
    if (!too_long.empty()) {
      Ui().ShowMessage(too_long, Tr("New user"), MessageKind::kError);
      return DialogOutcome::kStayOpen;
    }
  }
  std::string login_user;
  vq::SecureString login_password;
  // Without the HSM's serial the target would be the console's own login.
  int read = D_SUCCESS;
  const std::string serial = GetLastHsmSerial(&read);
  if (serial.empty()) {
    Ui().ShowMessage(FillIn(Tr(wxTRANSLATE("The user %s was not created on the HSM %s: the HSM's serial number, "
                                           "which chooses the stored login, could not be read: %s. Nothing was "
                                           "changed on the HSM.")),
                            {user, GetLastIp(), HsmErrorCause(read == D_SUCCESS ? D_INVALID_RESPONSE : read)}),
                     Tr("Error"), MessageKind::kError);
    return DialogOutcome::kStayOpen;
  }
  if (!LoadSecret(kHsmUserTarget + serial, &login_user, &login_password)) {
    return DialogOutcome::kStayOpen;
  }
  CreateUserStep step = CreateUserStep::kNotSent;
  const int rv = CreateHsmUser(GetLastIp(), login_user, login_password.view(), user, password, kNewUserAcl, &step);
  if (rv != D_SUCCESS && step == CreateUserStep::kCreate && ReplyMayBeLost(rv)) {
    // The creation went out and its answer was lost: a login as the new
    // user tells whether the HSM made it.
    switch (CheckUserLogin(GetLastIp(), user, password)) {
      case UserPresence::kPresent:
        Ui().ShowMessage(FillIn(Tr(wxTRANSLATE("The answer of the HSM %s to the creation of the user %s was lost "
                                               "(%s), but a login as %s works: the user was created on that HSM. "
                                               "Nothing else was done.")),
                                {GetLastIp(), user, HsmErrorCause(rv), user}),
                         Tr("New user"), MessageKind::kInfo);
        return DialogOutcome::kAccepted;
      case UserPresence::kAbsent:
        // After a time-out the HSM may still be creating it: a refused
        // login now does not show that it will not exist.
        if (!OutcomeMayStillChange(rv)) step = CreateUserStep::kNotCreated;
        break;
      case UserPresence::kUnknown: break;
    }
  }
  if (rv != D_SUCCESS) {
    Ui().ShowMessage(NewUserFailureText(rv, step, user, login_user, GetLastIp()), Tr("New user"),
                     MessageKind::kError);
    return DialogOutcome::kCancelled;
  }
  Ui().ShowMessage(FillIn(Tr(wxTRANSLATE("New user %s created on the HSM %s.")), {user, GetLastIp()}), Tr("New user"),
                   MessageKind::kInfo);
  return DialogOutcome::kAccepted;
}

int MinimumPasswordLength(const std::string& address, const std::string& serial) {
  PWD_SEC_POLICY policy{};
  if (GetHsmPasswordPolicy(address, serial, &policy) != D_SUCCESS) return kDefaultMinPasswordLength;
  return policy.bMinLength;
}

bool PasswordChangeAllowed(std::string_view first, std::string_view second, int min_length) {
  return static_cast<int>(wxString::FromUTF8(first.data(), first.size()).length()) >= min_length && first == second;
}

DialogOutcome SubmitPasswordChange(std::string_view first, std::string_view second, const std::string& serial,
                                   const std::string& address) {
  if (first != second) {
    Ui().ShowMessage(Tr("Passwords do not match."), Tr("Empty fields"), MessageKind::kWarning);
    return DialogOutcome::kStayOpen;
  }
  // Said before anything is sent: the HSM's refusal names no limit.
  if (const std::string too_long = LoginPasswordRefusal(first); !too_long.empty()) {
    Ui().ShowMessage(too_long, Tr("Password change"), MessageKind::kError);
    return DialogOutcome::kStayOpen;
  }
  // The change is made on the HSM the page shows, with that HSM's own
  // login: its user is the one named, and only its stored copies follow.
  PasswordChange change;
  std::string said;
  std::string caption;
  {
    // What the stored logins' writers said is this change's: in its one box.
    CollectFailureReports collected;
    change = ChangeHsmLoginPassword(address, serial, first);
    said = collected.Text();
    caption = collected.Caption();
  }
  const std::string title = Tr("Password change");
  if (change.code != D_SUCCESS) {
    if (!said.empty()) ReportFailureText(said, caption);
    if (const std::string text = PasswordChangeFailureText(change, address, serial); !text.empty()) {
      Ui().ShowMessage(text, title, MessageKind::kError);
    } else {
      ReportFailure(change.code);
    }
    return DialogOutcome::kCancelled;
  }
  // The HSM has the new password whatever the store did: the dialog closes
  // and says which stored logins did not follow.
  if (const std::string kept = KeptOldPasswordText(change, address); !kept.empty()) {
    Ui().ShowMessage(WithNotes(kept, said), title, MessageKind::kWarning);
    return DialogOutcome::kAccepted;
  }
  Ui().ShowMessage(
      WithNotes(FillIn(Tr(wxTRANSLATE("Password from user %s changed on the HSM %s.")), {change.user, address}), said),
      title, MessageKind::kInfo);
  return DialogOutcome::kAccepted;
}

bool ChangeToUser(const std::string& user, std::string_view password, const std::string& serial) {
  if (!TryLogin(user, password)) return false;
  std::string notes;
  if (!SaveLogin(user, password, serial, &notes)) return false;
  Ui().ShowMessage(WithNotes(Tr("Changed user to: ") + user, notes), Tr("User changed"), MessageKind::kInfo);
  return true;
}

int ListUsersForChange(bool ad, bool current_is_directory_user, std::vector<std::string>* users) {
  const int rv = ListHsmUsers(users);
  // A refusal to list lets the person type the user instead; any other
  // failure would offer an empty or partial list without a word.
  if (rv != D_SUCCESS && rv != D_ERR_ACCESS_DENIED) {
    std::string address = GetStoredHsmAddress();
    if (address.empty()) address = GetLastIp();
    Ui().ShowMessage(FillIn(Tr(wxTRANSLATE("The users of the HSM %s could not be listed: %s. The user was not "
                                           "changed.")),
                            {address, HsmErrorCause(rv)}),
                     Tr("Change User"), MessageKind::kError);
    users->clear();
    return rv;
  }
  if (ad && !current_is_directory_user) {
    AdMapping mapping;
    ReadAdMapping(&mapping);
    for (const AdMappingEntry& entry : mapping) Erase(users, entry.hsm_user);
  }
  return rv;
}

ShareLists BuildShareLists(const std::vector<std::string>& all, const std::vector<std::string>& trusted,
                           const std::string& csp_user, bool ad, const AdMapping& mapping) {
  ShareLists lists;
  for (const std::string& name : all) {
    if (!Contains(trusted, name) && name != csp_user) lists.untrusted.push_back(name);
  }
  lists.trusted = trusted;
  if (ad) {
    lists.untrusted = MapHsmUsersToWindows(lists.untrusted, mapping);
    lists.trusted = MapHsmUsersToWindows(lists.trusted, mapping);
  }
  return lists;
}

int LoadShareLists(bool ad, ShareLists* lists, AdMapping* mapping) {
  std::vector<std::string> trusted;
  std::vector<std::string> all;
  ListTrustedUsers(&trusted);
  const int rv = ListHsmUsers(&all);
  mapping->clear();
  if (ad) ReadAdMapping(mapping);
  *lists = BuildShareLists(all, trusted, GetCspUser(), ad, *mapping);
  return rv;
}

namespace {

// Grants or withdraws the read trust of each name in turn (mapped back to
// its HSM user with `ad`), `done` called for each the HSM accepted. At the
// first failure it stops and says, in one box, what the HSM now holds for
// every name: changed, maybe changed (the write's answer was lost and the
// mask could not be read again), or not.
int ApplyReadTrust(const std::vector<std::string>& names, bool add, bool ad,
                   const std::function<void(const std::string&)>& done) {
  AdMapping mapping;
  if (ad) ReadAdMapping(&mapping);
  std::vector<ShareNameResult> results;
  int failed = D_SUCCESS;
  std::string address = GetStoredHsmAddress();
  if (address.empty()) address = GetLastIp();
  {
    // Every selected user, one after the other: a quit waits for the last
    // one, and the end says what the HSM holds for each.
    ChangingOperationScope operation(
        FillIn(add ? Tr(wxTRANSLATE("The read access given to the selected users on the HSM %s"))
                   : Tr(wxTRANSLATE("The read access withdrawn from the selected users on the HSM %s")),
               {address}),
        Tr(wxTRANSLATE("the HSM may hold the change for some of the selected users only")));
    for (const std::string& name : names) {
      if (failed != D_SUCCESS) {
        results.push_back({name, ShareNameResult::kNotTried, D_SUCCESS});
        continue;
      }
      const std::string user = ad ? MapWindowsUserToHsm(name, mapping) : name;
      bool unknown = false;
      const int rv = SetReadTrust(user, add, &unknown);
      if (rv == D_SUCCESS) {
        results.push_back({name, ShareNameResult::kDone, rv});
        done(name);
        continue;
      }
      failed = rv;
      results.push_back(
          {name, unknown ? ShareNameResult::kMaybe : ShareNameResult::kNotDone, rv});
    }
    operation.SetOutcome(failed != D_SUCCESS
                             ? ShareFailureText(results, add, address)
                             : FillIn(add ? Tr(wxTRANSLATE("The HSM %s gave read access to every selected user."))
                                          : Tr(wxTRANSLATE("The HSM %s withdrew the read access of every selected "
                                                           "user.")),
                                      {address}));
  }
  if (failed != D_SUCCESS) {
    // Titled apart from the sharing dialog it stands over.
    Ui().ShowMessage(ShareFailureText(results, add, address), Tr("Error"), MessageKind::kError);
  }
  return failed;
}

}  // namespace

std::string NewUserFailureText(int code, CreateUserStep step, const std::string& user, const std::string& login_user,
                               const std::string& address) {
  const std::string cause = HsmErrorCause(code);
  switch (step) {
    case CreateUserStep::kCreate:
      if (ReplyMayBeLost(code)) {
        return FillIn(Tr(wxTRANSLATE("The answer of the HSM %s to the creation of the user %s was lost: %s. The "
                                     "user may have been created on that HSM; nothing else was done. Look for it "
                                     "in the list of users before creating it again.")),
                      {address, user, cause});
      }
      return FillIn(Tr(wxTRANSLATE("The HSM %s refused to create the user %s: %s. Nothing was changed on the HSM.")),
                    {address, user, cause});
    case CreateUserStep::kLogin:
      return FillIn(Tr(wxTRANSLATE("The user %s was not created: the login as %s on the HSM %s failed: %s. Nothing "
                                   "was changed on the HSM.")),
                    {user, login_user, address, cause});
    case CreateUserStep::kNotCreated:
      return FillIn(Tr(wxTRANSLATE("The user %s was not created on the HSM %s: %s. Nothing was changed on the "
                                   "HSM.")),
                    {user, address, cause});
    case CreateUserStep::kNotSent: break;
  }
  return FillIn(Tr(wxTRANSLATE("The user %s was not created on the HSM %s: %s. Nothing was sent to the HSM.")),
                {user, address, cause});
}

std::string ShareFailureText(const std::vector<ShareNameResult>& results, bool add, const std::string& address) {
  std::string text =
      FillIn(add ? Tr(wxTRANSLATE("Read access could not be given to every selected user on the HSM %s. What the "
                                  "HSM now holds:"))
                 : Tr(wxTRANSLATE("Read access could not be withdrawn from every selected user on the HSM %s. What "
                                  "the HSM now holds:")),
             {address});
  for (const ShareNameResult& r : results) {
    std::string line;
    switch (r.state) {
      case ShareNameResult::kDone:
        line = FillIn(add ? Tr(wxTRANSLATE("%s: given read access.")) : Tr(wxTRANSLATE("%s: read access withdrawn.")),
                      {r.name});
        break;
      case ShareNameResult::kMaybe:
        line = FillIn(add ? Tr(wxTRANSLATE("%s: may have been given read access; the HSM's answer was lost: %s."))
                          : Tr(wxTRANSLATE("%s: read access may have been withdrawn; the HSM's answer was lost: %s.")),
                      {r.name, HsmErrorCause(r.code)});
        break;
      case ShareNameResult::kNotDone:
        line = FillIn(Tr(wxTRANSLATE("%s: not changed: %s.")), {r.name, HsmErrorCause(r.code)});
        break;
      case ShareNameResult::kNotTried:
        line = FillIn(Tr(wxTRANSLATE("%s: not changed (not tried after the failure).")), {r.name});
        break;
    }
    text += "\n" + line;
  }
  return text;
}

int ShareSelected(const std::vector<std::string>& names, bool add, bool ad, std::vector<std::string>* from,
                  std::vector<std::string>* to) {
  return ApplyReadTrust(names, add, ad, [&](const std::string& name) {
    Erase(from, name);
    to->push_back(name);
  });
}

int AddTypedTrustedUser(const std::string& name, std::vector<std::string>* trusted) {
  return ApplyReadTrust({name}, true, false, [&](const std::string& done) { trusted->push_back(done); });
}

int RemoveTrustedRows(const std::vector<std::string>& names, bool ad, std::vector<std::string>* trusted) {
  if (names.empty()) {
    Ui().ShowMessage(Tr("Select one or more users to remove from trusted list."), Tr("Select one or more"),
                     MessageKind::kInfo);
    return D_SUCCESS;
  }
  return ApplyReadTrust(names, false, ad, [&](const std::string& done) { Erase(trusted, done); });
}

}  // namespace velkorcon
