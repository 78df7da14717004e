// SPDX-License-Identifier: Apache-2.0
// ad_integration.h - directory integration of the current-user page: the
// name mapping kept on the HSM ("IntegracaoAD/addb"), the password of a
// directory user, the switch to the logged-on account's HSM user, and the
// check that a working per-HSM login exists.
#ifndef VELKORCON_AD_INTEGRATION_H
#define VELKORCON_AD_INTEGRATION_H

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "stores/saved_credentials.h"

namespace velkorcon {

// The HSM user that may read the mapping file.
inline constexpr const char* kAdReservedUser = "IntegracaoAD";
// Settings of group "/general": the reserved user's password (default
// below) and the substitution table of directory users' passwords.
inline constexpr const char* kAdReservedPasswordKey = "adpassword";
inline constexpr const char* kAdReservedPasswordDefault = "58206914";
inline constexpr const char* kAdPasswordTableKey = "adtable";
// Characters of the name the table rewrites.
inline constexpr size_t kAdRewrittenChars = 3;

// One line of the mapping file: HSM user, account name, a third word the
// console keeps but does not use.
struct AdMappingEntry {
  std::string hsm_user;
  std::string account;
  std::string extra;
};
using AdMapping = std::vector<AdMappingEntry>;

// Words over blanks, tabs and line ends, three at a time while text is
// left; separators after the last word give one entry of empty words.
AdMapping ParseAdMapping(const std::string& text);

// Replaces `mapping` with the file's entries, read as the reserved user on
// "lastip". A missing file is an empty mapping (true); false when the
// session cannot be opened or the read fails otherwise.
bool ReadAdMapping(AdMapping* mapping);

// Exact, case-sensitive matches; the name itself when nothing matches.
std::string MapWindowsUserToHsm(const std::string& account, const AdMapping& mapping);
std::string MapHsmUserToWindows(const std::string& user, const AdMapping& mapping);
// Same order; empty results dropped.
std::vector<std::string> MapHsmUsersToWindows(const std::vector<std::string>& users, const AdMapping& mapping);

// The table is a text of character pairs "<from><to>..."; each of the first
// three characters of the name that appears as a <from> is replaced by its
// <to>, the rest is kept. False (nothing written) without a table, with a
// table of odd length, or for a name shorter than three characters.
bool DeriveAdUserPasswordWith(std::string_view table, const std::string& user, vq::SecureString* password);
// The same with the table of the settings.
bool DeriveAdUserPassword(const std::string& user, vq::SecureString* password);

// The login name of the process's real user (no domain); empty when it
// cannot be looked up.
std::string LoggedOnAccountName();

// Logs in as the logged-on account's HSM user with its derived password and
// stores that login (StoreAdUserLogin). A login the HSM refuses is shown in
// the error dialog, one past the HSM's limits is refused before it is
// sent; false also without a table, a user or a serial.
bool SetupAdUserCredential(const std::string& serial);

// The directory user's login stored once the HSM took it: 1 the CryptoAPI
// provider's login, 2 the per-HSM login `velkor_hsmuser` + serial (and
// through it the provider's login and host). A user or password past the
// HSM's limits is refused (said) before anything is stored. When a step
// fails, what this call stored is taken back while the store still holds
// it as written; the one box names a login that stays. What the writers
// said of a save that went through (a folder not synced) goes to `notes`.
bool StoreAdUserLogin(const std::string& user, std::string_view password, const std::string& serial,
                      std::string* notes = nullptr);

// Whether the reserved user can log in at "lastip"; no page tests it yet.
bool ProbeAdUser();

// Makes sure a working per-HSM login exists: without one it offers the
// directory switch (with `ad`) and the credential dialog
// (`run_secret_config`, true on OK); a stored one is tried on "lastip" and
// deleted when the HSM refuses it.
bool EnsureHsmUserCredential(const std::string& serial, bool ad, const std::function<bool()>& run_secret_config);

}  // namespace velkorcon

#endif  // VELKORCON_AD_INTEGRATION_H
