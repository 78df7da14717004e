// SPDX-License-Identifier: Apache-2.0
#include "output_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "vkshell.h"

namespace {

bool g_output_lost = false;

constexpr char kStdoutLost[] =
    "\nStandard output could not be written (a full disk, a device error or a closed file): what the console "
    "said there is lost, a result of the operation (a token, a key's value) too. The operation is counted as "
    "failed.\n";
constexpr char kStderrLost[] =
    "\nStandard error could not be written (a full disk, a device error or a closed file): the console's "
    "messages there are lost. The operation is counted as failed.\n";

// Says words on a stream whose own writes still work; the stream's state
// is cleared so that a later failure is seen as new.
void SayOn(FILE* stream, const char* words) {
  if (ferror(stream)) return;
  fputs(words, stream);
  fflush(stream);
}

}  // namespace

void OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one: the ones below are open.
    // Opened for reading only, the output streams stay as the caller closed
    // them: every write fails (EBADF), so what the screen says there is
    // told as lost and no operation ends with 0, as a closed stream makes
    // any program fail; the input reads its end at once.
    const int opened = open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

bool TakeLostOutput() {
  fflush(stdout);
  fflush(stderr);
  const bool out = ferror(stdout) != 0;
  const bool err = ferror(stderr) != 0;
  if (!out && !err) return false;
  // Each failed stream's words go to the other one.
  if (out) SayOn(stderr, kStdoutLost);
  if (err) SayOn(stdout, kStderrLost);
  clearerr(stdout);
  clearerr(stderr);
  g_output_lost = true;
  return true;
}

int StatusAfterOutputCheck(int status) {
  TakeLostOutput();
  return status == 0 && g_output_lost ? kExitOperationFailed : status;
}
