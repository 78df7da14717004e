// SPDX-License-Identifier: Apache-2.0
// The VQUniquePtr release functions of library handles and memory
// (vq_client_handles.h).
#include <gtest/gtest.h>

#include <cstring>

#include "velkor.h"
#include "helpers/vq_client_handles.h"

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

// The holder keeps the address of the caller's handle variable; the release
// function hands it to the D* call, which frees the handle and nulls it.
TEST(ReleaseFunctions, HashHandleIsDestroyedAndNulled) {
  HHASHCTX hash = nullptr;
  ASSERT_EQ(DCreateHash(nullptr, ALG_SHA2_256, nullptr, OFFLINE_HASH, &hash), D_SUCCESS);
  ASSERT_NE(hash, nullptr);
  {
    VQUniquePtr<HHASHCTX, &DestroyHashHandle> owner(&hash);
    BYTE byte = 0x61;
    EXPECT_EQ(DHashData(hash, &byte, 1, 0), D_SUCCESS);
  }
  EXPECT_EQ(hash, nullptr);
  // An already released (null) handle is accepted.
  VQUniquePtr<HHASHCTX, &DestroyHashHandle> again(&hash);
  again.CleanUp();
}

TEST(ReleaseFunctions, P11InformationContextIsDestroyedAndNulled) {
  // An information context is the same record as a metadata context; an
  // empty one stands in for what the HSM's information reply creates.
  HP11ATTRCTX info = nullptr;
  ASSERT_EQ(DCreateObjMetadata(&info, 0), D_SUCCESS);
  ASSERT_NE(info, nullptr);
  {
    VQUniquePtr<HP11ATTRCTX, &DestroyP11AttrHandle> owner(&info);
  }
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(DDestroyHSMP11Info(nullptr, 0), D_SUCCESS);
  EXPECT_EQ(DDestroyHSMP11Info(&info, 0), D_SUCCESS);
}

}  // namespace
