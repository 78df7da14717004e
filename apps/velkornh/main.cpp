// SPDX-License-Identifier: Apache-2.0
// velkornh: the browser's native-messaging host. The browser passes the
// caller's origin (and on some systems a window handle) as arguments; the
// host does not use them.
#include <csignal>
#include <cstdio>

#include "native_host.h"

int main(int, char**) {
  // A browser that has gone away makes a write fail and the next read end
  // the loop, instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  FILE* replies = velkornh::reserve_reply_stream();
  if (replies == nullptr || !velkornh::init()) return 1;
  const int code = velkornh::serve(stdin, replies);
  velkornh::finish();
  return code;
}
