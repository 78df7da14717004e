// SPDX-License-Identifier: Apache-2.0
// app_folders.h - where per-user and per-machine files of the programs live:
// the Windows roaming application-data folder maps to the user's
// configuration folder, the local application-data folder to the user's
// state folder (XDG base directories), and the machine's application-data
// folder to a system folder that HSM_MACHINE_CONFIG_DIR can move.
#ifndef PLATFORM_APP_FOLDERS_H
#define PLATFORM_APP_FOLDERS_H

#include <sys/types.h>

#include <string>

namespace vq::platform {

// Empty when no home folder can be found for the user.
std::string RoamingAppDataPath();  // $XDG_CONFIG_HOME, else ~/.config
std::string LocalAppDataPath();    // $XDG_STATE_HOME, else ~/.local/state
std::string MachineAppDataPath();  // $HSM_MACHINE_CONFIG_DIR, else /etc

// Creates the folder when it is missing (its parent must exist); true when
// it exists afterwards.
bool CreateFolder(const std::string& path, mode_t mode = 0700);

// The running program's path, the calling thread's id.
std::string ProcessImagePath();
unsigned long CurrentThreadId();

}  // namespace vq::platform

#endif  // PLATFORM_APP_FOLDERS_H
