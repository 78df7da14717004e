// SPDX-License-Identifier: Apache-2.0
// environment_d.h - environment.d files read as the user's service manager
// reads them at login (its environment.d generator, systemd 252): the
// files of every folder on its search path taken in name order, a file of
// a folder earlier on the path hiding one of the same name further on;
// shell-like quoting, "\" escapes and continuation lines; `$NAME`,
// `${NAME}`, `${NAME:-default}`, `${NAME:+alternative}` expanded against
// what the files set before and the manager's own environment; "$$" is one
// "$"; the last assignment of a name is the one in force. A line `NAME=`
// (or `NAME=""`) sets nothing: the generator drops it as invalid syntax.
#ifndef PLATFORM_ENVIRONMENT_D_H
#define PLATFORM_ENVIRONMENT_D_H

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::platform {

// One assignment of a file.
struct EnvironmentEntry {
  std::string name;                 // as written, blanks around it left out
  std::optional<std::string> text;  // after quoting and escapes, before expansion; nullopt: sets nothing
  size_t first_line = 0;            // the '\n'-separated lines it spans (0 is the first)
  size_t last_line = 0;
  // No other assignment or comment shares those lines (a lone CR ends an
  // assignment too, in the middle of a line).
  bool alone = true;
};

// The assignments of a file's text, in order. Lines that assign nothing
// (comments, a name without "=") are left out.
std::vector<EnvironmentEntry> ParseEnvironmentText(std::string_view text);

// Whether `text` is UTF-8: the generator stops reading a file at a value
// that is not.
bool IsUtf8(std::string_view text);
// Letters, digits and "_", not starting with a digit.
bool IsEnvironmentName(std::string_view name);

// Looks a name up; nullptr when it is not set.
using EnvironmentLookup = std::function<const std::string*(std::string_view name)>;
std::string ExpandEnvironmentReferences(std::string_view text, const EnvironmentLookup& lookup);

// The folders the manager reads, first the one that wins: the user's
// ($XDG_CONFIG_HOME/environment.d), the machine's (MachineEnvironmentDir of
// user_environment.h), /run, /usr/local/lib and /usr/lib's environment.d.
std::vector<std::string> EnvironmentFolders();
// The *.conf files of those folders in the order they are read.
// `error` (when given): 0, or the errno of a folder whose listing failed
// part-way (an interrupted or failed read of a network folder): the list
// may then lack files the manager reads, and nothing may be said in force.
std::vector<std::string> EnvironmentFiles(int* error = nullptr);

// While it lives, notes every listing of those folders cut short on this
// thread (each watch alive then sees it): what was read in its time may be
// another value than the one in force, so a step that writes from it
// checks Cut() first. Watches nest.
class ListingCutWatch {
 public:
  ListingCutWatch();
  ~ListingCutWatch();
  ListingCutWatch(const ListingCutWatch&) = delete;
  ListingCutWatch& operator=(const ListingCutWatch&) = delete;
  // 0, or the errno of the first cut listing seen.
  int Cut() const { return cut_; }
  static void Note(int error);

 private:
  ListingCutWatch* outer_;
  int cut_ = 0;
};

struct EnvironmentInForce {
  std::map<std::string, std::string> values;  // what the files set, expanded
  std::map<std::string, std::string> source;  // name -> the file whose assignment is in force
  // The files in the order they were read (their place says which one an
  // assignment in another file comes after).
  std::vector<std::string> files;
  bool Has(const std::string& name) const { return values.count(name) != 0; }
  // The place of `file` in `files`; files.size() when it is not there.
  size_t Place(const std::string& file) const;
};

// A file's text to read instead of what it holds (a write about to be
// made): read in its place by name even when no such file is there yet.
using EnvironmentFileText = std::optional<std::pair<std::string, std::string>>;

// Reads the files in order, expanding against `base` (the manager's
// environment). `watched` (when given) gets each name's value at its last
// assignment in the file `watch`.
EnvironmentInForce EvaluateEnvironment(const std::map<std::string, std::string>& base,
                                       const std::vector<std::string>& files, const EnvironmentFileText& replace = {},
                                       const std::string& watch = std::string(),
                                       std::map<std::string, std::string>* watched = nullptr);

// The manager's environment as this process can tell it: its own
// environment without the names the files set (it got those from the
// files at login; the manager had them from nowhere before).
std::map<std::string, std::string> ManagerEnvironment(const std::vector<std::string>& files,
                                                      const EnvironmentFileText& replace = {});

// The value that sets `name` empty, as the generator takes it: "${NAME:+}",
// empty whatever the name holds (an empty value is not taken).
std::string EmptyValueText(const std::string& name);

}  // namespace vq::platform

#endif  // PLATFORM_ENVIRONMENT_D_H
