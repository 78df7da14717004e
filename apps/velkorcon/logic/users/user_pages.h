// SPDX-License-Identifier: Apache-2.0
// user_pages.h - what the HSM user dialogs and the current-user page do
// behind their controls: the checks of a new user and of a new password, the
// stored per-HSM login, the change of user, and the partition-sharing lists.
// Messages and the HSM error dialog go through the user interaction.
#ifndef VELKORCON_USER_PAGES_H
#define VELKORCON_USER_PAGES_H

#include <string>
#include <string_view>
#include <vector>

#include "hsm/hsm_users.h"
#include "users/ad_integration.h"
#include "velkor.h"

namespace velkorcon {

// How a dialog's OK ends.
enum class DialogOutcome { kStayOpen, kAccepted, kCancelled };

// The permission mask asked for a new user (the wrapper adds its bits).
inline constexpr uint32_t kNewUserAcl = 288;
// Minimum password length when the policy cannot be read.
inline constexpr int kDefaultMinPasswordLength = 8;
// Permission bit: may create users.
inline constexpr uint32_t kAclCreateUsers = 0x10;

// The credential dialog's OK: tries the login on "lastip" and stores it as
// `velkor_hsmuser` + serial. Empty fields cancel; a refused login stays open.
DialogOutcome SubmitSecretConfig(const std::string& user, std::string_view password, const std::string& serial);

// The new-user dialog's OK. A failure is said in one box naming the user
// and the HSM (NewUserFailureText).
DialogOutcome SubmitNewUser(const std::string& user, std::string_view password, std::string_view repeat);
// What a failed creation of `user` means, by the request that failed:
// nothing sent, the login as `login_user` failed, the HSM refused, its
// answer to the creation was lost and no login could tell (the user may
// have been created), or a login showed the user was not made.
std::string NewUserFailureText(int code, CreateUserStep step, const std::string& user, const std::string& login_user,
                               const std::string& address);

// The minimum length of the policy of the HSM `serial` at `address`, read
// with that HSM's stored login (GetHsmPasswordPolicy), or
// kDefaultMinPasswordLength without a policy.
int MinimumPasswordLength(const std::string& address, const std::string& serial);
bool PasswordChangeAllowed(std::string_view first, std::string_view second, int min_length);
// The password dialog's OK: changes the password of the user of the
// stored login of the HSM `serial` at `address` (ChangeHsmLoginPassword)
// and names that user, or the stored logins that kept the old password.
DialogOutcome SubmitPasswordChange(std::string_view first, std::string_view second, const std::string& serial,
                                   const std::string& address);

// The change of user: logs in as `user` on "lastip" and stores the login.
bool ChangeToUser(const std::string& user, std::string_view password, const std::string& serial);
// The users offered by the change of user (without the mapped directory
// users for a local user when `ad`); ListHsmUsers' code. A failure other
// than the HSM's refusal to list is said in a box naming the HSM, and
// leaves `users` empty.
int ListUsersForChange(bool ad, bool current_is_directory_user, std::vector<std::string>* users);

// The sharing dialog's two lists as shown.
struct ShareLists {
  std::vector<std::string> untrusted;
  std::vector<std::string> trusted;
};
// All users minus the trusted ones minus the CSP user; with `ad`, both
// lists mapped to account names, empty names dropped.
ShareLists BuildShareLists(const std::vector<std::string>& all, const std::vector<std::string>& trusted,
                           const std::string& csp_user, bool ad, const AdMapping& mapping);
// Reads the lists from the HSM; the result is ListHsmUsers' code.
int LoadShareLists(bool ad, ShareLists* lists, AdMapping* mapping);

// What a sharing run left on the HSM for one displayed name.
struct ShareNameResult {
  enum State { kDone, kMaybe, kNotDone, kNotTried };
  std::string name;
  State state;
  int code;  // the failing request's code (kMaybe, kNotDone)
};
// The one box after a failed sharing run: per name, what the HSM now holds.
std::string ShareFailureText(const std::vector<ShareNameResult>& results, bool add, const std::string& address);

// Grants (add) or withdraws the read trust of each displayed name in order
// (mapped back to its HSM user with `ad`), moving it between `from` and
// `to`; stops at the first failure and says, in one box, what the HSM now
// holds for every name (ShareFailureText). Returns 0 or the
// failing code.
int ShareSelected(const std::vector<std::string>& names, bool add, bool ad, std::vector<std::string>* from,
                  std::vector<std::string>* to);
// The manual layout: a typed name is sent as typed and joins `trusted`.
int AddTypedTrustedUser(const std::string& name, std::vector<std::string>* trusted);
// Removes the selected names (mapped back with `ad`); with none selected
// it asks for a selection. 0 or the failing code. The caller tells the
// success once the list shows it.
int RemoveTrustedRows(const std::vector<std::string>& names, bool ad, std::vector<std::string>* trusted);

}  // namespace velkorcon

#endif  // VELKORCON_USER_PAGES_H
