// SPDX-License-Identifier: Apache-2.0
#include "waits/bounded_wait.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "time_bounds.h"

namespace bounded_wait {

using vq::platform::Deadline;
using vq::platform::WaitClock;
using std::chrono::milliseconds;

// A clock that reads far past any deadline a test sets: the wait wakes late.
WaitClock::time_point LateClock() { return WaitClock::now() + std::chrono::hours(1); }

// Swaps the clock for as long as it lives. The destructor puts the saved function back even when a
// failed ASSERT returns from the test early, so later tests read the clock they expect.
class LateWake {
 public:
  LateWake() : before_(vq::platform::SetWaitClockForTest(LateClock)) {}
  ~LateWake() { vq::platform::SetWaitClockForTest(before_); }

 private:
  vq::platform::WaitClockFn before_;
};

// Counts across the whole run and is not reset, so a test compares it with a value read before its
// own storm.
std::atomic<int> g_caught{0};
extern "C" void Caught(int) { g_caught.fetch_add(1); }

// SIGUSR1 to one thread every `every`, handled without SA_RESTART, until
// stopped: each signal cuts the wait's system call short.
class SignalStorm {
 public:
  // The handler is in place before the thread starts: a SIGUSR1 under the default action would end
  // the whole test process.
  SignalStorm(pthread_t target, milliseconds every) {
    struct sigaction sa {};
    sa.sa_handler = Caught;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old_);
    thread_ = std::thread([this, target, every] {
      while (!stop_.load()) {
        std::this_thread::sleep_for(every);
        if (!stop_.load()) pthread_kill(target, SIGUSR1);
      }
    });
  }
  ~SignalStorm() {
    // The sender is joined before the old action returns, so it sends nothing once that action is
    // back.
    stop_.store(true);
    thread_.join();
    sigaction(SIGUSR1, &old_, nullptr);
  }

 private:
  struct sigaction old_ {};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads the real clock, not the replaceable one, and drops the fraction: 400.9 ms counts as 400.
long long MsSince(WaitClock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(WaitClock::now() - start).count();
}

TEST(Deadline, TimeLeftNeverGoesBelowZeroAndRoundsUp) {
  const auto at = WaitClock::now();
  const Deadline d = Deadline::At(at);
  struct Row {
    const char* name;
    // Positive is past the deadline, negative before it.
    WaitClock::duration now_from_deadline;
    int left_ms;
  };
  // The 300 microsecond row must give 1: cut down to 0, the wait would end early. A month is
  // 2,592,000,000 ms, more than an int holds, so it is capped at 0x7fffffff.
  const Row rows[] = {
      {"an hour late", std::chrono::hours(1), 0},
      {"one nanosecond late", std::chrono::nanoseconds(1), 0},
      {"at the deadline", {}, 0},
      {"a third of a millisecond early", -std::chrono::microseconds(300), 1},
      {"250 ms early", -milliseconds(250), 250},
      {"a month early", -std::chrono::hours(24 * 30), 0x7fffffff},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(d.RemainingMsAt(at + r.now_from_deadline), r.left_ms);
  }
  EXPECT_EQ(Deadline::Never().RemainingMs(), -1);
  EXPECT_FALSE(Deadline::Never().Expired());
  EXPECT_TRUE(Deadline::InMs(-5).Expired());
  EXPECT_EQ(Deadline::InMs(-5).RemainingMs(), 0);
}

TEST(Deadline, SoonerTakesTheEarlierBound) {
  const Deadline a = Deadline::InMs(100), b = Deadline::InMs(5000);
  EXPECT_EQ(a.Sooner(b).When(), a.When());
  EXPECT_EQ(b.Sooner(a).When(), a.When());
  // An unbounded deadline still holds a default time point, which must not win the comparison as
  // the earlier one.
  EXPECT_EQ(Deadline::Never().Sooner(b).When(), b.When());
  EXPECT_EQ(b.Sooner(Deadline::Never()).When(), b.When());
  EXPECT_FALSE(Deadline::Never().Sooner(Deadline::Never()).Bounded());
}

// The waits made through the piece on a descriptor nothing will ever make
// ready, run on a thread the test can give up on: a wait handed a negative
// time-out would never end, and the test releases it by making the pipe
// readable.
TEST(BoundedWaits, AWaitThatWakesPastItsDeadlineEndsAtOnce) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  struct Row {
    const char* name;
    std::function<void(const Deadline&)> wait;
  };
  const Row rows[] = {
      {"poll", [&](const Deadline& d) { pollfd f{p[0], POLLIN, 0}; EXPECT_EQ(vq::platform::PollUntil(&f, 1, d), 0); }},
      {"poll a signal ends",
       [&](const Deadline& d) { pollfd f{p[0], POLLIN, 0}; EXPECT_EQ(vq::platform::PollUntilSignal(&f, 1, d), 0); }},
      {"sleep", [](const Deadline& d) { vq::platform::SleepUntil(d); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::future<void> done;
    {
      const Deadline d = Deadline::InMs(50);  // on the real clock, before the late one
      LateWake late;
      // The clock now reads about an hour past the deadline, so the time left is 0 and poll
      // returns 0 without waiting.
      done = std::async(std::launch::async, r.wait, d);
      const bool ended = done.wait_for(vq_test::Bound(milliseconds(3000))) == std::future_status::ready;
      EXPECT_TRUE(ended) << "the wait took its time-out as no limit";
      if (!ended) {
        ASSERT_EQ(write(p[1], "x", 1), 1);
      }
    }
    done.get();
  }
  close(p[0]);
  close(p[1]);
}

// A signal every 20 ms neither ends the wait early nor starts its time-out
// again: each wait ends at its one bound.
TEST(BoundedWaits, ASignalStormNeitherEndsNorRestartsTheWait) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // About twenty signals fall within this bound. A wait that began its 400 ms again at each one,
  // 20 ms apart, would not end while the storm lasts.
  constexpr long long kBoundMs = 400;
  struct Row {
    const char* name;
    std::function<void(const Deadline&)> wait;
  };
  const Row rows[] = {
      {"poll", [&](const Deadline& d) { pollfd f{p[0], POLLIN, 0}; EXPECT_EQ(vq::platform::PollUntil(&f, 1, d), 0); }},
      {"sleep", [](const Deadline& d) { vq::platform::SleepUntil(d); }},
      {"child", [](const Deadline& d) {
         const pid_t child = fork();
         if (child == 0) {
           pause();
           _exit(0);
         }
         // A result of 0 leaves the child running, so it has to be killed and reaped here. The
         // second wait has no bound and takes the blocking waitpid path, which retries when a
         // signal interrupts it.
         EXPECT_EQ(vq::platform::WaitChildUntil(child, nullptr, d), 0);
         kill(child, SIGKILL);
         EXPECT_EQ(vq::platform::WaitChildUntil(child, nullptr, Deadline::Never()), child);
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Stays at -1 until the wait has returned, which is how the loop below tells that it is over.
    std::atomic<long long> took{-1};
    std::thread waiter;
    {
      // Hands over the waiter's own thread handle, so the signals hit the thread that is waiting
      // and not the one running the test.
      std::promise<pthread_t> self;
      auto handle = self.get_future();
      waiter = std::thread([&] {
        self.set_value(pthread_self());
        const auto start = WaitClock::now();
        // The deadline and the measured time share one start, so a slow thread start does not
        // count.
        r.wait(Deadline::At(start + milliseconds(kBoundMs)));
        took.store(MsSince(start));
      });
      const int caught_before = g_caught.load();
      SignalStorm storm(handle.get(), milliseconds(20));
      const auto give_up = WaitClock::now() + vq_test::Bound(milliseconds(kBoundMs + 3000));
      while (took.load() < 0 && WaitClock::now() < give_up) std::this_thread::sleep_for(milliseconds(5));
      EXPECT_GT(g_caught.load(), caught_before + 3) << "the storm never reached the wait";
    }
    if (took.load() < 0) {
      ADD_FAILURE() << "a signal started the wait again: it outlived its bound";
      ASSERT_EQ(write(p[1], "x", 1), 1);
    }
    // The storm has ended with the block above, so its target is still unjoined whenever a signal
    // is sent.
    waiter.join();
    EXPECT_GE(took.load(), kBoundMs);
    EXPECT_LT(took.load(), kBoundMs + vq_test::Bound(milliseconds(1000)).count());
  }
  close(p[0]);
  close(p[1]);
}

TEST(BoundedWaits, AChildThatEndsIsReapedWithItsStatus) {
  const pid_t child = fork();
  // _exit leaves without running the exit handlers the child copied from the test process.
  if (child == 0) _exit(7);
  int status = 0;
  EXPECT_EQ(vq::platform::WaitChildUntil(child, &status, Deadline::In(vq_test::Bound(milliseconds(5000)))), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(BoundedWaits, ASignalEndsThePollMadeForAPerson) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Neither starting value is an expected result, so a wait that stored nothing fails the checks.
  std::atomic<int> rc{1};
  std::atomic<int> err{0};
  std::promise<pthread_t> self;
  auto handle = self.get_future();
  std::thread waiter([&] {
    self.set_value(pthread_self());
    pollfd f{p[0], POLLIN, 0};
    // The bound keeps a failure finite: if signals were retried, poll would return 0 at the end
    // and the check for -1 would fail.
    rc.store(vq::platform::PollUntilSignal(&f, 1, Deadline::In(vq_test::Bound(milliseconds(10000)))));
    // errno belongs to the thread, so it is saved here before the waiter ends.
    err.store(errno);
  });
  {
    // The signals repeat, so one that lands before the waiter has entered poll is followed by
    // another.
    SignalStorm storm(handle.get(), milliseconds(50));
    waiter.join();
  }
  EXPECT_EQ(rc.load(), -1);
  EXPECT_EQ(err.load(), EINTR);
  close(p[0]);
  close(p[1]);
}

}  // namespace bounded_wait
