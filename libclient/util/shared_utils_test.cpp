// SPDX-License-Identifier: Apache-2.0
#include "util/shared_utils.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Exercises the shared helpers one by one with small tables and literal buffers. Where a helper
// must leave something alone, the test sets a known value beforehand and looks for it afterwards.
// The cases centre on the edges: null pointers, short buffers, aliasing, unsigned extremes and
// counters that would fall below zero.
TEST(SharedUtils, ArrayToUpper) {
  BYTE text[] = "ispb@dom-1_x";
  ArrayToUpper(text, 6);  // only the first six bytes
  EXPECT_STREQ(reinterpret_cast<char*>(text), "ISPB@Dom-1_x");
  ArrayToUpper(nullptr, 4);
}

TEST(SharedUtils, ServerIPToLocalStr) {
  struct Case {
    const char* dotted;
    int flag;
    const char* expected;
  };
  const Case cases[] = {{"0.0.0.0", 1, ""},          {"0.0.0.0", 0, "0.0.0.0"},
                        {"255.255.255.255", 1, ""},  {"255.255.255.255", 0, "255.255.255.255"},
                        {"10.61.0.254", 0, "10.61.0.254"}, {"192.168.1.2", 1, "192.168.1.2"}};
  for (const Case& c : cases) {
    // Just enough for the longest address: 15 characters and the terminator.
    char out[16];
    memset(out, 'x', sizeof(out));
    EXPECT_STREQ(ServerIPToLocalStr(inet_addr(c.dotted), out, sizeof(out), c.flag), c.expected) << c.dotted;
  }
  char small[5];
  // Four characters fit beside the terminator; the rest is dropped without an error.
  EXPECT_STREQ(ServerIPToLocalStr(inet_addr("192.168.1.2"), small, sizeof(small), 0), "192.");
}

TEST(SharedUtils, XorBuffers) {
  const BYTE a[] = {0x00, 0xFF, 0x0F, 0xA5};
  const BYTE b[] = {0xFF, 0xFF, 0xF0, 0x5A};
  BYTE out[4];
  XOR_BUFFERS(a, b, out, 4);
  const BYTE expected[] = {0xFF, 0x00, 0xFF, 0xFF};
  EXPECT_EQ(memcmp(out, expected, 4), 0);
  BYTE in_place[] = {1, 2, 3, 4};
  // All three pointers alias, so each byte is XORed with itself and must become 0.
  XOR_BUFFERS(in_place, in_place, in_place, 4);
  EXPECT_EQ(in_place[0] | in_place[1] | in_place[2] | in_place[3], 0);
}

TEST(SharedUtils, LibVersionCmp) {
  struct Case {
    DWORD a[4], b[4];
    int expected;
  };
  // The 0xFFFFFFFF row would come out as lower than 1 if the parts were compared as signed
  // numbers.
  const Case cases[] = {{{4, 31, 0, 0}, {4, 31, 0, 1}, -1}, {{4, 31, 0, 1}, {4, 31, 0, 1}, 0},
                        {{5, 0, 0, 0}, {4, 99, 99, 99}, 1},  {{1, 3, 0, 19}, {1, 3, 0, 18}, 1},
                        {{0xFFFFFFFFu, 0, 0, 0}, {1, 0, 0, 0}, 1}, {{1, 0, 65, 101}, {1, 0, 66, 0}, -1}};
  for (const Case& c : cases) EXPECT_EQ(LibVersionCmp(c.a, c.b), c.expected);
}

TEST(SharedUtils, FileSize) {
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(VQ_GetFileSize(f), 0u);
  const std::string data(12345, 'q');
  ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
  // The size comes from the file's status, which does not count bytes still held in the stdio
  // buffer.
  fflush(f);
  EXPECT_EQ(VQ_GetFileSize(f), 12345u);
  fclose(f);
  EXPECT_EQ(VQ_GetFileSize(nullptr), 0u);
}

TEST(SharedUtils, TotpMovingFactor) {
  struct Case {
    uint64_t now, start, step, expected;
  };
  // 300 / 30 is 10 steps, less 5 gives 5; 329 still rounds down to 10 steps, and 330 is the first
  // to give 6. At 150 the five steps are used up and the result stays at 0.
  const Case cases[] = {{300, 0, 30, 5},   {330, 0, 30, 6},  {329, 0, 30, 5},   {180, 0, 30, 1},
                        {150, 0, 30, 0},   {149, 0, 30, 0},  {0, 0, 30, 0},     {100, 1000, 30, 0},
                        {1700000000, 0, 30, 1700000000 / 30 - 5}, {UINT64_MAX, 0, 1, UINT64_MAX - 5}};
  for (const Case& c : cases) {
    // A starting value that no row expects, so an output left unwritten is noticed.
    uint64_t mf = 12345;
    ASSERT_EQ(TotpInfo2Mf(c.now, c.start, c.step, &mf), D_SUCCESS);
    EXPECT_EQ(mf, c.expected) << c.now << " " << c.start << " " << c.step;
  }
  uint64_t mf = 777;
  EXPECT_EQ(TotpInfo2Mf(300, 0, 0, &mf), D_INVALID_PARAM);
  EXPECT_EQ(mf, 777u);
  EXPECT_EQ(TotpInfo2Mf(300, 0, 30, nullptr), D_INVALID_PARAM);
}

}  // namespace
