// SPDX-License-Identifier: Apache-2.0
// settings_store.h - the console's own settings file "velkorcon.ini" and its
// folder. One store object per process; every operation (select the group,
// read or write, flush, back to the root) runs under one lock, so the window
// thread and the cloud worker never interleave.
#ifndef VELKORCON_SETTINGS_STORE_H
#define VELKORCON_SETTINGS_STORE_H

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velkorcon {

// $XDG_CONFIG_HOME/velkor (else ~/.config/velkor): the folder of the
// settings file, the credential store and the load-balance list.
std::string GetSettingsFolder();
std::string GetSettingsFilePath();
// The machine-wide file read beneath the user's (never written).
std::string GetMachineSettingsFilePath();

// Creates the folder with its missing parents; the last one is made 0700.
bool MakeFolderPath(const std::string& path);

// Creates the process's store over the current settings file and installs
// it as the toolkit's configuration object (replacing, and deleting, an
// earlier one of ours). CloseSettingsStore removes it at exit.
void InitSettingsStore();
void CloseSettingsStore();

// Values are read as stored: "$" and "%" are not expanded.
std::string ReadSetting(const std::string& key, const std::string& group);
bool WriteSetting(const std::string& key, const std::string& group, const std::string& value);
// A change made from the value the file holds now (read under the folder's
// lock, never from what this process read before: a start-up read that was
// cut, or another console's write since, would be written over): `change`
// gets the current value and answers the new one, or nothing to leave it.
bool UpdateSetting(const std::string& key, const std::string& group,
                   const std::function<std::optional<std::string>(const std::string& current)>& change);

// The settings file's own faults that the toolkit cannot read through and
// a save would make worse, as text for the person: a NUL byte (the file
// would read, and be saved, only up to it), a group named twice (which the
// toolkit does not take). Empty when there is none.
std::string SettingsTextFault(const std::string& path, const std::string& text);
// The text with each group named more than once taken as one: the later
// groups' lines follow the first's, and their headers go. The names of such
// groups go to `twice` (when given), each once.
std::string MergedSettingsGroups(const std::string& text, std::vector<std::string>* twice = nullptr);
// The text (groups already taken as one) with every key set more than once
// in a group kept at its last line only, the value the toolkit takes; each
// such key goes to `repeated` (when given) as "[group] key", once.
std::string LastOfRepeatedKeys(const std::string& text, std::vector<std::string>* repeated = nullptr);
// The groups directly under `group`, and the removal of one group with all
// its keys (flushed at once).
std::vector<std::string> ListSettingGroups(const std::string& group);
bool DeleteSettingGroup(const std::string& group);

std::string ReadGeneralSetting(const std::string& key);
std::string GetThemeOption();
std::string GetMaximizedSetting();
std::string GetLastCheckDate();
std::string GetAskForUpdates();
std::string GetLastIp();
std::string GetLimitedUser();
int GetPatternCert();

// The connected HSM: address, serial number and model text ("(RQA)").
void AddToIpList(const std::string& address, const std::string& serial, const std::string& model);
void LoadIpList(std::vector<std::string>* list);
void SortUniqueStrings(std::vector<std::string>* list);

// Settings folder, CSP configuration folder and file, and the CSP's cloud
// address following the "environment"/"server" setting, written only when
// the CSP file has no `vs_url` line of its own.
void EnsureSettingsFolders();

}  // namespace velkorcon

#endif  // VELKORCON_SETTINGS_STORE_H
