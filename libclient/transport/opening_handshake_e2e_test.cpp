// SPDX-License-Identifier: Apache-2.0
// The opening handshake's waits, each bounded by its own direction's
// time-out: with the send time-out well above the receive one, an HSM that
// takes the handshake and never answers it is given the receive time-out,
// not the larger of the two.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "sim_session_test.h"
#include "time_bounds.h"
#include "velkor.h"

namespace opening_handshake {

constexpr long long kRecvTimeoutMs = 1000;
constexpr long long kSendTimeoutMs = 4000;

class OpeningHandshake : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() {
    vq_test::SimSuiteOptions options;
    options.env = {{"HSM_RECV_TIMEOUT", std::to_string(kRecvTimeoutMs)},
                   {"HSM_SEND_TIMEOUT", std::to_string(kSendTimeoutMs)}};
    StartSim(options);
  }
  static void TearDownTestSuite() { StopSim(); }
};

TEST_F(OpeningHandshake, AnUnansweredHandshakeEndsAtTheReceiveTimeOut) {
  for (DWORD flags : {DWORD{CLEAR_CONN}, DWORD{ENCRYPTED_CONN}}) {
    SCOPED_TRACE(flags);
    ASSERT_TRUE(sim_->ConnectFault(R"({"kind": "stall", "ms": 12000})"));
    AUTH_PWD rec = vq_test::PasswordRecord(*sim_, options_.user, options_.password);
    HSESSIONCTX h = nullptr;
    const auto start = std::chrono::steady_clock::now();
    const int rv =
        DOpenSession(&h, AUTH_TYPE_USER_PWD, reinterpret_cast<BYTE*>(&rec), sizeof(rec), flags | CACHE_BYPASS);
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (h != nullptr) DCloseSession(&h, CLOSE_REMOVE_FROM_CACHE);
    EXPECT_THAT(rv, vq_test::IsCode(D_CONNECTION_TIMEDOUT_ERROR));
    EXPECT_GE(ms, kRecvTimeoutMs - 50);
    // Well before the send time-out, however busy the machine.
    const long long slack = std::min<long long>(
        vq_test::Bound(std::chrono::milliseconds(kRecvTimeoutMs * 6 / 10)).count(), 2 * kRecvTimeoutMs);
    EXPECT_LT(ms, kRecvTimeoutMs + slack);
  }
}

}  // namespace opening_handshake
