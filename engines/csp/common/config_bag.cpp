// SPDX-License-Identifier: Apache-2.0
#include "common/config_bag.h"

#include <algorithm>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <ranges>
#include <string_view>
#include <unordered_map>

#include "fork_locks.h"
#include "files/app_folders.h"
#include "files/atomic_file.h"
#include "common/csp_text.h"
#include "common/log_file.h"
#include "files/file_reader.h"
#include "files/profile_ini.h"
#include "vq_csp_helper.h"
#include "vq_csp_ini.h"
#include "vq_pwd_cipher.h"
#include "vq_number.h"
#include "vq_secure.h"
#include "vq_setting_ranges.h"

namespace {

constexpr const char* kGeneral = "general";
constexpr const char* kContainers = "containers";
constexpr const char* kVsContainers = "vs_containers";
// Keys of [general] the provider never writes over: the credentials, and the
// log settings and reconnection flag whose values in force may come from the
// environment or from short_lived_session rather than from the file.
constexpr const char* kKeptKeys[] = {"password", "user", "debug", "log_path", "auto_reconnect"};

const char* YesNo(int32_t flag) { return flag == 1 ? "Yes" : "No"; }

// A decimal integer inside the field's range, nothing else: a '-' only
// where the range has negative values, never a '+' (as the library and the
// console read the same settings).
bool ParseNumber(std::string_view text, const vq::SettingRange& range, int32_t* out) {
  int64_t value = 0;
  if (!vq::ParseNumber(text, std::max<int64_t>(range.min, INT32_MIN), std::min<int64_t>(range.max, INT32_MAX),
                       &value))
    return false;
  *out = static_cast<int32_t>(value);
  return true;
}

// The range of a number field: the library's, for the setting the field
// stands for. Switches (show_dlg, spb_mode...) take any 32-bit number.
vq::SettingRange FieldRange(std::string_view key) {
  static constexpr struct {
    const char* key;
    const char* setting;
  } kRows[] = {{"timeout", "HSM_CONNECT_TIMEOUT"},
               {"vs_timeout", "HSM_VS_TIMEOUT"},
               {"debug", "HSM_LOG_LEVEL"},
               {"sess_timeout", "HSM_SESSION_CACHE_TIMEOUT"}};
  if (key == vq::kPortRange.name) return vq::kPortRange;
  for (const auto& row : kRows)
    if (key == row.key)
      if (const vq::SettingRange* range = vq::FindSettingRange(row.setting)) return *range;
  return {"", INT32_MIN, INT32_MAX, false};
}

// Number fields may sit unaligned inside packed records (the cloud record's
// time-out): copied, never dereferenced in place.
void StoreNumber(void* field, int32_t value) { std::memcpy(field, &value, sizeof(value)); }
int32_t LoadNumber(const void* field) {
  int32_t value;
  std::memcpy(&value, field, sizeof(value));
  return value;
}

bool IsKeptKey(std::string_view key) {
  for (const char* k : kKeptKeys)
    if (key == k) return true;
  return false;
}

// Splits "name = value" at its first '=' as every reader of the file does.
bool SplitLine(std::string_view line, std::string_view* key, std::string_view* value) {
  return vq::platform::SplitProfileLine(line, key, value);
}

void FillContainers(container_list_& list, const std::vector<std::string>& lines, const char* section,
                    std::vector<std::string>* notes) {
  list.clear();
  size_t slot = 0;
  size_t past_limit = 0;
  // A name written again (a hand edit that adds the new keys below the old
  // line) takes its earlier slot: the last line wins, as for every key of
  // the file and for the graphical console.
  std::unordered_map<std::string_view, size_t> slots;
  for (const std::string& p : lines) {
    vq::CspContainerLine c;
    if (!vq::ParseCspContainerLine(p, &c)) {
      notes->push_back(std::string("[read_config_bag] Line of [") + section + "] without '=' ignored: '" +
                       p.substr(0, 64) + "'");
      continue;
    }
    // Longer names or ids than the file format allows are refused, never cut:
    // a cut id could name another key.
    if (c.name.size() >= kContainerNameLen || c.signature_key.size() >= kContainerKeyIdLen ||
        c.exchange_key.size() >= kContainerKeyIdLen) {
      notes->push_back("[read_config_bag] Container line ignored (name or key id too long).");
      continue;
    }
    const auto seen = slots.find(c.name);
    if (seen == slots.end() && slot == kMaxContainers) {
      ++past_limit;
      continue;
    }
    auto& item = list.ci[seen != slots.end() ? seen->second : slot];
    if (seen == slots.end()) slots.emplace(c.name, slot++);
    std::memset(item.k, 0, sizeof(item.k));
    c.name.copy(item.n, c.name.size());
    c.signature_key.copy(item.k[1], c.signature_key.size());
    c.exchange_key.copy(item.k[0], c.exchange_key.size());
  }
  // The slots end at the limit: the containers past it are not found, and
  // the log says which count was left out.
  if (past_limit != 0)
    notes->push_back(std::string("[read_config_bag] [") + section + "] holds more than " +
                     std::to_string(kMaxContainers) + " containers; the " + std::to_string(past_limit) +
                     " after the " + std::to_string(kMaxContainers) + "th are not read.");
}

// What a read found wrong, said once the log is there: the first read
// comes before the provider has opened its log.
void TellNotes(const std::vector<std::string>& notes, size_t from) {
  for (size_t i = from; i < notes.size(); ++i) CSP_LOG(CLogFile::LERROR, "%s", notes[i].c_str());
}

bool NamedSlot(const container_list_::container_item_& item) { return item.n[0] != '\0'; }

void LogStoreRefusal(const std::string& refusal) {
  if (!refusal.empty())
    CSP_LOG(CLogFile::LERROR, "[%s] Credential store not read: %s", "read_config_bag", refusal.c_str());
}

void LogHsmParams(const config_bag_& cb) {
  CSP_LOG(CLogFile::LINFO, "[%s] %s Params - Addr: '%s', Port: %d, User: '%s', Pwd: '%s' IsPwdFromIni: %d",
          "log_hsm_params", "Master", cb.hi.m_szHostName, cb.hi.m_nPort, cb.hi.m_szUserId, "",
          cb.hi.m_bIsPwdFromIni ? 1 : 0);
}

void LogVsParams(const config_bag_& cb) {
  CSP_LOG(CLogFile::LINFO, "[%s] %s Params - Addr: '%s', Timeout: %d, ApiKey: '%s'", "log_vs_params", "Master",
          cb.m_vs_auth.szAddr, static_cast<int>(cb.m_vs_auth.dwTimeout), "");
}

vq::platform::ListedMutex g_cached_path_lock("provider configuration file paths", vq::platform::fork_order::kCspConfig);

std::string CachedPath(ConfigLocation location) {
  static std::string cached[2];
  std::lock_guard lock(g_cached_path_lock);
  std::string& slot = cached[location == kLocalMachine ? 1 : 0];
  if (!slot.empty()) return slot;
  std::string base = get_cbag_appdata_base_dir(location);
  if (base.empty()) return "";  // not cached: the next call tries again
  slot = base + "/" + kCspAppFolder + "/" + kCspIniFileName;
  return slot;
}

}  // namespace

void container_list_::clear() { std::memset(ci, 0, sizeof(ci)); }

void config_bag_::reset() {
  std::memset(&hi, 0, sizeof(hi));
  m_is_stdout = false;
  std::memset(&m_vs_auth, 0, sizeof(m_vs_auth));
  m_nTimeout = 0;
  m_nDebug = 1000;
  std::memset(m_szLogFile, 0, sizeof(m_szLogFile));
  m_bShowDlg = m_bSPBMode = m_bKeepAlive = m_bEfsCheck = 0;
  m_bEncSession = 1;
  m_dwSessionTimeout = 240;
  m_bAutoReconnect = 1;
  m_bShortLivedSession = 0;
  m_bThreadLock = 0;
  m_bForceLegacyKeySpec = 0;
  hi.m_nPort = 4433;
  section_buf[0] = section_buf[1] = '\0';
  m_ctnr.clear();
  m_vs_ctnr.clear();
}

std::vector<parse_ini_general_ctx_> config_bag_::general_table() {
  return {
      {"password", hi.m_szPassword, true, sizeof(hi.m_szPassword)},
      {"user", hi.m_szUserId, true, sizeof(hi.m_szUserId)},
      {"host", hi.m_szHostName, true, sizeof(hi.m_szHostName)},
      {"port", &hi.m_nPort, false, 0},
      {"timeout", &m_nTimeout, false, 0},
      {"vs_url", m_vs_auth.szAddr, true, sizeof(m_vs_auth.szAddr)},
      {"vs_timeout", &m_vs_auth.dwTimeout, false, 0},
      {"debug", &m_nDebug, false, 0},
      {"log_path", m_szLogFile, true, sizeof(m_szLogFile)},
      {"show_dlg", &m_bShowDlg, false, 0},
      {"enc_section", &m_bEncSession, false, 0},
      {"efs_check", &m_bEfsCheck, false, 0},
      {"spb_mode", &m_bSPBMode, false, 0},
      {"keep_alive", &m_bKeepAlive, false, 0},
      {"sess_timeout", &m_dwSessionTimeout, false, 0},
      {"auto_reconnect", &m_bAutoReconnect, false, 0},
      {"short_lived_session", &m_bShortLivedSession, false, 0},
      {"thread_safe", &m_bThreadLock, false, 0},
      {"force_legacy_key_spec", &m_bForceLegacyKeySpec, false, 0},
  };
}

int lib_log_level_2_csp_log_level(int level) {
  if (level == 0) return 0;
  if (level == 1000) return 1000;
  return 2;
}

void config_bag_::setup_log() {
  if (m_szLogFile[0] == '\0') CopyText(m_szLogFile, sizeof(m_szLogFile), get_cbag_csp_path().c_str());
  // An empty folder would put the log in the root folder: it is ignored.
  const char* dir = nullptr;
  m_ignored_empty_folder = nullptr;
  for (const char* name : {"HSM_LOG_DIR", "HSM_LOG_DEBUG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    if (value[0] == '\0') {
      if (m_ignored_empty_folder == nullptr) m_ignored_empty_folder = name;
      continue;
    }
    dir = value;
    break;
  }
  m_is_stdout = false;
  if (dir == nullptr) return;
  m_is_stdout = strcasecmp(dir, "stdout") == 0;
  m_nDebug = 2;
  for (const char* name : {"HSM_LOG_LEVEL", "HSM_CSP_LOGLEVEL"}) {
    int32_t level = 0;
    const char* value = std::getenv(name);
    const vq::SettingRange range = FieldRange("debug");
    if (value != nullptr && ParseNumber(value, range, &level))
      m_nDebug = lib_log_level_2_csp_log_level(level);
  }
  if (m_is_stdout) {
    CopyText(m_szLogFile, sizeof(m_szLogFile), dir);
  } else {
    std::string path = std::string(dir) + "/voraxcsp.log";
    CopyText(m_szLogFile, sizeof(m_szLogFile), path.c_str());
  }
}

CConfigBag& CConfigBag::GetInstance(ConfigLocation location) {
  static std::once_flag once;
  static CConfigBag* bags[2];
  std::call_once(once, [] {
    // Built together, living to the end of the process; each reads its file.
    bags[kCurrentUser] = new CConfigBag(kCurrentUser, get_path(kCurrentUser));
    bags[kLocalMachine] = new CConfigBag(kLocalMachine, get_path(kLocalMachine));
  });
  return *bags[location == kLocalMachine ? kLocalMachine : kCurrentUser];
}

CConfigBag::CConfigBag(ConfigLocation location, std::string path) : m_location(location), m_path(std::move(path)) {
  refresh();
}

CConfigBag::~CConfigBag() {
  CSP_LOG(CLogFile::LDEBUG, "[%s] CSP Params - Timeout: %d, Debug: %d, Dlg: %d, Enc: %d, Log: '%s', SPB mode: %d",
          "CConfigBag::~CConfigBag", m_cbag.m_nTimeout, m_cbag.m_nDebug, m_cbag.m_bShowDlg, m_cbag.m_bEncSession,
          m_cbag.m_szLogFile, m_cbag.m_bSPBMode);
  // Only a file that was read and then changed is written back.
  if (m_auto_save && m_bLoaded && m_changed) write();
  vq::SecureZero(m_cbag.hi.m_szPassword, sizeof(m_cbag.hi.m_szPassword));
  vq::SecureZero(m_cbag.m_vs_auth.szAPIToken, sizeof(m_cbag.m_vs_auth.szAPIToken));
}

void CConfigBag::reset() {
  m_auto_save = true;
  m_bLoaded = false;
  m_changed = false;
  vq::SecureZero(m_cbag.hi.m_szPassword, sizeof(m_cbag.hi.m_szPassword));
  m_cbag.reset();
  m_general_lines.clear();
  m_read_notes.clear();
  m_notes_told = 0;
}

bool CConfigBag::refresh() {
  reset();
  m_bLoaded = read_config_bag(*this);
  if (!m_bLoaded) m_cbag.setup_log();
  m_is_stdout = m_cbag.m_is_stdout;
  // A read once the log is open tells at once; the first waits for Log().
  if (CLogFile::instance().is_open()) TellReadNotes();
  return m_bLoaded;
}

void CConfigBag::TellReadNotes() {
  TellNotes(m_read_notes, m_notes_told);
  m_notes_told = m_read_notes.size();
}

bool CConfigBag::write() {
  if (write_config_bag(*this)) {
    m_changed = false;
    return true;
  }
  CSP_LOG(CLogFile::LERROR, "[%s] Failed while saving configuration!", "CConfigBag::write");
  return false;
}

std::string CConfigBag::get_path(ConfigLocation location) { return CachedPath(location); }

void CConfigBag::Log() {
  const char* f = "CConfigBag::Log";
  const config_bag_& cb = m_cbag;
  CSP_LOG(CLogFile::LINFO, "[%s] CSP Parameters:", f);
  CSP_LOG(CLogFile::LINFO, "[%s] ConfigFile current user         :%s", f, get_path(kCurrentUser).c_str());
  CSP_LOG(CLogFile::LINFO, "[%s] ConfigFile local machine        :%s", f, get_path(kLocalMachine).c_str());
  CSP_LOG(CLogFile::LINFO, "[%s] LogFile                         :%s", f, cb.m_szLogFile);
  CSP_LOG(CLogFile::LINFO, "[%s] Timeout                         :%d", f, cb.m_nTimeout);
  CSP_LOG(CLogFile::LINFO, "[%s] Show password dialog            :%s", f, YesNo(cb.m_bShowDlg));
  CSP_LOG(CLogFile::LINFO, "[%s] Log level                       :%d", f, cb.m_nDebug);
  // Every HSM session the provider opens is TLS (CHsm asks for it whatever
  // enc_section says): the log says what is done, and that the file's 0 is
  // not followed.
  CSP_LOG(CLogFile::LINFO, "[%s] Encrypted session               :%s", f, YesNo(1));
  if (cb.m_bEncSession == 0)
    CSP_LOG(CLogFile::LINFO, "[%s] enc_section=0 is not followed: HSM sessions are always encrypted (TLS)", f);
  CSP_LOG(CLogFile::LINFO, "[%s] SPB Mode                        :%s", f, YesNo(cb.m_bSPBMode));
  CSP_LOG(CLogFile::LINFO, "[%s] Short Lived Session             :%s", f, YesNo(cb.m_bShortLivedSession));
  CSP_LOG(CLogFile::LINFO, "[%s] Auto Reconnect                  :%s", f, YesNo(cb.m_bAutoReconnect));
  CSP_LOG(CLogFile::LINFO, "[%s] Thread Lock                     :%s", f, YesNo(cb.m_bThreadLock));
  CSP_LOG(CLogFile::LINFO, "[%s] Force Legacy Key Spec in CNG    :%s", f, YesNo(cb.m_bForceLegacyKeySpec));
  // The first read comes before the log is open: the refusal is told again here.
  LogStoreRefusal(m_store_refusal);
  TellReadNotes();
  if (cb.m_ignored_empty_folder != nullptr)
    CSP_LOG(CLogFile::LERROR, "[%s] %s is set but empty; ignored.", f, cb.m_ignored_empty_folder);
  LogHsmParams(cb);
  LogVsParams(cb);
}

container_list_& CConfigBag::select_container_list(bool is_vs) { return is_vs ? m_cbag.m_vs_ctnr : m_cbag.m_ctnr; }

bool CConfigBag::find_container(const char* name, bool is_vs, char** key_id, int* index, key_pair_ pair) {
  if (name == nullptr) return false;
  container_list_& list = select_container_list(is_vs);
  for (size_t i = 0; i < kMaxContainers; ++i) {
    if (std::strcmp(list.ci[i].n, name) != 0) continue;
    if (key_id != nullptr) *key_id = list.ci[i].k[pair - 1];
    if (index != nullptr) *index = static_cast<int>(i);
    return true;
  }
  return false;
}

int CConfigBag::get_non_empty_container_count(bool is_vs) {
  container_list_& list = select_container_list(is_vs);
  int count = 0;
  for (const auto& item : list.ci)
    if (NamedSlot(item) && (item.k[0][0] != '\0' || item.k[1][0] != '\0')) ++count;
  return count;
}

namespace {

// A container line of the file: "name=signature id;exchange id".
struct ContainerLine {
  std::string name, sig, exc;
};

bool ParseContainerLine(std::string_view raw, ContainerLine* out) {
  vq::CspContainerLine c;
  if (!vq::ParseCspContainerLine(raw, &c)) return false;
  out->name = std::string(c.name);
  out->sig = std::string(c.signature_key);
  out->exc = std::string(c.exchange_key);
  return true;
}

std::string ContainerText(const ContainerLine& c) { return c.name + "=" + c.sig + ";" + c.exc; }

// The file is in place after a section's write; a folder that could not be
// synced then is the log's to hear (no one else is there to tell).
void LogFolderSyncFailure(const char* where) {
  const vq::platform::FolderSyncFailure failure = vq::platform::TakeFolderSyncFailure();
  if (failure.error != 0)
    CSP_LOG(CLogFile::LERROR, "[%s] %s written, but its folder could not be synced: %s", where, failure.path.c_str(),
            std::strerror(failure.error));
}

}  // namespace

bool CConfigBag::change_containers(bool is_vs, const std::function<bool(std::vector<std::string>* lines)>& edit) {
  if (m_path.empty()) return false;
  const char* section = is_vs ? kVsContainers : kContainers;
  vq::platform::TakeFolderSyncFailure();
  if (vq::platform::ChangePrivateProfileSection(section, m_path.c_str(), edit) == FALSE) return false;
  LogFolderSyncFailure("change_containers");
  container_list_& list = select_container_list(is_vs);
  std::vector<std::string> lines;
  if (vq::platform::ReadPrivateProfileSection(section, m_path.c_str(), &lines) != 0) {
    list.clear();
  } else {
    std::vector<std::string> notes;
    FillContainers(list, lines, section, &notes);
    TellNotes(notes, 0);
  }
  return true;
}

bool CConfigBag::add_container(const char* name, bool is_vs, const char* key_id, key_pair_ pair) {
  return pair == ksig ? add_container_keys(name, is_vs, key_id, nullptr)
                      : add_container_keys(name, is_vs, nullptr, key_id);
}

bool CConfigBag::add_container_keys(const char* name, bool is_vs, const char* sig_id, const char* exc_id) {
  // A line the reader would take apart is never written (errno EINVAL;
  // vq::CspContainerFault says why).
  if (name == nullptr || vq::CspContainerFault(name, sig_id != nullptr ? sig_id : "",
                                               exc_id != nullptr ? exc_id : "") != vq::CspLineFault::kNone) {
    errno = EINVAL;
    return false;
  }
  return change_containers(is_vs, [&](std::vector<std::string>* lines) {
    size_t count = 0;
    ContainerLine c;
    for (const std::string& line : *lines) {
      if (!ParseContainerLine(line, &c)) continue;
      if (c.name == name) {
        errno = EEXIST;
        return false;
      }
      ++count;
    }
    if (count >= kMaxContainers) {
      errno = ENOSPC;
      return false;
    }
    c = ContainerLine{name, sig_id != nullptr ? sig_id : "", exc_id != nullptr ? exc_id : ""};
    // Before the blank lines that end the section, so they stay last.
    size_t at = lines->size();
    while (at > 0 && (*lines)[at - 1].find_first_not_of(" \t") == std::string::npos) --at;
    lines->insert(lines->begin() + static_cast<long>(at), ContainerText(c));
    return true;
  });
}

bool CConfigBag::update_container(const char* name, bool is_vs, const char* key_id, key_pair_ pair) {
  if (key_id == nullptr || name == nullptr ||
      vq::CspContainerFault(name, pair == ksig ? key_id : "", pair == ksig ? "" : key_id) != vq::CspLineFault::kNone) {
    errno = EINVAL;
    return false;
  }
  return change_containers(is_vs, [&](std::vector<std::string>* lines) {
    // The last line of the name is the one the reader takes.
    for (std::string& line : std::ranges::reverse_view(*lines)) {
      ContainerLine c;
      if (!ParseContainerLine(line, &c) || c.name != name) continue;
      (pair == ksig ? c.sig : c.exc) = key_id;
      // The other key id stays as the file had it; a line that would no
      // longer read back (a hand-written id the form cannot hold) is left.
      if (vq::CspContainerFault(c.name, c.sig, c.exc) != vq::CspLineFault::kNone) {
        errno = EINVAL;
        return false;
      }
      line = ContainerText(c);
      return true;
    }
    return false;
  });
}

bool CConfigBag::del_container(const char* name, bool is_vs) {
  if (name == nullptr || name[0] == '\0') return false;
  return change_containers(is_vs, [&](std::vector<std::string>* lines) {
    const size_t before = lines->size();
    std::erase_if(*lines, [&](const std::string& line) {
      ContainerLine c;
      return ParseContainerLine(line, &c) && c.name == name;
    });
    return lines->size() != before;
  });
}

bool CConfigBag::get_container(int index, char* name, bool is_vs, char* key_id, key_pair_ pair) {
  if (name == nullptr) return false;
  name[0] = '\0';
  if (index < 0 || static_cast<size_t>(index) > kMaxContainers) return false;
  container_list_& list = select_container_list(is_vs);
  int seen = 0;
  for (const auto& item : list.ci) {
    if (!NamedSlot(item)) continue;
    if (seen++ != index) continue;
    CopyText(name, kContainerNameLen, item.n);
    if (key_id != nullptr) CopyText(key_id, kContainerKeyIdLen, item.k[pair - 1]);
    return true;
  }
  return false;
}

DWORD read_ini_section(const char* section, char* buffer, const std::string& path, bool quiet, int* error) {
  int err = 0;
  DWORD n = path.empty() ? 0 : vq::platform::GetPrivateProfileSection(section, buffer, kSectionBufLen, path.c_str(), &err);
  if (path.empty()) err = ENOENT;
  if (error != nullptr) *error = err;
  // A section that fills the whole buffer was cut: no read.
  if (n == kSectionBufLen - 2) {
    n = 0;
    buffer[0] = buffer[1] = '\0';
    if (error != nullptr) *error = EFBIG;
  }
  if (n == 0 && !quiet)
    CSP_LOG(CLogFile::LERROR, "[%s] cannot load config-bag file (Unable to continue)", "read_ini_section");
  return n;
}

bool write_ini_section(const char* section, const char* text, const std::string& path) {
  if (path.empty()) return false;
  vq::platform::TakeFolderSyncFailure();
  if (vq::platform::WritePrivateProfileSection(section, text, path.c_str()) == FALSE) return false;
  LogFolderSyncFailure("write_ini_section");
  return true;
}

namespace {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  return line;
}

bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A line's text for the log, short and without the value (it may be the
// stored password).
std::string KeyForLog(std::string_view line) {
  const size_t eq = line.find('=');
  return std::string(line.substr(0, std::min<size_t>(eq == std::string_view::npos ? line.size() : eq, 40)));
}

}  // namespace

bool read_config_bag(CConfigBag& bag) {
  config_bag_& cb = bag.m_cbag;
  std::vector<std::string>& notes = bag.m_read_notes;
  int general_error = 0;
  if (read_ini_section(kGeneral, cb.section_buf, bag.m_path, true, &general_error) == 0) {
    notes.push_back(Format("[read_config_bag] cannot load config-bag file %s (%s)", bag.m_path.c_str(),
                           general_error == EFBIG ? "larger than its limit: the file 8 MiB, a section 2,549,120 characters"
                           : general_error == 0   ? "[general] is empty"
                                                  : vq::platform::ReadErrorText(general_error).c_str()));
    return false;
  }

  auto table = cb.general_table();
  for (const char* p = cb.section_buf; *p != '\0'; p += std::strlen(p) + 1) {
    bag.m_general_lines.emplace_back(p);
    std::string_view key, value;
    if (!SplitLine(p, &key, &value)) {
      notes.push_back(Format("[read_config_bag] Line of [general] without '=' ignored: '%s'", KeyForLog(p).c_str()));
      continue;
    }
    for (auto& row : table) {
      if (key != row.key) {
        // Keys are compared exactly: "Host" is not the provider's "host".
        if (SameLetters(key, row.key))
          notes.push_back(Format("[read_config_bag] Key '%s' ignored: the key is '%s' (letter case counts).",
                                 std::string(key).c_str(), row.key));
        continue;
      }
      if (row.is_str) {
        // Over-long values are refused, never cut: a cut host names
        // another machine.
        if (value.size() >= row.size) {
          notes.push_back(Format("[read_config_bag] Value of '%s' too long; ignored.", row.key));
          break;
        }
        auto* field = static_cast<char*>(row.value);
        vq::SecureZero(field, row.size);
        std::memcpy(field, value.data(), value.size());
      } else {
        int32_t number = 0;
        const vq::SettingRange range = FieldRange(key);
        bool ok = ParseNumber(value, range, &number);
        if (!ok && !value.empty())
          notes.push_back(Format("[read_config_bag] Value of '%s' is not a whole number from %lld to %lld; ignored.",
                                 row.key, static_cast<long long>(range.min), static_cast<long long>(range.max)));
        if (key == "debug") {
          // The provider's levels and the library's: each gives a log.
          if (ok && !vq::CspLogLevelOfDebug(number, &number)) {
            notes.push_back(Format("[read_config_bag] Value of 'debug' is not a log level (-1, 0, 1, 2, 3, 4 or "
                                   "1000): %d; errors only are logged.",
                                   static_cast<int>(number)));
            ok = false;
          }
          StoreNumber(row.value, ok ? number : 0);
        } else if (key == "enc_section") {
          // Empty or not a number: stays encrypted.
          if (ok) StoreNumber(row.value, number);
        } else if (key == "port") {
          // A refused port keeps the default: port 0 names no HSM.
          StoreNumber(row.value, ok ? number : 4433);
        } else if (key == "sess_timeout") {
          if (ok && number > 0) StoreNumber(row.value, number);
          else cb.m_dwSessionTimeout = 240;
        } else {
          StoreNumber(row.value, ok ? number : 0);
        }
      }
      break;
    }
  }
  cb.m_bAutoReconnect = cb.m_bShortLivedSession;
  cb.setup_log();
  CSP_LOG(CLogFile::LINFO, "[%s] CSP Params - Timeout: %d, Debug: %d, Dlg: %d, Enc: %d, Log: '%s', SPB mode: %d",
          "read_config_bag", cb.m_nTimeout, cb.m_nDebug, cb.m_bShowDlg, cb.m_bEncSession, cb.m_szLogFile,
          cb.m_bSPBMode);

  if (cb.hi.m_szPassword[0] != '\0') {
    uint8_t key[vq::kPwdKeyLen];
    const bool ok = vq::LoadPwdCipherKey(key) && vq::decipher_usr_pwd(cb.hi.m_szPassword, key);
    vq::SecureZero(key, sizeof(key));
    if (ok) {
      cb.hi.m_bIsPwdFromIni = true;
    } else {
      vq::SecureZero(cb.hi.m_szPassword, sizeof(cb.hi.m_szPassword));
      notes.push_back("[read_config_bag] Stored password not readable; ignored.");
    }
  }
  char user[sizeof(cb.hi.m_szUserId)] = {};
  char pwd[sizeof(cb.hi.m_szPassword)] = {};
  // Both credentials live in the one store: a refused store refuses both, and
  // the user who saved them must hear why they were not used.
  if (read_csp_credential(false, user, sizeof(user), pwd, sizeof(pwd), &bag.m_store_refusal)) {
    if (user[0] != '\0') CopyText(cb.hi.m_szUserId, sizeof(cb.hi.m_szUserId), user);
    vq::SecureZero(cb.hi.m_szPassword, sizeof(cb.hi.m_szPassword));
    std::memcpy(cb.hi.m_szPassword, pwd, sizeof(pwd));
    cb.hi.m_bIsPwdFromIni = false;
  }
  vq::SecureZero(pwd, sizeof(pwd));
  if (bag.m_store_refusal.empty())
    read_csp_credential(true, nullptr, 0, cb.m_vs_auth.szAPIToken, sizeof(cb.m_vs_auth.szAPIToken),
                        &bag.m_store_refusal);
  LogStoreRefusal(bag.m_store_refusal);

  if (cb.hi.m_szUserId[0] == '\0') CSP_LOG(CLogFile::LERROR, "[%s] Missing %s UserID", "decode_hsm_info", "Master");
  if (cb.hi.m_szHostName[0] == '\0') CSP_LOG(CLogFile::LERROR, "[%s] Missing %s Host Name", "decode_hsm_info", "Master");
  if (cb.hi.m_szPassword[0] == '\0') CSP_LOG(CLogFile::LERROR, "[%s] Missing %s User Pwd", "decode_hsm_info", "Master");
  LogHsmParams(cb);
  if (cb.m_vs_auth.szAddr[0] == '\0') CSP_LOG(CLogFile::LERROR, "[%s] Missing %s VS Address", "check_vs_info", "Master");
  if (cb.m_vs_auth.szAPIToken[0] == '\0') CSP_LOG(CLogFile::LERROR, "[%s] Missing %s API Token", "check_vs_info", "Master");
  LogVsParams(cb);

  bool ok = true;
  for (auto [section, list] : {std::pair{kContainers, &cb.m_ctnr}, std::pair{kVsContainers, &cb.m_vs_ctnr}}) {
    // The lines themselves, not the section buffer: 6000 containers of the
    // longest names and ids, written with blanks around '=' and ';', are
    // more than that buffer holds, and the file's own limit bounds them.
    std::vector<std::string> lines;
    const int err = bag.m_path.empty() ? ENOENT
                                       : vq::platform::ReadPrivateProfileSection(section, bag.m_path.c_str(), &lines);
    if (err != 0) {
      list->clear();
      // A missing section is an empty one; any other failure fails the read.
      if (err != ENOENT) {
        ok = false;
        notes.push_back(Format("[read_config_bag] [%s] not read: %s", section,
                               err == EFBIG ? "larger than its limit: the file 8 MiB"
                                            : vq::platform::ReadErrorText(err).c_str()));
      }
      continue;
    }
    FillContainers(*list, lines, section, &notes);
  }
  return ok;
}

bool write_config_bag(CConfigBag& bag) {
  config_bag_& cb = bag.m_cbag;
  // [general]: the lines the provider does not own, as the file had them,
  // then the provider's keys in table order.
  std::string text;
  for (const std::string& line : bag.m_general_lines) {
    std::string_view key, value;
    bool owned = false;
    if (SplitLine(line, &key, &value) && !IsKeptKey(key)) {
      for (const auto& row : cb.general_table())
        if (key == row.key) owned = true;
    }
    if (!owned) text.append(line).push_back('\0');
  }
  auto table = cb.general_table();
  for (size_t i = 2; i < table.size(); ++i) {
    if (IsKeptKey(table[i].key)) continue;
    text.append(table[i].key).push_back('=');
    if (table[i].is_str) text.append(static_cast<const char*>(table[i].value));
    else text.append(std::to_string(LoadNumber(table[i].value)));
    text.push_back('\0');
  }
  text.push_back('\0');
  if (!write_ini_section(kGeneral, text.c_str(), bag.m_path)) {
    CSP_LOG(CLogFile::LERROR, "[%s] cannot write config-bag file (Unable to continue)", "write_ini_section");
    return false;
  }
  for (auto [section, list] : {std::pair{kContainers, &cb.m_ctnr}, std::pair{kVsContainers, &cb.m_vs_ctnr}}) {
    std::string lines;
    for (const auto& item : list->ci) {
      if (!NamedSlot(item)) continue;
      lines.append(item.n).append("=").append(item.k[1]).append(";").append(item.k[0]).push_back('\0');
    }
    lines.push_back('\0');
    if (!write_ini_section(section, lines.c_str(), bag.m_path)) {
      CSP_LOG(CLogFile::LERROR, "[%s] cannot write config-bag file (Unable to continue)", "write_ini_section");
      return false;
    }
  }
  return true;
}

std::string GetLocalMachineAppDataPath() { return vq::platform::MachineAppDataPath(); }

std::string get_cbag_appdata_base_dir(ConfigLocation location) {
  return location == kLocalMachine ? GetLocalMachineAppDataPath() : vq::platform::RoamingAppDataPath();
}

std::string GetLocalMachineCBagIniPath() {
  return GetLocalMachineAppDataPath() + "/" + kCspAppFolder + "/" + kCspIniFileName;
}

// Read from the environment each time: a process that changes its state folder gets the log there.
std::string get_cbag_csp_path() { return get_usr_log_path("VQ_HsmCsp.log"); }

std::string get_usr_log_path(const char* file_name) {
  std::string base = vq::platform::LocalAppDataPath();
  return base + "/" + kCspAppFolder + "/log/" + file_name;
}

bool create_base_app_dir(const std::string& base, const char* name) {
  return !base.empty() && vq::platform::CreateFolder(base + "/" + name);
}

bool make_default_log_folder(const CConfigBag& config, std::string* why) {
  why->clear();
  if (config.IsStdoutLog() || config.GetDebugLevel() == 1000) return true;
  // Only the default's folder is made: a folder the file or the
  // environment names is the person's to make.
  const std::string def = get_cbag_csp_path();
  const std::string folder = def.substr(0, def.rfind('/'));
  const std::string file = config.GetLogFile();
  if (file.rfind('/') == std::string::npos || file.substr(0, file.rfind('/')) != folder) return true;
  if (folder.empty() || folder.front() != '/') {
    *why = "no home folder to keep it in";
    return false;
  }
  for (size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
    const std::string part = folder.substr(0, at);
    errno = 0;
    if (!vq::platform::CreateFolder(part, 0700)) {
      // Taken before the look below, whose own failure (ENOENT for the
      // folder that could not be made) would say the wrong reason.
      const int err = errno != 0 ? errno : EIO;
      struct stat st {};
      *why = ::stat(part.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)
                 ? part + " is there but is no folder"
                 : "its folder " + part + " could not be made: " + std::strerror(err);
      return false;
    }
    if (at == std::string::npos) return true;
  }
}

vq::platform::ListedMutex g_told_lock("provider log refusal told", vq::platform::fork_order::kCspConfig);

void tell_log_not_opened(const std::string& file, const std::string& why) {
  // Once for each file: every entry point tries to open the log again.
  static std::string told;
  {
    std::lock_guard lock(g_told_lock);
    if (told == file) return;
    told = file;
  }
  std::fprintf(stderr, "voraxcsp: the provider's log %s cannot be written (%s); nothing is logged.\n", file.c_str(),
               why.c_str());
}

bool sys_path_setup() {
  const std::string roaming = vq::platform::RoamingAppDataPath();
  const std::string local = vq::platform::LocalAppDataPath();
  bool ok = vq::platform::CreateFolder(roaming) && create_base_app_dir(roaming, kCspAppFolder);
  ok = vq::platform::CreateFolder(local) && create_base_app_dir(local, kCspAppFolder) &&
       create_base_app_dir(local + "/" + kCspAppFolder, "log") && ok;
  return ok;
}

bool is_credential_key(const char* key) {
  return key != nullptr && (std::strcmp(key, "password") == 0 || std::strcmp(key, "user") == 0);
}
