// SPDX-License-Identifier: Apache-2.0
// hsm_users.h - the user pages' HSM work: create a user, change the
// current user's password, read the password policy, list users, and share
// the partition (the read trust) with other users. Each call opens its own
// session, makes one request and closes the session.
#ifndef VELKORCON_HSM_USERS_H
#define VELKORCON_HSM_USERS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velkor.h"

namespace velkorcon {

// Users the console keeps for itself; never listed.
inline constexpr const char* kReservedUsers[] = {"tesselpuk", "IntegracaoAD"};

inline constexpr uint32_t kTrustDelete = 0x1;
inline constexpr uint32_t kTrustRead = 0x2;
inline constexpr uint32_t kTrustCreate = 0x4;
inline constexpr uint32_t kTrustUpdate = 0x8;
inline constexpr uint32_t kTrustBits = kTrustDelete | kTrustRead | kTrustCreate | kTrustUpdate;

// The mask sent for a new user: 0x80 as it is, anything else with 0x5F added.
uint32_t NewUserMask(uint32_t mask);
// The mask after granting, or withdrawing, the read trust.
uint32_t GrantReadTrustMask(uint32_t mask);
uint32_t WithdrawTrustMask(uint32_t mask);
// Whether a listed user name is shown.
bool IsListedUser(const std::string& name);

// How far a user's creation went: nothing sent, the login to the HSM
// made (or tried), the creation itself sent; kNotCreated when its answer
// was lost and a check found no such user (never after a time-out: the
// HSM may still make it).
enum class CreateUserStep { kNotSent, kLogin, kCreate, kNotCreated };
// What a login as a user that may just have been created tells: that it
// exists (the login works), that it does not (the HSM refused the login),
// or nothing (the HSM did not answer).
enum class UserPresence { kPresent, kAbsent, kUnknown };
UserPresence CheckUserLogin(const std::string& address, const std::string& user, std::string_view password);
// Names and passwords are UTF-8; over 16 bytes they are refused with
// D_INVALID_PARAM before any session is opened. `step`, when given, tells
// which request the result belongs to.
int CreateHsmUser(const std::string& address, const std::string& login_user, std::string_view login_password,
                  const std::string& new_user, std::string_view new_password, uint32_t mask,
                  CreateUserStep* step = nullptr);
int ChangeCurrentUserPassword(std::string_view new_password);

// A password change of the user of the console's own login ("user@address"
// in `velkor_hsmuser`, the login every stored session uses) and what follows
// it in the store. That user is read before anything is sent: without one
// the change is not made (-1). After a change every stored copy of that
// login follows (RenewStoredPasswords).
// Why a change was not sent at all.
enum class PasswordChangeRefusal {
  kNone,
  kNoStoredLogin,  // no stored login for that HSM
  kStoreUnread,    // the credential store could not be read: its login is not known
  kOtherUser,      // its stored login is of another user than the one required
};
struct PasswordChange {
  int code = -1;     // the HSM's answer; -1 when no user is known
  std::string user;  // the HSM user whose password was changed (bare name)
  PasswordChangeRefusal refusal = PasswordChangeRefusal::kNone;
  // kStoreUnread: the store's own words (what could not be read, and why).
  std::string store_failure;
  // The reply to the change was lost and no login afterwards proved it (a
  // time-out proves nothing by the old password still working): the HSM may
  // hold the new password; no stored copy followed.
  bool outcome_unknown = false;
  // Stored logins that still hold the old password: after an accepted change
  // the ones whose write failed; after an unknown outcome all of them.
  std::vector<std::string> kept_old;
  // Stored logins of that user that held neither password (set meanwhile,
  // e.g. by another console): left as they are.
  std::vector<std::string> not_updated;
};
PasswordChange ChangeConsoleUserPassword(std::string_view new_password, const std::string& serial);
// The logins that follow a password change of `stored_user`
// ("user@address") from `old_password` to `new_password`: the console's
// own, the per-HSM one of `serial`, and (when the provider's host is that
// address) the CryptoAPI provider's and the PKCS#11 module's. Each is
// rewritten only while it holds that user with the old password; its user
// name never changes and nothing else is written.
void RenewStoredPasswords(const std::string& stored_user, std::string_view old_password,
                          std::string_view new_password, const std::string& serial);
// A password change on the HSM at `address` whose serial is `serial`, made
// with that HSM's own stored login (`velkor_hsmuser` + serial) and for its
// user; with `required_user` set, a login of another user is refused (-1,
// nothing sent). Only after the HSM accepted do that HSM's stored copies
// follow: its own login, the console's when it names that user at
// `address`, and the provider's and the module's when the provider's host
// is `address`. Nothing of another HSM is asked or written.
// When the reply to the change is lost (the connection failed after the
// request could have arrived), a login with the new password on that HSM
// tells: it works, the change was made and the copies follow; the old one
// works, nothing changed (the lost reply's code stays), except after a
// time-out (OutcomeMayStillChange), when the HSM may act later; otherwise
// the outcome is unknown (`outcome_unknown`).
PasswordChange ChangeHsmLoginPassword(const std::string& address, const std::string& serial,
                                      std::string_view new_password, const std::string& required_user = {});
// What a change that the HSM accepted left behind when stored copies kept
// the old password or hold another one: the user, the HSM and those logins,
// in the person's language. Empty when every copy followed.
std::string KeptOldPasswordText(const PasswordChange& change, const std::string& address);
// What a change that was never sent, or whose outcome is unknown, means for
// the person: which HSM has no stored login, whose login it holds, or that
// the password may have been changed there. Empty for an HSM's or the
// library's refusal, which the error dialog tells.
std::string PasswordChangeFailureText(const PasswordChange& change, const std::string& address,
                                      const std::string& serial, const std::string& required_user = {});
// The password policy of the HSM at `address` (serial `serial`), read with
// that HSM's stored login as the password change finds it; -1 without one,
// and then nothing is sent to any HSM.
int GetHsmPasswordPolicy(const std::string& address, const std::string& serial, PWD_SEC_POLICY* policy);
// Append to the list; never clear it.
int ListHsmUsers(std::vector<std::string>* list);
int ListTrustedUsers(std::vector<std::string>* list);
// Grants (`grant`) or withdraws the read trust of the HSM user `name`: a
// session, the user's mask read, the new mask written. When the write's
// answer is lost the mask is read again in a new session: written, it is
// a success; as it was, the lost answer's code stays, unless the answer
// did not come in time (the HSM may still write it). `outcome_unknown`,
// when given, is set when that read could not be made either, or after
// such a time-out: the HSM may have changed the mask.
int SetReadTrust(const std::string& name, bool grant, bool* outcome_unknown);
int AddTrustedUser(const std::string& name);
int RemoveTrustedUser(const std::string& name);

}  // namespace velkorcon

#endif  // VELKORCON_HSM_USERS_H
