// SPDX-License-Identifier: Apache-2.0
// For tests that play the far end of a datagram exchange themselves (a
// discovery agent): what has come to their socket so far.
#pragma once

#include <sys/socket.h>

#include <cstdint>

namespace vq_test {

// Takes every datagram waiting on `fd` without waiting for more; how many.
inline int TakeWaitingDatagrams(int fd) {
  int n = 0;
  uint8_t buf[2048];
  while (::recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) ++n;
  return n;
}

}  // namespace vq_test
