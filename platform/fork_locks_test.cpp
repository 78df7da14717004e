// SPDX-License-Identifier: Apache-2.0
#include "fork_locks.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vq::platform {
namespace {

// A listed lock that a fork finds held: its preparation says it was reached
// and waits until the test lets it go, as a fork waits for a lock another
// thread holds.
class HeldByAnother final : public ListedLock {
 public:
  HeldByAnother() : ListedLock("held by another thread", 100000, AcrossFork::kHeldAcrossFork) {}
  std::atomic<int> reached{0};
  std::atomic<int> go{0};

 private:
  void TakeForFork() override {
    reached.store(1);
    reached.notify_all();
    go.wait(0);
  }
  void ReleaseAfterFork() override {}
  void RenewInChild() override {}
};

void Noop() {}

// Runs in a process of its own, which a fault leaves hanging: 0 when the
// fork and the addition both ended.
int ForkWhileTheHolderAddsAnAction() {
  static HeldByAnother lock;
  std::thread holder([] {
    lock.reached.wait(0);
    // The library's start-up adds its child action under its own listed
    // lock; the fork is waiting for that lock now.
    AddForkChildAction(Noop);
    lock.go.store(1);
    lock.go.notify_all();
  });
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  holder.join();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

TEST(ForkLocks, AChildActionIsAddedUnderALockAForkWaitsFor) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(ForkWhileTheHolderAddsAnAction());
  int status = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended) << "the fork and the addition of a child action waited on each other";
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A listed lock that only notes when a fork's preparation reaches it, and
// what a watched flag said at that moment.
class Probe final : public ListedLock {
 public:
  Probe(int order, const std::atomic<int>* watch) : ListedLock("probe", order, AcrossFork::kHeldAcrossFork), watch_(watch) {}
  std::atomic<int> reached{0};
  std::atomic<int> watched{-1};

 private:
  void TakeForFork() override {
    if (watch_ != nullptr) watched.store(watch_->load());
    reached.store(1);
    reached.notify_all();
  }
  void ReleaseAfterFork() override {}
  void RenewInChild() override {}
  const std::atomic<int>* watch_;
};

// Runs in a process of its own: 0 when the fork waited for the thread
// inside the gate, 2 when it went past while the thread was still inside.
int ForkWhileAThreadIsInsideTheGate() {
  static std::atomic<int> left{0};
  static Probe before(200000, nullptr);
  static ListedForkGate gate("gate under test", 200001);
  static Probe after(200002, &left);
  std::atomic<int> entered{0};
  std::thread inside([&] {
    gate.lock_shared();
    entered.store(1);
    entered.notify_all();
    before.reached.wait(0);
    // The fork is at the gate now. It must not get past while this thread
    // is inside: a while for it to get past if it would.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (after.reached.load() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    left.store(1);
    gate.unlock_shared();
  });
  entered.wait(0);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  inside.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Past the gate only once the thread had left.
  return after.watched.load() == 1 ? 0 : 2;
}

TEST(ForkLocks, AForkWaitsUntilNoThreadIsInsideTheGate) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(ForkWhileAThreadIsInsideTheGate());
  int status = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the fork and the thread inside the gate waited on each other";
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the fork went past the gate while a thread was inside";
}

}  // namespace
}  // namespace vq::platform
