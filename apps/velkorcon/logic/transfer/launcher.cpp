// SPDX-License-Identifier: Apache-2.0
#include "transfer/launcher.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>
#include <vector>

#include "stores/settings_store.h"

extern char** environ;

namespace velkorcon {

std::string GetLauncherProgram() {
  const std::string program = ReadGeneralSetting(kLauncherKey);
  return program.empty() ? std::string(kDefaultLauncher) : program;
}

bool OpenWithLauncher(const std::string& target) {
  const std::string program = GetLauncherProgram();
  // A target that starts with "-" would be read as an option of the launcher.
  if (target.empty() || target[0] == '-') return false;
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  // The launcher usually ends at once; its exit status is collected apart so
  // no child is left behind as a zombie.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace velkorcon
