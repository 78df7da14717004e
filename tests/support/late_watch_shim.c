// SPDX-License-Identifier: Apache-2.0
// late_watch_shim.c - a test-only library preloaded (LD_PRELOAD) into a
// program under test: its waits never see a signal descriptor (signalfd)
// become readable. A thread that waits on signals through one then sleeps as
// if the machine never gave it a turn: it still wakes for everything else it
// waits on, and a direct read of the descriptor still takes what is pending.
// That is the busiest machine's order made certain: a signal sent while an
// operation runs is still pending when the operation ends.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

// The build hides every symbol by default: the stand-in must be seen.
#define SHIM_EXPORT __attribute__((visibility("default")))

typedef int (*PollFn)(struct pollfd*, nfds_t, int);

static int IsSignalDescriptor(int fd) {
  if (fd < 0) return 0;
  char path[64];
  char target[64];
  snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(path, target, sizeof(target) - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  return strcmp(target, "anon_inode:[signalfd]") == 0;
}

SHIM_EXPORT int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
  static PollFn real_poll = NULL;
  if (real_poll == NULL) real_poll = (PollFn)dlsym(RTLD_NEXT, "poll");
  enum { kMost = 16 };
  int hidden[kMost];
  nfds_t count = nfds < kMost ? nfds : kMost;
  // A negative descriptor is left out of the wait; it is put back after.
  for (nfds_t i = 0; i < count; ++i) {
    hidden[i] = IsSignalDescriptor(fds[i].fd);
    if (hidden[i]) fds[i].fd = ~fds[i].fd;
  }
  const int ready = real_poll(fds, nfds, timeout);
  for (nfds_t i = 0; i < count; ++i) {
    if (hidden[i]) {
      fds[i].fd = ~fds[i].fd;
      fds[i].revents = 0;
    }
  }
  return ready;
}
