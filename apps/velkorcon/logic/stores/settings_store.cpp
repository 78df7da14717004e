// SPDX-License-Identifier: Apache-2.0
#include "stores/settings_store.h"
#include "vq_number.h"

#include <sys/stat.h>
#include <wx/config.h>
#include <wx/fileconf.h>
#include <wx/log.h>
#include <wx/sstream.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "files/app_folders.h"
#include "files/atomic_file.h"
#include "files/file_reader.h"
#include "files/folder_lock.h"
#include "stores/catalogue.h"
#include "stores/cloud_accounts.h"
#include "stores/csp_config.h"
#include "stores/file_writes.h"

namespace velkorcon {
namespace {

std::mutex& StoreMutex() {
  static std::mutex mutex;
  return mutex;
}

std::unique_ptr<wxFileConfig>& Store() {
  static std::unique_ptr<wxFileConfig> store;
  return store;
}

wxString Wx(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }
std::string Utf8(const wxString& text) {
  const wxScopedCharBuffer buf = text.utf8_str();
  return std::string(buf.data(), buf.length());
}

// A group name as the store takes it: empty is the root; a name without "/"
// is relative to the root, where the store always stands between calls.
wxString GroupPath(const std::string& group) { return group.empty() ? wxString("/") : Wx(group); }

std::vector<std::string> SplitIpList(const std::string& text) {
  std::vector<std::string> tokens;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find(';', start);
    if (end == std::string::npos) {
      tokens.push_back(text.substr(start));
      break;
    }
    tokens.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return tokens;
}

}  // namespace

std::string GetSettingsFolder() {
  const std::string base = vq::platform::RoamingAppDataPath();
  return base.empty() ? std::string() : base + "/velkor";
}

std::string GetSettingsFilePath() {
  const std::string folder = GetSettingsFolder();
  return folder.empty() ? std::string() : folder + "/velkorcon.ini";
}

std::string GetMachineSettingsFilePath() { return vq::platform::MachineAppDataPath() + "/VelkorNetworks/velkorcon.ini"; }

bool MakeFolderPath(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolderPath(path.substr(0, slash))) return false;
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
  return false;
}


namespace {

bool LeadingBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The group a line opens, as the toolkit reads a header: blanks, "[", the
// name with "\" escaping the next character, "]"; the name taken as an
// absolute path ("a//b/./c" is "/a/b/c", ".." goes up). Nothing when the
// line opens no group.
std::optional<std::string> HeaderPath(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && LeadingBlank(line[i])) ++i;
  if (i >= line.size() || line[i] != '[') return std::nullopt;
  std::string name;
  bool closed = false;
  for (size_t j = i + 1; j < line.size(); ++j) {
    const char c = line[j];
    if (c == '\\' && j + 1 < line.size()) {
      name.push_back(line[++j]);
      continue;
    }
    if (c == ']') {
      closed = true;
      break;
    }
    name.push_back(c);
  }
  if (!closed) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t stop = name.find('/', start);
    if (stop == std::string::npos) stop = name.size();
    const std::string part = name.substr(start, stop - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = stop + 1;
  }
  std::string path;
  for (const std::string& part : parts) path += "/" + part;
  return path.empty() ? std::string("/") : path;
}

struct GroupBlock {
  std::string path;                // "" for the lines before the first header
  int line = 0;                    // the header's line, from 1
  std::vector<std::string> lines;  // the header first, each with its "\n" when it had one
};

std::vector<GroupBlock> Blocks(const std::string& text) {
  std::vector<GroupBlock> blocks(1);
  int number = 0;
  for (size_t start = 0; start < text.size();) {
    size_t stop = text.find('\n', start);
    stop = stop == std::string::npos ? text.size() : stop + 1;
    const std::string line = text.substr(start, stop - start);
    ++number;
    if (const auto path = HeaderPath(line)) blocks.push_back(GroupBlock{*path, number, {}});
    blocks.back().lines.push_back(line);
    start = stop;
  }
  return blocks;
}

// A text's bytes as the toolkit reads them, in UTF-8 (its automatic
// conversion: UTF-8, or UTF-16/32 by their byte-order marks).
std::string AsUtf8(const std::string& text) {
  if (text.empty()) return text;
  const wxString wide(text.data(), wxConvAuto(), text.size());
  const wxScopedCharBuffer buf = wide.utf8_str();
  return std::string(buf.data(), buf.length());
}

// A group's path as the toolkit compares it: in any letter case
// ("[General]" opens "[general]" again).
std::string GroupKey(const std::string& path) {
  // Named: the toolkit's converted text lives in the string it came from.
  const wxString lower = wxString::FromUTF8(path.data(), path.size()).Lower();
  const wxScopedCharBuffer buf = lower.utf8_str();
  return std::string(buf.data(), buf.length());
}

// A file in UTF-16 or UTF-32 (by its byte-order mark), where NUL bytes are
// part of the text.
bool WideForm(const std::string& text) {
  return text.rfind("\xFF\xFE", 0) == 0 || text.rfind("\xFE\xFF", 0) == 0 ||
         text.rfind(std::string("\x00\x00\xFE\xFF", 4), 0) == 0;
}

}  // namespace

std::string MergedSettingsGroups(const std::string& text, std::vector<std::string>* twice) {
  const std::vector<GroupBlock> blocks = Blocks(text);
  std::map<std::string, size_t> first;
  std::vector<std::vector<size_t>> merged(blocks.size());
  std::vector<bool> taken(blocks.size(), false);
  for (size_t i = 1; i < blocks.size(); ++i) {
    // The root opened again is no new group: the toolkit takes it as is.
    if (blocks[i].path == "/") continue;
    const auto [at, fresh] = first.emplace(GroupKey(blocks[i].path), i);
    if (fresh) continue;
    if (twice != nullptr && merged[at->second].empty()) twice->push_back(blocks[at->second].path.substr(1));
    merged[at->second].push_back(i);
    taken[i] = true;
  }
  std::string out;
  auto put = [&out](const std::string& line) {
    out += line;
    if (line.empty() || line.back() != '\n') out += "\n";
  };
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (taken[i]) continue;
    for (const std::string& line : blocks[i].lines) put(line);
    for (const size_t later : merged[i])
      for (size_t k = 1; k < blocks[later].lines.size(); ++k) put(blocks[later].lines[k]);
  }
  if (!text.empty() && text.back() != '\n' && !out.empty()) out.pop_back();
  return out;
}

std::string LastOfRepeatedKeys(const std::string& text, std::vector<std::string>* repeated) {
  const std::vector<GroupBlock> blocks = Blocks(text);
  std::vector<bool> drop;
  std::map<std::string, size_t> last;  // group and key as the toolkit compares them -> line
  std::vector<std::string> lines;
  std::vector<std::string> names;  // "[group] key" of each line that assigns, else ""
  for (const GroupBlock& block : blocks) {
    const std::string group = block.path.empty() ? std::string("/") : block.path;
    for (size_t k = 0; k < block.lines.size(); ++k) {
      const std::string& line = block.lines[k];
      lines.push_back(line);
      names.emplace_back();
      if (k == 0 && !block.path.empty()) continue;  // the header
      const size_t first = line.find_first_not_of(" 	");
      if (first == std::string::npos || line[first] == ';' || line[first] == '#') continue;
      const size_t eq = line.find('=', first);
      if (eq == std::string::npos) continue;
      const size_t end = line.find_last_not_of(" 	", eq == 0 ? 0 : eq - 1);
      if (end == std::string::npos || end < first) continue;
      const std::string key = line.substr(first, end + 1 - first);
      names.back() = "[" + group.substr(1) + "] " + key;
      last[GroupKey(group) + "\n" + GroupKey(key)] = lines.size() - 1;
    }
  }
  drop.assign(lines.size(), false);
  std::map<std::string, size_t> seen;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (names[i].empty()) continue;
    const size_t space = names[i].find("] ");
    const std::string id = GroupKey("/" + names[i].substr(1, space - 1)) + "\n" + GroupKey(names[i].substr(space + 2));
    const size_t kept = last[id];
    if (kept == i) continue;
    drop[i] = true;
    if (repeated != nullptr && seen.emplace(id, i).second) repeated->push_back(names[kept]);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i)
    if (!drop[i]) out += lines[i];
  return out;
}

std::string SettingsTextFault(const std::string& path, const std::string& text) {
  if (!WideForm(text)) {
    if (const size_t nul = text.find('\0'); nul != std::string::npos)
      return FillIn(Tr("The file %s holds a NUL byte (at byte %s), which no settings file holds: a crash may have "
                       "filled part of it with zeros. Read, the file ends there, and a save would lose every "
                       "setting after it. Nothing was written to it: remove the NUL bytes by hand, or move the "
                       "file away."),
                    {path, std::to_string(nul)});
  }
  const std::vector<GroupBlock> blocks = Blocks(AsUtf8(text));
  std::map<std::string, size_t> first;
  for (size_t i = 1; i < blocks.size(); ++i) {
    if (blocks[i].path == "/") continue;
    const auto [at, fresh] = first.emplace(GroupKey(blocks[i].path), i);
    if (fresh) continue;
    const GroupBlock& was = blocks[at->second];
    return FillIn(Tr("The file %s names the group [%s] more than once (lines %s and %s). The console reads its "
                     "settings as one group, but does not rewrite the file: merge the groups by hand."),
                  {path, was.path.substr(1), std::to_string(was.line), std::to_string(blocks[i].line)});
  }
  return std::string();
}

namespace {

// The most the settings file holds: a few dozen settings, the list of HSMs
// connected to and the cloud accounts, far below this. A larger file is
// refused whole (read by the toolkit, 64 MiB took 40 s and 1 GB).
constexpr size_t kMaxSettingsBytes = 1024 * 1024;
constexpr const char* kMaxSettingsWords = "1 MiB";

// The toolkit's own lines about a settings file it cannot read whole (a line
// a person's editor left without "="), shown to the person when the store is
// opened: the toolkit looks them up in every catalogue loaded, so ours
// carries them with the caption of its error box.
[[maybe_unused]] constexpr const char* kToolkitReadTexts[] = {
    wxTRANSLATE("file '%s': unexpected character %c at line %zu."),
    wxTRANSLATE("file '%s', line %zu: '%s' ignored after group header."),
    wxTRANSLATE("file '%s', line %zu: '=' expected."),
    wxTRANSLATE("file '%s', line %zu: value for immutable key '%s' ignored."),
    wxTRANSLATE("file '%s', line %zu: key '%s' was first found at line %d."),
    wxTRANSLATE("%s Error"),
    wxTRANSLATE("%s Warning"),
};

// The store over the user's file, with the machine's file beneath it.
// The file the toolkit is given to read in place of `path`: `path` itself,
// or, when the file names a group twice (which the toolkit does not take),
// a working copy with those groups taken as one. A fault of the file (that,
// or a NUL byte) is said. Empty when the copy could not be made.
std::string ReadableSettingsFile(const std::string& path, vq::platform::ScratchFile* copy) {
  std::string text;
  if (vq::platform::ReadWholeFile(path, kMaxSettingsBytes, &text) != 0) return path;
  if (const std::string fault = SettingsTextFault(path, text); !fault.empty())
    ReportFailureText(fault, Tr(wxTRANSLATE("File not read")));
  std::vector<std::string> twice;
  std::vector<std::string> repeated;
  const std::string merged = LastOfRepeatedKeys(MergedSettingsGroups(AsUtf8(text), &twice), &repeated);
  // The toolkit takes the last line of a key set twice too, but says so in
  // its own warning box, in English: the console says it in its words,
  // and hands the toolkit the file with that line alone.
  if (!repeated.empty()) {
    std::string keys;
    for (const std::string& key : repeated) keys += (keys.empty() ? "" : ", ") + key;
    ReportFailureText(FillIn(Tr("The file %s sets %s more than once. The console uses the last line of each; remove "
                                "the others by hand."),
                             {path, keys}),
                      Tr(wxTRANSLATE("File read")));
  }
  if (twice.empty() && repeated.empty()) return path;
  if (copy->Create(path) != 0) return std::string();
  FILE* out = copy->Stream();
  if (out == nullptr || std::fwrite(merged.data(), 1, merged.size(), out) != merged.size() || std::fflush(out) != 0 ||
      copy->Check() != 0)
    return std::string();
  return copy->path();
}

std::unique_ptr<wxFileConfig> NewStore() {
  // Without a user folder the store is read-only (the toolkit would
  // otherwise pick a file of its own choosing).
  // A file the toolkit cannot read at once (a FIFO, a device) is left out:
  // the store is then read-only, as a change refuses such a file.
  const std::string path = GetSettingsFilePath();
  const std::string machine = GetMachineSettingsFilePath();
  bool local = !path.empty() && ToolkitMayRead(path, kMaxSettingsBytes, kMaxSettingsWords);
  bool global = ToolkitMayRead(machine, kMaxSettingsBytes, kMaxSettingsWords);
  // Read by the toolkit before they go: it keeps no file open.
  vq::platform::ScratchFile local_copy;
  vq::platform::ScratchFile global_copy;
  const std::string local_file = local ? ReadableSettingsFile(path, &local_copy) : std::string();
  const std::string global_file = global ? ReadableSettingsFile(machine, &global_copy) : std::string();
  local = local && !local_file.empty();
  global = global && !global_file.empty();
  const long style = (local ? wxCONFIG_USE_LOCAL_FILE : 0) | (global ? wxCONFIG_USE_GLOBAL_FILE : 0);
  auto store = std::make_unique<wxFileConfig>(wxEmptyString, wxEmptyString, local ? Wx(local_file) : wxString(),
                                              global ? Wx(global_file) : wxString(), style, wxConvAuto());
  // An address, e-mail or alias holding "$" or "%" reads back as written.
  store->SetExpandEnvVars(false);
  store->SetUmask(0077);
  // Written by SaveConfigFile only, whole: the toolkit's own save at exit
  // would bypass the one writer.
  store->DisableAutoSave();
  return store;
}


// A blank line while the toolkit holds a text (see ChangeStore): a comment
// no person writes.
constexpr const char* kBlankLineMark = ";\x7F velkorcon blank line";

std::string Unmarked(const std::string& text) {
  const std::string mark = std::string(kBlankLineMark) + "\n";
  std::string out;
  for (size_t start = 0; start < text.size();) {
    size_t stop = text.find('\n', start);
    stop = stop == std::string::npos ? text.size() : stop + 1;
    const std::string_view line(text.data() + start, stop - start);
    if (line != mark) out.append(line);
    else out += "\n";
    start = stop;
  }
  return out;
}

// One change of the settings file. Another console may have written it since
// this one read it: under the folder's lock the file is read again, the
// change made on that, and the result kept as this console's store. A file
// that is there but cannot be read is never written (the toolkit would take
// it for empty). Called with the store's mutex held.
template <typename Change>
bool ChangeStore(Change change) {
  const std::string path = GetSettingsFilePath();
  if (Store() == nullptr || path.empty()) return false;
  MakeFolderPath(GetSettingsFolder());
  vq::platform::FolderLock lock;
  // Bounded: past it another program holds the folder, which the box says.
  int err = lock.Lock(path, true, vq::platform::kFolderLockWaitMs);
  if (err != 0) {
    ReportFileWriteFailure(path, err);
    errno = err;
    return false;
  }
  std::string text;
  err = vq::platform::ReadWholeFile(path, kMaxSettingsBytes, &text);
  if (err == EFBIG) {
    ReportFileTooLarge(path, kMaxSettingsWords);
    errno = err;
    return false;
  }
  if (err != 0 && err != ENOENT) {
    // A regular file that could not be read is said as such; anything else
    // at the path (a FIFO, a folder) is what the save cannot replace.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ReportFileReadFailure(path, err);
    else ReportFileWriteFailure(path, err);
    errno = err;
    return false;
  }
  // A file that reads short (a NUL byte ends the toolkit's reading) or that
  // names a group twice (the toolkit does not take it) is never rewritten:
  // the save would drop what the toolkit did not read.
  if (err == 0) {
    if (const std::string fault = SettingsTextFault(path, text); !fault.empty()) {
      ReportFailureText(fault, FileWriteFailureCaption());
      errno = EINVAL;
      return false;
    }
  }
  // The change is made on the text just read, never on a second read by
  // the toolkit: a second read that failed or came back short (an
  // interrupted read on a network folder) would leave only the changed key
  // to be written. A text the toolkit cannot take as text (its conversion
  // gives nothing) is refused the same way, with the file as it is.
  const wxString wide = text.empty() ? wxString() : wxString(text.data(), wxConvAuto(), text.size());
  if (!text.empty() && wide.empty()) {
    ReportFileReadFailure(path, EILSEQ);
    errno = EILSEQ;
    return false;
  }
  // Lines as the toolkit's file reading splits them: CR LF is one ending
  // (the save puts each line's own ending back). Its reading of a text
  // drops blank lines, which its reading of a file keeps: each stands as a
  // mark while the change is made.
  wxString lines = wide;
  lines.Replace("\r\n", "\n");
  wxString marked;
  for (size_t start = 0; start <= lines.length();) {
    size_t stop = lines.find('\n', start);
    if (stop == wxString::npos) {
      marked += lines.Mid(start);
      break;
    }
    marked += (stop == start ? wxString(kBlankLineMark) : lines.Mid(start, stop - start)) + "\n";
    start = stop + 1;
  }
  wxStringInputStream in(marked);
  std::unique_ptr<wxFileConfig> local;
  {
    // What the toolkit finds wrong in the file was said when the store was
    // opened; each change would say it again.
    wxLogNull quiet;
    local = std::make_unique<wxFileConfig>(in, wxConvUTF8);
  }
  local->SetExpandEnvVars(false);
  local->DisableAutoSave();
  const std::string before = Unmarked(ConfigFileText(*local));
  bool ok = change(*local);
  local->SetPath("/");
  const std::string after = Unmarked(ConfigFileText(*local));
  // A change that changes nothing (the start's theme, say) leaves the file
  // as it is.
  if (err == ENOENT || after != before) ok = SaveConfigText(after, path, text) && ok;
  // The readers' store: the file as it now is, with the machine's beneath.
  // Only what the pages show comes from this read; no change is made on it.
  // What it finds wrong in the file is said when a change or the next start
  // reads the file, not by this refresh.
  std::unique_ptr<wxFileConfig> fresh;
  {
    wxLogNull quiet;
    CollectFailureReports unsaid;
    fresh = NewStore();
  }
  if (wxConfigBase::Get(false) == Store().get()) wxConfigBase::Set(fresh.get());
  Store() = std::move(fresh);
  return ok;
}

}  // namespace

void InitSettingsStore() {
  std::lock_guard<std::mutex> lock(StoreMutex());
  std::unique_ptr<wxFileConfig> store = NewStore();
  wxConfigBase::Set(store.get());
  Store() = std::move(store);
}

void CloseSettingsStore() {
  std::lock_guard<std::mutex> lock(StoreMutex());
  if (wxConfigBase::Get(false) == Store().get()) wxConfigBase::Set(nullptr);
  Store().reset();
}

std::string ReadSetting(const std::string& key, const std::string& group) {
  std::lock_guard<std::mutex> lock(StoreMutex());
  wxFileConfig* store = Store().get();
  if (store == nullptr) return std::string();
  store->SetPath(GroupPath(group));
  const wxString value = store->Read(Wx(key), wxEmptyString);
  store->SetPath("/");
  return Utf8(value);
}

bool WriteSetting(const std::string& key, const std::string& group, const std::string& value) {
  // Said once the store's mutex is let go (declared first, gone last).
  HoldFileReports reports;
  std::lock_guard<std::mutex> lock(StoreMutex());
  return ChangeStore([&](wxFileConfig& store) {
    store.SetPath(GroupPath(group));
    return store.Write(Wx(key), Wx(value));
  });
}

bool UpdateSetting(const std::string& key, const std::string& group,
                   const std::function<std::optional<std::string>(const std::string& current)>& change) {
  HoldFileReports reports;
  std::lock_guard<std::mutex> lock(StoreMutex());
  return ChangeStore([&](wxFileConfig& store) {
    store.SetPath(GroupPath(group));
    const std::optional<std::string> value = change(Utf8(store.Read(Wx(key), wxEmptyString)));
    return !value || store.Write(Wx(key), Wx(*value));
  });
}

std::vector<std::string> ListSettingGroups(const std::string& group) {
  std::lock_guard<std::mutex> lock(StoreMutex());
  std::vector<std::string> names;
  wxFileConfig* store = Store().get();
  if (store == nullptr) return names;
  store->SetPath(GroupPath(group));
  wxString name;
  long cookie = 0;
  for (bool more = store->GetFirstGroup(name, cookie); more; more = store->GetNextGroup(name, cookie))
    names.push_back(Utf8(name));
  store->SetPath("/");
  return names;
}

bool DeleteSettingGroup(const std::string& group) {
  HoldFileReports reports;
  std::lock_guard<std::mutex> lock(StoreMutex());
  if (group.empty()) return false;
  return ChangeStore([&](wxFileConfig& store) {
    store.SetPath("/");
    return store.DeleteGroup(Wx(group));
  });
}

std::string ReadGeneralSetting(const std::string& key) { return ReadSetting(key, "/general"); }
std::string GetThemeOption() { return ReadGeneralSetting("theme_option"); }
std::string GetMaximizedSetting() { return ReadGeneralSetting("maximized"); }
std::string GetLastCheckDate() { return ReadGeneralSetting("lastcheck"); }
std::string GetAskForUpdates() { return ReadGeneralSetting("askforupdates"); }
std::string GetLastIp() { return ReadGeneralSetting("lastip"); }
std::string GetLimitedUser() { return ReadGeneralSetting("limiteduser"); }

int GetPatternCert() {
  const std::string text = ReadGeneralSetting("pattern_cert");
  int64_t value = 0;
  return vq::ParseNumber(text, INT64_MIN, INT64_MAX, &value) && value == 1 ? 1 : 0;
}

void AddToIpList(const std::string& address, const std::string& serial, const std::string& model) {
  const std::string entry = address + " " + serial + " " + model;
  // Added to the list the file holds now: one this console read at its
  // start may lack entries (a read cut short, another console's since).
  UpdateSetting("iplist", "/general", [&entry](const std::string& stored) -> std::optional<std::string> {
    if (stored.empty()) return entry + ";";
    for (const std::string& token : SplitIpList(stored))
      if (token == entry) return std::nullopt;
    return stored + entry + ";";
  });
}

void LoadIpList(std::vector<std::string>* list) {
  const std::string stored = ReadGeneralSetting("iplist");
  if (stored.empty()) return;
  for (std::string& token : SplitIpList(stored)) list->push_back(std::move(token));
  SortUniqueStrings(list);
}

void SortUniqueStrings(std::vector<std::string>* list) {
  std::sort(list->begin(), list->end());
  list->erase(std::unique(list->begin(), list->end()), list->end());
}

void EnsureSettingsFolders() {
  MakeFolderPath(GetSettingsFolder());
  MakeFolderPath(GetCspConfigDir());
  struct stat st {};
  // A default file the start could not make has been said: the address
  // would only meet the same failure again.
  if (::stat(GetCspIniPath().c_str(), &st) != 0 && !ResetCspIni()) return;
  // The provider's cloud address follows the settings' server: a start adds
  // it when the file lacks it and moves one this console wrote for another
  // server. An address set by hand (none of those) stays, and a file that
  // already holds the address is not written at all.
  FollowCspVsUrl(GetServiceUrl(kCloudServiceBase), IsAServersCloudAddress);
}

}  // namespace velkorcon
