// SPDX-License-Identifier: Apache-2.0
#include "users/ad_integration.h"

#include <pwd.h>
#include <unistd.h>
#include <wx/intl.h>

#include "hsm/hsm_error.h"
#include "hsm/hsm_keys.h"
#include "hsm/hsm_session.h"
#include "stores/settings_store.h"
#include "stores/catalogue.h"
#include "stores/csp_config.h"
#include "stores/file_writes.h"
#include "hsm/user_interaction.h"
#include "velkor.h"

namespace velkorcon {
namespace {

// Line ends count like blanks, so the words of a mapping are grouped by their number alone and not
// by lines.
bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The next word from `pos`; empty at the end of the text.
std::string NextWord(const std::string& text, size_t* pos) {
  while (*pos < text.size() && IsSeparator(text[*pos])) ++*pos;
  // The position is left right behind the word, on a separator or at the end; ParseAdMapping's
  // loop condition depends on that.
  const size_t start = *pos;
  while (*pos < text.size() && !IsSeparator(text[*pos])) ++*pos;
  return text.substr(start, *pos - start);
}

vq::SecureString ReservedPassword() {
  std::string value = ReadSetting(kAdReservedPasswordKey, "/general");
  // The setting wins over the default. `value` may be viewed here, so it can be wiped only after
  // the password has been built from it.
  vq::SecureString password(value.empty() ? std::string_view(kAdReservedPasswordDefault) : std::string_view(value));
  vq::SecureZero(value.data(), value.size());
  return password;
}

void ShowSetMessage(const std::string& name, const std::string& notes) {
  Ui().ShowMessage(WithNotes(Tr("HSM user \"") + name + Tr("\" set sucessfully."), notes), Tr("Credentials settings"),
                   MessageKind::kInfo);
}

// A login the HSM's fields cannot take, said; nothing is sent or stored.
bool LoginFits(const std::string& user, std::string_view password) {
  // Both limits are worked out, the user's first, but only the first refusal is shown.
  for (const std::string& too_long : {LoginUserRefusal(user), LoginPasswordRefusal(password)}) {
    if (too_long.empty()) continue;
    Ui().ShowMessage(too_long, Tr("Error"), MessageKind::kError);
    return false;
  }
  return true;
}

}  // namespace

AdMapping ParseAdMapping(const std::string& text) {
  AdMapping mapping;
  size_t pos = 0;
  // Each round takes three words. "a b c\nd e f" gives two entries, while "a b\nc d" gives (a, b,
  // c) and (d, empty, empty), so every entry in the file needs its third word.
  while (pos < text.size()) {
    AdMappingEntry entry;
    entry.hsm_user = NextWord(text, &pos);
    entry.account = NextWord(text, &pos);
    entry.extra = NextWord(text, &pos);
    mapping.push_back(std::move(entry));
  }
  return mapping;
}

bool ReadAdMapping(AdMapping* mapping) {
  // Emptied first, so that a failed read leaves no old entries. SetupAdUserCredential relies on
  // this when it ignores the result.
  mapping->clear();
  ScopedHsmSession session;
  const vq::SecureString password = ReservedPassword();
  if (OpenHsmSession(GetLastIp(), kAdReservedUser, password.view(), session.out(), false, false) != D_SUCCESS) {
    return false;
  }
  std::string text;
  const int rv = ReadAdIntegrationFile(session.get(), &text);
  // An HSM without the mapping file is a normal state: the mapping stays empty and names map to
  // themselves.
  if (rv == D_ERR_CANNOT_OPEN_OBJ) return true;
  if (rv != D_SUCCESS) return false;
  *mapping = ParseAdMapping(text);
  return true;
}

std::string MapWindowsUserToHsm(const std::string& account, const AdMapping& mapping) {
  // With duplicate accounts the first entry wins.
  for (const AdMappingEntry& entry : mapping) {
    if (entry.account == account) return entry.hsm_user;
  }
  return account;
}

std::string MapHsmUserToWindows(const std::string& user, const AdMapping& mapping) {
  for (const AdMappingEntry& entry : mapping) {
    if (entry.hsm_user == user) return entry.account;
  }
  return user;
}

std::vector<std::string> MapHsmUsersToWindows(const std::vector<std::string>& users, const AdMapping& mapping) {
  std::vector<std::string> out;
  for (const std::string& user : users) {
    std::string name = MapHsmUserToWindows(user, mapping);
    // A user whose entry has an empty account word maps to an empty name, which would be useless
    // in a list.
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

bool DeriveAdUserPasswordWith(std::string_view table, const std::string& user, vq::SecureString* password) {
  // The length check also protects the loop below, which reads the first three characters without
  // looking at the size again.
  if (table.empty() || table.size() % 2 != 0 || user.size() < kAdRewrittenChars) return false;
  vq::SecureString derived(user);
  for (size_t i = 0; i < kAdRewrittenChars; ++i) {
    for (size_t j = 0; j < table.size(); j += 2) {
      // The lookup uses the original name, not the partly rewritten copy, so replacements do not
      // chain. With the table "abbc" the name "abx1" becomes "bcx1": a turns into b, b into c, and
      // x has no pair. The break lets the first pair win when a <from> occurs twice.
      if (table[j] == user[i]) {
        derived.data()[i] = table[j + 1];
        break;
      }
    }
  }
  *password = std::move(derived);
  return true;
}

bool DeriveAdUserPassword(const std::string& user, vq::SecureString* password) {
  std::string table = ReadSetting(kAdPasswordTableKey, "/general");
  const bool derived = DeriveAdUserPasswordWith(table, user, password);
  // The table is what turns names into passwords, so its plain copy is wiped whether or not the
  // derivation worked.
  vq::SecureZero(table.data(), table.size());
  return derived;
}

std::string LoggedOnAccountName() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A user id without an entry is not an error for getpwuid_r: it returns 0 and leaves `found`
  // null, so both are tested.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::string();
  }
  // The name points into `buffer`; the returned string is a copy made before the buffer goes away.
  return found->pw_name;
}

bool SetupAdUserCredential(const std::string& serial) {
  AdMapping mapping;
  ReadAdMapping(&mapping);  // without a mapping the account name itself is tried
  const std::string account = LoggedOnAccountName();
  const std::string user = MapWindowsUserToHsm(account, mapping);
  // Tested after the mapping, because the account lookup can fail and an entry can hold an empty
  // user.
  if (user.empty() || serial.empty()) return false;
  vq::SecureString password;
  if (!DeriveAdUserPassword(user, &password)) return false;
  if (!LoginFits(user, password.view())) return false;
  {
    // The session lives only in this block. It serves to prove the login and is gone before
    // anything is stored.
    ScopedHsmSession session;
    const int rv = OpenHsmSession(GetLastIp(), user, password.view(), session.out(), false, false);
    if (rv != D_SUCCESS) {
      ReportHsmError(Tr("Could not connect to HSM."), rv, std::to_string(rv));
      return false;
    }
  }
  // A login the store did not keep is not announced: the store said why.
  std::string notes;
  if (!StoreAdUserLogin(user, password.view(), serial, &notes)) return false;
  ShowSetMessage(account, notes);
  return true;
}

bool StoreAdUserLogin(const std::string& user, std::string_view password, const std::string& serial,
                      std::string* notes) {
  if (user.empty() || serial.empty() || !LoginFits(user, password)) return false;
  HeldLogin provider;
  bool saved = false;
  // Starts as true so that a failed Hold, after which nothing was written, is not reported as a
  // login left behind.
  bool taken_back = true;
  std::string said;
  std::string caption;
  {
    // The writers' lines and a take-back that failed are one failed save:
    // said together, in one box.
    CollectFailureReports collected;
    // The order is fixed: hold the stored state, announce what will be written, then write.
    // TakeBack relies on the first two steps.
    if (provider.Hold(kCspHsmTarget)) {
      provider.Writes(user, password);
      // The per-HSM login is not attempted when the provider's login could not be written.
      saved = SetCspCredential(user, password) && SaveHsmSecret(user, password, serial);
      // The per-HSM login takes back what it wrote itself; the provider's
      // login written before it goes back here.
      if (!saved) taken_back = provider.TakeBack();
    }
    // Copied out here because `collected` ends with this block, while the decision on what to show
    // comes after it.
    said = collected.Text();
    caption = collected.Caption();
  }
  if (saved) {
    // A save that went through can still have remarks. They go to the caller when it asked for
    // them, otherwise into a box of their own.
    if (notes != nullptr) *notes = said;
    else if (!said.empty()) ReportFailureText(said, caption);
    return true;
  }
  if (!taken_back) {
    // The search below drops the closing period of this sentence, since a list with more names
    // goes on after the first one. A match means the line is already there and is not put in front
    // again.
    const std::string left = FillIn(
        Tr(wxTRANSLATE("The login of %s was not saved, and these stay stored with it: %s.")), {user, kCspHsmTarget});
    // The per-HSM login's own take-back may have named it already, first
    // of its list.
    if (said.find(std::string_view(left).substr(0, left.size() - 1)) == std::string::npos)
      said = left + (said.empty() ? "" : "\n" + said);
    caption = FileWriteFailureCaption();
  }
  if (!said.empty()) ReportFailureText(said, caption);
  return false;
}

bool ProbeAdUser() {
  const std::string address = GetLastIp();
  if (address.empty()) return false;
  ScopedHsmSession session;
  const vq::SecureString password = ReservedPassword();
  return OpenHsmSession(address, kAdReservedUser, password.view(), session.out(), false, false) == D_SUCCESS;
}

// Control takes one of two ways. Without a stored login the result is that of the directory switch
// or of the dialog; with one, the result is that of a real login on the HSM.
bool EnsureHsmUserCredential(const std::string& serial, bool ad, const std::function<bool()>& run_secret_config) {
  const std::string target = kHsmUserTarget + serial;
  // Without the HSM's serial its stored login cannot be looked up: that is
  // no missing login, and nothing is asked.
  if (serial.empty()) {
    Ui().ShowMessage(FillIn(Tr(wxTRANSLATE("The serial number of the HSM %s could not be read: its stored login "
                                           "cannot be looked up.")),
                            {GetLastIp()}),
                     Tr("Error"), MessageKind::kError);
    return false;
  }
  if (!SecretExists(target)) {
    std::string question;
    if (ad) {
      // The directory switch has just logged in with what it stored, so no second try is needed.
      // The question about a local user comes only when it fails.
      if (SetupAdUserCredential(serial)) return true;
      question = Tr(
          "You are trying to connect to a HSM that is configured to use Active Directory.\nYour machine is not in "
          "the HSM AD group.\n\nDo you want to connect with a local user?");
    } else {
      question = Tr(
          "To use this option you need a user created in the device and configured in this machine. You currently "
          "don't have one, do you want to set it now?");
    }
    if (!Ui().AskYesNo(question, Tr("Missing/Wrong secret"))) return false;
    // An empty callback counts as a dialog that was not confirmed.
    return run_secret_config && run_secret_config();
  }
  // The per-HSM login itself is tried: a failing console login must not
  // cost a working per-HSM one.
  std::string user;
  vq::SecureString password;
  if (!LoadSecret(target, &user, &password)) return false;
  ScopedHsmSession session;
  const int rv = OpenHsmSession(GetLastIp(), user, password.view(), session.out(), false, false);
  if (rv == D_SUCCESS) return true;
  // Only the HSM's refusal of the login makes it wrong: an HSM that could
  // not be reached keeps it.
  if (rv == D_ERR_ACCESS_DENIED) {
    // Once deleted, the next call finds no login and offers to set one up.
    DeleteSecret(target);
  } else {
    ReportHsmError(std::string(), rv, std::to_string(rv));
  }
  return false;
}

}  // namespace velkorcon
