// release_functions_test.cpp - the VQUniquePtr release functions that need
// voraxlib's exports (they live in the common code but link against us).
#include <gtest/gtest.h>

#include <cstring>

#include "velkor.h"
#include "vq_system_helper.h"

namespace {

TEST(ReleaseFunctions, LibraryMemoryGoesBackThroughDFree) {
  void* block = DAlloc(32);
  ASSERT_NE(block, nullptr);
  std::memset(block, 0x5A, 32);
  {
    VQUniquePtr<void, &DestroyDMemory> owner(block);
    EXPECT_EQ(owner.Get(), block);
  }
  // A leak or a double release would be reported by the sanitizer build.
  VQUniquePtr<void, &DestroyDMemory> empty;
  empty.CleanUp();
  EXPECT_EQ(empty.Get(), nullptr);
}

}  // namespace
