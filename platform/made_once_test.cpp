// SPDX-License-Identifier: Apache-2.0
// A value made on first use, and fork(): a child forked while another
// thread of its parent is in the middle of making the value (here held
// there on purpose) makes its own and goes on, where a function-local
// static or a std::call_once would leave it waiting for ever. And threads
// that race to make it all get the one value published, the others freed.
#include "made_once.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

constexpr auto kBound = std::chrono::seconds(20);

template <class Pred>
bool WaitFor(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::atomic<int*> g_slot{nullptr};
std::atomic<bool> g_in_make{false};
std::atomic<bool> g_let_go{false};

TEST(MadeOnce, AChildForkedDuringAnotherThreadsMakingMakesItsOwn) {
  auto slow = [] {
    g_in_make.store(true);
    while (!g_let_go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return new int(1);
  };
  auto free_int = [](int* p) { delete p; };
  int* by_thread = nullptr;
  std::thread maker([&] { by_thread = vq::platform::MadeOnce(g_slot, slow, free_int); });
  ASSERT_TRUE(WaitFor([] { return g_in_make.load(); }));
  const pid_t pid = ::fork();
  if (pid == 0) {
    int* mine = vq::platform::MadeOnce(g_slot, [] { return new int(2); }, [](int* p) { delete p; });
    ::_exit(mine != nullptr && *mine == 2 && vq::platform::MadeOnce(g_slot, [] { return new int(3); },
                                                                     [](int* p) { delete p; }) == mine
                ? 0
                : 1);
  }
  g_let_go.store(true);
  maker.join();
  ASSERT_GE(pid, 0);
  int status = 0;
  const bool ended = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended) << "the child waited for its parent thread's making";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_NE(by_thread, nullptr);
  EXPECT_EQ(*by_thread, 1);
}

TEST(MadeOnce, RacingMakersAllGetThePublishedValueAndTheOthersAreFreed) {
  static std::atomic<int*> slot{nullptr};
  static std::atomic<int> made{0}, freed{0};
  constexpr int kThreads = 8;
  std::atomic<bool> go{false};
  std::vector<int*> got(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      got[i] = vq::platform::MadeOnce(
          slot,
          [i] {
            made.fetch_add(1);
            return new int(i);
          },
          [](int* p) {
            freed.fetch_add(1);
            delete p;
          });
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  for (int* p : got) EXPECT_EQ(p, slot.load());
  EXPECT_EQ(made.load() - freed.load(), 1);
  // A maker that gives nothing publishes nothing: the next call makes again.
  std::atomic<int*> empty{nullptr};
  EXPECT_EQ(vq::platform::MadeOnce(empty, []() -> int* { return nullptr; }, [](int* p) { delete p; }), nullptr);
  int* later = vq::platform::MadeOnce(empty, [] { return new int(7); }, [](int* p) { delete p; });
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(*later, 7);
  delete later;
  delete slot.load();
}

}  // namespace
