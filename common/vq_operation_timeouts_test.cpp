// SPDX-License-Identifier: Apache-2.0
#include "vq_operation_timeouts.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace vq {
namespace {

struct FakeSession {
  std::map<DWORD, uint32_t> values;
  std::map<DWORD, int> get_fail, set_fail;
  std::vector<std::pair<DWORD, uint32_t>> sets;
  int Run() {
    return configure_operation_timeouts(
        [this](DWORD p, uint32_t& v) {
          if (get_fail.count(p)) return get_fail[p];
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
  EXPECT_EQ(recv_fails.values[SP_SEND_TIMEOUT], 60000u);
}

}  // namespace

// What the library would wait with, per form of the environment: anything
// that leaves it waiting for ever becomes the host's bound, a bound the user
// set stays.
TEST(BoundLibraryWaits, EveryWaitEndsUnlessTheUserChoseItsEnd) {
  struct Row {
    const char* what;
    std::map<std::string, std::string> env;
    const char* recv_after;  // HSM_RECV_TIMEOUT after the call, nullptr: left unset
  } rows[] = {
      {"nothing set", {}, "60000"},
      {"0", {{"HSM_RECV_TIMEOUT", "0"}}, "60000"},
      {"empty", {{"HSM_RECV_TIMEOUT", ""}}, "60000"},
      {"text the library refuses", {{"HSM_RECV_TIMEOUT", "5s"}}, "60000"},
      {"negative", {{"HSM_RECV_TIMEOUT", "-5"}}, "60000"},
      {"past 32 bits", {{"HSM_RECV_TIMEOUT", "2147483648"}}, "60000"},
      {"the user's bound", {{"HSM_RECV_TIMEOUT", "2500"}}, "2500"},
      {"the user's bound with blanks", {{"HSM_RECV_TIMEOUT", " 2500 "}}, " 2500 "},
      // The library reads a '+' before the digits: the user's bound as well.
      {"the user's bound with a plus sign", {{"HSM_RECV_TIMEOUT", "+2500"}}, "+2500"},
      {"a plus sign after blanks", {{"HSM_RECV_TIMEOUT", " +2500"}}, " +2500"},
      {"a plus sign alone", {{"HSM_RECV_TIMEOUT", "+"}}, "60000"},
      {"two plus signs", {{"HSM_RECV_TIMEOUT", "++2500"}}, "60000"},
      {"plus zero", {{"HSM_RECV_TIMEOUT", "+0"}}, "60000"},
      {"legacy name only", {{"MIRVAX_RECV_TIMEOUT", "7000"}}, nullptr},
      {"legacy name 0", {{"MIRVAX_RECV_TIMEOUT", "0"}}, "60000"},
      {"HSM_ 0 wins over legacy", {{"HSM_RECV_TIMEOUT", "0"}, {"MIRVAX_RECV_TIMEOUT", "7000"}}, "60000"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::map<std::string, std::string> env = r.env;
    bound_library_waits(
        [&env](const char* name) { return env.count(name) ? env[name].c_str() : nullptr; },
        [&env](const char* name, const std::string& value) { env[name] = value; });
    if (r.recv_after == nullptr) {
      EXPECT_EQ(env.count("HSM_RECV_TIMEOUT"), 0u);
    } else {
      EXPECT_EQ(env["HSM_RECV_TIMEOUT"], r.recv_after);
    }
    // The other two had nothing set: the host's bound.
    EXPECT_EQ(env["HSM_SEND_TIMEOUT"], "60000");
    EXPECT_EQ(env["HSM_CONNECT_TIMEOUT"], "60000");
  }
}

}  // namespace vq

namespace vq {

// A whole HTTP exchange asked with 0 (no limit to the HTTP client) gets the
// bound; any limit the caller chose is its own.
TEST(BoundedHttpTimeout, ZeroBecomesTheBoundOthersStay) {
  const struct {
    uint32_t asked, used;
  } rows[] = {{0, 60000}, {1, 1}, {10000, 10000}, {60000, 60000}, {60001, 60001}, {4294967295u, 4294967295u}};
  for (const auto& r : rows) EXPECT_EQ(bounded_http_timeout_ms(r.asked), r.used) << r.asked;
}

}  // namespace vq
