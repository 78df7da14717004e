// SPDX-License-Identifier: Apache-2.0
// HeldStep: a request sent inside the held-step words. A second signal
// while it waits ends the process at once with its words, followed by those
// of an operation around it; a first signal waits for the request and ends
// the process after the screen's words. Each case runs in a child of its
// own (death tests).
#include "held_step.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

void SentToTheStep(int sig) {
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    kill(parent, sig);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
}

// The signal, once the watcher took it: two sent back to back while both
// are held would merge into one pending signal when the watcher has no
// turn between them (a busy machine), and no second one would come. A
// person's two Ctrl-C are that far apart.
void SentAndTaken(int sig) {
  SentToTheStep(sig);
  // Sent (the sender has ended): pending until the watcher reads it.
  for (;;) {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) != 0 || sigismember(&pending, sig) != 1) return;
    sched_yield();
  }
}

// The request does not answer until a second signal has ended the process.
void SecondSignalWhileTheRequestWaits(bool inside_an_operation) {
  signal(SIGTERM, SIG_DFL);
  SaidIfEndedBySignal operation;
  if (inside_an_operation) operation.Set("\nCard 1 of 2 holds a share.\n");
  HeldStep step("Key 'k' may have been generated: the console was ended before the HSM answered.");
  step.Run([] {
    SentAndTaken(SIGTERM);
    SentToTheStep(SIGTERM);
    for (;;) pause();
    return 0;
  });
  _exit(3);
}

TEST(HeldStepDeathTest, ASecondSignalSaysTheStepThenTheOperationAroundIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SecondSignalWhileTheRequestWaits(false), testing::KilledBySignal(SIGTERM),
              "Key 'k' may have been generated: the console was ended before the HSM answered.\n$");
  EXPECT_EXIT(SecondSignalWhileTheRequestWaits(true), testing::KilledBySignal(SIGTERM),
              "may have been generated: the console was ended before the HSM answered.\n\nCard 1 of 2 holds a "
              "share.\n$");
}

// The answer is in, but the screen's words never get out (a stopped
// terminal, a pipe nobody reads): a second signal says the HSM answered and
// that its answer may not have been shown.
void SecondSignalBeforeTheAnswerIsShown() {
  signal(SIGTERM, SIG_DFL);
  HeldStep step("Key 'k' may have been generated: the console was ended before the HSM answered. Check the list.");
  step.Run([] { return 0; });
  SentAndTaken(SIGTERM);
  SentToTheStep(SIGTERM);
  for (;;) pause();
}

TEST(HeldStepDeathTest, ASecondSignalAfterTheAnswerSaysItMayNotHaveBeenShown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SecondSignalBeforeTheAnswerIsShown(), testing::KilledBySignal(SIGTERM),
              "^\nKey 'k' may have been generated: the console was ended after the HSM answered, before its answer "
              "was shown. Check the list.\n$");
}

TEST(HeldStep, WordsAfterTheAnswerSayItCame) {
  EXPECT_EQ(SaidAfterTheAnswer("PIN may have changed: the console was ended before the card answered."),
            "PIN may have changed: the console was ended after the card answered, before its answer was shown.");
  EXPECT_EQ(SaidAfterTheAnswer("A probe was under way."),
            "A probe was under way.\nThe HSM had answered when the console was ended; its answer may not have been "
            "shown.");
  EXPECT_EQ(SaidAfterTheAnswer(""), "");
}

// A first signal: the request answers, the screen says so, and the hold's
// end lets the signal end the process after those words, with the words of
// the operation around it (as they stand then) as the last said.
void FirstSignalThenTheAnswer() {
  signal(SIGTERM, SIG_DFL);
  SaidIfEndedBySignal operation;
  operation.Set("\nBefore the step.\n");
  {
    HeldStep step("The step may have been made.");
    const int rv = step.Run([] {
      SentToTheStep(SIGTERM);
      return 0;
    });
    fprintf(stderr, "answered %d\n", rv);
    operation.Set("\nThe set is whole.\n");
  }
  _exit(3);
}

// Whether the process's other thread (the watcher of held signals) sleeps
// in its wait: poll or ppoll.
bool WatcherAsleep() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool asleep = false;
  while (const dirent* task = readdir(tasks)) {
    const std::string tid = task->d_name;
    if (tid == "." || tid == ".." || tid == std::to_string(getpid())) continue;
    std::ifstream stat_file("/proc/self/task/" + tid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    std::ifstream syscall_file("/proc/self/task/" + tid + "/syscall");
    long call = -1;
    syscall_file >> call;
    const size_t after_name = stat.rfind(") ");
    asleep = after_name != std::string::npos && stat.compare(after_name + 2, 1, "S") == 0 && (call == 7 || call == 271);
  }
  closedir(tasks);
  return asleep;
}

// A first signal the watcher takes once the answer is in (a busy machine
// gave it no turn before), before the screen says the answer: nothing is
// waited for any more, so no notice of a wait is said, and the screen's
// words stay the last said.
void SignalTakenOnceTheAnswerIsIn() {
  signal(SIGTERM, SIG_DFL);
  SaidIfEndedBySignal operation;
  operation.Set("\nBefore the step.\n");
  {
    HeldStep step("The step may have been made.");
    const int rv = step.Run([] { return 0; });
    SentAndTaken(SIGTERM);
    while (!WatcherAsleep()) sched_yield();
    fprintf(stderr, "answered %d\n", rv);
    operation.Set("\nThe set is whole.\n");
  }
  _exit(3);
}

TEST(HeldStepDeathTest, AFirstSignalEndsAfterTheAnswerIsSaid) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FirstSignalThenTheAnswer(), testing::KilledBySignal(SIGTERM), "answered 0\n\nThe set is whole.\n$");
  EXPECT_EXIT(SignalTakenOnceTheAnswerIsIn(), testing::KilledBySignal(SIGTERM), "^answered 0\n\nThe set is whole.\n$");
}

// A hold inside an operation's words puts them back when it ends.
void OuterWordsBackAfterTheStep() {
  signal(SIGTERM, SIG_DFL);
  SaidIfEndedBySignal operation;
  operation.Set("\nThe operation's words.\n");
  {
    HeldStep step("The step's words.");
    step.Run([] { return 0; });
  }
  raise(SIGTERM);
  _exit(3);
}

TEST(HeldStepDeathTest, TheOperationsWordsAreBackAfterTheStep) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(OuterWordsBackAfterTheStep(), testing::KilledBySignal(SIGTERM), "^\nThe operation's words.\n$");
}

TEST(HeldStep, EndedWordsReplaceTheLostConnection) {
  EXPECT_EQ(EndedInsteadOfLost("'x' may have been removed: the connection ended before the HSM answered."),
            "'x' may have been removed: the console was ended before the HSM answered.");
  EXPECT_EQ(EndedInsteadOfLost("nothing to replace"), "nothing to replace");
}

}  // namespace
