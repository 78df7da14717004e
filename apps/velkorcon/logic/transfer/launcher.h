// SPDX-License-Identifier: Apache-2.0
// launcher.h - opens an address (a web page) with the desktop's launcher.
// One program does it for the whole console: "xdg-open", unless the setting
// "launcher" of group "/general" names another. The program is started with
// an argument vector (never through a shell), so nothing in the address can
// change what runs; the console does not wait for it.
#ifndef VELKORCON_LAUNCHER_H
#define VELKORCON_LAUNCHER_H

#include <string>

namespace velkorcon {

inline constexpr const char* kLauncherKey = "launcher";
inline constexpr const char* kDefaultLauncher = "xdg-open";

// The program the console starts: the setting, else "xdg-open".
std::string GetLauncherProgram();

// Starts the launcher with `target` as its one argument; false when it
// could not be started (nothing is shown: a failed launch is not reported).
bool OpenWithLauncher(const std::string& target);

}  // namespace velkorcon

#endif  // VELKORCON_LAUNCHER_H
