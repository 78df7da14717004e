// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstring>

#include "velkor.h"
#include "vq_memory.h"

namespace {

TEST(LibMemory, DAllocGivesAWritableBlockAndDFreeTakesItBack) {
  auto* block = static_cast<unsigned char*>(DAlloc(64));
  ASSERT_NE(block, nullptr);
  // At least 64, not exactly: the block may be larger than asked for.
  EXPECT_GE(HeapBlockSize(block), 64u);
  // Touches every byte that was asked for.
  std::memset(block, 0x11, 64);
  DFree(block);
  DFree(nullptr);  // ignored
}

}  // namespace
