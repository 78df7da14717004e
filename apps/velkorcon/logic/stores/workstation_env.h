// SPDX-License-Identifier: Apache-2.0
// workstation_env.h - the environment settings the console writes for the
// library, the PKCS#11 module and the engine (the user's persistent
// environment of platform/environment/user_environment.h), the one-time move of the
// legacy variable names, the load-balance list file and two small queries.
#ifndef VELKORCON_WORKSTATION_ENV_H
#define VELKORCON_WORKSTATION_ENV_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "environment/user_environment.h"
#include "files/load_balance_file.h"

namespace velkorcon {

// Hive numbers as the pages pass them.
inline constexpr int kHiveCurrentUser = 1;
inline constexpr int kHiveLocalMachine = 2;
inline constexpr const char* kUserEnvironmentKey = "Environment";
inline constexpr const char* kMachineEnvironmentKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

// The user's environment has one file for both registry views; only hive 1
// is written. The result is the write's.
bool SetUserEnvironmentVariable(int hive, const std::string& key, const std::string& name, const std::string& value);
// Several variables of the user's file in one write: all or none. A value
// of nullopt or "" clears its variable (see SetUserEnvironmentValues). The
// failure is said once, with the file's path and cause, or the file that
// keeps a value from being in force; a cleared value that took an empty
// line is said too (a note for the Apply's success).
bool SetUserEnvironmentVariables(const std::vector<std::pair<std::string, std::optional<std::string>>>& values);
// Puts variables an operation wrote back as they were, each only while the
// user's file still holds what the operation wrote (platform's
// PutBackUserEnvironmentValues): the names another program changed since
// go to *changed. The failure is logged once, with the file's path and cause.
bool PutBackUserEnvironmentVariables(const std::vector<vq::platform::EnvironmentPutBack>& items,
                                     std::vector<std::string>* changed);
// Hive 1: the user's file; hive 2: the machine's environment.d files.
bool ReadRegistryString(int hive, const std::string& key, const std::string& name, std::string* value);
// Tells a running user service manager the names written and removed since
// the last call (at most 5000 ms); nothing when none runs.
void BroadcastEnvironmentChange();
// The value a setting has for the library: its name as the session manager
// sets it from the environment.d files (references expanded, the last
// assignment in force), else in the process (the login gave it); else the
// older name (`older`, when not empty) the same way. A set but empty value
// counts as set. Nothing when neither name is set. The pages show this,
// and an Apply that keeps a shown value leaves its line as it is written.
// `listing_error` (when given): 0, or the errno of an environment folder
// whose listing was cut (a network home's interrupted read): the value may
// then be another than the one in force, and nothing may be written from it.
std::optional<std::string> EnvironmentValueInForce(const std::string& name, const std::string& older,
                                                   int* listing_error = nullptr);
// The load-balance list file in force: the list that is on, else the one
// kept while load balancing is off; empty when neither is named.
// `listing_error` as above.
std::string LoadBalanceListPathInForce(int* listing_error = nullptr);
// "The environment folders could not be listed whole (<cause>), so the
// load-balance list in force cannot be told. Nothing was written." in the
// person's language, and where a failed write is said.
void ReportListingCut(int error);
// The same cut met by a page's reading, which writes nothing: the page
// shows no list, and says so.
void ReportListingCutOnRead(int error);
// A settings page read from a cut listing: its values may not be those in
// force.
void ReportListingCutOnPageRead(int error);
// "The environment folders could not be listed whole (<cause>), so the
// settings in force cannot be told. Nothing was written.", as above, for a
// write of other settings.
void ReportEnvironmentListingCut(int error);
using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;
// What moves the older names to their new ones, to go into the same one
// write as `page` (what a page's Apply writes): each older name that is
// set (the user's file, else the process) goes; its new name takes its
// value only when the new name is not in force: not written by the page,
// not in the file, not in the process.
// A list path that is on leaves no disabled one beside it.
EnvironmentChanges LegacyEnvironmentMoves(const EnvironmentChanges& page);
// The moves alone, as one write; the process follows once the file holds
// them. False (said by the writer) when the write failed: nothing moved.
bool MigrateLegacyEnvironment();
// One load-balance list file read as the library reads it: a file the
// library refuses (another user's, one others may write, in a folder others
// may write, a link of another user's) is refused here too, with the
// library's words in a box, so the page never shows, and its Apply never
// says applied, a list the library does not use. 0, or the errno value,
// said in a box unless ENOENT.
int ReadLoadBalanceListFile(const std::string& path, std::string* text);
// Adds the addresses of the load-balance list files the setting in force
// names (one or several apart by ";", as the library reads it), in order.
// One list named by a full path is made empty when it is not there;
// nothing is made for a relative path or for one of several lists. False,
// said with the path and cause through ReportFileReadFailure, when a file
// is no regular file or cannot be read (a missing one of several too: the
// library then reads no list).
// With no list named, the default's path is recorded in the user's
// environment file only when that file can be read and written: one that
// cannot be read is said as a read failure, and nothing is written.
bool LoadLoadBalanceList(std::vector<std::string>* list);
// The most a list file is read: far above any list of addresses a person keeps.
inline constexpr size_t kMaxLoadBalanceListBytes = 1024 * 1024;

// The list files as the HSM page read them: what its rows point into.
struct LoadBalanceShown {
  std::string setting;             // the setting in force, as read
  std::vector<std::string> files;  // the files it names, in the library's order
  std::vector<std::string> texts;  // each file's text (empty for one not there)
  std::vector<bool> existed;
};
// One row of the page's list: its address, and where it was read (the
// file's index in LoadBalanceShown::files and the server's index in that
// file's text); file -1 for a row the page added. A row is never found
// again by its address: one address may stand in two files, or twice in
// one file with two ports.
struct LoadBalanceRow {
  std::string address;
  int file = -1;
  int server = -1;
};
// As LoadLoadBalanceList, also keeping what was read and each row's place.
// `to_save`: read for a save, whose refusal says that nothing was written;
// else a page's reading, whose refusal says what it cannot show.
bool LoadLoadBalanceList(std::vector<std::string>* list, LoadBalanceShown* shown, std::vector<LoadBalanceRow>* rows,
                         bool to_save = false);
// Why the library refuses a list server, in the person's language.
std::string LoadBalanceFaultWords(vq::platform::LoadBalanceFault fault);
// A list address as the pages show it: bytes that are no UTF-8 text as \xNN.
std::string LoadBalanceAddressShown(const std::string& address);
// Why the library uses no load-balance list while load balancing is on (the
// lists the setting in force names, read and checked as the library reads
// them, each server's address resolved): "<file>, line <n> ("<address>"):
// <why>." in the person's language; empty when load balancing is off or
// the lists can be used.
std::string LoadBalanceListRefusal();
bool IsProcessElevated();
// The thread's last system error as text, for a page's failure message; none shows one yet.
std::string GetLastErrorText();

// The program the broadcast runs (tests put a recording stand-in here).
void SetServiceManagerProgram(const std::string& path);

}  // namespace velkorcon

#endif  // VELKORCON_WORKSTATION_ENV_H
