// SPDX-License-Identifier: Apache-2.0
#include "hsm/hsm_users.h"

#include <cstring>

#include <wx/intl.h>

#include "hsm/console_helpers.h"
#include "hsm/hsm_error.h"
#include "stores/catalogue.h"
#include "hsm/hsm_session.h"
#include "hsm/hsm_work.h"
#include "stores/csp_config.h"
#include "stores/file_writes.h"
#include "stores/saved_credentials.h"
#include "vq_secure.h"

namespace velkorcon {
namespace {

// Creates and lists HSM users, changes their trust bits and passwords, and brings the
// workstation's stored logins into step with a changed password. The operations open their own
// session, with a stored login or one passed in, and make the library calls through RunHsmCall. A
// call that changes the HSM runs inside a ChangingOperationScope, which is given the outcome to
// report. When the reply to a trust or login password change may be lost, a second session finds
// out what the HSM holds. Stored passwords are rewritten after the HSM has taken the new one,
// never before.
constexpr uint32_t kTrustOnlyMask = 0x80;
constexpr uint32_t kNewUserBits = 0x5F;
constexpr uint32_t kTrustExtraBit = 0x400;
// One byte is left for the terminator: a 17-byte field takes 16 bytes of text.
constexpr size_t kUserFieldChars = sizeof(USER_INFO::szUserId) - 1;

// The record may hold a password: wiped on every path.
struct UserRecord {
  // Zeroed at the start, which is what terminates the texts FillUser copies in without a
  // terminator of their own.
  USER_INFO info{};
  ~UserRecord() { vq::SecureZero(&info, sizeof(info)); }
};

// A text that does not fit its 17-byte field with the terminator is
// refused: a cut name would address another user.
bool Fits(std::string_view text) {
  return text.size() <= kUserFieldChars && text.find('\0') == std::string_view::npos;
}

// Both texts are checked before either is copied, so a refused record stays as it was.
bool FillUser(UserRecord* rec, const std::string& name, std::string_view password, uint32_t mask) {
  if (!Fits(name) || !Fits(password)) return false;
  std::memcpy(rec->info.szUserId, name.data(), name.size());
  std::memcpy(rec->info.szPassword, password.data(), password.size());
  rec->info.dwAuthMask = mask;
  return true;
}

// The library hands back the caller's vector as `param`. Names are appended, and the final call,
// which carries no user, adds nothing.
int CollectUser(char* name, void* param, BOOL final_call) {
  if (final_call || name == nullptr) return 0;
  auto* list = static_cast<std::vector<std::string>*>(param);
  if (IsListedUser(name)) list->emplace_back(name);
  return 0;
}

int CollectReadTrust(char* name, DWORD mask, void* param, BOOL final_call) {
  if (final_call || name == nullptr) return 0;
  // A user whose mask has other trust bits but not the read bit is left out.
  if ((mask & kTrustRead) != 0) static_cast<std::vector<std::string>*>(param)->emplace_back(name);
  return 0;
}

// Reads the user's mask, passes it through `change` and writes the result. A write whose reply was
// lost still returns success when a second read shows the wanted mask. `outcome_unknown` may be
// null; it becomes true only when the second read cannot settle the matter, and the early returns
// leave it false.
int SetUserMask(const std::string& name, uint32_t (*change)(uint32_t), bool* outcome_unknown) {
  if (outcome_unknown != nullptr) *outcome_unknown = false;
  if (!Fits(name)) return D_INVALID_PARAM;
  ScopedHsmSession session;
  if (const int rv = OpenStoredSession(false, session.out()); rv != D_SUCCESS) return rv;
  // The library takes a pointer to writable characters, so it gets a copy of the name.
  std::string user = name;
  DWORD mask = 0;
  // The new mask keeps the bits read: a refused read writes nothing.
  if (const int rv = RunHsmCall([&] { return DGetUserAcl(session.get(), user.data(), &mask); }); rv != D_SUCCESS)
    return rv;
  const uint32_t wanted = change(mask);
  UserRecord rec;
  // Cannot refuse here: the name passed Fits above, and an empty password fits.
  FillUser(&rec, name, std::string(), wanted);
  // From the write to the read that checks a lost answer: a quit waits.
  ChangingOperationScope operation(
      FillIn(Tr(wxTRANSLATE("The change of the access of the user \"%s\" to this partition")), {name}),
      FillIn(Tr(wxTRANSLATE("the HSM may have changed the access of the user \"%s\"")), {name}));
  const int rv = RunHsmCall([&] {
    return DSetUserParam(session.get(), UP_AUTH_MASK, reinterpret_cast<BYTE*>(&rec.info), sizeof(rec.info), 0);
  });
  const std::string done =
      FillIn(Tr(wxTRANSLATE("The HSM changed the access of the user \"%s\" to this partition.")), {name});
  // Sets the outcome from the bare code first; the checks below replace it when they learn more
  // about a lost reply.
  operation.SetOutcomeByCode(rv, done);
  if (rv == D_SUCCESS || !ReplyMayBeLost(rv)) return rv;
  // The HSM may have written the mask before its answer was lost: the
  // mask read again in a new session tells.
  ScopedHsmSession check;
  DWORD now = 0;
  if (OpenStoredSession(false, check.out()) == D_SUCCESS &&
      RunHsmCall([&] { return DGetUserAcl(check.get(), user.data(), &now); }) == D_SUCCESS) {
    if (now == wanted) {
      operation.SetOutcome(done);
      return D_SUCCESS;
    }
    // After a time-out the HSM may write it later: the mask as it was
    // does not show that it stays so.
    if (!OutcomeMayStillChange(rv)) {
      operation.SetOutcome(FillIn(Tr(wxTRANSLATE("The answer of the HSM to the change of the access of the user "
                                                 "\"%s\" was lost; read again, the access is as it was.")),
                                  {name}));
      return rv;
    }
  }
  // Reached when the second read failed, or when it showed another mask after a code that lets the
  // HSM still act later.
  if (outcome_unknown != nullptr) *outcome_unknown = true;
  return rv;
}

}  // namespace

// A mask of exactly 0x80 is kept as it is; others gain the new-user bits, so 0 becomes 0x5F and
// 0x81 becomes 0xDF.
uint32_t NewUserMask(uint32_t mask) { return mask == kTrustOnlyMask ? mask : mask | kNewUserBits; }
// Earlier trust bits are cleared before the read bit is set, so the user ends with read trust
// alone, while bits outside the trust group are kept.
uint32_t GrantReadTrustMask(uint32_t mask) { return (mask & ~(kTrustBits | kTrustExtraBit)) | kTrustRead; }
uint32_t WithdrawTrustMask(uint32_t mask) { return mask & ~kTrustBits; }

bool IsListedUser(const std::string& name) {
  // The comparison is exact, including upper and lower case.
  for (const char* reserved : kReservedUsers) {
    if (name == reserved) return false;
  }
  return true;
}

// `step` is moved on before each stage begins, so on a failure it names the stage that failed;
// after a success it stays at kCreate. The returned code is that of the stage reached, and a lost
// reply is returned as it came, without a second look at the HSM.
int CreateHsmUser(const std::string& address, const std::string& login_user, std::string_view login_password,
                  const std::string& new_user, std::string_view new_password, uint32_t mask,
                  CreateUserStep* step) {
  // Takes the steps when the caller passes null, so the code below can write them without
  // checking.
  CreateUserStep ignored;
  if (step == nullptr) step = &ignored;
  *step = CreateUserStep::kNotSent;
  UserRecord rec;
  // Checked before the session opens: a name or password that does not fit costs no login and
  // leaves the step at kNotSent.
  if (!FillUser(&rec, new_user, new_password, NewUserMask(mask))) return D_INVALID_PARAM;
  ScopedHsmSession session;
  *step = CreateUserStep::kLogin;
  if (const int rv = OpenHsmSession(address, login_user, login_password, session.out(), true, false);
      rv != D_SUCCESS) {
    return rv;
  }
  *step = CreateUserStep::kCreate;
  // Starts after the login, since a failed login has created nothing that a quit would need to
  // wait for.
  ChangingOperationScope operation(
      FillIn(Tr(wxTRANSLATE("The creation of the user \"%s\" on the HSM %s")), {new_user, address}),
      FillIn(Tr(wxTRANSLATE("the HSM may have made the user \"%s\"")), {new_user}));
  const int rv = RunHsmCall([&] { return DCreateUser(session.get(), rec.info); });
  operation.SetOutcomeByCode(rv, FillIn(Tr(wxTRANSLATE("The HSM %s made the user \"%s\".")), {address, new_user}));
  return rv;
}

// Tries to log in and closes the session at once. The answer is about name and password together:
// an existing user with another password is refused by the HSM too, and so gives kAbsent.
UserPresence CheckUserLogin(const std::string& address, const std::string& user, std::string_view password) {
  ScopedHsmSession session;
  const int rv = OpenHsmSession(address, user, password, session.out(), true, false);
  if (rv == D_SUCCESS) return UserPresence::kPresent;
  // Only the HSM's own refusal says the user is not there.
  constexpr int kFirstHsmCode = 5000;
  // The simulator's 5002 for a wrong password gives kAbsent; a negative code from a refused
  // connection gives kUnknown.
  return rv >= kFirstHsmCode ? UserPresence::kAbsent : UserPresence::kUnknown;
}

// Changes the password on the HSM for the user of the console's stored login. The stored copies
// are left to the caller, as in ChangeConsoleUserPassword; until they follow, the next stored
// login would use the old password.
int ChangeCurrentUserPassword(std::string_view new_password) {
  // A zero byte would end the text early, and the HSM could take a shorter password than the one
  // typed.
  if (new_password.find('\0') != std::string_view::npos) return D_INVALID_PARAM;
  ScopedHsmSession session;
  if (const int rv = OpenStoredSession(false, session.out()); rv != D_SUCCESS) return rv;
  vq::SecureVector text(new_password.begin(), new_password.end());
  text.push_back('\0');
  ChangingOperationScope operation(
      Tr(wxTRANSLATE("The password change of the console's HSM user")),
      Tr(wxTRANSLATE("the HSM may hold the new password while the stored logins keep the old one")));
  const int rv = RunHsmCall([&] {
    // The length leaves out the terminator: a password of 8 bytes sits in 9 and is passed as 8.
    return DSetUserParam(session.get(), UP_PASSWORD, text.data(), static_cast<DWORD>(new_password.size()), 0);
  });
  operation.SetOutcomeByCode(rv, Tr(wxTRANSLATE("The HSM took the new password of the console's HSM user.")));
  return rv;
}

// The old password is read before the change, because afterwards it is the means of recognising
// the copies to renew. `user` is filled in only after the HSM accepted the change, so it stays
// empty on the earlier returns.
PasswordChange ChangeConsoleUserPassword(std::string_view new_password, const std::string& serial) {
  PasswordChange change;
  std::string stored_user;
  vq::SecureString old_password;
  if (!LoadSecret(kHsmUserTarget, &stored_user, &old_password)) return change;
  const StoredLogin login = SplitStoredUser(stored_user);
  if (login.user.empty() || login.address.empty()) return change;
  change.code = ChangeCurrentUserPassword(new_password);
  if (change.code != D_SUCCESS) return change;
  change.user = login.user;
  RenewStoredPasswords(stored_user, old_password.view(), new_password, serial);
  return change;
}

// The console's copy is stored as "user@address", the others under the bare user name, so each is
// renewed under its own form. A login that does not split into both parts renews nothing.
void RenewStoredPasswords(const std::string& stored_user, std::string_view old_password,
                          std::string_view new_password, const std::string& serial) {
  const StoredLogin login = SplitStoredUser(stored_user);
  if (login.user.empty() || login.address.empty()) return;
  RenewSecretPassword(kHsmUserTarget, stored_user, old_password, new_password);
  if (!serial.empty()) RenewSecretPassword(kHsmUserTarget + serial, login.user, old_password, new_password);
  // The CSP and PKCS#11 copies carry no address; the CSP host tells whether they belong to this
  // HSM.
  if (GetCspHost() == login.address) {
    RenewSecretPassword(kCspHsmTarget, login.user, old_password, new_password);
    RenewSecretPassword(kP11HsmTarget, login.user, old_password, new_password);
  }
}

namespace {

// One stored copy after a change: renewed when it held `user` with the old
// password; `kept_old` names it when it did but could not be rewritten, and
// `not_updated` when it holds that user with a third password (set
// meanwhile by someone else): it is left alone, but not silently. A copy
// that keeps the user without a password (a login that asks for it) has
// nothing to follow.
void Follow(const std::string& target, const std::string& user, std::string_view old_password,
            std::string_view new_password, std::vector<std::string>* kept_old,
            std::vector<std::string>* not_updated) {
  std::string stored_user;
  vq::SecureString stored_password;
  if (!LoadSecret(target, &stored_user, &stored_password)) return;
  // A load can succeed and give an empty user, which must not match an empty `user`.
  if (stored_user.empty() || stored_user != user) return;
  if (stored_password.view() != old_password) {
    // A copy that already holds the new password is up to date and goes into neither list.
    if (!stored_password.view().empty() && stored_password.view() != new_password) not_updated->push_back(target);
    return;
  }
  if (!RenewSecretPassword(target, user, old_password, new_password)) kept_old->push_back(target);
}

// The stored copies that hold `user` of `address` with `password` now.
std::vector<std::string> CopiesHolding(const std::string& address, const std::string& serial,
                                       const std::string& user, std::string_view password) {
  // These are the same copies, under the same name forms, that ChangeHsmLoginPassword follows; a
  // target added in one place is needed in the other.
  std::vector<std::pair<std::string, std::string>> copies = {{kHsmUserTarget + serial, user},
                                                             {kHsmUserTarget, user + "@" + address}};
  if (GetCspHost() == address) {
    copies.emplace_back(kCspHsmTarget, user);
    copies.emplace_back(kP11HsmTarget, user);
  }
  std::vector<std::string> holding;
  for (const auto& [target, stored_as] : copies) {
    std::string stored_user;
    vq::SecureString stored_password;
    // The user must match as well as the password, or a console login for another HSM with the
    // same password would be named.
    if (LoadSecret(target, &stored_user, &stored_password) && stored_user == stored_as &&
        stored_password.view() == password)
      holding.push_back(target);
  }
  return holding;
}

// Two targets "a" and "b" give "a, b"; an empty list gives an empty text.
std::string JoinTargets(const std::vector<std::string>& targets) {
  std::string joined;
  for (const std::string& target : targets) joined += (joined.empty() ? "" : ", ") + target;
  return joined;
}

}  // namespace

namespace {

// The login that acts on the HSM `serial` at `address`: its own stored
// login, else the console's when it names this HSM ("user@address"); never
// a login of another HSM. False without one.
bool FindHsmLogin(const std::string& address, const std::string& serial, std::string* user,
                  vq::SecureString* password) {
  // With an empty serial the HSM's own target would be the console's target, and the lookup below
  // would accept that login without comparing its address.
  if (address.empty() || serial.empty()) return false;
  if (LoadSecret(kHsmUserTarget + serial, user, password) && !user->empty() && !password->empty()) return true;
  // The first lookup may have filled one of the two outputs; both are emptied so that no half of
  // it mixes with the console's login.
  user->clear();
  *password = vq::SecureString();
  std::string console_user;
  const std::string at_address = "@" + address;
  // The stored text must be longer than "@address": this refuses a login without a user and keeps
  // the subtraction from wrapping. For "op@host" and the address "host", 7 is over 5, the end from
  // position 2 matches, and the user is "op".
  if (!LoadSecret(kHsmUserTarget, &console_user, password) || password->empty() ||
      console_user.size() <= at_address.size() ||
      console_user.compare(console_user.size() - at_address.size(), at_address.size(), at_address) != 0) {
    *password = vq::SecureString();
    return false;
  }
  *user = console_user.substr(0, console_user.size() - at_address.size());
  return true;
}

// False covers every failure, a lost connection as well as a refused password, so it does not
// prove that the password is wrong.
bool LogsIn(const std::string& address, const std::string& user, std::string_view password) {
  ScopedHsmSession session;
  return OpenHsmSession(address, user, password, session.out(), true, false) == D_SUCCESS;
}

}  // namespace

// Finds the stored login for this HSM, changes its password there, settles a lost reply by logging
// in again, and then updates the stored copies. A `refusal` means that nothing was sent. After a
// success, `kept_old` and `not_updated` name the copies that did not follow; with
// `outcome_unknown`, `kept_old` names copies left alone on purpose.
PasswordChange ChangeHsmLoginPassword(const std::string& address, const std::string& serial,
                                      std::string_view new_password, const std::string& required_user) {
  PasswordChange change;
  const std::string own_target = kHsmUserTarget + serial;
  std::string user;
  vq::SecureString old_password;
  bool found = false;
  {
    // A store that cannot be read is this change's own failure, said in its
    // one box: a login may well be stored there.
    CollectFailureReports store;
    found = FindHsmLogin(address, serial, &user, &old_password);
    change.store_failure = store.Text();
  }
  if (!found) {
    // The text collected from the store separates the two cases: none means there is no login,
    // some means the store could not be read.
    change.refusal = change.store_failure.empty() ? PasswordChangeRefusal::kNoStoredLogin
                                                  : PasswordChangeRefusal::kStoreUnread;
    return change;
  }
  // A login was found after all, so a report from an earlier lookup no longer matters.
  change.store_failure.clear();
  // An empty `required_user` accepts whichever user is stored.
  if (!required_user.empty() && user != required_user) {
    change.refusal = PasswordChangeRefusal::kOtherUser;
    change.user = user;
    return change;
  }
  if (new_password.find('\0') != std::string_view::npos) {
    change.code = D_INVALID_PARAM;
    return change;
  }
  // From the change to the stored copies that follow it: a quit waits.
  ChangingOperationScope operation(
      FillIn(Tr(wxTRANSLATE("The password change of the user \"%s\" on the HSM %s")), {user, address}),
      Tr(wxTRANSLATE("the HSM may hold the new password while the stored logins keep the old one")));
  {
    // The inner block closes this session before the logins below test which password works.
    ScopedHsmSession session;
    change.code = OpenHsmSession(address, user, old_password.view(), session.out(), true, false);
    // Nothing has been sent yet: a failed login returns with its code and an empty `user`.
    if (change.code != D_SUCCESS) return change;
    vq::SecureVector text(new_password.begin(), new_password.end());
    text.push_back('\0');
    change.code = RunHsmCall([&] {
      return DSetUserParam(session.get(), UP_PASSWORD, text.data(), static_cast<DWORD>(new_password.size()), 0);
    });
  }
  change.user = user;
  if (change.code != D_SUCCESS && ReplyMayBeLost(change.code)) {
    // The HSM may have acted before its reply was lost: a login with the
    // new password proves the change. The old one still working proves
    // nothing after a time-out, as the HSM may take the change after it.
    if (LogsIn(address, user, new_password)) {
      // From here the change counts as made, and the stored copies are renewed as after a plain
      // success.
      change.code = D_SUCCESS;
    } else if (OutcomeMayStillChange(change.code) || !LogsIn(address, user, old_password.view())) {
      // Unknown also when neither password logs in, as nothing then shows which one the HSM holds.
      // The old password is tried only if the HSM can no longer act on the request.
      change.outcome_unknown = true;
    }
  }
  if (change.outcome_unknown) {
    // Not renewed on a guess: they are named as keeping the old password.
    change.kept_old = CopiesHolding(address, serial, user, old_password.view());
    // Built after `kept_old` is filled, because the text lists those copies.
    operation.SetOutcome(PasswordChangeFailureText(change, address, serial, required_user));
    return change;
  }
  if (change.code != D_SUCCESS) {
    // A lost-reply code that gets this far means the old password has just logged in.
    if (ReplyMayBeLost(change.code)) {
      operation.SetOutcome(FillIn(Tr(wxTRANSLATE("The answer of the HSM %s to the password change of the user "
                                                 "\"%s\" was lost; the old password still logs in: the password "
                                                 "was not changed.")),
                                  {address, user}));
    } else {
      operation.SetOutcomeByCode(change.code, std::string());
    }
    return change;
  }
  // Collects the failures of all copies in the same two lists, so one copy that cannot be
  // rewritten does not stop the next.
  auto follow = [&](const std::string& target, const std::string& stored_as) {
    Follow(target, stored_as, old_password.view(), new_password, &change.kept_old, &change.not_updated);
  };
  follow(own_target, user);
  follow(kHsmUserTarget, user + "@" + address);
  if (GetCspHost() == address) {
    follow(kCspHsmTarget, user);
    follow(kP11HsmTarget, user);
  }
  const std::string kept = KeptOldPasswordText(change, address);
  operation.SetOutcome(!kept.empty() ? kept
                                     : FillIn(Tr(wxTRANSLATE("The HSM %s took the new password of the user \"%s\".")),
                                              {address, user}));
  return change;
}

// Gives an empty text when every copy followed, which ChangeHsmLoginPassword reads as a full
// success. Both lists may be filled, and then both sentences appear.
std::string KeptOldPasswordText(const PasswordChange& change, const std::string& address) {
  std::string text;
  if (!change.kept_old.empty()) {
    text = FillIn(Tr(wxTRANSLATE("The password of user %s was changed on the HSM %s, but these stored logins still "
                                 "hold the old password: %s.")),
                  {change.user, address, JoinTargets(change.kept_old)});
  }
  if (!change.not_updated.empty()) {
    // The sentence about other passwords needs the change stated first; with `kept_old` filled,
    // the text above has already said so.
    if (text.empty()) {
      text = FillIn(Tr(wxTRANSLATE("The password of user %s was changed on the HSM %s.")), {change.user, address});
    }
    text += " " + FillIn(Tr(wxTRANSLATE("These stored logins of that user hold another password, set meanwhile, and "
                                        "were not updated: %s. Enter the new password for them with \"Change HSM "
                                        "user\".")),
                         {JoinTargets(change.not_updated)});
  }
  return text;
}

// A refusal is told first, then a lost reply. An empty text means that neither applies, and a
// plain failure is described by `code` alone.
std::string PasswordChangeFailureText(const PasswordChange& change, const std::string& address,
                                      const std::string& serial, const std::string& required_user) {
  switch (change.refusal) {
    case PasswordChangeRefusal::kNoStoredLogin:
      return FillIn(Tr(wxTRANSLATE("There is no stored login for the HSM %s (serial %s): nothing was changed. "
                                   "Set the HSM user's credentials for that HSM first.")),
                    {address, serial});
    case PasswordChangeRefusal::kStoreUnread:
      return FillIn(Tr(wxTRANSLATE("%s\nThe login for the HSM %s (serial %s) could not be read from it: nothing "
                                   "was sent to the HSM, and the password was not changed.")),
                    {change.store_failure, address, serial});
    // Here `user` is the stored login's user, set for this message although nothing was changed.
    case PasswordChangeRefusal::kOtherUser:
      return FillIn(Tr(wxTRANSLATE("The stored login for the HSM %s (serial %s) is of user %s, not %s: nothing "
                                   "was changed.")),
                    {address, serial, change.user, required_user});
    case PasswordChangeRefusal::kNone: break;
  }
  if (change.outcome_unknown) {
    std::string text = FillIn(
        Tr(wxTRANSLATE("The reply of the HSM %s to the password change of user %s was lost (%s): the password may "
                       "have been changed on that HSM.")),
        {address, change.user, HsmErrorCause(change.code)});
    if (!change.kept_old.empty()) {
      text += " " + FillIn(Tr(wxTRANSLATE("These stored logins were not updated and keep the old password: %s.")),
                           {JoinTargets(change.kept_old)});
    }
    text += " " + Tr(wxTRANSLATE("Check which password the HSM takes, then enter it with \"Change HSM user\"."));
    return text;
  }
  return std::string();
}

// Returns -1 when no stored login fits this HSM, before any connection; other failures carry the
// library's code.
int GetHsmPasswordPolicy(const std::string& address, const std::string& serial, PWD_SEC_POLICY* policy) {
  if (policy == nullptr) return D_INVALID_PARAM;
  std::string user;
  vq::SecureString password;
  if (!FindHsmLogin(address, serial, &user, &password)) return -1;
  ScopedHsmSession session;
  if (const int rv = OpenHsmSession(address, user, password.view(), session.out(), true, false); rv != D_SUCCESS)
    return rv;
  return RunHsmCall([&] {
    // The policy structure itself is the buffer, so the library fills the caller's object
    // directly.
    return DAdmOperation(session.get(), AO_GET_PWD_SEC_POLICY, reinterpret_cast<BYTE*>(policy), sizeof(*policy), 0);
  });
}

// Names are added to what the list already holds, and those received before a failure stay in it,
// so the contents count only with a success code.
int ListHsmUsers(std::vector<std::string>* list) {
  if (list == nullptr) return D_INVALID_PARAM;
  ScopedHsmSession session;
  if (const int rv = OpenStoredSession(false, session.out()); rv != D_SUCCESS) return rv;
  return RunHsmCall([&] { return DListUsers(session.get(), CollectUser, list); });
}

// The session uses the console's login, while the user asked about comes from the login stored
// under the last HSM's serial; the two are read separately.
int ListTrustedUsers(std::vector<std::string>* list) {
  if (list == nullptr) return D_INVALID_PARAM;
  ScopedHsmSession session;
  if (const int rv = OpenStoredSession(false, session.out()); rv != D_SUCCESS) return rv;
  // The per-HSM login names the user whose trusts are listed.
  std::string user = GetSecretUser(std::string(kHsmUserTarget) + GetLastHsmSerial());
  if (!Fits(user)) return D_INVALID_PARAM;
  return RunHsmCall(
      [&] { return DListUserTrusts(session.get(), user.data(), USER_TRUST_TRUSTEES, CollectReadTrust, list); });
}

// Grant and withdrawal differ only in the mask function; reading, writing and the check of a lost
// reply are shared.
int SetReadTrust(const std::string& name, bool grant, bool* outcome_unknown) {
  return SetUserMask(name, grant ? GrantReadTrustMask : WithdrawTrustMask, outcome_unknown);
}
// Passing null drops the unknown-outcome flag, so callers of these two see an unsettled change as
// a failure code.
int AddTrustedUser(const std::string& name) { return SetReadTrust(name, true, nullptr); }
int RemoveTrustedUser(const std::string& name) { return SetReadTrust(name, false, nullptr); }

}  // namespace velkorcon
