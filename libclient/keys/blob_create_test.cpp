// SPDX-License-Identifier: Apache-2.0
// Blob creation: argument checks and the read-callback collector.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "keys/blob_create.h"

namespace {

using Bytes = std::vector<BYTE>;

// Delivers the script's chunks one per call; a chunk may be larger than the
// room offered (a faulty callback) and may end the input early.
struct Script {
  std::vector<Bytes> chunks;
  // Index of the chunk the next successful call delivers; a failing call does not advance it.
  size_t next = 0;
  bool end_after_last = true;
  int fail_at = -1;  // call index that returns an error
  // Counts each entry into Feed, failing and empty ones too, so a test can tell when the collector
  // stopped asking.
  int calls = 0;
};

int Feed(BYTE* buffer, DWORD* len, void* param, BOOL* final) {
  auto* s = static_cast<Script*>(param);
  const int call = s->calls++;
  if (call == s->fail_at) return 77;
  // Out of chunks: reports 0 bytes and leaves the end flag alone, which plays a source that stalls
  // without announcing its end.
  if (s->next >= s->chunks.size()) {
    *len = 0;
    return 0;
  }
  const Bytes& chunk = s->chunks[s->next++];
  // An oversized chunk is not copied, but its full size is still reported, so the false claim is
  // tested without overrunning the buffer.
  if (chunk.size() <= *len) memcpy(buffer, chunk.data(), chunk.size());
  *len = static_cast<DWORD>(chunk.size());
  *final = (s->end_after_last && s->next == s->chunks.size()) ? TRUE : FALSE;
  return 0;
}

// The call counts matter as much as the bytes. In stops_at_total 2 + 1 bytes reach the total of 3,
// so {9} is never requested; in claims_too_much the second call has room for 2 bytes and claims 3,
// which discards the first chunk as well.
TEST(BlobCreate, CollectorKeepsOnlyWhatWasDelivered) {
  struct Case {
    const char* name;
    DWORD total;
    Script script;
    Bytes expected;
    int calls;
  } cases[] = {
      {"whole_in_parts", 6, {{{1, 2}, {3, 4}, {5, 6}}}, {1, 2, 3, 4, 5, 6}, 3},
      {"ends_early", 6, {{{1, 2}, {3}}}, {1, 2, 3}, 2},
      {"stalls_without_end", 6, {{{1, 2}}, 0, false}, {1, 2}, 2},
      {"nothing_at_all", 6, {{}, 0, false}, {}, 1},
      {"stops_at_total", 3, {{{1, 2}, {3}, {9}}, 0, false}, {1, 2, 3}, 2},
      {"callback_error", 6, {{{1, 2}, {3}}, 0, true, 1}, {}, 2},
      {"claims_too_much", 4, {{{1, 2}, {3, 4, 5}}}, {}, 2},
  };
  for (Case& c : cases) {
    EXPECT_EQ(ReadAllFileCallbackData(c.total, Feed, &c.script), c.expected) << c.name;
    EXPECT_EQ(c.script.calls, c.calls) << c.name;
  }
  // A total of 0 must return without calling the callback at all, and a null callback must give an
  // empty result.
  Script never{{{1}}};
  EXPECT_TRUE(ReadAllFileCallbackData(0, Feed, &never).empty());
  EXPECT_EQ(never.calls, 0);
  EXPECT_TRUE(ReadAllFileCallbackData(4, nullptr, &never).empty());
}

TEST(BlobCreate, ArgumentChecks) {
  // Not a real session: the check may compare it with null but must not read through it.
  auto* session = reinterpret_cast<HSESSIONCTX>(0x10);
  const BYTE data[] = {1};
  struct Case {
    const char* name;
    HSESSIONCTX session;
    DWORD code;
    const char* id;
    const BYTE* data;
    DWORD len;
    DWORD options;
    int rv;
  } cases[] = {
      {"ok", session, 25, "blob", data, 1, 2, D_SUCCESS},
      {"spb_code", session, 40004, "blob", data, 1, 0, D_SUCCESS},
      {"no_session", nullptr, 25, "blob", data, 1, 0, D_INVALID_CONTEXT},
      {"other_code", session, 26, "blob", data, 1, 0, D_INVALID_PARAM},
      {"no_name", session, 25, nullptr, data, 1, 0, D_INVALID_PARAM},
      {"no_data", session, 25, "blob", nullptr, 1, 0, D_INVALID_PARAM},
      {"empty_data", session, 25, "blob", data, 0, 0, D_INVALID_PARAM},
      {"options_3", session, 25, "blob", data, 1, 3, D_INVALID_PARAM},
  };
  for (const Case& c : cases) {
    // Starts at a value no case expects, so the success case also proves that rv was written.
    int rv = -1;
    EXPECT_EQ(CheckCreateBlobParams(c.session, c.code, c.id, c.data, c.len, c.options, &rv), c.rv == D_SUCCESS)
        << c.name;
    EXPECT_EQ(rv, c.rv) << c.name;
  }
}

}  // namespace
