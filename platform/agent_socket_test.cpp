// SPDX-License-Identifier: Apache-2.0
// The agent exchange's time-out under signals: an agent that takes the
// connection and never answers ends the wait at the time-out, however often
// a signal (with or without SA_RESTART) interrupts it. The pace of the
// signals comes from a seeded generator: VQ_SIGNAL_SEED=<n> repeats a run.
#include "agent_socket.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

namespace {

std::atomic<int> g_signals{0};
extern "C" void CountSignal(int) { g_signals.fetch_add(1, std::memory_order_relaxed); }

TEST(AgentSocket, SilentAgentTimesOutAtItsBoundUnderSignals) {
  const char* env = std::getenv("VQ_SIGNAL_SEED");
  const uint64_t seed = env != nullptr && *env != '\0' ? std::strtoull(env, nullptr, 10) : 20261216u;
  SCOPED_TRACE("seed " + std::to_string(seed) + " (set VQ_SIGNAL_SEED to repeat it)");
  std::mt19937_64 rng(seed);

  char templ[] = "/tmp/vq-agent-sig-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string dir = templ;
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1), 0);
  const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = dir + "/silent-agent";
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);  // taken by the kernel, never read nor answered

  struct Row {
    int flags;
  } rows[] = {{0}, {SA_RESTART}};
  constexpr int kTimeoutMs = 400;
  for (const Row& row : rows) {
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = CountSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = row.flags;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    const int every_ms = std::uniform_int_distribution<int>(5, 50)(rng);
    SCOPED_TRACE("SA_RESTART " + std::to_string(row.flags != 0) + ", a signal every " + std::to_string(every_ms) +
                 " ms");
    const pthread_t waiter = pthread_self();
    std::atomic<bool> done{false};
    g_signals = 0;
    // The storm stops by itself after 3 s, so a wait that each signal starts
    // again still ends (late) and the row fails instead of hanging.
    std::thread storm([&] {
      const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (!done && std::chrono::steady_clock::now() < stop) {
        pthread_kill(waiter, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
      }
    });
    char reply[64];
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    const long got = vq::platform::AgentTransact("silent-agent", "USR x", 6, reply, sizeof(reply), kTimeoutMs, &error);
    const auto waited = std::chrono::steady_clock::now() - start;
    done = true;
    storm.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(got, -1);
    EXPECT_EQ(error, "no reply from the agent in time");
    EXPECT_GT(g_signals.load(), 2);
    EXPECT_GE(waited, std::chrono::milliseconds(kTimeoutMs));
    EXPECT_LT(waited, std::chrono::milliseconds(kTimeoutMs + 1000));
  }
  ::close(listener);
  ::unsetenv("XDG_RUNTIME_DIR");
  std::filesystem::remove_all(dir);
}

}  // namespace
