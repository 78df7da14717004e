// SPDX-License-Identifier: Apache-2.0
// vq_arch_test.cpp - mutex objects, file size, stopwatch and the sleep hook.
#include "vq_arch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// Exercises the platform layer against the real system: threads contend for a lock, a temporary
// file is measured and pauses are timed. The fixture initialises a fresh mutex before each of its
// tests and destroys it afterwards, so no lock state carries over. The sleep hook is shared by the
// whole process, so the test that swaps it has to put the real sleep back, or later timings would
// measure a recorder that returns at once.
class MutexObj : public testing::Test {
 protected:
  void SetUp() override { InitMutexObj(&cs_); }
  void TearDown() override { FinalizeMutexObj(&cs_); }
  CRITICAL_SECTION cs_;
};

TEST_F(MutexObj, OwnerMayEnterAgain) {
  EXPECT_EQ(LockObject(&cs_), 0);
  EXPECT_EQ(LockObject(&cs_), 0);  // a plain mutex would dead-lock here
  EXPECT_EQ(UnlockObject(&cs_), 0);
  EXPECT_EQ(UnlockObject(&cs_), 0);
}

TEST_F(MutexObj, KeepsOtherThreadsOut) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  long counter = 0;  // deliberately not atomic: only the lock protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        LockObject(&cs_);
        ++counter;
        UnlockObject(&cs_);
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads times 20000 rounds is 80000; increments lost to a race would leave the total lower.
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

TEST(FileSize, SizesAndMissingFile) {
  char tmpl[] = "/tmp/vq_arch_test_XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(DHGetFileSize(tmpl), 0);
  std::FILE* f = std::fopen(tmpl, "wb");
  ASSERT_NE(f, nullptr);
  const std::string data(70000, 'x');
  std::fwrite(data.data(), 1, data.size(), f);
  // Closing flushes what stdio still buffers; sizing the file earlier could miss part of the 70000
  // bytes.
  std::fclose(f);
  EXPECT_EQ(DHGetFileSize(tmpl), 70000);
  std::remove(tmpl);
  EXPECT_EQ(DHGetFileSize(tmpl), -1);
  EXPECT_EQ(DHGetFileSize(nullptr), -1);
}

TEST(Chron, MeasuresElapsedSeconds) {
  const double start = ChronStart();
  VQ_Sleep(30);
  const double elapsed = ChronEndDelta(start);
  EXPECT_GE(elapsed, 0.025);
  EXPECT_LT(elapsed, 5.0);  // generous: a loaded machine may be slow, never this slow
  EXPECT_GE(ChronStart(), start);  // monotonic
}

std::atomic<DWORD> g_recorded{0};
void RecordSleep(DWORD ms) { g_recorded += ms; }

TEST(Sleep, HookRecordsInsteadOfWaiting) {
  const VQSleepFn previous = VQ_SetSleepFn(RecordSleep);
  const double start = ChronStart();
  VQ_Sleep(60000);
  VQ_Sleep(5);
  EXPECT_LT(ChronEndDelta(start), 1.0);
  EXPECT_EQ(g_recorded.load(), 60005u);
  VQ_SetSleepFn(previous);
  VQ_SetSleepFn(nullptr);  // back to the real sleep
  const double again = ChronStart();
  VQ_Sleep(10);
  EXPECT_GE(ChronEndDelta(again), 0.008);
  // Still the old sum: a recorder left installed would have added the 10 and made it 60015.
  EXPECT_EQ(g_recorded.load(), 60005u);
}

}  // namespace
