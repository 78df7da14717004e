// SPDX-License-Identifier: Apache-2.0
#include "vq_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "vq_secure.h"

namespace {

TEST(VqMemory, WipeCoversTheWholeHeapBlock) {
  auto* block = static_cast<unsigned char*>(Malloc(32));
  ASSERT_NE(block, nullptr);
  // The heap may hand out more than the 32 bytes asked for. The test fills and checks all of them,
  // since a wipe of the requested size alone would leave the tail readable.
  size_t size = HeapBlockSize(block);
  ASSERT_GE(size, 32u);
  std::memset(block, 0x5A, size);
  WipeHeapBlock(block);
  // The block is inspected before Free, while it is still owned.
  for (size_t i = 0; i < size; ++i) ASSERT_EQ(block[i], 0xFF) << "byte " << i;
  Free(block);
}

TEST(VqMemory, FreeAndWipeIgnoreNull) {
  Free(nullptr);
  WipeHeapBlock(nullptr);
  EXPECT_EQ(HeapBlockSize(nullptr), 0u);
}

TEST(VqMemory, MallocOfZeroIsAUsableBlock) {
  // Malloc asks the heap for one byte here, so null keeps its single meaning of failure.
  void* block = Malloc(0);
  EXPECT_NE(block, nullptr);
  Free(block);
}

TEST(VqMemory, ReallocMovesCopiesAndKeepsPrefix) {
  struct Case {
    uint32_t from;
    uint32_t to;
  };
  // The pairs grow, shrink, keep the size, and go to zero. In the last one min(8, 0) is 0, so
  // nothing is compared and only the fresh non-null block counts.
  for (const Case& c : {Case{16, 64}, Case{64, 16}, Case{32, 32}, Case{8, 0}}) {
    auto* block = static_cast<unsigned char*>(Malloc(c.from));
    ASSERT_NE(block, nullptr);
    // The values run from 1 to at most 64, so neither zeroed memory nor the 0xFF wipe can pass for
    // copied data.
    for (uint32_t i = 0; i < c.from; ++i) block[i] = static_cast<unsigned char>(i + 1);
    auto* grown = static_cast<unsigned char*>(Realloc(block, c.to));
    ASSERT_NE(grown, nullptr);
    // Always a fresh block: the old one was wiped and freed, never reused in place.
    EXPECT_NE(grown, block);
    for (uint32_t i = 0; i < std::min(c.from, c.to); ++i) ASSERT_EQ(grown[i], i + 1);
    Free(grown);
  }
}

TEST(VqMemory, ReallocOfNullAllocates) {
  void* block = Realloc(nullptr, 10);
  EXPECT_NE(block, nullptr);
  Free(block);
}

TEST(VqSecure, SecureZeroClears) {
  unsigned char data[16];
  std::memset(data, 0xAB, sizeof(data));
  vq::SecureZero(data, sizeof(data));
  for (unsigned char byte : data) EXPECT_EQ(byte, 0);
  // A null pointer is accepted even with a length that is not zero.
  vq::SecureZero(nullptr, 5);  // harmless
}

TEST(VqSecure, SecureStringBehavesLikeText) {
  vq::SecureString text("pass");
  EXPECT_STREQ(text.c_str(), "pass");
  EXPECT_EQ(text.size(), 4u);
  text.append("word");
  EXPECT_EQ(text.view(), "password");
  // The copy is made before the move and must keep its text after the source has been emptied.
  vq::SecureString copy = text;
  vq::SecureString moved = std::move(text);
  EXPECT_EQ(copy.view(), "password");
  EXPECT_EQ(moved.view(), "password");
  EXPECT_TRUE(text.empty());  // NOLINT: moved-from state is defined as empty
  EXPECT_STREQ(text.c_str(), "");
  moved.clear();
  EXPECT_TRUE(moved.empty());
  // The cast gives the argument the type const char*; a null text is then taken as an empty one.
  moved.assign(static_cast<const char*>(nullptr));
  EXPECT_STREQ(moved.c_str(), "");
}

TEST(VqSecure, SecureVectorUsesTheZeroingAllocator) {
  // Changing the vector's allocator breaks the build here instead of quietly dropping the zeroing.
  static_assert(std::is_same_v<vq::SecureVector::allocator_type, vq::ZeroingAllocator<uint8_t>>);
  vq::SecureVector secret(64, 0x42);
  secret.resize(1000);  // growth goes through allocate/deallocate
  // The first element must survive the move to larger storage.
  EXPECT_EQ(secret[0], 0x42);
}

}  // namespace
