// SPDX-License-Identifier: Apache-2.0
// Base fixture of the suites that run against the simulated HSM. It owns the
// simulator's life (one per suite, at a loopback address it hands out
// itself), initialises the library for it, opens a user session for every
// test, empties the simulator's object store after each test (key clean-up)
// and drives the simulator through its control calls.
//
//   class MySuite : public vq_test::SimSessionTest {
//    protected:
//     static void SetUpTestSuite() { StartSim({.env = {{"HSM_RECV_TIMEOUT", "1000"}}}); }
//     static void TearDownTestSuite() { StopSim(); }
//   };
//   TEST_F(MySuite, X) { EXPECT_THAT(DGetRandom(session_, buf, 16), vq_test::IsCode(D_SUCCESS)); }
//
// Header-only: compiled into the test binaries that link the library.
#pragma once

#include <algorithm>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hsm_sim_fixture.h"
#include "result_code.h"
#include "sim_login.h"
#include "velkor.h"

extern "C" int DInitialize(DWORD dwReserved);
extern "C" int DFinalize();

namespace vq_test {

struct SimSuiteOptions {
  // Library settings (environment) in force while the suite runs.
  std::vector<std::pair<std::string, std::string>> env{};
  std::string user = "sim_user";
  std::string password = "Sim-Pass-0001";
  DWORD open_flags = ENCRYPTED_CONN;
  std::vector<std::string> sim_args = {"--log-level", "WARNING"};
};

class SimSessionTest : public ::testing::Test {
 protected:
  static void StartSim(SimSuiteOptions options = {}) {
    options_ = std::move(options);
    for (const auto& [name, value] : options_.env) setenv(name.c_str(), value.c_str(), 1);
    ASSERT_EQ(DInitialize(0), D_SUCCESS);
    sim_ = std::make_unique<HsmSim>(HsmSimOptions{.extra_args = options_.sim_args});
    ASSERT_TRUE(sim_->Start()) << sim_->error();
    const nlohmann::json added = Control(
        {{"cmd", "auth"}, {"op", "add_user"}, {"name", options_.user}, {"password", options_.password}});
    ASSERT_TRUE(added.value("ok", false)) << added.dump();
  }
  static void StopSim() {
    sim_.reset();
    DFinalize();
    for (const auto& entry : options_.env) unsetenv(entry.first.c_str());
  }

  void SetUp() override {
    ASSERT_NE(sim_, nullptr) << "StartSim() was not called by SetUpTestSuite()";
    MarkRecords();
    ASSERT_THAT(OpenSession(&session_), IsCode(D_SUCCESS));
  }
  void TearDown() override {
    if (session_ != nullptr) DCloseSession(&session_, 0);
    Control({{"cmd", "keys"}, {"op", "clear"}});
  }

  static int OpenSession(HSESSIONCTX* h) {
    return OpenPasswordSession(*sim_, options_.user, options_.password, options_.open_flags, h);
  }
  // Closes the test's session (for good when its connection broke) and opens a new one.
  void ReopenSession() {
    if (session_ != nullptr) DCloseSession(&session_, 0);
    ASSERT_THAT(OpenSession(&session_), IsCode(D_SUCCESS));
  }

  static nlohmann::json Control(const nlohmann::json& command) {
    return nlohmann::json::parse(sim_->Control(command.dump()));
  }
  // Queues one scripted request action.
  static void Script(const nlohmann::json& action) { ASSERT_TRUE(sim_->Script(action.dump())) << action.dump(); }
  // Requests of one code the simulator has seen since this test began, over
  // every connection: the suite's earlier tests made theirs on the same
  // simulator, some on connections this test may go on using (the cache).
  static size_t Seen(int code) {
    size_t n = 0;
    // Held in a local: a range over a member of a temporary would dangle.
    const nlohmann::json records = nlohmann::json::parse(sim_->Records());
    for (const auto& r : records["records"]) {
      const auto before = mark_.find(r.value("id", 0));
      size_t skip = before == mark_.end() ? 0 : before->second;
      for (const auto& q : r["requests"]) {
        if (skip > 0) {
          --skip;
          continue;
        }
        n += q["code"] == code;
      }
    }
    return n;
  }
  // From here on Seen() counts: the requests each connection holds now are
  // the past.
  static void MarkRecords() {
    mark_.clear();
    const nlohmann::json records = nlohmann::json::parse(sim_->Records());
    for (const auto& r : records["records"]) mark_[r.value("id", 0)] = r["requests"].size();
  }
  static HsmSim& sim() { return *sim_; }

  inline static std::unique_ptr<HsmSim> sim_;
  inline static SimSuiteOptions options_;
  inline static std::map<int, size_t> mark_;
  HSESSIONCTX session_ = nullptr;
};

}  // namespace vq_test
