// SPDX-License-Identifier: Apache-2.0
// What the session cache hands to the next caller of a long-running program:
// a connection the HSM still holds open (an HSM that restarted closed the
// cached ones), with the process's time-outs whatever an earlier holder set.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core_test_util.h"
#include "hsm_sim_fixture.h"
#include "sim_login.h"
#include "time_bounds.h"
#include "transport/wire.h"
#include "velkor.h"

namespace cache_handout_e2e {

using nlohmann::json;
using vq_test::HsmSim;

constexpr const char* kPassword = "Pw-0f-Alice!";

class SessionCacheHandout : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<HsmSim>();
    ASSERT_TRUE(sim_->Start()) << sim_->error();
    AddUser(*sim_);
    env_.Set("HSM_SEND_TIMEOUT", "10000");
    env_.Set("HSM_DISABLE_TELL_ADDR", "1");
  }
  void TearDown() override {
    vq_test::StopLibrary(DFinalize);
    if (sim_) sim_->Control(R"({"cmd": "release", "name": "late"})");
  }
  static void AddUser(HsmSim& sim) {
    const std::string answer =
        sim.Control(json{{"cmd", "auth"}, {"op", "add_user"}, {"name", "alice"}, {"password", kPassword}}.dump());
    ASSERT_TRUE(HsmSim::IsOk(answer)) << answer;
  }
  int Open(DWORD flags, HSESSIONCTX* h) { return vq_test::OpenPasswordSession(*sim_, "alice", kPassword, flags, h); }
  static int Probe(HSESSIONCTX h) {
    vq::wire::Request req(1);
    return vq::wire::Exchange(h, req, vq::wire::CodeOnly{});
  }
  static DWORD Param(HSESSIONCTX h, DWORD param) {
    DWORD v = 0, len = sizeof(v);
    EXPECT_EQ(DGetSessionParam(h, param, reinterpret_cast<BYTE*>(&v), &len, 0), D_SUCCESS);
    return v;
  }
  static int Connections(HsmSim& sim) { return json::parse(sim.Records())["connections"].get<int>(); }

  std::unique_ptr<HsmSim> sim_;
  vq_test::ScopedLibraryEnv env_;
};

TEST_F(SessionCacheHandout, AfterAnHsmRestartTheNextOpenGetsAWorkingConnection) {
  env_.Set("HSM_RECV_TIMEOUT", "10000");
  // One cached session, or several (a service's threads each left one).
  for (int cached : {1, 3}) {
    for (DWORD flags : {DWORD{CLEAR_CONN}, DWORD{ENCRYPTED_CONN}}) {
      SCOPED_TRACE(std::to_string(cached) + (flags == CLEAR_CONN ? " cached, clear" : " cached, TLS"));
      ASSERT_EQ(DInitialize(0), D_SUCCESS);
      std::vector<HSESSIONCTX> held(static_cast<size_t>(cached), nullptr);
      for (HSESSIONCTX& h : held) {
        ASSERT_EQ(Open(flags, &h), D_SUCCESS);
        ASSERT_EQ(Probe(h), D_SUCCESS);
      }
      for (HSESSIONCTX& h : held) DCloseSession(&h, 0);
      ASSERT_EQ(DGetSessionCacheCount(), cached);

      // The HSM restarts on the same address and port: every connection it
      // had is gone.
      const std::string addr = sim_->addr();
      const int port = sim_->port();
      sim_.reset();
      sim_ = std::make_unique<HsmSim>(vq_test::HsmSimOptions{.addr = addr, .port = port});
      ASSERT_TRUE(sim_->Start()) << sim_->error();
      AddUser(*sim_);

      HSESSIONCTX h = nullptr;
      ASSERT_EQ(Open(flags, &h), D_SUCCESS);
      EXPECT_EQ(Probe(h), D_SUCCESS) << "the session handed out must still be connected";
      EXPECT_EQ(Connections(*sim_), 1);
      DCloseSession(&h, 0);
      EXPECT_EQ(DGetSessionCacheCount(), 1) << "the dead connections were dropped, the new one kept";
      vq_test::StopLibrary(DFinalize);
    }
  }
}

TEST_F(SessionCacheHandout, TimeoutsOneCallerSetAreNotTheNextCallers) {
  // Whole seconds: the kernel keeps a socket's time-out in its own ticks.
  const DWORD recv_ms = static_cast<DWORD>((vq_test::Bound(std::chrono::milliseconds(1500)).count() + 999) / 1000 * 1000);
  env_.Set("HSM_RECV_TIMEOUT", std::to_string(recv_ms).c_str());
  env_.Set("HSM_SESSION_CACHE_TIMEOUT", "240");
  struct Row {
    const char* name;
    DWORD param;
    DWORD set_by_first;
    DWORD process_value;
  };
  const Row rows[] = {
      {"receive time-out 0 (no end)", SP_RECV_TIMEOUT, 0, recv_ms},
      {"receive time-out 300 ms", SP_RECV_TIMEOUT, 300, recv_ms},
      {"receive time-out 60 s", SP_RECV_TIMEOUT, 60000, recv_ms},
      {"send time-out 0", SP_SEND_TIMEOUT, 0, 10000},
      {"send time-out 300 ms", SP_SEND_TIMEOUT, 300, 10000},
      {"cache time-out 5 s", SP_SESSION_CACHE_TIMEOUT, 5, 240},
  };
  ASSERT_EQ(DInitialize(0), D_SUCCESS);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HSESSIONCTX first = nullptr;
    ASSERT_EQ(Open(ENCRYPTED_CONN, &first), D_SUCCESS);
    DWORD v = row.set_by_first;
    ASSERT_EQ(DSetSessionParam(first, row.param, reinterpret_cast<BYTE*>(&v), sizeof(v), 0), D_SUCCESS);
    EXPECT_EQ(Param(first, row.param), row.set_by_first);
    const HSESSIONCTX seen = first;
    DCloseSession(&first, 0);

    HSESSIONCTX next = nullptr;
    ASSERT_EQ(Open(ENCRYPTED_CONN, &next), D_SUCCESS);
    EXPECT_EQ(next, seen) << "the cached session serves the next caller";
    EXPECT_EQ(Param(next, row.param), row.process_value);
    DCloseSession(&next, 0);
  }
  EXPECT_EQ(Connections(*sim_), 1);

  // The next caller's request to an HSM that went silent ends by the
  // process's receive time-out, not by the two minutes an earlier holder set.
  HSESSIONCTX first = nullptr;
  ASSERT_EQ(Open(ENCRYPTED_CONN, &first), D_SUCCESS);
  DWORD long_ms = 120 * 1000;
  ASSERT_EQ(DSetSessionParam(first, SP_RECV_TIMEOUT, reinterpret_cast<BYTE*>(&long_ms), sizeof(long_ms), 0), D_SUCCESS);
  DCloseSession(&first, 0);
  HSESSIONCTX next = nullptr;
  ASSERT_EQ(Open(ENCRYPTED_CONN, &next), D_SUCCESS);
  ASSERT_TRUE(sim_->Script(R"({"kind": "pass", "hold": "late"})"));
  EXPECT_LT(Probe(next), 0) << "a time-out, reported as a transport failure";
  DCloseSession(&next, 0);
}

}  // namespace cache_handout_e2e
