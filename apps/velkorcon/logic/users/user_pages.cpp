// SPDX-License-Identifier: Apache-2.0
#include "users/user_pages.h"

#include <wx/intl.h>

#include <algorithm>

#include "hsm/console_helpers.h"
#include "hsm/hsm_error.h"
#include "hsm/hsm_session.h"
#include "hsm/hsm_users.h"
#include "hsm/user_interaction.h"
#include "stores/catalogue.h"
#include "stores/csp_config.h"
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
  ScopedHsmSession session;
  const int rv = OpenHsmSession(GetLastIp(), user, password, session.out(), false, false);
  if (rv != D_SUCCESS) ReportFailure(rv);
  return rv == D_SUCCESS;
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
  if (!SaveHsmSecret(user, password, serial)) return DialogOutcome::kStayOpen;
  Ui().ShowMessage(Tr("HSM user \"") + user + Tr("\" set sucessfully."), Tr("Credentials settings"),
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
  std::string login_user;
  vq::SecureString login_password;
  // Without the HSM's serial the target would be the console's own login.
  const std::string serial = GetLastHsmSerial();
  if (serial.empty()) {
    Ui().ShowMessage(FillIn(Tr("The serial number of the HSM %s could not be read: no user was created."), {GetLastIp()}), Tr("Error"),
                     MessageKind::kError);
    return DialogOutcome::kStayOpen;
  }
  if (!LoadSecret(kHsmUserTarget + serial, &login_user, &login_password)) {
    return DialogOutcome::kStayOpen;
  }
  const int rv = CreateHsmUser(GetLastIp(), login_user, login_password.view(), user, password, kNewUserAcl);
  if (rv != D_SUCCESS) {
    ReportFailure(rv);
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
  // The change is made on the HSM the page shows, with that HSM's own
  // login: its user is the one named, and only its stored copies follow.
  const PasswordChange change = ChangeHsmLoginPassword(address, serial, first);
  const std::string title = Tr("Password change");
  if (change.code != D_SUCCESS) {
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
    Ui().ShowMessage(kept, title, MessageKind::kWarning);
    return DialogOutcome::kAccepted;
  }
  Ui().ShowMessage(FillIn(Tr(wxTRANSLATE("Password from user %s changed on the HSM %s.")), {change.user, address}),
                   title, MessageKind::kInfo);
  return DialogOutcome::kAccepted;
}

bool ChangeToUser(const std::string& user, std::string_view password, const std::string& serial) {
  if (!TryLogin(user, password)) return false;
  if (!SaveHsmSecret(user, password, serial)) return false;
  Ui().ShowMessage(Tr("Changed user to: ") + user, Tr("User changed"), MessageKind::kInfo);
  return true;
}

int ListUsersForChange(bool ad, bool current_is_directory_user, std::vector<std::string>* users) {
  const int rv = ListHsmUsers(users);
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

int ShareSelected(const std::vector<std::string>& names, bool add, bool ad, std::vector<std::string>* from,
                  std::vector<std::string>* to) {
  AdMapping mapping;
  if (ad) ReadAdMapping(&mapping);
  for (const std::string& name : names) {
    const std::string user = ad ? MapWindowsUserToHsm(name, mapping) : name;
    const int rv = add ? AddTrustedUser(user) : RemoveTrustedUser(user);
    if (rv != D_SUCCESS) {
      ReportFailure(rv);
      return rv;
    }
    Erase(from, name);
    to->push_back(name);
  }
  return D_SUCCESS;
}

int AddTypedTrustedUser(const std::string& name, std::vector<std::string>* trusted) {
  const int rv = AddTrustedUser(name);
  if (rv != D_SUCCESS) {
    ReportFailure(rv);
    return rv;
  }
  trusted->push_back(name);
  return D_SUCCESS;
}

int RemoveTrustedRows(const std::vector<std::string>& names, bool ad, std::vector<std::string>* trusted) {
  if (names.empty()) {
    Ui().ShowMessage(Tr("Select one or more users to remove from trusted list."), Tr("Select one or more"),
                     MessageKind::kInfo);
    return D_SUCCESS;
  }
  AdMapping mapping;
  if (ad) ReadAdMapping(&mapping);
  for (const std::string& name : names) {
    const std::string user = ad ? MapWindowsUserToHsm(name, mapping) : name;
    const int rv = RemoveTrustedUser(user);
    if (rv != D_SUCCESS) {
      ReportFailure(rv);
      return rv;
    }
    Erase(trusted, name);
  }
  return D_SUCCESS;
}

}  // namespace velkorcon
