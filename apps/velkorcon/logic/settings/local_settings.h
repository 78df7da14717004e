// SPDX-License-Identifier: Apache-2.0
// local_settings.h - what the local-environment pages read and write: the
// library's connection and log settings, the engine's and the PKCS#11
// module's switches, the HSM connection with its load-balance list, and
// the header texts after the HSM page's Apply. The pages show the value in
// force (EnvironmentValueInForce: the user's file, else the process; the
// new name, else the older one); every write goes to the user's persistent
// environment (workstation_env.h) and to the process.
#ifndef VELKORCON_LOCAL_SETTINGS_H
#define VELKORCON_LOCAL_SETTINGS_H

#include <wx/intl.h>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device/device_texts.h"
#include "device/mi_client.h"
#include "stores/saved_credentials.h"
#include "stores/workstation_env.h"

namespace velkorcon {

// ---- the environment as the pages see it ----

// The variable's value when it is set (a set but empty one included).
std::optional<std::string> ProcessEnvValue(const std::string& name);
// The value in force of `name` and its older name `legacy` (empty: none),
// else `fallback`.
std::string StoredEnvSetting(const std::string& name, const std::string& legacy, const std::string& fallback);
// The leading decimal integer is not 0; empty or not a number reads as 0.
bool EnvFlagOn(const std::string& value);
// The persistent user value and the process: an empty value stays as an
// empty persistent value and removes the process variable.
void WriteEnvironmentSetting(const std::string& name, const std::string& value);
// A page's settings as one write of the persistent file (all or none); the
// process follows only once the file holds them. False (the failure
// logged with the file's path and cause) when the file could not be written.
bool WriteEnvironmentSettings(const std::vector<std::pair<std::string, std::string>>& values);
// As WriteEnvironmentSettings, for the pages that move the older names:
// the moves (LegacyEnvironmentMoves) go into the same one write.
bool WritePageEnvironment(const std::vector<std::pair<std::string, std::string>>& values);
// "1" or "0".
std::string FlagText(bool on);

// The pages' Apply functions below take `notes`: what the writers said of
// an Apply that went through (a file written whose folder could not be
// synced), one a line, for the page to say in its one Success box. Said on
// its own when `notes` is nullptr. A failed Apply says its causes itself.

// ---- connection settings ("Session") ----

inline constexpr const char* kSystemDefault = "system default";

struct ConnectionSetting {
  const char* name;
  const char* legacy;  // empty: none
  const char* fallback;
};
inline constexpr ConnectionSetting kSessionCacheSetting = {"HSM_DISABLE_SESSION_CACHE", "MIRVAX_DISABLE_SESSION_CACHE",
                                                           "0"};
inline constexpr ConnectionSetting kRetriesSetting = {"HSM_MAX_CONNECT_RETRIES", "MIRVAX_MAX_CONNECT_RETRIES", "0"};
inline constexpr ConnectionSetting kConnectTimeoutSetting = {"HSM_CONNECT_TIMEOUT", "", ""};
inline constexpr ConnectionSetting kSendTimeoutSetting = {"HSM_SEND_TIMEOUT", "MIRVAX_SEND_TIMEOUT", ""};
inline constexpr ConnectionSetting kRecvTimeoutSetting = {"HSM_RECV_TIMEOUT", "MIRVAX_RECV_TIMEOUT", ""};

std::string StoredValue(const ConnectionSetting& setting);
// Neither the name nor its twin is set.
bool IsUnset(const ConnectionSetting& setting);
// "Cache Session" as stored: the disable flag reads as 0.
bool StoredSessionCacheOn();

// What a settings page's refresh shows, read by its page's reader: a
// listing of the environment folders cut short meanwhile (an interrupted
// read of a network home) is said once, since what the page then shows
// may not be what is in force, and an Apply of another field would write
// it as if it were.
struct ConnectionPageState {
  bool cache_session = true;
  std::string retries, connect_timeout, send_timeout, recv_timeout;
  bool connect_unset = false, send_unset = false, recv_unset = false;
};
ConnectionPageState ReadConnectionPage();

struct ConnectionSettingsInput {
  bool cache_session = true;
  std::string retries, connect_timeout, send_timeout, recv_timeout;
};
// The first number field Apply refuses (SettingFieldTakes against what is
// stored), or nullptr when every field may be written.
const ConnectionSetting* RefusedConnectionField(const ConnectionSettingsInput& input);
// Writes the five variables as one write and broadcasts once. False, with
// nothing written, when a number field is out of the library's range for
// its setting (SettingFieldAccepts) or the write failed.
bool ApplyConnectionSettings(const ConnectionSettingsInput& input, std::string* notes = nullptr);

// ---- log settings ----

// The folder value that sends the logs to standard output: what the
// library, the PKCS#11 module and the provider recognise.
inline constexpr const char* kLogToStdout = "stdout";
inline constexpr int kLogJustErrors = 0;
inline constexpr int kLogComplete = 3;
inline constexpr int kLogDisabled = 1000;

// HSM_LOG_LEVEL, else MIRVAX_LOG_LEVEL (each the user's file, else the
// process), else "1000".
std::string CurrentLogLevel();
// HSM_LOG_DIR (the user's file, else the process), empty when unset.
std::string CurrentLogDir();
// The log page's refresh (a cut listing said, as ReadConnectionPage).
struct LogPageState {
  std::string dir, level;
};
LogPageState ReadLogPage();
// The level a refresh selects: 0, 3 or 1000; nothing for any other value.
std::optional<int> LogLevelChoice(const std::string& level);
// The provider's own log_path removed (its file), then HSM_LOG_DIR and
// HSM_LOG_LEVEL as one write, then the broadcast. False, with nothing
// written, for an empty folder while the log is on (with the log off an
// empty folder leaves HSM_LOG_DIR as it was), or when a write failed (said
// by its writer; a failed environment write puts log_path back).
bool ApplyLogSettings(bool to_stdout, const std::string& folder, int level, std::string* notes = nullptr);

// ---- engine and PKCS#11 module ----

inline constexpr const char* kEngineEncryptedVar = "HSM_OSSL_ENGINE_ENCRYPTED";
inline constexpr const char* kP11SpecialPwdVar = "MIRVAX_PKCS11_SPECIAL_PWD";
inline constexpr const char* kP11EncryptedVar = "MIRVAX_PKCS11_ENCRYPTED";
inline constexpr const char* kP11AutoReconnectVar = "MIRVAX_PKCS11_AUTO_RECONNECT";
inline constexpr const char* kP11LargeFindListVar = "MIRVAX_PKCS11_LARGE_FIND_LIST";

// A switch as its box shows it. The engine's and the module's encryption
// and the module's reconnection are on while their variable is unset (the
// deliverables' own default), so such a box shows ticked and an Apply that
// never touched it keeps them on.
bool StoredSwitchOn(const std::string& name);
// The engine page's refresh: its encryption box (a cut listing said, as
// ReadConnectionPage).
bool ReadEnginePage();
// False when the write failed (nothing changed).
bool ApplyEngineSettings(bool encrypted, std::string* notes = nullptr);

struct Pkcs11SettingsInput {
  bool special_pin = false;
  bool encrypted = true;
  bool auto_reconnect = true;
  bool large_find_list = false;
  bool app_password = false;
};
// The boxes as the stored settings show them.
Pkcs11SettingsInput StoredPkcs11Settings();
// The PKCS#11 page's refresh (a cut listing said, as ReadConnectionPage).
Pkcs11SettingsInput ReadPkcs11Page();
// The switches whose box differs from what the page showed (`shown`) as
// one write (the others are left as the file has them), then the module's
// credential (the CryptoAPI provider's user, with its password when
// asked), then the broadcast. False when a step failed: a credential the
// store did not keep puts the switches written back as they were.
bool ApplyPkcs11Settings(const Pkcs11SettingsInput& input, const Pkcs11SettingsInput& shown,
                         std::string* notes = nullptr);
// As above, against what is stored now.
bool ApplyPkcs11Settings(const Pkcs11SettingsInput& input, std::string* notes = nullptr);
bool StoredAppPasswordOn();

// ---- HSM connection and load balancing ----

inline constexpr const char* kLoadBalanceEnabledText = wxTRANSLATE("Load Balance Enabled");
inline constexpr const char* kDefaultSuspensionTime = "120";
inline constexpr int kLoadBalancePort = 4433;

// The page's switch: on as IsLoadBalancingEnabled says (the list path in
// force, HSM_LOAD_BALANCE_LIST else its older name, is not empty).
bool LoadBalanceSwitchOn();
// HSM_BALANCE_SUSPEND_TIME, else its older name, else "120".
std::string StoredSuspensionTime();
// The console's login: user@address with both parts and a password.
bool StoredHsmCredentialComplete();
// The user part of the stored login.
std::string StoredHsmUserPart();
vq::SecureString StoredHsmPassword();

// What a refresh shows.
struct HsmPageState {
  std::vector<std::string> entries;  // the rows' addresses
  std::vector<LoadBalanceRow> rows;  // where each was read
  LoadBalanceShown lists;            // the files as read
  bool load_balance = false;         // the box
  bool address_is_balance = false;   // the field shows "Load Balance Enabled", disabled
  std::string address;
  std::string user;
  vq::SecureString password;
  std::string suspension;
  bool synced = false;
};
// Loads the list, reads the stored login (writes no setting but the
// default list's path, see LoadLoadBalanceList).
HsmPageState ReadHsmPageState();

// The list files in force (LoadBalanceListPathInForce), the ones the page
// showed in `shown`: each row goes to the file and server it was read from
// (a changed row keeps that server's port and form), a row the page added
// is written "address 4433" into the first file; a server no row names is
// removed from its own file. Nothing when no list is named. Refused with
// words, nothing written, when a file or the setting changed since the
// page read them, and, while the lists are `in_use` (load balancing on),
// when a file would hold a server the library refuses (no port or one that
// is no positive number, an address past 127 characters: a person's
// comment line reads so), since the library then uses no list at all. A
// file the setting names more than once takes the change of one naming;
// changes that differ between namings are refused. While in use, every
// server of the files written is checked as the library checks it
// (CheckLoadBalanceServer): one it refuses (a port outside 1 to 65535, an
// address that is no text) refuses the save with its file and line; an
// address that does not resolve now is asked about (Ui().AskYesNo), and
// No writes nothing. A setting read from a cut listing of the environment
// folders refuses. All the files are written or none: each new text goes
// to a temporary file first, then all are renamed, under the folders'
// locks taken before the files are read again and compared with what the
// page read (so of two saves at once, the second finds the files changed
// and refuses); a rename that fails puts back the files renamed before it
// (each only while it holds what this save wrote) and names those it could
// not. False with the failure said. Where the servers added went, when
// there are several files, goes to `added_note` (else it is said).
bool SaveLoadBalanceRows(const LoadBalanceShown& shown, const std::vector<LoadBalanceRow>& rows, bool in_use = true,
                         std::string* added_note = nullptr);
// For a caller holding only addresses: the lists as they are now, whose
// rows keep their place while `entries` names them in the same order from
// the first; the rest are rows added. The lists are checked as in use
// while `in_use` says so, else while load balancing is on.
bool SaveLoadBalanceList(const std::vector<std::string>& entries, std::string* added_note = nullptr,
                         std::optional<bool> in_use = std::nullopt);

// The page's rows (one per grid row, an empty one no server) against what
// a server's address takes (FieldText::kListAddress): the refusal of the
// first row typed (added, or changed from what its file holds) that holds
// a character the address does not take, naming "Load Balance, row N",
// the text and the character, with its index (from 0) in *refused; empty
// when every typed row is taken.
std::string ListRowsRefusal(const LoadBalanceShown& shown, const std::vector<LoadBalanceRow>& rows,
                            size_t* refused = nullptr);

// The library setting the HSM page's suspension time is written to.
inline constexpr const char* kSuspensionSetting = "HSM_BALANCE_SUSPEND_TIME";

struct HsmApplyInput {
  std::vector<std::string> entries;  // the grid's non-empty cells
  // The same rows with their places, and the files the page read; without
  // them `entries` is taken as SaveLoadBalanceList takes it.
  std::optional<LoadBalanceShown> lists;
  std::vector<LoadBalanceRow> rows;
  bool load_balance = false;
  std::string address_field;
  std::string user;
  vq::SecureString password;
  std::string suspension;
};
struct HsmApplyResult {
  bool applied = true;           // false: stopped at a write that failed (already said)
  bool missing_ip = false;       // stopped: nothing but the list file written
  bool suspension_refused = false;  // stopped before any write: not a number in the library's range
  std::string refusal;           // stopped before any write: why, translated (the page shows it)
  std::string address_field;     // the field's new text
  bool address_enabled = true;
  std::string effective_address;
  // Applied (or stopped at the missing address with all put back): what the
  // writers said on the way, for the page's one box (see `notes` above).
  std::string notes;
};
// Everything of the page's Apply up to and including the broadcast.
HsmApplyResult ApplyHsmSettings(const HsmApplyInput& input);

// The main window's header after Apply. Errors reach the person through
// ReportHsmError; hsmReachable follows the identity read.
struct HsmHeaderUpdate {
  std::string notice;
  ModeHeaderTexts texts;
  std::string status;  // status bar field 0
  // The code of the identity read or the login that failed (said through
  // ReportHsmError); 0 when both went through or were not tried.
  int error = 0;
};
HsmHeaderUpdate RefreshHsmHeader(MIClient* record, const std::string& address, const std::string& user,
                                 std::string_view password);

}  // namespace velkorcon

#endif  // VELKORCON_LOCAL_SETTINGS_H
