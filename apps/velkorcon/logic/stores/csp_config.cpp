// SPDX-License-Identifier: Apache-2.0
#include "stores/csp_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include "files/app_folders.h"
#include "files/atomic_file.h"
#include "stores/credential_store.h"
#include "files/file_reader.h"
#include "files/folder_lock.h"
#include "stores/catalogue.h"
#include "stores/csp_password.h"
#include "stores/file_writes.h"
#include "files/profile_ini.h"
#include "stores/saved_credentials.h"
#include "stores/settings_store.h"
#include "vq_csp_ini.h"
#include "vq_secure.h"

namespace velkorcon {
namespace {

constexpr const char* kIniName = "velkor_hsm_csp.ini";
constexpr const char* kAppFolder = "VelkorNetworks";

const char* GroupOf(bool cloud) { return cloud ? "/vs_containers" : "/containers"; }

bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// The reader's limit, in the words the refusal gives.
constexpr const char* kMaxIniWords = "8 MiB";

bool PastReadLimit(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > vq::platform::kMaxProfileFileBytes;
}

// A file past the limit is said, naming it; other read failures leave the
// setting empty, as a missing file does.
void ReportReadFault(const std::string& path, int err) {
  if (err == EFBIG) ReportFileTooLarge(path, kMaxIniWords);
}

// Why a change of the file failed (errno `err`; `unread` when the file was
// there but could not be read), in the words of the step that failed.
// "File too large" is also the writer's word for a file-size limit (ulimit
// -f): only a file past the reader's limit is said as one. "Invalid
// argument" is a line the form cannot hold (the caller's), or a path the
// reader refused as no regular file (a FIFO, a device), which is said for
// what it is.
void ReportChangeFault(const std::string& path, int err, bool unread) {
  struct stat st {};
  const bool no_regular_file = ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
  if (err == EFBIG && PastReadLimit(path)) ReportFileTooLarge(path, kMaxIniWords);
  else if (no_regular_file) ReportFileWriteFailure(path, err);
  else if (unread) ReportFileReadFailure(path, err);
  else if (err != EINVAL) ReportFileWriteFailure(path, err);
}

// The file is read and written through the one reader and writer of its
// form, the provider's: a line the provider reads one way reads the same
// here ("host = h", a byte-order mark, CR LF, "[General]").
//
// One change of [general], chosen and made on the file as it is under the
// folder's lock (the provider and other consoles write it too), and never
// on a file that cannot be read whole. A change that changes nothing writes
// nothing.
bool ChangeGeneralChosen(
    const std::function<vq::platform::ProfileValueChange(const vq::platform::ProfileValues&)>& choose,
    bool* changed = nullptr) {
  HoldFileReports reports;
  const std::string path = GetCspIniPath();
  if (path.empty()) return false;
  MakeFolderPath(GetCspConfigDir());
  errno = 0;
  vq::platform::TakeFolderSyncFailure();
  bool did = false;
  bool unread = false;
  if (vq::platform::ChoosePrivateProfileValues("general", path.c_str(), choose, &did, &unread) == FALSE) {
    const int err = errno != 0 ? errno : EIO;
    ReportChangeFault(path, err, unread);
    errno = err;
    return false;
  }
  if (changed != nullptr) *changed = did;
  ReportFolderSyncFailure();
  return true;
}

bool ChangeGeneral(const std::vector<std::pair<std::string, std::string>>& values,
                   const std::vector<std::string>& remove, bool* changed = nullptr) {
  return ChangeGeneralChosen([&](const vq::platform::ProfileValues&) {
    return vq::platform::ProfileValueChange{values, remove};
  }, changed);
}

// The user's file, then the machine's beneath it for a key the user's lacks.
std::string ReadEntry(const std::string& key) {
  std::string value;
  for (const std::string& path : {GetCspIniPath(), GetCspIniPathFor(true)}) {
    if (path.empty()) continue;
    const int err = vq::platform::GetPrivateProfileValue("general", key.c_str(), path.c_str(), &value);
    if (err == 0) return value;
    ReportReadFault(path, err);
  }
  return std::string();
}

bool CopyFile(const std::string& from, const std::string& to) {
  std::string text;
  if (const int err = vq::platform::ReadWholeFile(from, vq::platform::kMaxProfileFileBytes, &text); err != 0) {
    ReportReadFault(from, err);
    return false;
  }
  const bool ok = WriteConsoleFile(to, text);
  vq::SecureZero(text.data(), text.size());  // may hold a stored password
  return ok;
}

bool ReadSection(bool cloud, std::vector<std::string>* lines, bool* exists) {
  lines->clear();
  *exists = false;
  const std::string path = GetCspIniPath();
  if (path.empty()) return false;
  const int err = vq::platform::ReadPrivateProfileSection(GroupOf(cloud) + 1, path.c_str(), lines);
  *exists = err == 0;
  ReportReadFault(path, err);
  return err == 0 || err == ENOENT;
}

// A line's name as the provider reads it.
std::string LineName(const std::string& line) {
  vq::CspContainerLine c;
  return vq::ParseCspContainerLine(line, &c) ? std::string(c.name) : std::string();
}
// Blank lines and comments, which the provider's reader leaves out.
bool IsCommentLine(const std::string& line) {
  const size_t first = line.find_first_not_of(" \t");
  return first == std::string::npos || line[first] == ';' || line[first] == '#';
}
std::string LineValue(const std::string& line) {
  std::string_view name, value;
  return vq::platform::SplitProfileLine(line, &name, &value) ? std::string(value) : std::string();
}

std::vector<CspContainer> ReadContainerLines(bool cloud) {
  std::vector<CspContainer> list;
  std::vector<std::string> lines;
  bool exists = false;
  if (!ReadSection(cloud, &lines, &exists)) return list;
  // A name written again takes its last line's keys in its first place, as
  // the provider reads it.
  std::map<std::string, size_t> seen;
  for (const std::string& line : lines) {
    vq::CspContainerLine c;
    if (!vq::ParseCspContainerLine(line, &c)) continue;
    // A line the provider leaves out (a name or key id past its limit) is
    // no container of its: shown, it would be one that no program finds.
    if (c.name.size() > vq::kCspMaxContainerName || c.signature_key.size() > vq::kCspMaxKeyId ||
        c.exchange_key.size() > vq::kCspMaxKeyId)
      continue;
    CspContainer item{std::string(c.name), std::string(c.signature_key), std::string(c.exchange_key)};
    const auto [at, added] = seen.emplace(item.name, list.size());
    if (added) list.push_back(std::move(item));
    else list[at->second] = std::move(item);
  }
  return list;
}

}  // namespace

std::string GetUserCspDir() {
  const std::string base = vq::platform::RoamingAppDataPath();
  return base.empty() ? std::string() : base + "/" + kAppFolder;
}
std::string GetSystemProfileCspDir() { return vq::platform::MachineAppDataPath() + "/" + kAppFolder; }
// The console always works on the per-user file.
std::string GetCspConfigDir() { return GetUserCspDir(); }
std::string GetCspIniPath() {
  const std::string dir = GetCspConfigDir();
  return dir.empty() ? std::string() : dir + "/" + kIniName;
}
std::string GetCspIniPathFor(bool system_profile) {
  const std::string dir = system_profile ? GetSystemProfileCspDir() : GetUserCspDir();
  return dir.empty() ? std::string() : dir + "/" + kIniName;
}
// Where the provider writes its log when the file names none.
std::string GetCspLogFile() { return vq::platform::LocalAppDataPath() + "/" + kAppFolder + "/log/VQ_HsmCsp.log"; }

bool WriteCspSetting(const std::string& key, const std::string& value) { return ChangeGeneral({{key, value}}, {}); }
bool WriteCspSettings(const std::vector<std::pair<std::string, std::string>>& values,
                      const std::vector<std::string>& remove) {
  return ChangeGeneral(values, remove);
}
std::string ReadCspSetting(const std::string& key) { return ReadEntry(key); }

bool DeleteCspSetting(const std::string& key) {
  bool removed = false;
  if (!ChangeGeneral({}, {key}, &removed)) return false;
  if (removed) return true;
  // A key that only the machine's file holds is one the console reads (the
  // user's file over the machine's): the user's file is without it, as asked.
  std::string value;
  const std::string machine = GetCspIniPathFor(true);
  return !machine.empty() && vq::platform::GetPrivateProfileValue("general", key.c_str(), machine.c_str(), &value) == 0;
}

CspFileRemoval::~CspFileRemoval() {
  // Both hold the stored password when the file does.
  vq::SecureZero(before_.data(), before_.size());
  vq::SecureZero(after_.data(), after_.size());
}

void CspFileRemoval::Before() {
  read_ = vq::platform::ReadWholeFile(GetCspIniPath(), vq::platform::kMaxProfileFileBytes, &before_) == 0;
}

void CspFileRemoval::After() {
  read_ = read_ && vq::platform::ReadWholeFile(GetCspIniPath(), vq::platform::kMaxProfileFileBytes, &after_) == 0;
}

std::optional<bool> CspFileRemoval::TakeBackInPlace() const {
  if (!read_ || before_.size() <= after_.size()) return std::nullopt;
  // The removal alone: the text before it is the text after it with one
  // run of whole lines taken out, so no other writer came in between.
  size_t head = 0;
  while (head < after_.size() && before_[head] == after_[head]) ++head;
  while (head > 0 && before_[head - 1] != '\n') --head;
  const size_t tail = after_.size() - head;
  if (before_.compare(before_.size() - tail, tail, after_, head, tail) != 0) return std::nullopt;
  const std::string path = GetCspIniPath();
  vq::platform::FolderLock lock;
  if (path.empty() || lock.Lock(path, true, vq::platform::kFolderLockWaitMs) != 0) return std::nullopt;
  std::string now;
  const bool unchanged = vq::platform::ReadWholeFile(path, vq::platform::kMaxProfileFileBytes, &now) == 0 && now == after_;
  vq::SecureZero(now.data(), now.size());
  if (!unchanged) return std::nullopt;
  struct stat st {};
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0600;
  return WriteConsoleFile(path, before_, mode);
}

bool SetCspPort(const std::string& v) { return WriteCspSetting("port", v); }
bool SetCspDebug(const std::string& v) { return WriteCspSetting("debug", v); }
bool SetCspShowDlg(const std::string& v) { return WriteCspSetting("show_dlg", v); }
bool SetCspSpbMode(const std::string& v) { return WriteCspSetting("spb_mode", v); }
bool SetCspSessTimeout(const std::string& v) { return WriteCspSetting("sess_timeout", v); }
bool SetCspAutoReconnect(const std::string& v) { return WriteCspSetting("auto_reconnect", v); }
bool SetCspKeepAlive(const std::string& v) { return WriteCspSetting("keep_alive", v); }
bool SetCspRetpd(const std::string& v) { return WriteCspSetting("retpd", v); }
bool SetCspEncSection(const std::string& v) { return WriteCspSetting("enc_section", v); }
bool SetCspThreadSafe(const std::string& v) { return WriteCspSetting("thread_safe", v); }
bool SetCspForceLegacyKeySpec(const std::string& v) { return WriteCspSetting("force_legacy_key_spec", v); }
bool SetCspShortLivedSession(const std::string& v) { return WriteCspSetting("short_lived_session", v); }
bool SetCspVsUrl(const std::string& v) { return WriteCspSetting("vs_url", v); }
bool FollowCspVsUrl(const std::string& url, const std::function<bool(const std::string&)>& replaceable) {
  return ChangeGeneralChosen([&](const vq::platform::ProfileValues& now) {
    vq::platform::ProfileValueChange change;
    const auto was = now.find("vs_url");
    if (was == now.end() || (was->second != url && replaceable(was->second)))
      change.values.emplace_back("vs_url", url);
    return change;
  });
}
bool SetCspVsTimeout(const std::string& v) { return WriteCspSetting("vs_timeout", v); }
bool SetCspUser(const std::string& v) { return WriteCspSetting("user", v); }

bool SetCspHost(const std::string& host) {
  // The provider's port is 4433 for a new host, and for a file without
  // one; a host written again as it is keeps the port the file has (set
  // by hand, say), line for line.
  return ChangeGeneralChosen([&host](const vq::platform::ProfileValues& now) {
    vq::platform::ProfileValueChange change;
    const auto was = now.find("host");
    if (was == now.end() || was->second != host || now.find("port") == now.end())
      change.values.emplace_back("port", "4433");
    change.values.emplace_back("host", host);
    return change;
  });
}

bool SetCspPassword(const std::string& password) {
  if (password.size() > kCspPasswordMaxChars) return false;
  char buffer[96] = {};
  std::memcpy(buffer, password.data(), password.size());
  bool ok = ProtectCspPassword(buffer, sizeof(buffer));
  if (ok) ok = WriteCspSetting("password", buffer);
  vq::platform::SecureWipe(buffer, sizeof(buffer));
  return ok;
}

std::string GetCspHost() { return ReadCspSetting("host"); }
std::string GetCspPort() { return ReadCspSetting("port"); }
std::string GetCspDebug() { return ReadCspSetting("debug"); }
std::string GetCspShowDlg() { return ReadCspSetting("show_dlg"); }
std::string GetCspSpbMode() { return ReadCspSetting("spb_mode"); }
std::string GetCspSessTimeout() { return ReadCspSetting("sess_timeout"); }
std::string GetCspThreadSafe() { return ReadCspSetting("thread_safe"); }
std::string GetCspForceLegacyKeySpec() { return ReadCspSetting("force_legacy_key_spec"); }
std::string GetCspShortLivedSession() { return ReadCspSetting("short_lived_session"); }
std::string GetCspLogPath() { return ReadCspSetting("log_path"); }
std::string GetCspVsUrl() { return ReadCspSetting("vs_url"); }
std::string GetCspVsTimeout() { return ReadCspSetting("vs_timeout"); }

// The cloud API token is a secret: it goes to the provider's cloud
// credential (which the provider reads), never into the file.
bool SetCspVsApiToken(const std::string& token) {
  return SaveSecret(GetSecretUser(kCspCloudTarget), token, kCspCloudTarget);
}

vq::SecureString GetCspVsApiToken() { return GetSecretPassword(kCspCloudTarget); }

bool SetCspCredential(const std::string& user, std::string_view password) {
  return SaveSecret(user, password, kCspHsmTarget);
}

std::string GetCspUser() { return GetSecretUser(kCspHsmTarget); }

vq::SecureString GetCspPassword() { return GetSecretPassword(kCspHsmTarget); }

std::string CspLineFaultWords(vq::CspLineFault fault) {
  switch (fault) {
    case vq::CspLineFault::kNone: break;
    case vq::CspLineFault::kNoName: return Tr("a container needs a name");
    case vq::CspLineFault::kNameTooLong: return Tr("its name is longer than 255 bytes, the most the provider reads");
    case vq::CspLineFault::kKeyIdTooLong: return Tr("a key id is longer than 80 bytes, the most the provider reads");
    case vq::CspLineFault::kLineBreak: return Tr("it holds a line break, which would end its line in the file");
    case vq::CspLineFault::kNul: return Tr("it holds a NUL character");
    case vq::CspLineFault::kEqualsInName:
      return Tr("its name holds '=', which ends a container's name in the provider's file");
    case vq::CspLineFault::kMarkFirst:
      return Tr("its name begins with '#', ';' or '[', which the provider's file reads as a comment or a group");
    case vq::CspLineFault::kBlankAtEnd:
      return Tr("its name or a key id begins or ends with a blank, which the provider's file leaves out");
    case vq::CspLineFault::kSemicolonInSignatureKey:
      return Tr("its signature key id holds ';', which parts the two key ids in the provider's file");
  }
  return std::string();
}

namespace {

// A line the provider would read as another container (or as none) is
// never written: the person is told why, and the file stays as it is.
bool RefuseContainerLine(const std::string& name, vq::CspLineFault fault) {
  if (fault == vq::CspLineFault::kNone) return false;
  ReportFailureText(FillIn(Tr("The container %s was not written to %s: %s."),
                           {name, GetCspIniPath(), CspLineFaultWords(fault)}),
                    FileWriteFailureCaption());
  errno = EINVAL;
  return true;
}

}  // namespace

bool CheckCspContainerKeys(const std::string& name, const std::string& signature_key,
                           const std::string& exchange_key) {
  return !RefuseContainerLine(name, vq::CspContainerFault(name, signature_key, exchange_key));
}

bool SetCspContainerKeys(const std::string& name, const std::string& signature_key, const std::string& exchange_key,
                         bool cloud) {
  if (!CheckCspContainerKeys(name, signature_key, exchange_key)) return false;
  return SetCspContainer(name, signature_key + ";" + exchange_key, cloud);
}

bool SetCspContainer(const std::string& name, const std::string& value, bool cloud) {
  // A name or value the line form cannot hold is refused, never cut; an
  // empty name with an empty value only makes sure of the group's header.
  if (!(name.empty() && value.empty()) && RefuseContainerLine(name, vq::CspContainerValueFault(name, value)))
    return false;
  const std::string path = GetCspIniPath();
  if (path.empty()) return false;
  errno = 0;
  if (!MakeFolderPath(GetCspConfigDir())) {
    // A folder path that is there but no folder leaves errno as it was.
    ReportFileWriteFailure(path, errno != 0 ? errno : ENOTDIR);
    return false;
  }
  // Made on the file as the provider left it, under the folder's lock.
  errno = 0;
  vq::platform::TakeFolderSyncFailure();
  bool full = false;
  bool unread = false;
  const BOOL ok = vq::platform::ChangePrivateProfileSection(
      GroupOf(cloud) + 1, path.c_str(), [&](std::vector<std::string>* lines) {
        if (name.empty()) return true;  // the section is there afterwards
        size_t count = 0;
        std::string* last = nullptr;  // the line of the name the provider reads
        for (std::string& line : *lines) {
          if (IsCommentLine(line) || LineName(line).empty()) continue;
          ++count;
          if (LineName(line) == name) last = &line;
        }
        if (last != nullptr) {
          *last = name + "=" + value;
          return true;
        }
        // The provider reads no container past its limit: one added there
        // would be linked here and "not found" there.
        if (count >= vq::kCspMaxContainers) {
          full = true;
          errno = ENOSPC;
          return false;
        }
        // Before the blank lines that end the section, so they stay last.
        size_t at = lines->size();
        while (at > 0 && (*lines)[at - 1].find_first_not_of(" \t") == std::string::npos) --at;
        lines->insert(lines->begin() + static_cast<long>(at), name + "=" + value);
        return true;
      },
      false, &unread);
  if (ok != FALSE) {
    ReportFolderSyncFailure();
    return true;
  }
  if (full)
    ReportFailureText(FillIn(Tr("The container %s was not added to %s: the group holds %s containers, the most "
                                "the provider reads."),
                             {name, path, std::to_string(vq::kCspMaxContainers)}),
                      FileWriteFailureCaption());
  else
    ReportChangeFault(path, errno != 0 ? errno : EIO, unread);
  return false;
}

std::string GetCspContainer(const std::string& name, bool cloud) {
  std::vector<std::string> lines;
  bool exists = false;
  ReadSection(cloud, &lines, &exists);
  // A name written again is read from its last line, as the provider does.
  std::string value;
  for (const std::string& line : lines)
    if (LineName(line) == name) value = LineValue(line);
  return value;
}

bool ReadCspContainer(const std::string& name, bool cloud, std::string* value) {
  value->clear();
  const std::string path = GetCspIniPath();
  if (path.empty()) return true;
  std::vector<std::string> lines;
  const int err = vq::platform::ReadPrivateProfileSection(GroupOf(cloud) + 1, path.c_str(), &lines);
  if (err == ENOENT) return true;
  if (err == EFBIG) ReportFileTooLarge(path, kMaxIniWords);
  else if (err != 0) ReportFileReadFailure(path, err);
  if (err != 0) return false;
  for (const std::string& line : lines)
    if (LineName(line) == name) *value = LineValue(line);
  return true;
}

bool DeleteCspContainer(const std::string& name, bool cloud) {
  const std::string path = GetCspIniPath();
  if (path.empty()) return false;
  bool removed = false;
  bool read = false;
  errno = 0;
  vq::platform::TakeFolderSyncFailure();
  const BOOL ok = vq::platform::ChangePrivateProfileSection(
      GroupOf(cloud) + 1, path.c_str(), [&](std::vector<std::string>* lines) {
        read = true;
        const size_t before = lines->size();
        std::erase_if(*lines, [&](const std::string& l) { return !IsCommentLine(l) && LineName(l) == name; });
        removed = lines->size() != before;
        return removed;
      },
      true);  // the last entry takes its header with it
  if (ok != FALSE) {
    ReportFolderSyncFailure();
    return true;
  }
  const int err = errno != 0 ? errno : EIO;
  if (removed) {
    ReportFileWriteFailure(path, err);
  } else if (!read && err != ENOENT) {
    // A file that is there but could not be read (a FIFO, no right to read
    // it) may hold the entry still.
    if (err == EFBIG && PastReadLimit(path)) ReportFileTooLarge(path, kMaxIniWords);
    else ReportFileReadFailure(path, err);
  }
  return false;
}

std::vector<CspContainer> ListCspContainers(bool cloud) { return ReadContainerLines(cloud); }

std::vector<std::string> ListCspContainerNames(bool cloud) {
  std::vector<std::string> names;
  for (CspContainer& item : ReadContainerLines(cloud)) names.push_back(std::move(item.name));
  return names;
}

void ListContainersBySignatureKey(std::vector<std::string>* names, const std::string& key, bool cloud) {
  for (CspContainer& item : ReadContainerLines(cloud))
    if (item.signature_key == key) names->push_back(std::move(item.name));
}

std::string FindContainerByKey(const std::string& key_name, bool cloud) {
  for (const CspContainer& container : ListCspContainers(cloud)) {
    if (container.signature_key == key_name) return container.name;
  }
  return {};
}

bool ResetCspIni() {
  // The provider's defaults, made in one write that creates the file only
  // while it is missing: a file another program made since the caller
  // looked (or makes while this waits for the folder's lock) stays as that
  // program left it, byte for byte.
  static constexpr std::string_view kDefaultFile =
      "[general]\nport=4433\nhost=\ndebug=\nshow_dlg=0\nspb_mode=0\nsess_timeout=240\nauto_reconnect=1\n"
      "keep_alive=0\nretpd=300\nenc_section=1\nthread_safe=0\nforce_legacy_key_spec=0\nvs_timeout=0\n"
      "[containers]\n[vs_containers]\n";
  HoldFileReports reports;
  const std::string path = GetCspIniPath();
  if (path.empty()) return false;
  errno = 0;
  if (!MakeFolderPath(GetCspConfigDir())) {
    // A folder path that is there but no folder leaves errno as it was.
    ReportFileWriteFailure(path, errno != 0 ? errno : ENOTDIR);
    return false;
  }
  // The lock the provider and the other consoles take to change the file,
  // so none of them writes over the defaults with a change it chose on a
  // missing file; the exclusive write keeps a file made without it.
  vq::platform::FolderLock lock;
  if (const int err = lock.Lock(path, true, vq::platform::kFolderLockWaitMs); err != 0) {
    ReportFileWriteFailure(path, err);
    return false;
  }
  int folder_sync_error = 0;
  if (!vq::platform::WriteFileAtomically(path, kDefaultFile, 0600, true, vq::platform::Links::kFollowOwn,
                                         &folder_sync_error)) {
    const int err = errno;
    if (err == EEXIST) return true;
    ReportFileWriteFailure(path, err != 0 ? err : EIO);
    return false;
  }
  if (folder_sync_error != 0) ReportFileUnsynced(path, folder_sync_error);
  return true;
}

int ConfigureCspForHsm(const std::string& host, const std::string& user, std::string_view password) {
  // Without an address and a user there is nothing to point the provider
  // at: an empty login (a refused or empty store) must not blank its own.
  if (host.empty() || user.empty()) return -1;
  CopySystemProfileCspIni();
  // The address follows only a login that was stored.
  if (!SetCspCredential(user, password)) return -1;
  if (!SetCspHost(host)) return -1;
  if (!SetCspContainer("", "", false) || !SetCspContainer("", "", true)) return -1;
  CopyCspIniToVirtualStore();
  return 0;
}

bool CopySystemProfileCspIni() {
  const std::string user_file = GetCspIniPathFor(false);
  const std::string machine_file = GetCspIniPathFor(true);
  if (FileExists(user_file) || !FileExists(machine_file)) return true;
  // Under the folder's lock, and only while the user's file is still
  // missing: a file the provider made meanwhile is kept.
  if (MakeFolderPath(GetCspConfigDir())) {
    vq::platform::FolderLock lock;
    if (lock.Lock(user_file, true, vq::platform::kFolderLockWaitMs) == 0 && !FileExists(user_file))
      CopyFile(machine_file, user_file);
  }
  EnsureSettingsFolders();
  return true;
}

// No per-user virtualised copy of the file exists on this system.
bool CopyCspIniToVirtualStore() { return true; }

bool MoveCspCredentialsToStore() {
  std::string stored_user;
  vq::SecureString stored_password;
  // A refused store has not taken the login: the file keeps the only copy.
  if (!LoadSecret(kCspHsmTarget, &stored_user, &stored_password)) return false;
  if (!stored_user.empty()) return true;
  const std::string user = ReadCspSetting("user");
  std::string work = ReadCspSetting("password");
  vq::SecureString password;
  if (UnprotectCspPassword(work.data())) password.assign(work.c_str());
  vq::platform::SecureWipe(work.data(), work.size());
  if (!SetCspCredential(user, password.view())) return false;
  return WriteCspSettings({}, {"user", "password"});
}

}  // namespace velkorcon
