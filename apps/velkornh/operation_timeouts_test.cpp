// SPDX-License-Identifier: Apache-2.0
#include "operation_timeouts.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace velkornh {
namespace {

// An in-memory session for the getter and setter callbacks. A code in get_fail or set_fail is
// returned before anything is stored; a successful set goes into both values and the sets log, so
// tests can count writes.
struct FakeSession {
  std::map<DWORD, uint32_t> values;
  std::map<DWORD, int> get_fail, set_fail;
  std::vector<std::pair<DWORD, uint32_t>> sets;
  int Run() {
    return configure_operation_timeouts(
        [this](DWORD p, uint32_t& v) {
          if (get_fail.count(p)) return get_fail[p];
          // A parameter absent from the map reads as 0, the same as one without a time-out.
          v = values[p];
          return 0;
        },
        [this](DWORD p, uint32_t v) {
          if (set_fail.count(p)) return set_fail[p];
          sets.emplace_back(p, v);
          values[p] = v;
          return 0;
        });
  }
};

TEST(OperationTimeouts, ZeroBecomesSixtySecondsAndSetValuesStay) {
  FakeSession s;
  s.values = {{SP_SEND_TIMEOUT, 0}, {SP_RECV_TIMEOUT, 1500}};
  EXPECT_EQ(s.Run(), 0);
  EXPECT_EQ(s.values[SP_SEND_TIMEOUT], 60000u);
  EXPECT_EQ(s.values[SP_RECV_TIMEOUT], 1500u);
  // Only the send time-out was written; 1500 is not zero and stays.
  ASSERT_EQ(s.sets.size(), 1u);
}

TEST(OperationTimeouts, FirstFailureStops) {
  FakeSession get_fails;
  get_fails.get_fail[SP_SEND_TIMEOUT] = -21;
  EXPECT_EQ(get_fails.Run(), -21);
  EXPECT_TRUE(get_fails.sets.empty());

  FakeSession set_fails;
  set_fails.set_fail[SP_SEND_TIMEOUT] = 1001;
  set_fails.get_fail[SP_RECV_TIMEOUT] = 5;  // never reached
  EXPECT_EQ(set_fails.Run(), 1001);

  FakeSession recv_fails;
  recv_fails.set_fail[SP_RECV_TIMEOUT] = 1003;
  EXPECT_EQ(recv_fails.Run(), 1003);
  // Nothing is rolled back: the send time-out set before the failure remains.
  EXPECT_EQ(recv_fails.values[SP_SEND_TIMEOUT], 60000u);
}

}  // namespace
}  // namespace velkornh
