// SPDX-License-Identifier: Apache-2.0
// config_bag.h - the provider's configuration file "velkor_hsm_csp.ini"
// (one per location: the user's and the machine's), its containers and the
// stored credentials that win over the file. Other programs write the same
// file, so its keys, sections and the stored-password form stay as they are.
//
// The file is read only from its two places ($XDG_CONFIG_HOME/VelkorNetworks
// for the user; $HSM_MACHINE_CONFIG_DIR, else /etc, then VelkorNetworks for
// the machine), never from the current folder: whoever owns that folder
// would choose the HSM that receives the stored credentials.
#ifndef VORAXCSP_CONFIG_BAG_H
#define VORAXCSP_CONFIG_BAG_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "velkor.h"
#include "vq_csp_ini.h"
#include "win_types.h"

enum ConfigLocation { kCurrentUser = 0, kLocalMachine = 1 };

inline constexpr size_t kMaxContainers = vq::kCspMaxContainers;
inline constexpr size_t kContainerNameLen = vq::kCspMaxContainerName + 1;
inline constexpr size_t kContainerKeyIdLen = vq::kCspMaxKeyId + 1;
inline constexpr DWORD kSectionBufLen = 2549120;
inline constexpr const char* kCspIniFileName = "velkor_hsm_csp.ini";
inline constexpr const char* kCspAppFolder = "VelkorNetworks";

struct container_list_ {
  struct container_item_ {
    char n[kContainerNameLen];
    char k[2][kContainerKeyIdLen];  // k[0] exchange key id, k[1] signature key id
  };
  container_item_ ci[kMaxContainers];
  void clear();
};

struct parse_ini_general_ctx_ {
  const char* key;
  void* value;
  bool is_str;
  size_t size;  // text fields: the field's width
};

struct config_bag_ {
  struct hsm_item_ {
    char m_szUserId[33];
    char m_szPassword[65];
    bool m_bIsPwdFromIni;
    char m_szHostName[129];
    int32_t m_nPort;
  };
  hsm_item_ hi;
  bool m_is_stdout;
  // The log folder variable found set but empty, and ignored (or null).
  const char* m_ignored_empty_folder = nullptr;
  AUTH_HTTP m_vs_auth;
  int32_t m_nTimeout;
  int32_t m_nDebug;
  char m_szLogFile[260];
  int32_t m_bShowDlg, m_bEncSession, m_bSPBMode, m_bKeepAlive, m_dwSessionTimeout, m_bAutoReconnect,
      m_bShortLivedSession, m_bEfsCheck, m_bThreadLock, m_bForceLegacyKeySpec;
  char section_buf[kSectionBufLen + 2];
  container_list_ m_ctnr;
  container_list_ m_vs_ctnr;

  void reset();
  // The 19 rows of [general], in the order they are written.
  std::vector<parse_ini_general_ctx_> general_table();
  // Environment overrides of the log settings (HSM_LOG_DIR, HSM_LOG_DEBUG,
  // HSM_LOG_LEVEL, HSM_CSP_LOGLEVEL).
  void setup_log();
};

class CConfigBag {
 public:
  enum key_pair_ { kexc = 1, ksig = 2 };

  // The process's object of a location; both are built (and read) together
  // on the first call.
  static CConfigBag& GetInstance(ConfigLocation location);

  // An object over an explicit file (tests, tools); GetInstance uses the
  // location's own path.
  CConfigBag(ConfigLocation location, std::string path);
  ~CConfigBag();
  CConfigBag(const CConfigBag&) = delete;
  CConfigBag& operator=(const CConfigBag&) = delete;

  bool refresh();
  bool write();
  void Log();
  static std::string get_path(ConfigLocation location);
  const std::string& path() const { return m_path; }
  void disable_autosave() { m_auto_save = false; }
  void DisableSaveCredentials() { m_save_credentials = false; }
  bool IsLoaded() const { return m_bLoaded; }
  // Why the credential store was refused at the last read (empty when it was
  // read, or simply held no credential of the provider).
  const std::string& store_refusal() const { return m_store_refusal; }

  const char* GetUserId() const { return m_cbag.hi.m_szUserId; }
  const char* GetPwd() const { return m_cbag.hi.m_szPassword; }
  bool IsPwdFromIni() const { return m_cbag.hi.m_bIsPwdFromIni; }
  const char* GetHost() const { return m_cbag.hi.m_szHostName; }
  int32_t GetPort() const { return m_cbag.hi.m_nPort; }
  int32_t GetTimeout() const { return m_cbag.m_nTimeout; }
  const char* GetVSAddress() const { return m_cbag.m_vs_auth.szAddr; }
  const char* GetVSAPIToken() const { return m_cbag.m_vs_auth.szAPIToken; }
  DWORD GetVSTimeout() const { return m_cbag.m_vs_auth.dwTimeout; }
  int32_t GetDebugLevel() const { return m_cbag.m_nDebug; }
  const char* GetLogFile() const { return m_cbag.m_szLogFile; }
  bool IsStdoutLog() const { return m_cbag.m_is_stdout; }
  int32_t GetShowDlg() const { return m_cbag.m_bShowDlg; }
  int32_t GetEncSession() const { return m_cbag.m_bEncSession; }
  int32_t GetSPBMode() const { return m_cbag.m_bSPBMode; }
  int32_t GetKeepAlive() const { return m_cbag.m_bKeepAlive; }
  int32_t GetSessionTimeout() const { return m_cbag.m_dwSessionTimeout; }
  int32_t GetAutoReconnect() const { return m_cbag.m_bAutoReconnect; }
  int32_t GetShortLivedSession() const { return m_cbag.m_bShortLivedSession; }
  int32_t GetThreadLock() const { return m_cbag.m_bThreadLock; }
  int32_t GetForceLegacyKeySpec() const { return m_cbag.m_bForceLegacyKeySpec; }

  container_list_& select_container_list(bool is_vs);
  bool find_container(const char* name, bool is_vs, char** key_id, int* index, key_pair_ pair);
  int get_non_empty_container_count(bool is_vs);
  bool add_container(const char* name, bool is_vs, const char* key_id, key_pair_ pair);
  // Both keys in the one line, written once: a container never holds one
  // key of a pair that was asked with two.
  bool add_container_keys(const char* name, bool is_vs, const char* sig_id, const char* exc_id);
  bool update_container(const char* name, bool is_vs, const char* key_id, key_pair_ pair);
  bool del_container(const char* name, bool is_vs);
  bool get_container(int index, char* name, bool is_vs, char* key_id, key_pair_ pair);

  // What the last read found in [general], kept so a rewrite leaves the
  // lines the provider does not own as they were.
  const std::vector<std::string>& general_lines() const { return m_general_lines; }

  // What the last read refused or could not hold (lines, values, containers
  // past the limit), one log line each. The first read comes before the log
  // is open: Log() writes them, and a later read writes its own at once.
  const std::vector<std::string>& read_notes() const { return m_read_notes; }
  void TellReadNotes();

 private:
  friend bool read_config_bag(CConfigBag& bag);
  friend bool write_config_bag(CConfigBag& bag);
  void reset();
  // One change of a container section made on the file as it is now (other
  // programs add containers too), then the list read back from it.
  bool change_containers(bool is_vs, const std::function<bool(std::vector<std::string>* lines)>& edit);

  ConfigLocation m_location;
  std::string m_path;
  bool m_save_credentials = false;
  bool m_auto_save = true;
  bool m_bLoaded = false;
  bool m_changed = false;
  bool m_is_stdout = false;
  config_bag_ m_cbag;
  std::vector<std::string> m_general_lines;
  std::vector<std::string> m_read_notes;
  size_t m_notes_told = 0;
  std::string m_store_refusal;
};

bool read_config_bag(CConfigBag& bag);
bool write_config_bag(CConfigBag& bag);
// The section's lines in the double-NUL form; 0 on failure (the platform
// error in *error) or when the section fills the whole buffer.
DWORD read_ini_section(const char* section, char* buffer, const std::string& path, bool quiet, int* error);
bool write_ini_section(const char* section, const char* text, const std::string& path);

std::string get_cbag_appdata_base_dir(ConfigLocation location);
std::string GetLocalMachineAppDataPath();
std::string GetLocalMachineCBagIniPath();
std::string get_cbag_csp_path();
std::string get_usr_log_path(const char* file_name);
bool create_base_app_dir(const std::string& base, const char* name);
bool sys_path_setup();
// The folder of the provider's default log ($XDG_STATE_HOME/VelkorNetworks/log),
// made owner-only with every missing folder above it when the configuration
// logs to a file there. True when there is nothing to make or it was made;
// false with why not.
bool make_default_log_folder(const CConfigBag& config, std::string* why);
// Said once in the process on standard error: the log the configuration
// asks for cannot be written, and the host program has no other place to
// learn that nothing is logged.
void tell_log_not_opened(const std::string& file, const std::string& why);
bool is_credential_key(const char* key);
int lib_log_level_2_csp_log_level(int level);

#endif  // VORAXCSP_CONFIG_BAG_H
