// SPDX-License-Identifier: Apache-2.0
// The per-process salt of the session cache's keys and fork(): this binary
// is linked with RAND_bytes wrapped (-Wl,--wrap), so that a test can hold
// the salt's making in the middle, as a slow random generator or a lock
// held long would, and fork then. A child forked while another thread makes
// the salt must make its own and go on; and DInitialize makes it, so that
// after it no thread is ever making it at a fork.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "auth/credential_digest.h"
#include "velkor.h"

namespace {
std::atomic<bool> g_hold_next{false};
std::atomic<bool> g_held{false};
std::atomic<bool> g_let_go{false};
std::atomic<int> g_calls{0};
}  // namespace

extern "C" int __real_RAND_bytes(unsigned char* buf, int num);
extern "C" int __wrap_RAND_bytes(unsigned char* buf, int num) {
  g_calls.fetch_add(1);
  if (g_hold_next.exchange(false)) {
    g_held.store(true);
    while (!g_let_go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return __real_RAND_bytes(buf, num);
}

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

// The child's exit status, or -1 when it had not ended within the bound
// (it is killed then).
int WaitChild(pid_t pid) {
  int status = 0;
  const bool ended = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SaltAtFork, AChildForkedWhileAnotherThreadMakesTheSaltMakesItsOwn) {
  g_hold_next.store(true);
  const BYTE* made_by_thread = nullptr;
  std::thread maker([&] { made_by_thread = GetUserPassSalt(); });
  ASSERT_TRUE(WaitFor([] { return g_held.load(); })) << "the salt's making never asked for random bytes";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The maker thread does not exist here; its making stays where it was.
    g_let_go.store(true);
    const BYTE* salt = GetUserPassSalt();
    ::_exit(salt != nullptr && salt == GetUserPassSalt() ? 0 : 1);
  }
  g_let_go.store(true);
  maker.join();
  ASSERT_GE(pid, 0);
  EXPECT_EQ(WaitChild(pid), 0) << "-1: the child waited for the parent thread's making of the salt";
  // The parent's salt is the one its thread made, for good.
  EXPECT_EQ(GetUserPassSalt(), made_by_thread);
}

TEST(SaltAtFork, DInitializeMakesTheSalt) {
  ASSERT_EQ(DInitialize(0), D_SUCCESS);
  const int before = g_calls.load();
  const BYTE* salt = GetUserPassSalt();
  EXPECT_NE(salt, nullptr);
  EXPECT_EQ(g_calls.load(), before) << "the salt was made after DInitialize, by its first user";
  DFinalize();
}

}  // namespace
