// SPDX-License-Identifier: Apache-2.0
// The buffer of opened message bytes: whatever was written to a storage is
// zero when that storage goes back to the heap, whichever way it goes (the
// buffer destroyed, or grown into a new storage).
#include "spb/plain_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

using vq::spb::OutBuffer;

struct Freed {
  size_t written = 0;
  size_t nonzero = 0;
};
std::vector<Freed>* g_freed = nullptr;

void Record(const BYTE* data, size_t written) {
  Freed f{written, 0};
  for (size_t i = 0; i < written; ++i) f.nonzero += data[i] != 0;
  g_freed->push_back(f);
}

// Plain bytes written as a reply would be: counted first, then filled.
void Put(OutBuffer& b, size_t at, size_t n) {
  ASSERT_TRUE(b.Reserve(at + n));
  b.set_size(at + n);
  std::memset(b.data() + at, 0x5A, n);
}

TEST(PlainBuffer, EveryStorageIsZeroWhenFreed) {
  struct Row {
    const char* what;
    std::function<void(OutBuffer&)> use;
    std::vector<size_t> freed;  // bytes ever written, per freed storage
  } rows[] = {
      {"written, then destroyed", [](OutBuffer& b) { Put(b, 0, 100); }, {100}},
      {"wiped, written shorter", [](OutBuffer& b) {
         Put(b, 0, 100);
         b.Wipe();
         Put(b, 0, 10);
       }, {100}},
      {"cut to its first bytes", [](OutBuffer& b) {
         Put(b, 0, 100);
         b.Truncate(10);
       }, {100}},
      {"grown while holding bytes", [](OutBuffer& b) {
         Put(b, 0, 100);
         Put(b, 100, 5000);
         EXPECT_EQ(b.size(), 5100u);
         EXPECT_EQ(b.data()[0], 0x5A);  // the content moved along
       }, {100, 5100}},
      {"never written", [](OutBuffer&) {}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<Freed> freed;
    g_freed = &freed;
    vq::spb::SetPlainFreeHook(&Record);
    {
      OutBuffer b;
      r.use(b);
    }
    vq::spb::SetPlainFreeHook(nullptr);
    ASSERT_EQ(freed.size(), r.freed.size());
    for (size_t i = 0; i < freed.size(); ++i) {
      EXPECT_EQ(freed[i].written, r.freed[i]);
      EXPECT_EQ(freed[i].nonzero, 0u);
    }
  }
}

}  // namespace
