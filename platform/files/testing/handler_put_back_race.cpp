// SPDX-License-Identifier: Apache-2.0
// The writer's put-back of its handlers, at the one moment no signal or
// timing can reach on purpose: between its look at what handles a signal
// and its exchange. This binary is linked with sigaction wrapped
// (-Wl,--wrap=sigaction), so the look itself lets another thread set the
// program's handler right after it, as a thread of the program could.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "files/atomic_file.h"

extern "C" int __real_sigaction(int sig, const struct sigaction* act, struct sigaction* old);

namespace {

std::atomic<int> g_armed_for{0};

extern "C" void ProgramsOlderHandler(int) {}
extern "C" void ProgramsNewerHandler(int) {}

void SetHandler(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  __real_sigaction(sig, &sa, nullptr);
}

}  // namespace

// A look (no new action) at the armed signal while the writer's own handler
// is in place: the put-back's look. Another thread sets the program's newer
// handler before the look returns to the writer.
extern "C" int __wrap_sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
  const int rv = __real_sigaction(sig, act, old);
  if (rv == 0 && act == nullptr && old != nullptr && sig == g_armed_for.load() && (old->sa_flags & SA_SIGINFO) != 0 &&
      old->sa_sigaction != nullptr) {
    g_armed_for.store(0);
    std::thread([sig] { SetHandler(sig, ProgramsNewerHandler); }).join();
  }
  return rv;
}

namespace {

std::string TempFolder() {
  char tmpl[] = "/tmp/vq_put_back_XXXXXX";
  return ::mkdtemp(tmpl) != nullptr ? tmpl : "";
}

// Each ending signal the writer stands in front of, a program's handler of
// it set between the look and the exchange stays in place, and the handler
// it replaced is not put back over it.
TEST(WriterPutBack, AHandlerSetBetweenTheLookAndTheExchangeIsKept) {
  const std::string folder = TempFolder();
  ASSERT_FALSE(folder.empty());
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGRTMIN + 2}) {
    SCOPED_TRACE(sig);
    SetHandler(sig, ProgramsOlderHandler);
    vq::platform::AtomicFileWriter w;
    ASSERT_EQ(w.Open(folder + "/out", 0600), 0);  // the writer's handlers go in front
    ASSERT_EQ(w.Write("x", 1), 0);
    g_armed_for.store(sig);
    ASSERT_EQ(w.Commit(), 0);  // the last live file: the handlers are put back
    EXPECT_EQ(g_armed_for.load(), 0) << "the put-back never looked at the signal";
    struct sigaction now {};
    __real_sigaction(sig, nullptr, &now);
    EXPECT_TRUE((now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == ProgramsNewerHandler)
        << "the program's newer handler was replaced";
    SetHandler(sig, SIG_DFL);
  }
  ::unlink((folder + "/out").c_str());
  ::rmdir(folder.c_str());
}

}  // namespace
