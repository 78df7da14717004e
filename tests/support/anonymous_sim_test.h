// SPDX-License-Identifier: Apache-2.0
// anonymous_sim_test.h - the base fixture of suites whose every open makes a
// connection of its own (no session cache) to one simulated HSM, logging in
// anonymously. A suite names its loopback address:
//
//   class MySuite : public vq_test::AnonymousSimTest<MySuite> {
//    public:
//     static constexpr const char* kAddr = "127.0.0.33";
//   };
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>

#include "hsm_sim_fixture.h"
#include "velkor.h"

extern "C" int DInitialize(DWORD dwReserved);
extern "C" int DFinalize();

namespace vq_test {

template <class Suite>
class AnonymousSimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Every open here must make its own connection: no session cache.
    ::setenv("HSM_DISABLE_SESSION_CACHE", "1", 1);
    ASSERT_EQ(DInitialize(0), D_SUCCESS);
    ::unsetenv("HSM_DISABLE_SESSION_CACHE");
    sim_ = new HsmSim({.addr = Suite::kAddr});
    ASSERT_TRUE(sim_->Start()) << sim_->error();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
    DFinalize();
  }
  void SetUp() override {
    ASSERT_NE(sim_, nullptr);
    ASSERT_TRUE(sim_->Clear());
    ASSERT_TRUE(sim_->Control(R"({"cmd": "set", "tls_max": null})").find("true") != std::string::npos);
  }

  static AUTH_PWD Anonymous(const HsmSim& sim) {
    AUTH_PWD rec{};
    std::strncpy(rec.szAddr, sim.addr().c_str(), sizeof(rec.szAddr) - 1);
    rec.nPort = sim.port();
    return rec;
  }
  // Each open makes its own connection (the session cache would hand back an
  // earlier one); flags 0 stays 0, as it has a meaning of its own.
  static int Open(HSESSIONCTX* h, DWORD flags) {
    if (flags != 0) flags |= CACHE_BYPASS;
    AUTH_PWD rec = Anonymous(*sim_);
    return DOpenSession(h, AUTH_TYPE_ANONYMOUS, reinterpret_cast<BYTE*>(&rec), sizeof(rec), flags);
  }
  static nlohmann::json LastRecord() {
    auto all = nlohmann::json::parse(sim_->Records());
    return all["records"].back();
  }

  static inline HsmSim* sim_ = nullptr;
};

}  // namespace vq_test
