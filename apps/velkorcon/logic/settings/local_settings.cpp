// SPDX-License-Identifier: Apache-2.0
#include "settings/local_settings.h"

#include <wx/intl.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

#include "files/atomic_file.h"
#include "stores/credential_store.h"
#include "files/file_reader.h"
#include "files/folder_lock.h"
#include "waits/bounded_wait.h"
#include "files/load_balance_file.h"
#include "files/profile_ini.h"
#include "hsm/console_helpers.h"
#include "stores/catalogue.h"
#include "stores/csp_config.h"
#include "stores/file_writes.h"
#include "hsm/hsm_error.h"
#include "hsm/hsm_session.h"
#include "hsm/hsm_work.h"
#include "stores/settings_store.h"
#include "hsm/validators.h"
#include "stores/workstation_env.h"
#include "settings/number_fields.h"
#include "velkor.h"
#include "vq_number.h"
#include "vq_secure.h"
#include "environment/environment_d.h"
#include "environment/user_environment.h"
#include "hsm/user_interaction.h"

namespace velkorcon {
namespace {

constexpr DWORD kP11InfoRemote = 30;
constexpr int kUserNotFound = 5020;  // D_ERR_USR_NOT_FOUND

std::string FormatCode(const char* format, int code) {
  return std::string(wxString::Format(wxGetTranslation(wxString::FromUTF8(format)), code).utf8_str());
}

std::string FormatText(const char* format, const std::string& value) {
  return std::string(wxString::Format(wxGetTranslation(format), wxString::FromUTF8(value)).utf8_str());
}

std::string UserRegistryValue(const std::string& name) {
  std::string value;
  ReadRegistryString(kHiveCurrentUser, kUserEnvironmentKey, name, &value);
  return value;
}

std::string DefaultListPath() { return GetSettingsFolder() + "/loadBalanceList"; }

// A list path as the library would find it (EnvironmentValueInForce).
std::string StoredListPath(const char* name, const char* older) {
  return EnvironmentValueInForce(name, older).value_or("");
}
std::string StoredEnabledList() { return StoredListPath("HSM_LOAD_BALANCE_LIST", "MIRVAX_LOAD_BALANCE_LIST"); }
std::string StoredDisabledList() {
  return StoredListPath("HSM_LOAD_BALANCE_LIST_DISABLED", "MIRVAX_LOAD_BALANCE_LIST_DISABLED");
}

// The HSM's remote-management flag over an open session; a failed read
// counts as off.
std::string RemoteText(HSESSIONCTX session) {
  uint32_t flag = 0;
  HP11ATTRCTX info = nullptr;
  if (DGetHSMP11Info(session, &info, 0) == 0 && info != nullptr) {
    DWORD length = sizeof(flag);
    if (DGetHSMP11InfoAttr(info, kP11InfoRemote, &flag, &length, 0) != 0) flag = 0;
    DDestroyHSMP11Info(&info, 0);
  }
  return Tr("Remote ") + (flag != 0 ? Tr("Yes") : Tr("No"));
}

// The one box of an Apply that stopped: what could not be put back as it
// was (`left`, each by its name) led by `lead` (a "%s" text), then the
// causes the failed steps gave. Nothing is said when both are empty.
void SayStoppedApply(const std::string& lead, const std::string& left, const std::string& causes) {
  std::string text;
  if (!left.empty()) text = FillIn(lead, {left});
  if (!causes.empty()) text += (text.empty() ? "" : "\n\n") + causes;
  if (!text.empty()) ReportFailureText(text, FileWriteFailureCaption());
}

// What the writers said of an Apply that went through (a folder not
// synced): handed to the page for its one Success box, else said alone.
void PassNotes(const std::string& said, std::string* notes) {
  if (notes != nullptr) *notes = said;
  else if (!said.empty()) ReportFailureText(said, Tr(wxTRANSLATE("File saved, folder not synced")));
}

}  // namespace

// ---- the environment ----

std::optional<std::string> ProcessEnvValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string StoredEnvSetting(const std::string& name, const std::string& legacy, const std::string& fallback) {
  return EnvironmentValueInForce(name, legacy).value_or(fallback);
}

bool EnvFlagOn(const std::string& value) {
  // Out of range still is a number that is not 0.
  const vq::LeadingNumber number = vq::ReadLeadingNumber(value, INT64_MIN, INT64_MAX);
  return number.has_digits && number.value != 0;
}

void WriteEnvironmentSetting(const std::string& name, const std::string& value) {
  SetUserEnvironmentVariable(kHiveCurrentUser, kUserEnvironmentKey, name, value);
  if (value.empty()) ::unsetenv(name.c_str());
  else ::setenv(name.c_str(), value.c_str(), 1);
}

bool WriteEnvironmentSettings(const std::vector<std::pair<std::string, std::string>>& values) {
  std::vector<std::pair<std::string, std::optional<std::string>>> changes(values.begin(), values.end());
  if (!SetUserEnvironmentVariables(changes)) return false;
  for (const auto& [name, value] : values) {
    if (value.empty()) ::unsetenv(name.c_str());
    else ::setenv(name.c_str(), value.c_str(), 1);
  }
  return true;
}

bool WritePageEnvironment(const std::vector<std::pair<std::string, std::string>>& values) {
  EnvironmentChanges changes(values.begin(), values.end());
  // The older names move in the page's own write: a write that fails
  // leaves them, and the page's settings, as they were.
  vq::platform::ListingCutWatch watch;
  const EnvironmentChanges moves = LegacyEnvironmentMoves(changes);
  // Moves read from a cut listing may clear or copy a name wrongly.
  if (watch.Cut() != 0) {
    ReportEnvironmentListingCut(watch.Cut());
    return false;
  }
  changes.insert(changes.end(), moves.begin(), moves.end());
  if (!SetUserEnvironmentVariables(changes)) return false;
  for (const auto& [name, value] : changes) {
    if (value && !value->empty()) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  return true;
}

std::string FlagText(bool on) { return on ? "1" : "0"; }

// ---- connection settings ----

std::string StoredValue(const ConnectionSetting& setting) {
  return StoredEnvSetting(setting.name, setting.legacy, setting.fallback);
}

bool IsUnset(const ConnectionSetting& setting) { return !EnvironmentValueInForce(setting.name, setting.legacy); }

bool StoredSessionCacheOn() { return !EnvFlagOn(StoredValue(kSessionCacheSetting)); }

namespace {

// A page's refresh: the listings cut short while it reads are said once
// it has read.
class PageRead {
 public:
  PageRead() = default;
  ~PageRead() {
    if (watch_.Cut() != 0) ReportListingCutOnPageRead(watch_.Cut());
  }
  PageRead(const PageRead&) = delete;
  PageRead& operator=(const PageRead&) = delete;

 private:
  vq::platform::ListingCutWatch watch_;
};

}  // namespace

ConnectionPageState ReadConnectionPage() {
  PageRead read;
  ConnectionPageState page;
  page.cache_session = StoredSessionCacheOn();
  page.retries = StoredValue(kRetriesSetting);
  page.recv_unset = IsUnset(kRecvTimeoutSetting);
  page.recv_timeout = StoredValue(kRecvTimeoutSetting);
  page.send_unset = IsUnset(kSendTimeoutSetting);
  page.send_timeout = StoredValue(kSendTimeoutSetting);
  page.connect_unset = IsUnset(kConnectTimeoutSetting);
  if (!page.connect_unset) page.connect_timeout = StoredValue(kConnectTimeoutSetting);
  return page;
}

const ConnectionSetting* RefusedConnectionField(const ConnectionSettingsInput& input) {
  const std::pair<const ConnectionSetting*, const std::string*> fields[] = {
      {&kRetriesSetting, &input.retries},
      {&kConnectTimeoutSetting, &input.connect_timeout},
      {&kSendTimeoutSetting, &input.send_timeout},
      {&kRecvTimeoutSetting, &input.recv_timeout}};
  for (const auto& [setting, text] : fields)
    if (*text != kSystemDefault && !SettingFieldTakes(setting->name, *text, StoredValue(*setting))) return setting;
  return nullptr;
}

bool ApplyConnectionSettings(const ConnectionSettingsInput& input, std::string* notes) {
  // Nothing is written unless every field holds a value the library takes.
  if (RefusedConnectionField(input) != nullptr) return false;
  std::vector<std::pair<std::string, std::string>> values = {
      {kSessionCacheSetting.name, input.cache_session ? "0" : "1"}};
  // An empty field where nothing is stored stays unset: the library's own
  // default, with no empty value for it to find malformed.
  auto timeout = [&values](const ConnectionSetting& setting, const std::string& text) {
    if (text != kSystemDefault && !text.empty()) values.emplace_back(setting.name, text);
  };
  timeout(kRecvTimeoutSetting, input.recv_timeout);
  timeout(kSendTimeoutSetting, input.send_timeout);
  timeout(kRetriesSetting, input.retries);
  timeout(kConnectTimeoutSetting, input.connect_timeout);
  // A page's settings are one change: a write that stops keeps none of them.
  // The older names move on the person's Apply, never at a page's showing.
  bool written = false;
  std::string causes;
  {
    CollectFailureReports said;
    written = WritePageEnvironment(values);
    causes = said.Text();
  }
  if (!written) {
    SayStoppedApply("", "", causes);
    return false;
  }
  BroadcastEnvironmentChange();
  PassNotes(causes, notes);
  return true;
}

// ---- log settings ----

std::string CurrentLogLevel() { return StoredEnvSetting("HSM_LOG_LEVEL", "MIRVAX_LOG_LEVEL", "1000"); }

std::string CurrentLogDir() { return EnvironmentValueInForce("HSM_LOG_DIR", "").value_or(""); }

LogPageState ReadLogPage() {
  PageRead read;
  LogPageState page;
  page.dir = CurrentLogDir();
  page.level = CurrentLogLevel();
  return page;
}

std::optional<int> LogLevelChoice(const std::string& level) {
  const vq::LeadingNumber number = vq::ReadLeadingNumber(level, INT64_MIN, INT64_MAX);
  if (!number.has_digits || number.clamped) return std::nullopt;
  const int64_t value = number.value;
  if (value == kLogJustErrors || value == kLogComplete || value == kLogDisabled) return static_cast<int>(value);
  return std::nullopt;
}

bool ApplyLogSettings(bool to_stdout, const std::string& folder, int level, std::string* notes) {
  // An empty folder would send every program's log to the folder it runs
  // in (or the root folder): refused. With the log off the folder is not
  // used, and the one written before stays.
  const bool no_folder = !to_stdout && folder.empty();
  if (no_folder && level != kLogDisabled) return false;
  std::vector<std::pair<std::string, std::string>> values;
  if (!no_folder) values.emplace_back("HSM_LOG_DIR", to_stdout ? kLogToStdout : folder);
  values.emplace_back("HSM_LOG_LEVEL", std::to_string(level));
  bool removed = false;
  bool written = false;
  std::string left;
  std::string causes;
  {
    // The environment file's failure and that of the put-back are one
    // failed Apply: said together, in one box.
    CollectFailureReports said;
    // The folder set here is the one the provider logs to from now on: its
    // own log_path goes first, and comes back when the environment write fails.
    // A provider's file that cannot be read (a FIFO, a device, no right)
    // tells nothing of its log_path: the Apply stops before any change.
    // So does one past the reader's limit: its log_path would read as none.
    int fd = -1;
    int unreadable = vq::platform::OpenRegularFileForReading(GetCspIniPath(), &fd);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > vq::platform::kMaxProfileFileBytes)
        unreadable = EFBIG;
      ::close(fd);
    }
    const bool provider_readable = unreadable == 0 || unreadable == ENOENT;
    if (unreadable == EFBIG) ReportFileTooLarge(GetCspIniPath(), "8 MiB");
    else if (!provider_readable) ReportFileReadFailure(GetCspIniPath(), unreadable);
    const std::string provider_log = provider_readable ? ReadCspSetting("log_path") : std::string();
    CspFileRemoval removal;
    if (!provider_log.empty()) removal.Before();
    removed = provider_readable && (provider_log.empty() || DeleteCspSetting("log_path"));
    if (!provider_log.empty()) removal.After();
    if (removed) written = WritePageEnvironment(values);
    if (removed && !written && !provider_log.empty()) {
      // In its place, when the file holds just what the removal left.
      const std::optional<bool> in_place = removal.TakeBackInPlace();
      if (!(in_place ? *in_place : WriteCspSetting("log_path", provider_log)))
        left = FillIn(Tr("the provider's log folder %s (log_path in %s), which was removed"),
                      {provider_log, GetCspIniPath()});
    }
    causes = said.Text();
  }
  if (!written) {
    SayStoppedApply(Tr("The log settings were not applied, and these could not be put back as they were: %s."), left,
                    causes);
    return false;
  }
  BroadcastEnvironmentChange();
  PassNotes(causes, notes);
  return true;
}

// ---- engine and PKCS#11 module ----

bool StoredSwitchOn(const std::string& name) {
  // What the files set (a line added since the console started included),
  // else what the console was started with.
  const std::optional<std::string> value = EnvironmentValueInForce(name, "");
  // Each box reads its variable as its deliverable does, so the box shows
  // what the engine or the module will do, and an Apply keeps it.
  if (name == kEngineEncryptedVar || name == kP11EncryptedVar)
    return vq::EncryptionSwitchOn(value ? value->c_str() : nullptr);
  if (!value) return name == kP11AutoReconnectVar;
  const int64_t number = vq::ReadLeadingNumber(*value, INT32_MIN, INT32_MAX).value;
  if (name == kP11SpecialPwdVar || name == kP11LargeFindListVar) return number == 1;
  return number != 0;
}

bool ReadEnginePage() {
  PageRead read;
  return StoredSwitchOn(kEngineEncryptedVar);
}

bool ApplyEngineSettings(bool encrypted, std::string* notes) {
  // The process follows the file only: the box then shows what the engine reads.
  bool written = false;
  std::string causes;
  {
    CollectFailureReports said;
    written = WriteEnvironmentSettings({{kEngineEncryptedVar, FlagText(encrypted)}});
    causes = said.Text();
  }
  if (!written) {
    SayStoppedApply("", "", causes);
    return false;
  }
  BroadcastEnvironmentChange();
  PassNotes(causes, notes);
  return true;
}

Pkcs11SettingsInput StoredPkcs11Settings() {
  Pkcs11SettingsInput stored;
  stored.special_pin = StoredSwitchOn(kP11SpecialPwdVar);
  stored.encrypted = StoredSwitchOn(kP11EncryptedVar);
  stored.auto_reconnect = StoredSwitchOn(kP11AutoReconnectVar);
  stored.large_find_list = StoredSwitchOn(kP11LargeFindListVar);
  stored.app_password = StoredAppPasswordOn();
  return stored;
}

Pkcs11SettingsInput ReadPkcs11Page() {
  PageRead read;
  return StoredPkcs11Settings();
}

bool ApplyPkcs11Settings(const Pkcs11SettingsInput& input, std::string* notes) {
  // The switches alone: the login is stored in any case (a store that
  // cannot be read is said by the Apply, in its one box).
  Pkcs11SettingsInput stored = input;
  stored.special_pin = StoredSwitchOn(kP11SpecialPwdVar);
  stored.encrypted = StoredSwitchOn(kP11EncryptedVar);
  stored.auto_reconnect = StoredSwitchOn(kP11AutoReconnectVar);
  stored.large_find_list = StoredSwitchOn(kP11LargeFindListVar);
  return ApplyPkcs11Settings(input, stored, notes);
}

bool ApplyPkcs11Settings(const Pkcs11SettingsInput& input, const Pkcs11SettingsInput& shown, std::string* notes) {
  // Only the switches the person changed are written: the others keep
  // what the file says, in whatever form, and a line added since the page
  // was shown.
  std::vector<std::pair<std::string, std::string>> values;
  const std::tuple<const char*, bool, bool> switches[] = {
      {kP11EncryptedVar, input.encrypted, shown.encrypted},
      {kP11AutoReconnectVar, input.auto_reconnect, shown.auto_reconnect},
      {kP11SpecialPwdVar, input.special_pin, shown.special_pin},
      {kP11LargeFindListVar, input.large_find_list, shown.large_find_list}};
  for (const auto& [name, on, was] : switches)
    if (on != was) values.emplace_back(name, FlagText(on));
  // What the file and the process held, to put back when the login is not kept.
  std::vector<vq::platform::EnvironmentPutBack> put_back;
  std::vector<std::optional<std::string>> old_process;
  for (const auto& [name, value] : values) {
    std::string before;
    if (ReadRegistryString(kHiveCurrentUser, kUserEnvironmentKey, name, &before)) put_back.push_back({name, value, before});
    else put_back.push_back({name, value, std::nullopt});
    old_process.push_back(ProcessEnvValue(name));
  }
  bool written = false;
  bool kept = false;
  std::string left;
  std::string causes;
  {
    // The refused login and a failed put-back are one failed Apply: one box.
    CollectFailureReports said;
    written = WriteEnvironmentSettings(values);
    // The module's login follows only settings that were written, and the
    // switches stay only with a login the store kept.
    if (written) {
      const vq::SecureString password = input.app_password ? GetCspPassword() : vq::SecureString();
      kept = SaveSecret(GetCspUser(), password.view(), kP11HsmTarget);
    }
    if (written && !kept) {
      // A switch another program set since this Apply wrote it keeps that
      // program's value, in the file and in the process.
      std::vector<std::string> changed;
      std::vector<std::string> not_back;
      if (PutBackUserEnvironmentVariables(put_back, &changed)) {
        for (size_t i = 0; i < put_back.size(); ++i) {
          const std::string& name = put_back[i].name;
          if (std::find(changed.begin(), changed.end(), name) != changed.end()) {
            not_back.push_back(name);
            std::string now;
            if (ReadRegistryString(kHiveCurrentUser, kUserEnvironmentKey, name, &now)) ::setenv(name.c_str(), now.c_str(), 1);
            else ::unsetenv(name.c_str());
          } else if (old_process[i]) {
            ::setenv(name.c_str(), old_process[i]->c_str(), 1);
          } else {
            ::unsetenv(name.c_str());
          }
        }
      } else {
        // The process keeps following the file: the boxes show what it holds.
        for (const auto& item : put_back) not_back.push_back(item.name);
      }
      if (!not_back.empty()) {
        std::string list;
        for (const std::string& name : not_back) list += (list.empty() ? "" : ", ") + name;
        left = FillIn(Tr("the PKCS#11 module's settings %s in %s"), {list, vq::platform::UserEnvironmentFilePath()});
      }
    }
    causes = said.Text();
  }
  if (!kept) {
    SayStoppedApply(Tr("The PKCS#11 settings were not applied, and these could not be put back as they were: %s."),
                    left, causes);
    return false;
  }
  BroadcastEnvironmentChange();
  PassNotes(causes, notes);
  return true;
}

bool StoredAppPasswordOn() { return !GetP11CredentialPassword().empty(); }

// ---- HSM connection ----

bool LoadBalanceSwitchOn() { return IsLoadBalancingEnabled(); }

std::string StoredSuspensionTime() {
  return StoredEnvSetting("HSM_BALANCE_SUSPEND_TIME", "MIRVAX_BALANCE_SUSPEND_TIME", kDefaultSuspensionTime);
}

bool StoredHsmCredentialComplete() {
  std::string name;
  vq::SecureString password;
  if (!LoadSecret(kHsmUserTarget, &name, &password)) return false;
  const StoredLogin login = SplitStoredUser(name);
  return !login.user.empty() && !login.address.empty() && !password.empty();
}

std::string StoredHsmUserPart() { return SplitStoredUser(GetSecretUser(kHsmUserTarget)).user; }

vq::SecureString StoredHsmPassword() {
  std::string name;
  vq::SecureString password;
  if (!LoadSecret(kHsmUserTarget, &name, &password)) return vq::SecureString();
  return password;
}

HsmPageState ReadHsmPageState() {
  // Every folder the page reads under a lock (the credential store's for
  // each login, the lists') within one bound: a held folder costs the
  // page one wait, not one per read.
  vq::platform::FolderLockBound one_bound(vq::platform::kFolderLockWaitMs);
  HsmPageState state;
  LoadLoadBalanceList(&state.entries, &state.lists, &state.rows);
  state.load_balance = LoadBalanceSwitchOn();
  std::string name;
  if (!LoadSecret(kHsmUserTarget, &name, &state.password)) name.clear();
  const StoredLogin login = SplitStoredUser(name);
  state.address_is_balance = IsLoadBalancingEnabled();
  state.address = state.address_is_balance ? Tr(kLoadBalanceEnabledText) : login.address;
  state.user = login.user;
  state.suspension = StoredSuspensionTime();
  state.synced = !GetStoredHsmAddress().empty() && !login.user.empty() && !state.password.empty();
  return state;
}

namespace {

std::string LoadBalanceListPath(int* listing_error = nullptr) { return LoadBalanceListPathInForce(listing_error); }

// What one file holds before an operation changes it, and after the
// operation's own writes: put back whole (or removed, when there was none)
// if a later step of the operation fails, but only while the file still
// holds what the operation left there. What another program wrote since
// (the provider adding a container, a person editing the list) is theirs:
// that file is left as it is, and named when the operation's own change is
// still in it. What is there but is no regular file (a dangling link, a
// FIFO) is left alone: the operation's own write refuses it.
struct FileBefore {
  std::string path;
  bool existed = false;
  bool leave_alone = false;
  mode_t mode = 0600;
  std::string bytes;
  int error = 0;
  // The file as the operation's writes left it; unknown until Wrote().
  bool wrote = false;
  bool left_exists = false;
  std::string left_bytes;

  bool Take(const std::string& file) {
    path = file;
    struct stat st {};
    if (path.empty()) return true;
    if (::lstat(path.c_str(), &st) != 0) return true;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      leave_alone = true;
      return true;
    }
    existed = true;
    mode = st.st_mode & 0777;
    error = vq::platform::ReadWholeFile(path, 64u * 1024 * 1024, &bytes);
    return error == 0;
  }
  // Just after a step that may have written the file (whether it went
  // through or not).
  void Wrote() {
    if (path.empty() || leave_alone) return;
    wrote = true;
    vq::SecureZero(left_bytes.data(), left_bytes.size());
    left_bytes.clear();
    left_exists = Read(&left_bytes);
  }
  bool PutBack() const {
    if (path.empty() || leave_alone || !wrote) return true;
    // The operation's writes changed nothing here: nothing is ours.
    if (left_exists == existed && (!existed || left_bytes == bytes)) return true;
    // Under the folder's lock, as the provider rewrites its file: nobody
    // writes between the look and the put-back.
    vq::platform::FolderLock lock;
    if (lock.Lock(path, true, vq::platform::kFolderLockWaitMs) != 0) return false;
    std::string now;
    const bool now_exists = Read(&now);
    const bool as_before = now_exists == existed && (!existed || now == bytes);
    const bool as_left = now_exists == left_exists && (!now_exists || now == left_bytes);
    vq::SecureZero(now.data(), now.size());
    if (as_before) return true;
    if (!as_left) return false;  // changed since by someone else: theirs stays
    if (existed) return WriteConsoleFile(path, bytes, mode);
    const int err = vq::platform::RemoveFile(path);
    return err == 0 || err == ENOENT;
  }
  ~FileBefore() {
    // the provider's file holds a password
    vq::SecureZero(bytes.data(), bytes.size());
    vq::SecureZero(left_bytes.data(), left_bytes.size());
  }

 private:
  // False when there is no file (or none that can be read).
  bool Read(std::string* text) const {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return vq::platform::ReadWholeFile(path, 64u * 1024 * 1024, text) == 0;
  }
};

// Everything the HSM page's Apply may change before its last step.
class HsmApplyUndo {
 public:
  // False when something the Apply would change cannot be read first; the
  // cause is said (the file and why, or the store's refusal).
  bool Take() {
    const std::vector<std::string> lists = vq::platform::LoadBalanceListFiles(LoadBalanceListPath());
    lists_ = std::vector<FileBefore>(lists.size());
    for (size_t i = 0; i < lists.size(); ++i) {
      if (!lists_[i].Take(lists[i])) {
        ReportFileReadFailure(lists_[i].path, lists_[i].error != 0 ? lists_[i].error : EIO);
        return false;
      }
    }
    if (!provider_.Take(GetCspIniPath())) {
      ReportFileReadFailure(provider_.path, provider_.error != 0 ? provider_.error : EIO);
      return false;
    }
    struct stat st {};
    const std::string store = vq::platform::CredentialStorePath();
    store_existed_ = store.empty() || ::lstat(store.c_str(), &st) == 0;
    for (HeldLogin* login : {&hsm_, &provider_login_, &module_}) {
      const char* target = login == &hsm_ ? kHsmUserTarget : login == &module_ ? kP11HsmTarget : kCspHsmTarget;
      if (!login->Hold(target)) {
        SecretStoreUsable();  // says the store's refusal in its own words
        return false;
      }
    }
    return true;
  }
  // The logins the Apply is about to write: only these are taken back, and
  // only while the store still holds them.
  HeldLogin& hsm() { return hsm_; }
  // After each step that may write the list or the provider's file.
  void ListWritten() {
    for (FileBefore& list : lists_) list.Wrote();
  }
  void ProviderWritten() { provider_.Wrote(); }
  HeldLogin& provider_login() { return provider_login_; }
  HeldLogin& module() { return module_; }
  // Puts back what the failed Apply changed; what could not be put back is
  // kept in `left`, each by its name, for the Apply's one box.
  void PutBack(std::string* left) const {
    auto add = [left](const std::string& name) { *left += (left->empty() ? "" : ", ") + name; };
    for (const FileBefore& list : lists_)
      if (!list.PutBack()) add(list.path);
    if (!provider_.PutBack()) add(provider_.path);
    bool all_back = true;
    for (const HeldLogin* login : {&hsm_, &provider_login_, &module_})
      if (!login->TakeBack()) {
        add(login->target());
        all_back = false;
      }
    // A store this Apply made holds nothing once its logins are taken back:
    // it goes too, as a file the Apply made does.
    if (all_back && !store_existed_) {
      std::string error;
      if (vq::platform::CredStoreRemoveIfEmpty(&error) != vq::platform::CredStatus::kOk)
        add(vq::platform::CredentialStorePath());
    }
  }

 private:
  bool store_existed_ = true;
  std::vector<FileBefore> lists_;
  FileBefore provider_;
  HeldLogin hsm_;
  HeldLogin provider_login_;
  HeldLogin module_;
};

}  // namespace

namespace {

// Two names of one list file: the same text, or one file found through
// both (another spelling of the path, a link).
bool SameListFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

}  // namespace

namespace {

// The list files' folders locked for one save, each folder once (two
// locks of one folder in one process would wait on each other for ever),
// in one order, so two savers never wait on each other's second. A folder
// is known by what it is, not by how the setting spells it: "/l/a;/l/./b",
// "//", or a link to the folder name one folder twice.
class ListFolderLocks {
 public:
  // 0, or the errno of the first lock that failed (its file in *failed).
  int Lock(const std::vector<std::string>& files, std::string* failed) {
    std::map<std::pair<dev_t, ino_t>, std::string> by_folder;
    for (const std::string& file : files) {
      const std::string folder = vq::platform::FolderOf(vq::platform::FileReplacedBy(file));
      // A list made by this save needs its folder before the lock.
      if (folder.size() > 1) MakeFolderPath(folder);
      struct stat st {};
      if (::stat(folder.c_str(), &st) != 0) {
        *failed = file;
        return errno;
      }
      by_folder.emplace(std::make_pair(st.st_dev, st.st_ino), file);
    }
    // One bound for them all: a holder of any of them past it is stopped or
    // not ours (ETIMEDOUT, which the box words as such).
    const vq::platform::Deadline give_up = vq::platform::Deadline::InMs(vq::platform::kFolderLockWaitMs);
    for (const auto& [folder, file] : by_folder) {
      locks_.push_back(std::make_unique<vq::platform::FolderLock>());
      if (const int err = locks_.back()->Lock(file, true, give_up.RemainingMs()); err != 0) {
        *failed = file;
        return err;
      }
    }
    return 0;
  }

 private:
  std::vector<std::unique_ptr<vq::platform::FolderLock>> locks_;
};

// Where a list save's file texts go: every changed file into a temporary
// beside it first, then each renamed over its file; a rename that fails
// puts back the files renamed before it (each only while it still holds
// what this save wrote). False with the failure said; `put_back_failed`
// gets the files that could not be put back.
bool WriteListFilesWhole(const std::vector<std::string>& paths, const std::vector<std::string>& was,
                         const std::vector<bool>& existed, const std::vector<std::string>& texts,
                         std::vector<std::string>* put_back_failed) {
  std::vector<std::unique_ptr<vq::platform::AtomicFileWriter>> writers(paths.size());
  std::vector<mode_t> modes(paths.size(), 0600);
  for (size_t i = 0; i < paths.size(); ++i) {
    struct stat st {};
    if (texts[i] == was[i] && existed[i]) continue;
    // The list is no secret: a list another program made keeps its mode.
    if (::stat(paths[i].c_str(), &st) == 0 && S_ISREG(st.st_mode)) modes[i] = st.st_mode & 0777;
    auto writer = std::make_unique<vq::platform::AtomicFileWriter>();
    int err = writer->Open(paths[i], modes[i]);
    if (err == 0) err = writer->Write(texts[i].data(), texts[i].size());
    if (err != 0) {
      // Nothing was renamed yet: every file stays as it was.
      ReportFileWriteFailure(paths[i], err);
      return false;
    }
    writers[i] = std::move(writer);
  }
  std::vector<size_t> renamed;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (writers[i] == nullptr) continue;
    if (const int err = writers[i]->Commit(); err != 0) {
      ReportFileWriteFailure(paths[i], err);
      for (size_t j : renamed) {
        std::string now;
        const bool holds_ours =
            vq::platform::ReadWholeFile(paths[j], kMaxLoadBalanceListBytes, &now) == 0 && now == texts[j];
        bool back = false;
        if (holds_ours) {
          if (existed[j]) {
            back = WriteConsoleFile(paths[j], was[j], modes[j]);
          } else {
            const int rm = vq::platform::RemoveFile(paths[j]);
            back = rm == 0 || rm == ENOENT;
          }
        }
        if (!back) put_back_failed->push_back(paths[j]);
      }
      return false;
    }
    if (writers[i]->folder_sync_error() != 0) ReportFileUnsynced(paths[i], writers[i]->folder_sync_error());
    renamed.push_back(i);
  }
  ReportSplitLinks();
  return true;
}

}  // namespace

bool SaveLoadBalanceRows(const LoadBalanceShown& shown, const std::vector<LoadBalanceRow>& rows, bool in_use,
                         std::string* added_note) {
  int cut = 0;
  const std::string setting = LoadBalanceListPath(&cut);
  // A listing cut short may hide the setting in force: a save made from
  // it would write another list than the library reads, or none.
  if (cut != 0) {
    ReportListingCut(cut);
    return false;
  }
  if (setting.empty()) return true;
  const std::vector<std::string> files = vq::platform::LoadBalanceListFiles(setting);
  // Each program would read a relative path from its own folder: there is
  // no one file to write.
  for (const std::string& path : files) {
    if (path[0] != '/') {
      ReportFailureText(FillIn(Tr("The load-balance list setting names %s, a path each program reads from its own "
                                  "working folder, so the console cannot tell which file the library reads. "
                                  "Nothing was written: name the list by its full path."),
                               {path}),
                        FileWriteFailureCaption());
      return false;
    }
  }
  // The rows point into the files as the page read them: a file changed
  // since (a person's editor, another console) would take a row's edit on
  // another server.
  auto changed = [](const std::string& what) {
    ReportFailureText(FillIn(Tr("%s changed since the page read it. Nothing was written: open the page again to see "
                                "the load-balance list as it is now."),
                             {what}),
                      FileWriteFailureCaption());
    return false;
  };
  if (files != shown.files || shown.texts.size() != files.size() || shown.existed.size() != files.size())
    return changed("HSM_LOAD_BALANCE_LIST");
  // What the files hold now against what the page read, once before any
  // question and again under the folders' locks below.
  auto read_and_compare = [&](std::vector<bool>* existed) {
    for (size_t i = 0; i < files.size(); ++i) {
      std::string now;
      const int err = ReadLoadBalanceListFile(files[i], &now);
      if (err == ENOENT && files.size() != 1) ReportFileReadFailure(files[i], err);
      if (err != 0 && !(err == ENOENT && files.size() == 1)) {
        return false;
      }
      (*existed)[i] = err == 0;
      if ((*existed)[i] != static_cast<bool>(shown.existed[i]) || now != shown.texts[i]) return changed(files[i]);
    }
    return true;
  };
  std::vector<bool> existed(files.size(), false);
  if (!read_and_compare(&existed)) return false;
  // The new texts are made from the files as the page read them; the files
  // are compared with that under their folders' locks below, so what is
  // written is what was checked.
  const std::vector<std::string>& was = shown.texts;
  // Each row to the file it came from; the page's fixed port is for the
  // rows it added, which go to the first list, the one the library takes
  // its servers from while any of them answers.
  std::vector<std::vector<vq::platform::LoadBalanceRowEdit>> servers(files.size());
  std::vector<std::string> added;
  for (const LoadBalanceRow& row : rows) {
    if (row.file >= 0 && static_cast<size_t>(row.file) < files.size() && row.server >= 0) {
      servers[row.file].push_back({row.address, row.server});
    } else {
      added.push_back(row.address);
      if (!files.empty()) servers[0].push_back({row.address, -1});
    }
  }
  for (size_t i = 0; i < files.size(); ++i) {
    // One list without servers and the library takes none of them.
    if (files.size() > 1 && servers[i].empty()) {
      ReportFailureText(FillIn(Tr("%s would hold no server, but the library uses no list at all while one of its "
                                  "list files is empty. Nothing was written: keep a server in it, or take the "
                                  "file out of %s."),
                               {files[i], "HSM_LOAD_BALANCE_LIST"}),
                        FileWriteFailureCaption());
      return false;
    }
    if (servers[i].size() > vq::platform::kLoadBalanceMaxServers) {
      ReportFailureText(FillIn(Tr("%s would hold %s servers, but the library reads at most 16 from one list file and "
                                  "would use no list at all. Nothing was written."),
                               {files[i], std::to_string(servers[i].size())}),
                        FileWriteFailureCaption());
      return false;
    }
  }
  std::vector<std::string> texts(files.size());
  for (size_t i = 0; i < files.size(); ++i)
    texts[i] = vq::platform::RewriteLoadBalanceFile(was[i], servers[i], kLoadBalancePort);
  // What the library will do with the lists, read by its own check: a
  // server it refuses (a person's comment line read as servers, a port past
  // 65535, an address that is no text) makes it use no list at all, so such
  // a list is refused; an address that does not resolve now may resolve
  // later (a name server down), so the person chooses.
  std::vector<std::string> unresolved;
  for (size_t i = 0; in_use && i < files.size(); ++i) {
    for (const vq::platform::LoadBalanceFileEntry& entry : vq::platform::ParseLoadBalanceFile(texts[i])) {
      int port = 0;
      const vq::platform::LoadBalanceFault fault =
          vq::platform::CheckLoadBalanceServer(entry, &port, vq::platform::ResolvesToIpv4);
      if (fault == vq::platform::LoadBalanceFault::kNone) continue;
      const std::string where =
          FillIn(Tr("%s, line %s (\"%s\")"), {files[i], std::to_string(entry.line), LoadBalanceAddressShown(entry.address)});
      if (fault == vq::platform::LoadBalanceFault::kAddressNotResolved) {
        unresolved.push_back(where);
        continue;
      }
      ReportFailureText(FillIn(Tr("%s: %s. The library would use no load-balance list at all. Nothing was written: "
                                  "correct the server (a list holds an address and a port from 1 to 65535 for each "
                                  "server, and no comments), then open the page again."),
                               {where, LoadBalanceFaultWords(fault)}),
                        FileWriteFailureCaption());
      return false;
    }
  }
  // A server the file holds without a port is refused as the file is (after
  // the faults the rewritten texts show, so the first in the file is named):
  // the rewrite wrote it with the page's port, one nobody typed, and the page
  // would call applied a server the library refuses now.
  for (size_t i = 0; in_use && i < files.size(); ++i) {
    const std::vector<vq::platform::LoadBalanceFileEntry> read = vq::platform::ParseLoadBalanceFile(was[i]);
    for (const vq::platform::LoadBalanceRowEdit& kept : servers[i]) {
      if (kept.server < 0 || static_cast<size_t>(kept.server) >= read.size() || !read[kept.server].port.empty())
        continue;
      const vq::platform::LoadBalanceFileEntry& entry = read[kept.server];
      ReportFailureText(
          FillIn(Tr("%s: %s. The library would use no load-balance list at all. Nothing was written: correct the "
                    "server (a list holds an address and a port from 1 to 65535 for each server, and no comments), "
                    "then open the page again."),
                 {FillIn(Tr("%s, line %s (\"%s\")"),
                         {files[i], std::to_string(entry.line), LoadBalanceAddressShown(entry.address)}),
                  LoadBalanceFaultWords(vq::platform::LoadBalanceFault::kNoPort)}),
          FileWriteFailureCaption());
      return false;
    }
  }
  if (!unresolved.empty()) {
    std::string names;
    for (const std::string& one : unresolved) names += "\n" + one;
    const bool write_anyway = Ui().AskYesNo(
        FillIn(Tr("These servers' addresses do not resolve now:%s\n\nWhile one server of the load-balance lists does "
                  "not resolve, the library uses no list at all, and every program of this user fails to connect "
                  "(Test Connection too). Write the lists anyway?"),
               {names}),
        Tr("Load-balance lists"));
    if (!write_anyway) {
      ReportFailureText(Tr("The load-balance lists were not written: a server's address does not resolve."),
                        Tr("Load-balance lists"));
      return false;
    }
  }
  // One file the setting names twice (by one path, another spelling or a
  // link) is read by the library twice, and the page shows its servers
  // twice: written once per naming, an unchanged naming's text would undo
  // another's change, or one change another. The changes of one naming
  // are the file's; changes that differ between namings are refused.
  std::vector<bool> again(files.size(), false);
  for (size_t i = 0; i < files.size(); ++i) {
    if (again[i]) continue;
    for (size_t j = i + 1; j < files.size(); ++j) {
      if (again[j] || !SameListFile(files[i], files[j])) continue;
      again[j] = true;
      if (texts[j] == was[j] || texts[j] == texts[i]) continue;
      if (texts[i] != was[i]) {
        ReportFailureText(FillIn(Tr("%s is named more than once in %s, and the page's rows of one naming differ from "
                                    "those of another, but they are one file. Nothing was written: make the same "
                                    "change in each, or name the file once."),
                                 {files[i], "HSM_LOAD_BALANCE_LIST"}),
                          FileWriteFailureCaption());
        return false;
      }
      texts[i] = texts[j];
    }
  }
  // Read, compared and written under the folders' locks: a second save (of
  // another console, or a program that locks as the console does) waits,
  // then finds the files changed and refuses, so no change is lost.
  // Only the folders of the files this save writes: a list it keeps as it
  // is is read as the library reads it, without its folder's lock (a
  // shared list in a folder the user may pass through but not list or
  // lock), and the comparison below still finds it changed.
  std::vector<std::string> written;
  for (size_t i = 0; i < files.size(); ++i)
    if (!again[i] && (texts[i] != was[i] || !shown.existed[i])) written.push_back(files[i]);
  ListFolderLocks locks;
  std::string lock_failed;
  if (const int err = locks.Lock(written, &lock_failed); err != 0) {
    ReportFileWriteFailure(lock_failed, err);
    return false;
  }
  if (!read_and_compare(&existed)) return false;
  std::vector<std::string> paths;
  std::vector<std::string> before;
  std::vector<bool> before_existed;
  std::vector<std::string> after;
  for (size_t i = 0; i < files.size(); ++i) {
    if (again[i]) continue;
    paths.push_back(files[i]);
    before.push_back(was[i]);
    before_existed.push_back(existed[i]);
    after.push_back(texts[i]);
  }
  std::vector<std::string> left;
  if (!WriteListFilesWhole(paths, before, before_existed, after, &left)) {
    if (!left.empty())
      ReportFailureText(FillIn(Tr("The load-balance lists were not all written, and these could not be put back as "
                                  "they were: %s."),
                               {Joined(left)}),
                        FileWriteFailureCaption());
    return false;
  }
  // Said with the Apply's success, never with a failure that put the lists
  // back.
  if (files.size() > 1 && !added.empty()) {
    const std::string note = FillIn(Tr("The servers added (%s) were written to %s, the first of the load-balance list "
                                       "files."),
                                    {Joined(added), files[0]});
    if (added_note != nullptr) *added_note = note;
    else ReportFailureText(note, Tr("Load-balance lists"));
  }
  return true;
}

namespace {

// Rows for addresses alone: the lists' rows in order while the addresses
// follow them, then rows added.
std::vector<LoadBalanceRow> RowsInPlace(const std::vector<LoadBalanceRow>& read, const std::vector<std::string>& entries) {
  std::vector<LoadBalanceRow> rows;
  size_t same = 0;
  while (same < read.size() && same < entries.size() && read[same].address == entries[same]) ++same;
  rows.assign(read.begin(), read.begin() + static_cast<std::ptrdiff_t>(same));
  for (size_t i = same; i < entries.size(); ++i) rows.push_back({entries[i], -1, -1});
  return rows;
}

}  // namespace

bool SaveLoadBalanceList(const std::vector<std::string>& entries, std::string* added_note, std::optional<bool> in_use) {
  int cut = 0;
  if (LoadBalanceListPath(&cut).empty() && cut == 0) return true;
  std::vector<std::string> addresses;
  LoadBalanceShown shown;
  std::vector<LoadBalanceRow> read;
  if (!LoadLoadBalanceList(&addresses, &shown, &read, true)) return false;
  return SaveLoadBalanceRows(shown, RowsInPlace(read, entries), in_use.value_or(LoadBalanceSwitchOn()), added_note);
}

std::string ListRowsRefusal(const LoadBalanceShown& shown, const std::vector<LoadBalanceRow>& rows, size_t* refused) {
  for (size_t i = 0; i < rows.size(); ++i) {
    const LoadBalanceRow& row = rows[i];
    if (row.address.empty()) continue;
    // A server kept as its file holds it was typed by nobody here: what the
    // library does with it is said by its own check when the lists are
    // saved.
    if (row.file >= 0 && static_cast<size_t>(row.file) < shown.texts.size() && row.server >= 0) {
      const std::vector<vq::platform::LoadBalanceFileEntry> read =
          vq::platform::ParseLoadBalanceFile(shown.texts[static_cast<size_t>(row.file)]);
      if (static_cast<size_t>(row.server) < read.size() && read[static_cast<size_t>(row.server)].address == row.address)
        continue;
    }
    std::string words = FieldCharacterRefusal(FillIn(Tr("Load Balance, row %s"), {std::to_string(i + 1)}),
                                              row.address, FieldText::kListAddress);
    if (words.empty()) continue;
    if (refused != nullptr) *refused = i;
    return words;
  }
  return std::string();
}

namespace {

// The HSM page's Apply up to the broadcast; what a failed step's put-back
// could not put back goes to `left`.
HsmApplyResult ApplyHsmSteps(const HsmApplyInput& input, std::string* left, std::string* list_note) {
  HsmApplyResult result;
  // Every value this Apply reads from the environment files is read from
  // whole listings of their folders, or nothing is said applied: a cut one
  // (an interrupted read of a network home) may hide the setting that
  // names the lists, and the Apply would write the page's servers and the
  // setting into files the library does not read.
  vq::platform::ListingCutWatch watch;
  auto listing_cut = [&watch, &result]() {
    if (watch.Cut() == 0) return false;
    ReportListingCut(watch.Cut());
    result.applied = false;
    return true;
  };
  result.address_field = input.address_field;
  if (!SettingFieldAccepts(kSuspensionSetting, input.suspension)) {
    result.applied = false;
    result.suspension_refused = true;
    return result;
  }
  // Before anything is stored: a login naming no HSM, one with no password,
  // or a password the library cannot send (its field holds AUTH_PWD_LEN
  // bytes) would be kept and fail at every later use.
  auto refuse = [&result](std::string text) {
    result.applied = false;
    result.refusal = std::move(text);
    return result;
  };
  if (!input.load_balance && input.address_field.empty()) return refuse(Tr("Enter the HSM's IP address or name."));
  if (input.password.empty()) return refuse(Tr("Enter the user's password."));
  if (std::string too_long = LoginUserRefusal(input.user); !too_long.empty()) return refuse(std::move(too_long));
  if (std::string too_long = LoginPasswordRefusal(input.password.view()); !too_long.empty())
    return refuse(std::move(too_long));
  // The address is the login's too: one past the library's field is kept
  // and then refused by every session as a bad parameter, without words.
  if (!input.load_balance && input.address_field.size() >= AUTH_ADDR_LEN)
    return refuse(FillIn(Tr("The HSM address is too long: the library takes at most %s bytes (an accented letter "
                            "takes 2, some symbols 3 or 4)."),
                         {std::to_string(AUTH_ADDR_LEN - 1)}));
  // A list setting longer, once its references are expanded, than the
  // library takes: it would read no list at all, whatever the page shows.
  if (input.load_balance) {
    const std::string in_force = !StoredEnabledList().empty() ? StoredEnabledList() : StoredDisabledList();
    if (in_force.size() > vq::platform::kLoadBalanceSettingMax)
      return refuse(FillIn(Tr("The load-balance list setting is %s characters long once its references are expanded, "
                              "but the library reads at most 2,048 and would use no list at all. Nothing was "
                              "written: name the list files by shorter paths in %s."),
                           {std::to_string(in_force.size()), "HSM_LOAD_BALANCE_LIST"}));
  }
  // All or nothing: what the steps below change is taken first, and put
  // back when a later step fails.
  HsmApplyUndo undo;
  bool taken = false;
  {
    // As the page's reading: the logins and files taken first are read
    // within one bound, so a held store costs one wait, not one per login.
    vq::platform::FolderLockBound one_bound(vq::platform::kFolderLockWaitMs);
    taken = undo.Take();
  }
  if (!taken) {
    result.applied = false;
    return result;
  }
  if (listing_cut()) return result;
  // A list that could not be written stops the rest: the old list stays,
  // and nothing else is changed to match the new one.
  const bool list_saved =
      input.lists ? SaveLoadBalanceRows(*input.lists, input.rows, input.load_balance, list_note)
                  : SaveLoadBalanceList(input.entries, list_note, input.load_balance);
  undo.ListWritten();
  if (!list_saved) {
    result.applied = false;
    return result;
  }
  // The page's variables are written together at the end, after the login
  // they follow from was stored: a failed step leaves the file as it was.
  std::vector<std::pair<std::string, std::string>> values;
  // Both names are written: what the person applied is what stays, and
  // the older names are dropped in the same write, never copied over it.
  std::string list_on = StoredEnabledList();
  const std::string disabled = StoredDisabledList();
  if (input.load_balance) {
    if (input.lists ? input.rows.empty() : input.entries.empty()) {
      undo.PutBack(left);
      result.missing_ip = true;
      return result;
    }
    if (list_on.empty()) list_on = disabled.empty() ? DefaultListPath() : disabled;
    values.emplace_back("HSM_LOAD_BALANCE_LIST", list_on);
    values.emplace_back("HSM_LOAD_BALANCE_LIST_DISABLED", "");
    result.address_field = Tr(kLoadBalanceEnabledText);
    result.address_enabled = false;
  } else {
    const std::string kept = list_on.empty() ? disabled : list_on;
    values.emplace_back("HSM_LOAD_BALANCE_LIST_DISABLED", kept);
    std::string stored_on;
    if (!list_on.empty() || ReadRegistryString(kHiveCurrentUser, kUserEnvironmentKey, "HSM_LOAD_BALANCE_LIST", &stored_on))
      values.emplace_back("HSM_LOAD_BALANCE_LIST", "");
    list_on.clear();
    if (result.address_field == Tr(kLoadBalanceEnabledText)) {
      std::string address = GetCspHost();
      if (address.empty()) {
        if (auto p11 = ProcessEnvValue("MIRVAX_PKCS11_IP")) {
          address = *p11;
        } else {
          address = UserRegistryValue("HSM_OSSL_ENGINE_IP");
          if (address.empty()) ReadRegistryString(kHiveLocalMachine, kMachineEnvironmentKey, "HSM_OSSL_ENGINE_IP", &address);
        }
      }
      result.address_field = address;
    }
    result.address_enabled = true;
  }
  const std::string a = list_on.empty() ? result.address_field : GetCspHost();
  result.effective_address = a;
  // A login that could not be stored (the store refused, the disk full) is
  // said by the store, and nothing that follows from it is written.
  const std::string stored_user = input.user + "@" + a;
  undo.hsm().Writes(stored_user, input.password.view());
  // Through it the provider's login (the user before the first "@"), then
  // the provider's own configuration with the page's user.
  undo.provider_login().Writes(stored_user.substr(0, stored_user.find('@')), input.password.view());
  undo.provider_login().Writes(input.user, input.password.view());
  undo.module().Writes(input.user, input.password.view());
  // The login also gives the provider its host.
  const bool login_saved = SaveSecret(stored_user, input.password.view(), kHsmUserTarget);
  undo.ProviderWritten();
  if (!login_saved) {
    undo.PutBack(left);
    result.applied = false;
    return result;
  }
  // Each later step that fails was said by its writer; the page then says
  // no "applied".
  // (Without an address or a user the provider keeps its own login.)
  const bool provider_failed =
      !a.empty() && !input.user.empty() && ConfigureCspForHsm(a, input.user, input.password.view()) != 0;
  undo.ProviderWritten();
  // The module's login is the page's whole login: an empty password would
  // make the module's every login fail.
  if (provider_failed || !SaveSecret(input.user, input.password.view(), kP11HsmTarget)) {
    undo.PutBack(left);
    result.applied = false;
    return result;
  }
  values.emplace_back("MIRVAX_PKCS11_IP", a);
  values.emplace_back("HSM_OSSL_ENGINE_IP", a);
  values.emplace_back("HSM_OSSL_ENGINE_USER", input.user);
  values.emplace_back(kSuspensionSetting, input.suspension);
  if (listing_cut()) {
    undo.PutBack(left);
    return result;
  }
  if (!WritePageEnvironment(values)) {
    undo.PutBack(left);
    result.applied = false;
    return result;
  }
  BroadcastEnvironmentChange();
  return result;
}

}  // namespace

HsmApplyResult ApplyHsmSettings(const HsmApplyInput& input) {
  HsmApplyResult result;
  std::string left;
  std::string causes;
  std::string list_note;
  {
    // A failed step and a put-back that failed after it are one failed
    // Apply: said together, in one box.
    CollectFailureReports said;
    result = ApplyHsmSteps(input, &left, &list_note);
    causes = said.Text();
  }
  // An Apply that went through hands what was said on the way to the page's
  // one box (where the added servers went among them); one that stopped
  // says it here, and nothing of lists it put back.
  if (result.applied && left.empty()) result.notes = WithNotes(list_note, causes);
  else SayStoppedApply(Tr("The HSM settings were not applied, and these could not be put back as they were: %s."),
                       left, causes);
  return result;
}

HsmHeaderUpdate RefreshHsmHeader(MIClient* record, const std::string& address, const std::string& user,
                                 std::string_view password) {
  HsmHeaderUpdate update;
  if (IsLoadBalancingEnabled()) {
    update.notice = Tr("Load balancing enabled");
    update.texts.user = user;
    update.status = "     " + update.notice + "      " + user;
    return update;
  }
  record->address = address;
  if (!address.empty()) {
    const int code = ReadHsmIdentity(record, false);
    if (code != 0) {
      update.error = code;
      ReportHsmError(FormatCode("Could not connect to HSM.\nMake sure the service is started.\n\nError %d", code),
                     code, std::to_string(code));
      hsmReachable = false;
      // What was read of the HSM before belongs to another address: the
      // header must not show it beside this one.
      record->serial.clear();
      record->model.clear();
      record->firmware.clear();
      record->alias.clear();
    } else {
      hsmReachable = true;
      if (!user.empty() && !password.empty()) {
        ScopedHsmSession session;
        const int rv = OpenHsmSession(address, user, password, session.out(), true, false);
        update.error = rv;
        if (rv == kUserNotFound) {
          ReportHsmError(FormatCode("User not found. Please check your partition identifier\n\nError %d", rv), rv,
                         std::to_string(rv));
        } else if (rv != 0) {
          ReportHsmError(FormatCode("Could not connect to HSM.\n\nError %d", rv), rv, std::to_string(rv));
        } else {
          update.texts.alias = record->alias;
          update.texts.remote = RunHsmCall([&] { return RemoteText(session.get()); });
        }
      }
    }
  }
  if (!record->serial.empty()) update.texts.serial = FormatText(wxTRANSLATE("NS %s"), record->serial);
  if (!record->firmware.empty()) update.texts.firmware = FormatText(wxTRANSLATE("v.%s"), record->firmware);
  update.texts.model = record->model;
  update.texts.address = address;
  update.texts.user = user;
  update.status = "     " + address + "      " + user;
  return update;
}

}  // namespace velkorcon
