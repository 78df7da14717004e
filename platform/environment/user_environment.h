// SPDX-License-Identifier: Apache-2.0
// user_environment.h - the current user's persistent environment, which
// programs started at the next login (and, after a notice, by the running
// user service manager) receive: the file
// $XDG_CONFIG_HOME/environment.d/60-velkor.conf, in environment.d's syntax
// and escaped so that every value reads back exactly as written ("$", "\",
// quotes and blanks included). Values are read as the service manager
// reads them (environment_d.h): all the environment.d files in their
// order, references expanded, the last assignment of a name in force. The
// machine's environment.d folders are only read.
#ifndef PLATFORM_USER_ENVIRONMENT_H
#define PLATFORM_USER_ENVIRONMENT_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vq::platform {

// "" when no configuration folder can be found.
std::string UserEnvironmentFilePath();
// $HSM_MACHINE_CONFIG_DIR/environment.d, else /etc/environment.d.
std::string MachineEnvironmentDir();

// What a write did beyond the lines it wrote, or why it refused.
struct EnvironmentWriteReport {
  // Names cleared that a file read before the user's one (second) sets:
  // the user's file sets them empty ("NAME=${NAME:+}"), since a line
  // "NAME=" or "NAME=\"\"" sets nothing for the manager.
  std::vector<std::pair<std::string, std::string>> emptied;
  // Refused (EPERM): a file read after the user's one sets this name, so
  // no value the user's file gives it is ever in force.
  std::string overridden_name, overridden_by;
  // Refused (EINVAL): an assignment of this name shares its line with
  // another (after a lone CR), so it cannot be changed alone.
  std::string shared_line;
  // Refused (this errno): a listing of the environment folders was cut
  // short, so what is in force cannot be told.
  int listing_cut = 0;
};

// Writes or replaces one variable; the file is rewritten whole through the
// product's file writer (0600) under a lock on its folder, so writers at
// once keep each other's settings. False for a name that is not a variable
// name, a value holding a line break or NUL or that is no UTF-8, a file
// that is there but cannot be read (it is left as it was), or a failed
// write (errno kept); true only once the value is in force from the files.
bool SetUserEnvironmentValue(const std::string& name, const std::string& value);
// Several variables set (`set`) and removed (`remove`) in one rewrite of the
// file: all of them or, on any failure, none (the file stays as it was).
// A value already in force is left as it is written (its form kept); an
// empty value clears the name like `remove`: its lines go and, where a file
// read before sets it, it is set empty. True only once every value is in
// force from the files and no removed name has a value.
bool SetUserEnvironmentValues(const std::vector<std::pair<std::string, std::string>>& set,
                              const std::vector<std::string>& remove = {},
                              EnvironmentWriteReport* report = nullptr);
// One variable an operation wrote, to be put back as it was before.
struct EnvironmentPutBack {
  std::string name;
  std::string written;               // the value the operation wrote
  std::optional<std::string> before;  // what the file held before it; nullopt: no line
};
// Puts each variable back to `before` while the file still holds `written`
// for it, in one rewrite under the folder's lock: a variable another program
// changed since keeps that program's value and its name goes to *changed.
// False for a file that cannot be read or a failed write (errno kept).
bool PutBackUserEnvironmentValues(const std::vector<EnvironmentPutBack>& items, std::vector<std::string>* changed);
// Removes one variable; false when it was not there or the write failed.
bool DeleteUserEnvironmentValue(const std::string& name);
// The value the user's file gives the name (its last assignment there),
// as the service manager reads it.
bool ReadUserEnvironmentValue(const std::string& name, std::string* value);
// The value the service manager gives the name from all the files, and the
// file it comes from; false when no file sets it. `listing_error` (when
// given): 0, or the errno of a folder whose listing was cut (see
// EnvironmentFiles): the answer may then miss the file that sets the name.
bool ReadEnvironmentValueInForce(const std::string& name, std::string* value, std::string* source = nullptr,
                                 int* listing_error = nullptr);
// 0 when the user's file can be read whole or is not there (a link that
// leads nowhere reads as not there); else the reader's errno (EINVAL for a
// FIFO or a device, EISDIR, ELOOP, EFBIG...).
int UserEnvironmentFileReadError();
// The machine's value: the last assignment of the name in the machine
// folder's *.conf files taken in name order, expanded.
bool ReadMachineEnvironmentValue(const std::string& name, std::string* value);

// A byte below 0x20, or DEL: what no value of the file may hold (the
// writers refuse it with EINVAL).
bool HasControlCharacter(const std::string& value);

// One value in the file's form, and back (as the manager reads `X=text`
// with nothing else set).
std::string EncodeEnvironmentValue(const std::string& value);
std::string DecodeEnvironmentValue(const std::string& text);

// Whether the user's service manager runs ($XDG_RUNTIME_DIR/systemd/private).
bool UserServiceManagerRunning();
// Runs `program --user set-environment NAME=value...` and then
// `program --user unset-environment NAME...` (each only when it has
// names), without a shell, waiting at most `timeout_ms` for both (a run
// still going then is killed). False when a run fails or times out.
bool NotifyUserServiceManager(const std::string& program,
                              const std::vector<std::pair<std::string, std::string>>& set,
                              const std::vector<std::string>& unset, int timeout_ms);

}  // namespace vq::platform

#endif  // PLATFORM_USER_ENVIRONMENT_H
