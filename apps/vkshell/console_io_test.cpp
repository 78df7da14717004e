// SPDX-License-Identifier: Apache-2.0
// EndingSignalsHeld: a signal sent from another process waits for the end of
// the operation and then ends the process with its own status; the SIGPIPE
// and SIGXFSZ the kernel sends for the process's own write keep their
// handling. Each case runs in a child of its own (death tests).
#include "console_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

void DefaultDispositions() {
  for (int sig : {SIGPIPE, SIGXFSZ, SIGUSR1, SIGTERM, SIGRTMIN}) signal(sig, SIG_DFL);
}

// The status of a case still alive at its bound: a hold whose end never
// comes fails its row instead of holding the test run.
constexpr int kHung = 99;

// The bound is kept by a thread of its own that takes no signal, so it
// neither receives the signals the case sends nor needs one to end.
void EndsWithin(std::chrono::seconds bound) {
  sigset_t all;
  sigset_t mine;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &mine);
  std::thread([bound] {
    std::this_thread::sleep_for(bound);
    _exit(kHung);
  }).detach();
  pthread_sigmask(SIG_SETMASK, &mine, nullptr);
}

// Another process sends the signal; it is at this one when this returns.
void SentFromOutside(int sig) {
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    kill(parent, sig);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
}

// The outside signal waits while held, is told by Arrived(), and ends the
// process with its own status once the hold ends; nothing after it runs.
void HeldThenEnds(int sig) {
  DefaultDispositions();
  EndsWithin(std::chrono::seconds(30));
  {
    EndingSignalsHeld held;
    SentFromOutside(sig);
    if (held.Arrived() != sig) _exit(3);
  }
  _exit(0);
}

TEST(EndingSignalsHeldDeathTest, AnOutsideSignalWaitsAndEndsWithItsStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGUSR1, SIGTERM, SIGPIPE, SIGXFSZ, static_cast<int>(SIGRTMIN)}) {
    EXPECT_EXIT(HeldThenEnds(sig), testing::KilledBySignal(sig), "") << sig;
  }
}

// The operation asks Arrived() while the signal comes, as a step at the HSM
// does between its waits: the operation's thread and the watcher race to
// take a SIGPIPE or SIGXFSZ sent from outside. Whoever takes it, the hold
// ends and the signal ends the process. Many rounds, each in a child of its
// own with a bound, so a round the watcher would keep alive fails the row.
TEST(EndingSignalsHeldDeathTest, AWriteSignalTakenByTheOperationLetsTheHoldEnd) {
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    const int sig = round % 2 == 0 ? SIGPIPE : SIGXFSZ;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      DefaultDispositions();
      EndsWithin(std::chrono::seconds(5));
      {
        EndingSignalsHeld held;
        const pid_t me = getpid();
        if (fork() == 0) {
          kill(me, sig);
          _exit(0);
        }
        int got = 0;
        while ((got = held.Arrived()) == 0) {
        }
        if (got != sig) _exit(3);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The sender, a child of the case, is reaped with it.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig)
        << "round " << round << ", signal " << sig << ": "
        << (WIFEXITED(status) && WEXITSTATUS(status) == kHung ? std::string("the hold never ended")
                                                               : "status " + std::to_string(status));
  }
}

TEST(EndingSignalsHeldDeathTest, OwnWritePastTheFileSizeLimitFailsAndGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = testing::TempDir() + "console_io_fsize";
  EXPECT_EXIT(
      {
        DefaultDispositions();
        EndsWithin(std::chrono::seconds(30));
        // Caught the way the console's file writer catches it.
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigaction(SIGXFSZ, &sa, nullptr);
        struct rlimit lim {};
        lim.rlim_cur = 4;
        lim.rlim_max = RLIM_INFINITY;
        setrlimit(RLIMIT_FSIZE, &lim);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int code = 0;
        {
          EndingSignalsHeld held;
          const ssize_t n = write(fd, "0123456789", 10);
          const ssize_t again = write(fd, "0123456789", 10);
          if (n != 4 || again != -1 || errno != EFBIG) code = 4;
          if (held.Arrived() != 0) code = 5;
        }
        close(fd);
        unlink(path.c_str());
        _exit(code);
      },
      testing::ExitedWithCode(0), "");
}

TEST(EndingSignalsHeldDeathTest, OwnWriteToAPipeWithNoReaderEndsAfterTheOperation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        DefaultDispositions();
        EndsWithin(std::chrono::seconds(30));
        int fds[2];
        if (pipe(fds) != 0) _exit(6);
        close(fds[0]);
        {
          EndingSignalsHeld held;
          // The write fails and the operation goes on: the pipe's signal
          // is the process's own, no ending asked for from outside.
          if (write(fds[1], "x", 1) != -1 || errno != EPIPE) _exit(7);
          if (held.Arrived() != 0) _exit(8);
        }
        _exit(0);
      },
      testing::KilledBySignal(SIGPIPE), "");
}

// A live screen's request: the first Ctrl-C (from outside, as a terminal
// sends it) is the screen's. It sets the screen's latch once the request is
// done and ends nothing; without one the latch stays clear.
TEST(InterruptHeldForAnswerDeathTest, TheFirstInterruptIsTheScreensAndEndsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool interrupted : {true, false}) {
    EXPECT_EXIT(
        {
          signal(SIGINT, SIG_DFL);
          EndsWithin(std::chrono::seconds(30));
          volatile sig_atomic_t latch = 0;
          {
            InterruptHeldForAnswer held(&latch);
            if (interrupted) SentFromOutside(SIGINT);
          }
          _exit(latch == (interrupted ? 1 : 0) ? 0 : 3);
        },
        testing::ExitedWithCode(0), "")
        << interrupted;
  }
}

}  // namespace
