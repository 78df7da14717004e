// SPDX-License-Identifier: Apache-2.0
#include "stores/workstation_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "files/app_folders.h"
#include "files/atomic_file.h"
#include "files/file_reader.h"
#include "files/guarded_file.h"
#include "files/load_balance_file.h"
#include "environment/environment_d.h"
#include "stores/catalogue.h"
#include "stores/file_writes.h"
#include "stores/settings_store.h"
#include "environment/user_environment.h"

namespace velkorcon {
namespace {

constexpr int kBroadcastTimeoutMs = 5000;

struct Pending {
  std::mutex mutex;
  std::set<std::string> set, unset;
  std::string program = "/usr/bin/systemctl";
};

Pending& Changes() {
  static Pending pending;
  return pending;
}

void NoteSet(const std::string& name) {
  std::lock_guard<std::mutex> lock(Changes().mutex);
  Changes().unset.erase(name);
  Changes().set.insert(name);
}

void NoteUnset(const std::string& name) {
  std::lock_guard<std::mutex> lock(Changes().mutex);
  Changes().set.erase(name);
  Changes().unset.insert(name);
}

constexpr const char* kLegacyPairs[][2] = {
    {"HSM_BALANCE_SUSPEND_TIME", "MIRVAX_BALANCE_SUSPEND_TIME"},
    {"HSM_DISABLE_SESSION_CACHE", "MIRVAX_DISABLE_SESSION_CACHE"},
    {"HSM_LOG_LEVEL", "MIRVAX_LOG_LEVEL"},
    {"HSM_LOG_PATH", "MIRVAX_LOG_PATH"},
    {"HSM_LOG_FLUSH", "MIRVAX_LOG_FLUSH"},
    {"HSM_MAX_SOCKET_RETRIES", "MIRVAX_MAX_SOCKET_RETRIES"},
    {"HSM_MAX_CONNECT_RETRIES", "MIRVAX_MAX_CONNECT_RETRIES"},
    {"HSM_MAX_SSL_CONNECT_RETRIES", "MIRVAX_MAX_SSL_CONNECT_RETRIES"},
    {"HSM_LOAD_BALANCE_LIST", "MIRVAX_LOAD_BALANCE_LIST"},
    {"HSM_LOAD_BALANCE_LIST_DISABLED", "MIRVAX_LOAD_BALANCE_LIST_DISABLED"},
    {"HSM_SEND_TIMEOUT", "MIRVAX_SEND_TIMEOUT"},
    {"HSM_RECV_TIMEOUT", "MIRVAX_RECV_TIMEOUT"},
    {"HSM_ENABLE_NAGGLE", "MIRVAX_ENABLE_NAGGLE"},
};

}  // namespace

bool SetUserEnvironmentVariable(int hive, const std::string& /*key*/, const std::string& name, const std::string& value) {
  if (hive != kHiveCurrentUser) return false;
  vq::platform::TakeFolderSyncFailure();
  if (!vq::platform::SetUserEnvironmentValue(name, value)) {
    const int error = errno != 0 ? errno : EIO;
    ReportFileWriteFailure(vq::platform::UserEnvironmentFilePath(), error);
    return false;
  }
  ReportFolderSyncFailure();
  NoteSet(name);
  return true;
}

bool SetUserEnvironmentVariables(const std::vector<std::pair<std::string, std::optional<std::string>>>& values) {
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> remove;
  for (const auto& [name, value] : values) {
    if (value) set.emplace_back(name, *value);
    else remove.push_back(name);
  }
  const std::string file = vq::platform::UserEnvironmentFilePath();
  // The session manager hands a tab or any other control character to the
  // session as an escape ("\t", "\001"), not as itself: such a value is
  // refused with why, nothing written.
  for (const auto& [name, value] : set) {
    if (vq::platform::HasControlCharacter(value)) {
      ReportFailureText(FillIn(Tr("The value of %s holds a tab or another control character, which the session "
                                  "manager would not hand on as it is. Nothing was written to %s: remove it."),
                               {name, file}),
                        FileWriteFailureCaption());
      errno = EINVAL;
      return false;
    }
  }
  vq::platform::TakeFolderSyncFailure();
  vq::platform::EnvironmentWriteReport report;
  if (!vq::platform::SetUserEnvironmentValues(set, remove, &report)) {
    const int error = errno != 0 ? errno : EIO;
    if (!report.overridden_by.empty()) {
      ReportFailureText(FillIn(Tr("%s is set in %s, which the session manager reads after %s, so a value the "
                                  "console writes for it would never be in force. Nothing was written: change "
                                  "or remove it in %s."),
                               {report.overridden_name, report.overridden_by, file, report.overridden_by}),
                        FileWriteFailureCaption());
    } else if (report.listing_cut != 0) {
      ReportEnvironmentListingCut(report.listing_cut);
    } else if (!report.shared_line.empty()) {
      ReportFailureText(FillIn(Tr("The line of %s in %s cannot be changed alone: it shares its line with another "
                                  "setting, or a quote or a \"\\\" left open on a line before it runs into it. "
                                  "Nothing was written: mend that line by hand."),
                               {report.shared_line, file}),
                        FileWriteFailureCaption());
    } else {
      ReportFileWriteFailure(file, error);
    }
    errno = error;
    return false;
  }
  ReportFolderSyncFailure();
  // What a cleared value took beyond removing its line is said with the
  // Apply's success.
  for (const auto& [name, by] : report.emptied)
    ReportFailureText(FillIn(Tr("%s is also set in %s. To clear it, %s now sets it empty with the line %s (the "
                                "session manager ignores a line with nothing after \"=\")."),
                             {name, by, file, name + "=" + vq::platform::EmptyValueText(name)}),
                      Tr("Setting cleared"));
  for (const auto& [name, value] : set) NoteSet(name);
  for (const std::string& name : remove) NoteUnset(name);
  return true;
}

bool PutBackUserEnvironmentVariables(const std::vector<vq::platform::EnvironmentPutBack>& items,
                                     std::vector<std::string>* changed) {
  vq::platform::TakeFolderSyncFailure();
  if (!vq::platform::PutBackUserEnvironmentValues(items, changed)) {
    const int error = errno != 0 ? errno : EIO;
    ReportFileWriteFailure(vq::platform::UserEnvironmentFilePath(), error);
    errno = error;
    return false;
  }
  ReportFolderSyncFailure();
  for (const vq::platform::EnvironmentPutBack& item : items) {
    if (std::find(changed->begin(), changed->end(), item.name) != changed->end()) continue;
    if (item.before) NoteSet(item.name);
    else NoteUnset(item.name);
  }
  return true;
}

bool ReadRegistryString(int hive, const std::string& /*key*/, const std::string& name, std::string* value) {
  value->clear();
  bool found = false;
  if (hive == kHiveCurrentUser) found = vq::platform::ReadUserEnvironmentValue(name, value);
  else if (hive == kHiveLocalMachine) found = vq::platform::ReadMachineEnvironmentValue(name, value);
  if (!found) value->clear();
  return found;
}

void BroadcastEnvironmentChange() {
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> unset;
  std::string program;
  {
    std::lock_guard<std::mutex> lock(Changes().mutex);
    // The manager gets each value as it reads the files itself:
    // references expanded, the file in force wherever it is.
    vq::platform::ListingCutWatch watch;
    for (const std::string& name : Changes().set) {
      std::string value;
      if (vq::platform::ReadEnvironmentValueInForce(name, &value)) set.emplace_back(name, value);
      else unset.push_back(name);
    }
    // Read from a cut listing, a value set in the files may look unset: the
    // manager is told nothing this time, and the names wait for the next.
    if (watch.Cut() != 0) return;
    unset.insert(unset.end(), Changes().unset.begin(), Changes().unset.end());
    Changes().set.clear();
    Changes().unset.clear();
    program = Changes().program;
  }
  // With no manager running, the next login reads the file.
  if (!vq::platform::UserServiceManagerRunning()) return;
  vq::platform::NotifyUserServiceManager(program, set, unset, kBroadcastTimeoutMs);
}

void SetServiceManagerProgram(const std::string& path) {
  std::lock_guard<std::mutex> lock(Changes().mutex);
  Changes().program = path;
}

namespace {

std::optional<std::string> StoredOrProcess(const std::string& name, int* listing_error = nullptr) {
  std::string value;
  int cut = 0;
  const bool found = vq::platform::ReadEnvironmentValueInForce(name, &value, nullptr, &cut);
  if (listing_error != nullptr && *listing_error == 0) *listing_error = cut;
  if (found) return value;
  if (const char* process = std::getenv(name.c_str())) return std::string(process);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> EnvironmentValueInForce(const std::string& name, const std::string& older,
                                                   int* listing_error) {
  if (listing_error != nullptr) *listing_error = 0;
  if (auto value = StoredOrProcess(name, listing_error)) return value;
  if (!older.empty()) return StoredOrProcess(older, listing_error);
  return std::nullopt;
}

std::string LoadBalanceListPathInForce(int* listing_error) {
  int cut = 0;
  std::string path = EnvironmentValueInForce("HSM_LOAD_BALANCE_LIST", "MIRVAX_LOAD_BALANCE_LIST", &cut).value_or("");
  if (path.empty() && cut == 0)
    path = EnvironmentValueInForce("HSM_LOAD_BALANCE_LIST_DISABLED", "MIRVAX_LOAD_BALANCE_LIST_DISABLED", &cut)
               .value_or("");
  if (listing_error != nullptr) *listing_error = cut;
  return path;
}

void ReportEnvironmentListingCut(int error) {
  ReportFailureText(FillIn(Tr("The environment folders could not be listed whole (%s), so the settings in force "
                              "cannot be told. Nothing was written: try again once the folders can be read."),
                           {TranslatedErrorText(error)}),
                    FileWriteFailureCaption());
}

void ReportListingCut(int error) {
  ReportFailureText(FillIn(Tr("The environment folders could not be listed whole (%s), so the load-balance list "
                              "in force cannot be told. Nothing was written: try again once the folders can be "
                              "read."),
                           {TranslatedErrorText(error)}),
                    FileWriteFailureCaption());
}

void ReportListingCutOnPageRead(int error) {
  ReportFailureText(FillIn(Tr("The environment folders could not be listed whole (%s), so the settings in force "
                              "cannot be told, and the page may show other values than those in force: an Apply "
                              "would write them. Open the page again once the folders can be read."),
                           {TranslatedErrorText(error)}),
                    Tr("File read"));
}

void ReportListingCutOnRead(int error) {
  ReportFailureText(FillIn(Tr("The environment folders could not be listed whole (%s), so the load-balance lists in "
                              "force cannot be told, and the page shows none. Open the page again once the folders "
                              "can be read."),
                           {TranslatedErrorText(error)}),
                    Tr("File read"));
}

namespace {

bool SetAfterTheUserFile(const std::string& name) {
  std::string source;
  if (!vq::platform::ReadEnvironmentValueInForce(name, nullptr, &source)) return false;
  const std::string user = vq::platform::UserEnvironmentFilePath();
  auto base = [](const std::string& path) { return path.substr(path.find_last_of('/') + 1); };
  return source != user && base(source) > base(user);
}

const std::optional<std::string>* Find(const EnvironmentChanges& changes, const std::string& name) {
  for (const auto& [key, value] : changes)
    if (key == name) return &value;
  return nullptr;
}

}  // namespace

EnvironmentChanges LegacyEnvironmentMoves(const EnvironmentChanges& page) {
  EnvironmentChanges moves;
  for (const auto& pair : kLegacyPairs) {
    const std::string name = pair[0];
    const std::string legacy_name = pair[1];
    const std::optional<std::string> legacy = StoredOrProcess(legacy_name);
    if (!legacy) continue;
    // What the person applied wins over what an older name said, and so
    // does a new name already in force: the library reads it first, from
    // the file or from the process (a machine file or the login gave it),
    // so the older value was never the one used.
    std::string current;
    const bool new_in_force = Find(page, name) != nullptr ||
                              vq::platform::ReadEnvironmentValueInForce(name, &current) ||
                              std::getenv(name.c_str()) != nullptr;
    if (!new_in_force && !legacy->empty()) moves.emplace_back(name, *legacy);
    // An older name that a file read after the user's one sets stays set
    // whatever the user's file says: nothing there to remove.
    if (!SetAfterTheUserFile(legacy_name)) moves.emplace_back(legacy_name, std::nullopt);
  }
  auto after = [&](const std::string& name) -> std::string {
    if (const auto* value = Find(page, name)) return value->value_or("");
    if (const auto* value = Find(moves, name)) return value->value_or("");
    return StoredOrProcess(name).value_or("");
  };
  if (!after("HSM_LOAD_BALANCE_LIST").empty() && !after("HSM_LOAD_BALANCE_LIST_DISABLED").empty()) {
    moves.erase(std::remove_if(moves.begin(), moves.end(),
                               [](const auto& change) { return change.first == "HSM_LOAD_BALANCE_LIST_DISABLED"; }),
                moves.end());
    moves.emplace_back("HSM_LOAD_BALANCE_LIST_DISABLED", "");
  }
  return moves;
}

bool MigrateLegacyEnvironment() {
  vq::platform::ListingCutWatch watch;
  const EnvironmentChanges moves = LegacyEnvironmentMoves({});
  if (moves.empty()) return true;
  // Moves read from a cut listing may clear a name that is in force.
  if (watch.Cut() != 0) {
    ReportEnvironmentListingCut(watch.Cut());
    return false;
  }
  if (!SetUserEnvironmentVariables(moves)) return false;
  for (const auto& [name, value] : moves) {
    if (value && !value->empty()) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  return true;
}

namespace {

// Opening a page records the default list's path, but never writes over an
// environment file it cannot read, nor where a write would be refused (a
// link that leads nowhere): the page's Apply says that, as a write.
void RecordDefaultListPath(const std::string& list_path) {
  const std::string file = vq::platform::UserEnvironmentFilePath();
  if (const int err = vq::platform::UserEnvironmentFileReadError(); err != 0) {
    ReportFileReadFailure(file, err);
    return;
  }
  struct stat st {};
  const bool absent = ::lstat(file.c_str(), &st) != 0 && errno == ENOENT;
  if (!absent && !(::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode))) return;
  SetUserEnvironmentVariable(kHiveCurrentUser, kUserEnvironmentKey, "HSM_LOAD_BALANCE_LIST_DISABLED", list_path);
}

}  // namespace

int ReadLoadBalanceListFile(const std::string& path, std::string* text) {
  std::string why;
  const int err = vq::platform::ReadGuardedFile(path, kMaxLoadBalanceListBytes, vq::platform::GuardedOwners::kUserOrRoot,
                                                "the load-balancing list file", text, &why);
  if (err == EPERM) {
    ReportFailureText(FillIn(Tr("The library refuses the load-balance list %s: %s The page shows nothing of it and "
                                "writes nothing to it until it is mended."),
                             {path, why}),
                      Tr("File not read"));
  } else if (err != 0 && err != ENOENT) {
    ReportFileReadFailure(path, err);
  }
  return err;
}

bool LoadLoadBalanceList(std::vector<std::string>* list) { return LoadLoadBalanceList(list, nullptr, nullptr); }

bool LoadLoadBalanceList(std::vector<std::string>* list, LoadBalanceShown* shown, std::vector<LoadBalanceRow>* rows,
                         bool to_save) {
  // The lists the library reads (the new name, else the older one), else
  // the ones kept while load balancing is off: the files the page's Apply
  // saves to. A setting may name several files apart by ";".
  int cut = 0;
  std::string setting = LoadBalanceListPathInForce(&cut);
  if (cut != 0) {
    // The page would show (and its Apply write) another list than the one
    // in force. A page's reading writes nothing, and may come right after
    // an Apply that wrote: its words say what it cannot show, not that
    // nothing was written.
    if (to_save) ReportListingCut(cut);
    else ReportListingCutOnRead(cut);
    if (shown != nullptr) *shown = LoadBalanceShown{};
    errno = cut;
    return false;
  }
  if (setting.empty()) {
    setting = GetSettingsFolder() + "/loadBalanceList";
    RecordDefaultListPath(setting);
  }
  const std::vector<std::string> files = vq::platform::LoadBalanceListFiles(setting);
  if (shown != nullptr) *shown = LoadBalanceShown{setting, files, {}, {}};
  bool all_read = true;
  for (size_t f = 0; f < files.size(); ++f) {
    const std::string& path = files[f];
    if (shown != nullptr) {
      shown->texts.emplace_back();
      shown->existed.push_back(false);
    }
    struct stat st {};
    // One list named by a full path is made for the page to fill. Nothing
    // is made for a path relative to each program's own folder, nor for
    // one of several lists: the library reads that one as it is.
    if (files.size() == 1 && path[0] == '/' && ::stat(path.c_str(), &st) != 0) {
      const size_t slash = path.find_last_of('/');
      if (slash != std::string::npos && slash > 0) MakeFolderPath(path.substr(0, slash));
      // An empty list for the page to fill; one made meanwhile is kept. A
      // failure here is said when the page saves the list; a list made whose
      // folder could not be synced is said now, as any file the console made.
      int sync_error = 0;
      if (vq::platform::WriteFileAtomically(path, std::string_view(), 0600, true, vq::platform::Links::kFollowOwn,
                                            &sync_error) &&
          sync_error != 0)
        ReportFileUnsynced(path, sync_error);
    }
    std::string text;
    if (const int err = ReadLoadBalanceListFile(path, &text); err != 0) {
      // A list that was not made (a folder that takes no file) is an empty
      // one; said when the page saves it.
      if (err == ENOENT && files.size() == 1) continue;
      if (err == ENOENT) ReportFileReadFailure(path, err);
      errno = err;
      all_read = false;
      continue;
    }
    // Read as the library reads it: one server may span lines.
    const std::vector<vq::platform::LoadBalanceFileEntry> servers = vq::platform::ParseLoadBalanceFile(text);
    for (size_t i = 0; i < servers.size(); ++i) {
      list->push_back(servers[i].address);
      if (rows != nullptr) rows->push_back({servers[i].address, static_cast<int>(f), static_cast<int>(i)});
    }
    if (shown != nullptr) {
      shown->texts.back() = std::move(text);
      shown->existed.back() = true;
    }
  }
  return all_read;
}

std::string LoadBalanceFaultWords(vq::platform::LoadBalanceFault fault) {
  using vq::platform::LoadBalanceFault;
  switch (fault) {
    case LoadBalanceFault::kNone: return std::string();
    case LoadBalanceFault::kNoPort:
    case LoadBalanceFault::kPortNotNumber: return Tr("the server has no port, or one that is not a number");
    case LoadBalanceFault::kPortOutOfRange: return Tr("the port is not from 1 to 65535");
    case LoadBalanceFault::kAddressTooLong: return Tr("the address is longer than 127 characters");
    case LoadBalanceFault::kAddressNotText: return Tr("the address is not UTF-8 text");
    case LoadBalanceFault::kAddressHoldsNul: return Tr("the address holds a NUL byte");
    case LoadBalanceFault::kAddressNotResolved: return Tr("the address does not resolve");
  }
  return std::string();
}

std::string LoadBalanceAddressShown(const std::string& address) {
  // A NUL byte would end a cell's text there: it shows by its byte too.
  if (vq::platform::IsUtf8(address) && address.find('\0') == std::string::npos) return address;
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : address) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(ch);
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string LoadBalanceListRefusal() {
  const std::string setting =
      EnvironmentValueInForce("HSM_LOAD_BALANCE_LIST", "MIRVAX_LOAD_BALANCE_LIST").value_or("");
  if (setting.empty()) return std::string();
  if (setting.size() > vq::platform::kLoadBalanceSettingMax)
    return FillIn(Tr("HSM_LOAD_BALANCE_LIST is %s characters long, but the library reads at most 2,048."),
                  {std::to_string(setting.size())});
  for (const std::string& file : vq::platform::LoadBalanceListFiles(setting)) {
    std::string text;
    if (const int err = vq::platform::ReadWholeFile(file, kMaxLoadBalanceListBytes, &text); err != 0)
      return FileReadFailureText(file, err);
    const std::vector<vq::platform::LoadBalanceFileEntry> servers = vq::platform::ParseLoadBalanceFile(text);
    if (servers.empty()) return FillIn(Tr("%s holds no server."), {file});
    if (servers.size() > vq::platform::kLoadBalanceMaxServers)
      return FillIn(Tr("%s holds %s servers, but the library reads at most 16 from one list file."),
                    {file, std::to_string(servers.size())});
    for (const vq::platform::LoadBalanceFileEntry& server : servers) {
      int port = 0;
      const vq::platform::LoadBalanceFault fault =
          vq::platform::CheckLoadBalanceServer(server, &port, vq::platform::ResolvesToIpv4);
      if (fault == vq::platform::LoadBalanceFault::kNone) continue;
      return FillIn(Tr("%s, line %s (\"%s\"): %s."), {file, std::to_string(server.line),
                                                      LoadBalanceAddressShown(server.address),
                                                      LoadBalanceFaultWords(fault)});
    }
  }
  return std::string();
}

bool IsProcessElevated() {
  if (::geteuid() == 0) return true;
  // Registering the providers for the machine means writing the provider's
  // machine folder.
  const std::string machine = vq::platform::MachineAppDataPath() + "/VelkorNetworks";
  return ::access(machine.c_str(), W_OK) == 0;
}

std::string GetLastErrorText() {
  const int err = errno;
  if (err == 0) return std::string();
  char buf[256] = {};
  const char* text = strerror_r(err, buf, sizeof(buf));
  return text != nullptr ? text : "";
}

}  // namespace velkorcon
