// SPDX-License-Identifier: Apache-2.0
// console_sim_test.h - fixture of the console's logic suites against the
// simulated HSM: a private configuration folder (ConsoleEnvTest), the
// library started as the console starts it, and one simulator per suite on
// the console's fixed port 4433 at a loopback address of its own. The
// session cache is off, so every session a wrapper closes ends its
// connection and the simulator's count of open sessions shows a wrapper
// that forgot one. The library reads its settings at its first start only:
// a suite's start must be that first one (a start an earlier suite left
// behind keeps that suite's settings in force), and, as the console's, it
// bounds every wait, so a reply that never comes fails a row instead of
// hanging the binary.
#ifndef VQ_TESTS_SUPPORT_CONSOLE_SIM_TEST_H
#define VQ_TESTS_SUPPORT_CONSOLE_SIM_TEST_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "hsm/hsm_work.h"
#include "hsm_sim_fixture.h"
#include "stores/saved_credentials.h"
#include "stores/settings_store.h"
#include "velkor.h"
#include "velkorcon_test_env.h"

namespace vq_test {

// The ways a step table makes one HSM request fail.
// kLate: the request is held at the simulator past the client's time-out
// (while a LateReplies lives) and the HSM does the work only when the test
// lets it go (ConsoleSimTest::FinishLateWork): the console's checks run
// before the HSM acted.
enum class Way { kError, kDropped, kActed, kLate };

// The name the simulator holds a kLate request under.
inline constexpr const char* kLateHold = "late";

inline const char* WayName(Way way) {
  switch (way) {
    case Way::kError: return "error reply";
    case Way::kDropped: return "dropped before";
    case Way::kActed: return "reply lost after acting";
    case Way::kLate: return "reply late, the HSM acting after the client's time-out";
  }
  return "?";
}

// The simulator's script for "request k (from 0) fails the given way; the
// ones before pass".
inline nlohmann::json FailAtRequest(size_t k, Way way) {
  nlohmann::json actions = nlohmann::json::array();
  for (size_t i = 0; i < k; ++i) actions.push_back({{"kind", "pass"}});
  switch (way) {
    // The device reads a request whole before it refuses it: a handler that
    // reads its own payload would otherwise leave it to be taken for the
    // next request's header.
    case Way::kError: actions.push_back({{"kind", "error"}, {"code", 5004}, {"read_payload", true}}); break;
    case Way::kDropped: actions.push_back({{"kind", "close"}}); break;
    case Way::kActed: actions.push_back({{"kind", "acted"}}); break;
    case Way::kLate: actions.push_back({{"kind", "pass"}, {"hold", kLateHold}}); break;
  }
  return actions;
}

// While it lives, the library gives up on a reply after `timeout_ms`
// (started again with HSM_RECV_TIMEOUT set, as the console runs with it).
class LateReplies {
 public:
  explicit LateReplies(int timeout_ms = 3000) {
    DFinalize();
    ::setenv("HSM_RECV_TIMEOUT", std::to_string(timeout_ms).c_str(), 1);
    started_ = velkorcon::StartClientLibrary(128) == D_SUCCESS;
  }
  ~LateReplies() {
    DFinalize();
    ::unsetenv("HSM_RECV_TIMEOUT");
    velkorcon::StartClientLibrary(128);
  }
  LateReplies(const LateReplies&) = delete;
  LateReplies& operator=(const LateReplies&) = delete;
  bool started() const { return started_; }

 private:
  bool started_ = false;
};

class ConsoleSimTest : public ConsoleEnvTest {
 protected:
  static constexpr const char* kUser = "operator";
  static constexpr const char* kPassword = "Op-Pass-0001";

  static void SetUpTestSuite() {
    ConsoleEnvTest::SetUpTestSuite();
    ::setenv("HSM_DISABLE_SESSION_CACHE", "1", 1);
    ASSERT_EQ(velkorcon::StartClientLibrary(128), D_SUCCESS);
    sim_ = std::make_unique<HsmSim>(HsmSimOptions{.port = 4433, .extra_args = {"--log-level", "WARNING"}});
    ASSERT_TRUE(sim_->Start()) << sim_->error();
  }
  static void TearDownTestSuite() {
    sim_.reset();
    DFinalize();
    ::unsetenv("HSM_DISABLE_SESSION_CACHE");
  }

  void SetUp() override {
    ConsoleEnvTest::SetUp();
    ASSERT_NE(sim_, nullptr);
    ASSERT_TRUE(Control({{"cmd", "auth"}, {"op", "reset"}}).value("ok", false));
    AddUser(kUser, kPassword);
    open_before_ = OpenSessions();
    ASSERT_GE(open_before_, 0) << "the simulator does not count sessions";
  }
  void TearDown() override {
    EXPECT_EQ(OpenSessions(open_before_), open_before_) << "a wrapper left a session open";
    Control({{"cmd", "user_admin"}, {"op", "reset"}});
    Control({{"cmd", "keys"}, {"op", "clear"}});
    Control({{"cmd", "info"}, {"op", "reset"}});
    Control({{"cmd", "clear"}});
    ConsoleEnvTest::TearDown();
  }

  static nlohmann::json Control(const nlohmann::json& command) {
    return nlohmann::json::parse(sim_->Control(command.dump()));
  }
  static void AddUser(const std::string& name, const std::string& password) {
    const nlohmann::json added = Control({{"cmd", "auth"}, {"op", "add_user"}, {"name", name}, {"password", password}});
    ASSERT_TRUE(added.value("ok", false)) << added.dump();
  }
  // Sessions still open at the simulator, once at most `at_most` are (or
  // after 5 s).
  static int OpenSessions(int at_most = 1 << 30) {
    return Control({{"cmd", "sessions"}, {"at_most", at_most}, {"timeout_ms", 5000}}).value("open", -1);
  }
  // Requests of one code the simulator has seen.
  static size_t Seen(int code) {
    size_t n = 0;
    const nlohmann::json records = nlohmann::json::parse(sim_->Records());
    for (const auto& r : records["records"])
      for (const auto& q : r["requests"]) n += q["code"] == code;
    return n;
  }
  // Lets a kLate request go and waits until the HSM has done its work
  // and ended that connection.
  void FinishLateWork() {
    Control({{"cmd", "release"}, {"name", kLateHold}});
    EXPECT_EQ(OpenSessions(open_before_), open_before_) << "the late request was not finished";
  }
  static size_t Connections() {
    return nlohmann::json::parse(sim_->Records()).value("connections", 0);
  }

  // The console's own login (user@address) and the CSP's, as the HSM
  // connection page stores them.
  void StoreLogin(const std::string& user = kUser, const std::string& password = kPassword) {
    velkorcon::WriteSetting("lastip", "/general", sim_->addr());
    ASSERT_TRUE(velkorcon::SaveSecret(user + "@" + sim_->addr(), password, velkorcon::kHsmUserTarget));
  }

  static HsmSim& sim() { return *sim_; }

  inline static std::unique_ptr<HsmSim> sim_;
  int open_before_ = 0;
};

}  // namespace vq_test

#endif  // VQ_TESTS_SUPPORT_CONSOLE_SIM_TEST_H
