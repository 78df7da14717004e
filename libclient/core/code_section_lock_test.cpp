// SPDX-License-Identifier: Apache-2.0
#include "code_section_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Checks with a second thread that each listed code-section id excludes other threads, that ids
// outside the known set lock nothing, and that holding one id leaves another free.
TEST(CodeSectionLock, EachIdExcludesOtherThreads) {
  for (uint32_t id : {kCodeSectionCache, kCodeSectionInitFinalize, kCodeSectionPixRequest,
                      kCodeSectionPixPool, kCodeSectionPixShare}) {
    std::atomic<bool> entered{false};
    std::thread other;
    {
      VQLibLock lock(id);
      other = std::thread([&] {
        VQLibLock inner(id);
        entered = true;
      });
      // Gives the other thread time to reach its lock. A sleep that is too short can only hide a
      // failure, not cause one.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      EXPECT_FALSE(entered) << "id " << id;
    }
    other.join();
    EXPECT_TRUE(entered) << "id " << id;
  }
}

TEST(CodeSectionLock, UnknownIdsLockNothing) {
  for (uint32_t id : {0u, 3u, 32u, 0xFFFFFFFFu}) {
    EXPECT_EQ(LockCodeSection(id), 0);
    EXPECT_EQ(LockCodeSection(id), 0);  // would deadlock if it locked anything
    EXPECT_EQ(UnlockCodeSection(id), 0);
    EXPECT_EQ(UnlockCodeSection(id), 0);
  }
}

TEST(CodeSectionLock, DistinctIdsAreIndependent) {
  VQLibLock cache(kCodeSectionCache);
  std::atomic<bool> entered{false};
  std::thread other([&] {
    VQLibLock pool(kCodeSectionPixPool);
    entered = true;
  });
  // Joining while the cache section is still held would hang here if both ids shared one lock.
  other.join();
  EXPECT_TRUE(entered);
}

}  // namespace
